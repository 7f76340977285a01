/*
 * Builds the report's JSON records for device verdicts, pending boards, hook endings and lots from
 * a result and the run's shared context. Each Line function serialises one object compactly with a
 * trailing newline, so that every record is one line. lastVerdictsBySlot reads such lines back
 * from a report's tail through readReportLines and readRecordLine. refusalCode and refusalMessage
 * give refusals fixed codes and wording.
 */
#include "records/record.h"

#include "records/recordline.h"
#include "support/loaderversion.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

namespace quarnel {

namespace {

// An invalid time becomes an empty string rather than null; a valid one is converted to UTC with
// milliseconds, so every record states its times in one zone.
QString timestamp(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QJsonObject deviceObject(const DeviceTarget &target)
{
    // The address is always written; interface fields follow only when a name is known.
    QJsonObject device{{QStringLiteral("address"), target.address.toString()}};
    if (target.interfaceName.isEmpty())
        return device;
    device.insert(QStringLiteral("interface"), target.interfaceName);
    // The index the trace's packets carry: a name can come back on another
    // interface (an adapter plugged in again), the index is the one used.
    if (target.interfaceIndex > 0)
        device.insert(QStringLiteral("interface_index"), target.interfaceIndex);
    return device;
}

/// A signed file's signer, into a record of it.
void addSignature(QJsonObject &record, const ReportContext &context)
{
    // With no key id, the record carries no signature object at all.
    if (context.signatureKeyId.isEmpty())
        return;
    QJsonObject signature{{QStringLiteral("key_id"), context.signatureKeyId},
                          {QStringLiteral("trusted_comment"), context.trustedComment}};
    if (!context.signatureAlgorithm.isEmpty())
        signature.insert(QStringLiteral("algorithm"), context.signatureAlgorithm);
    record.insert(QStringLiteral("signature"), signature);
}

} // namespace

QString refusalCode(DeviceRefusal::Kind kind)
{
    switch (kind) {
    case DeviceRefusal::Kind::RetestLimit:
        return QStringLiteral("retest_limit");
    case DeviceRefusal::Kind::Gate:
        return QStringLiteral("gate");
    case DeviceRefusal::Kind::LoaderVersion:
        break;
    }
    // Reached for LoaderVersion, which breaks out of the switch, and for any value outside the
    // listed cases.
    return QStringLiteral("loader_version");
}

QString refusalMessage(const DeviceResult &result)
{
    // A result without a refusal keeps its own message unchanged.
    if (!result.refusal)
        return result.message;
    // Parsers of the report read these: they stay as they are, whatever the
    // terminal or the page says.
    const DeviceRefusal &refusal = *result.refusal;
    switch (refusal.kind) {
    case DeviceRefusal::Kind::LoaderVersion:
        break;
    case DeviceRefusal::Kind::RetestLimit:
        // For board B7 tried 3 times, this reads "retest limit: board B7 was tried 3 times
        // already; send it to repair".
        return QStringLiteral("retest limit: board %1 was tried %2 times already; send it to repair")
            .arg(result.board)
            .arg(refusal.tries);
    case DeviceRefusal::Kind::Gate:
        return QStringLiteral("refused by --before-write: %1").arg(refusal.reason);
    }
    // The loader version is written as loaderVersionNumber gives it, and the allowed versions are
    // joined by a comma and a space.
    return QStringLiteral("loader version %1 is not one of %2: nothing was written")
        .arg(loaderVersionNumber(refusal.loaderVersion), refusal.allowed.join(QStringLiteral(", ")));
}

QJsonObject reportRecord(const DeviceResult &result, const ReportContext &context)
{
    const QJsonObject device = deviceObject(result.target);

    // Without a started run, the pages are not looked at, so not_read_back and differences are
    // written as empty arrays rather than left out.
    QJsonArray notReadBack;
    QJsonArray differences;
    if (result.runStarted) {
        for (int page : result.report.unansweredPages)
            notReadBack.append(page);
        for (const PageDifference &d : result.report.differences)
            differences.append(QJsonObject{{QStringLiteral("page"), d.page},
                                           {QStringLiteral("offset"), d.offset},
                                           {QStringLiteral("device"), int(d.device)},
                                           {QStringLiteral("file"), int(d.file)}});
    }

    // The keys every device record has: loader_version is null when no version is known, and
    // seconds is rounded to milliseconds, so 1.23456 becomes 1.235.
    QJsonObject record{
        {QStringLiteral("started"), timestamp(result.started)},
        {QStringLiteral("finished"), timestamp(result.finished)},
        {QStringLiteral("host"), context.host},
        {QStringLiteral("device"), device},
        {QStringLiteral("loader_version"),
         result.loaderVersion ? QJsonValue(loaderVersionNumber(*result.loaderVersion)) : QJsonValue()},
        {QStringLiteral("file"), context.file},
        {QStringLiteral("file_sha256"), context.fileSha256},
        {QStringLiteral("pages"),
         QJsonObject{{QStringLiteral("first"), FirstUpdatePage}, {QStringLiteral("last"), LastUpdatePage}}},
        {QStringLiteral("result"), outcomeName(result.outcome)},
        {QStringLiteral("exit_status"), result.exitStatus()},
        {QStringLiteral("not_read_back"), notReadBack},
        {QStringLiteral("differences"), differences},
        {QStringLiteral("resends"), result.report.resends},
        {QStringLiteral("needless_resends"), result.report.needlessResends},
        {QStringLiteral("seconds"), qRound(result.seconds() * 1000) / 1000.0},
        {QStringLiteral("quarnel_version"), context.quarnelVersion},
    };
    if (!result.message.isEmpty())
        record.insert(QStringLiteral("message"), result.message);
    record.insert(QStringLiteral("mode"), modeName(result.mode));
    QJsonObject tags;
    for (auto tag = result.tags.cbegin(); tag != result.tags.cend(); ++tag)
        tags.insert(tag.key(), tag.value());
    record.insert(QStringLiteral("tags"), tags);
    // readRecordLine takes attempts of 1 or less as a first attempt, which feeds the first-pass
    // count.
    record.insert(QStringLiteral("attempts"), result.attempts);
    if (!result.recordId.isEmpty())
        record.insert(QStringLiteral("record_id"), result.recordId);
    if (result.runStarted) {
        const VerifyReport &report = result.report;
        // write_complete appears only for an update that had to write; an already-current board,
        // or a run in another mode, leaves it out.
        if (result.mode == RunMode::Update && !report.alreadyCurrent)
            record.insert(QStringLiteral("write_complete"), report.writeComplete);
        record.insert(
            QStringLiteral("reply_wait_ms"),
            QJsonObject{{QStringLiteral("write"), report.writeWaitMs}, {QStringLiteral("read"), report.readWaitMs}});
        // Where an update that did not end stopped: the run, and the last
        // page the device answered in it.
        if (result.outcome == Outcome::Interrupted || result.outcome == Outcome::NoData
            || report.matchedButWriteIncomplete()) {
            // Any run kind other than Write is named "read".
            record.insert(QStringLiteral("last_run"),
                          report.lastRun == RunKind::Write ? QStringLiteral("write") : QStringLiteral("read"));
            record.insert(QStringLiteral("last_page"), report.lastPageDone);
        }
    }
    // slot and sequence go in together and only for a named slot; lastVerdictsBySlot later keys
    // its answer by this text.
    if (!result.slot.isEmpty()) {
        record.insert(QStringLiteral("slot"), result.slot);
        record.insert(QStringLiteral("sequence"), result.sequence);
    }
    if (!result.lot.isEmpty())
        record.insert(QStringLiteral("lot"), result.lot);
    // addBoardTry counts tries by this key, so an unlabelled result leaves it out and is never
    // counted against a label.
    if (!result.board.isEmpty())
        record.insert(QStringLiteral("board"), result.board);
    if (!context.stationRun.isEmpty())
        record.insert(QStringLiteral("station_run"), context.stationRun);
    addSignature(record, context);
    return record;
}

QByteArray recordLine(const DeviceResult &result, const ReportContext &context)
{
    // Compact JSON holds no newline of its own, so the appended one makes the record exactly one
    // report line.
    return QJsonDocument(reportRecord(result, context)).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject pendingRecord(const DeviceResult &pending, const ReportContext &context)
{
    // The full record is built first, then every verdict-only key is removed, whether or not this
    // result set it. Its "record" key makes readRecordLine return the line without taking it as a
    // device record.
    QJsonObject record = reportRecord(pending, context);
    // What only the verdict says, and what only a run can tell.
    static const QLatin1StringView verdictOnly[] = {
        QLatin1StringView("finished"),         QLatin1StringView("result"),      QLatin1StringView("exit_status"),
        QLatin1StringView("not_read_back"),    QLatin1StringView("differences"), QLatin1StringView("resends"),
        QLatin1StringView("needless_resends"), QLatin1StringView("seconds"),     QLatin1StringView("attempts"),
        QLatin1StringView("message"),          QLatin1StringView("record_id"),   QLatin1StringView("write_complete"),
        QLatin1StringView("reply_wait_ms"),    QLatin1StringView("last_run"),    QLatin1StringView("last_page"),
    };
    for (const QLatin1StringView key : verdictOnly)
        record.remove(key);
    record.insert(QStringLiteral("record"), QStringLiteral("pending"));
    return record;
}

QByteArray pendingRecordLine(const DeviceResult &pending, const ReportContext &context)
{
    return QJsonDocument(pendingRecord(pending, context)).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject hookCompletion(const DeviceResult &result, const ReportContext &context, const QDateTime &finished)
{
    // record_id joins this line to its verdict. device and slot give readRecordLine a slot name
    // for it too, since slotNameOf falls back to the device's address.
    QJsonObject completion{
        {QStringLiteral("record"), QStringLiteral("hook")},
        {QStringLiteral("record_id"), result.recordId},
        {QStringLiteral("hook_status"), result.hookStatus},
        {QStringLiteral("finished"), timestamp(finished)},
        {QStringLiteral("host"), context.host},
        {QStringLiteral("device"), deviceObject(result.target)},
    };
    if (!result.slot.isEmpty())
        completion.insert(QStringLiteral("slot"), result.slot);
    if (!context.stationRun.isEmpty())
        completion.insert(QStringLiteral("station_run"), context.stationRun);
    return completion;
}

QJsonObject lotRecord(const LotSummary &lot, const ReportContext &context)
{
    // An untried lot's -1 becomes null; any other share is rounded to four places, so 0.756789
    // becomes 0.7568.
    auto yield = [](double share) { return share < 0 ? QJsonValue() : QJsonValue(qRound(share * 10000) / 10000.0); };
    QJsonArray perSlot;
    // failed is bad() less the refused count: bad 5 with refused 2 gives failed 3 and refused 2.
    for (const SlotSummary &s : lot.perSlot)
        perSlot.append(QJsonObject{{QStringLiteral("slot"), s.slot},
                                   {QStringLiteral("verified"), s.counts.good()},
                                   {QStringLiteral("failed"), s.counts.bad() - s.counts[Outcome::Refused]},
                                   {QStringLiteral("refused"), s.counts[Outcome::Refused]}});
    QJsonObject record{
        {QStringLiteral("record"), QStringLiteral("lot")},
        {QStringLiteral("lot"), lot.lot},
        {QStringLiteral("boards"), lot.boards},
        {QStringLiteral("verified"), lot.verified},
        {QStringLiteral("failed"), lot.failed},
        {QStringLiteral("refused"), lot.refused},
        {QStringLiteral("first_pass_yield"), yield(lot.firstPassYield())},
        {QStringLiteral("final_yield"), yield(lot.finalYield())},
        {QStringLiteral("slots"), perSlot},
        {QStringLiteral("file"), context.file},
        {QStringLiteral("file_sha256"), context.fileSha256},
        {QStringLiteral("first"), timestamp(lot.first)},
        {QStringLiteral("last"), timestamp(lot.last)},
        {QStringLiteral("host"), context.host},
        {QStringLiteral("quarnel_version"), context.quarnelVersion},
    };
    if (!context.stationRun.isEmpty())
        record.insert(QStringLiteral("station_run"), context.stationRun);
    addSignature(record, context);
    return record;
}

QByteArray lotRecordLine(const LotSummary &lot, const ReportContext &context)
{
    return QJsonDocument(lotRecord(lot, context)).toJson(QJsonDocument::Compact) + '\n';
}

QHash<QString, bool> lastVerdictsBySlot(QIODevice &report, const QString &fileSha256, qint64 tailBytes, qint64 maxLine)
{
    QHash<QString, bool> heldTheFile;
    // Only the tail: a station's start costs the same however long its
    // report; a slot that saw no board for that long just records its next.
    bool cut = false; ///< the first line read is the end of one the seek cut
    // With a 16 MiB tail and a 20 MiB report, reading starts 4 MiB in; a report no longer than the
    // tail is read as it stands, with nothing skipped.
    if (report.size() > tailBytes) {
        // A failed seek returns an empty hash, so no slot is then known to hold the file.
        if (!report.seek(report.size() - tailBytes))
            return heldTheFile;
        cut = true;
    }
    readReportLines(report, maxLine, [&](QByteArrayView line, bool oversized) {
        // std::exchange drops the first line after a seek and clears the flag in one step;
        // oversized lines arrive empty and are ignored.
        if (std::exchange(cut, false) || oversized)
            return;
        const RecordLine record = readRecordLine(line);
        // Hook, lot, pending and unparsable lines, and records without a non-empty slot, are
        // passed over.
        if (record.kind != RecordLine::Kind::Device || !record.slot || record.slot->isEmpty())
            return;
        // A later line for a slot overwrites an earlier one, so each slot ends with its last
        // verdict. That verdict is true only when it was good and named the same file hash, so a
        // verified run of another file counts as not holding it.
        heldTheFile.insert(*record.slot,
                           (record.outcome == Outcome::Verified || record.outcome == Outcome::AlreadyCurrent)
                               && record.fileSha256.value_or(QString()) == fileSha256);
    });
    return heldTheFile;
}

QByteArray hookCompletionLine(const DeviceResult &result, const ReportContext &context, const QDateTime &finished)
{
    return QJsonDocument(hookCompletion(result, context, finished)).toJson(QJsonDocument::Compact) + '\n';
}

QString fileSha256(const QByteArray &contents)
{
    // The 32-byte digest as 64 lowercase hex characters, the form file_sha256 carries and
    // lastVerdictsBySlot compares.
    return QString::fromLatin1(QCryptographicHash::hash(contents, QCryptographicHash::Sha256).toHex());
}

} // namespace quarnel
