/*
 * Turns load results, gate verdicts and verify reports into the command line's sentences and the
 * --check --json object. Small formatters (hexNumber, hexOffset, pageRanges, updatePageRange)
 * build the pieces that the sentence builders reuse. firmwareRefusalText hands signature refusals
 * to releaseRefusalText and load errors to loadFailureText. checkObject pairs each of those
 * sentences with firmwareRefusalName's word. failureDetails and batchTable describe devices after
 * a run, and boardHistoryWords describes the retest history's problems. No function keeps state:
 * each reads only its arguments and shared constants.
 */
#include "cli/reporting.h"

#include "control/updaterun.h"
#include "image/hexloader.h"
#include "words/hexwords.h"

#include <QJsonArray>

namespace quarnel {

namespace {

// Writes upper-case hex after "0x", padded with zeros to digits but never cut. For example,
// hexNumber(0xE000, 6) gives "0x00E000", and a value needing more digits than asked keeps them
// all.
QString hexNumber(qint64 value, int digits)
{
    return QLatin1String("0x") + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}
// Two digits for a byte, as failureDetails shows the device's and the file's value.
QString hexByte(int value) { return hexNumber(value, 2); }

} // namespace

// Six digits for a flash offset; an offset above 0xFFFFFF comes out longer rather than cut.
QString hexOffset(qint64 offset) { return hexNumber(offset, 6); }

// Both bounds are inclusive: first 0 and last 223 give "0-223".
QString updatePageRange(const DeviceGeometry &geometry)
{
    return QStringLiteral("%1-%2").arg(geometry.firstUpdatePage).arg(geometry.lastUpdatePage);
}

// Folds runs of consecutive pages into ranges, so the list must be ascending; a repeated or
// falling page just starts a new part, so {3, 3} gives "3, 3". Trace {0, 1, 2, 5}: from i=0, j
// climbs to 2 and gives "0-2"; i=3 has no neighbour and gives "5"; joined, "0-2, 5". An empty list
// gives an empty string.
QString pageRanges(const QList<int> &pages)
{
    QStringList parts;
    for (qsizetype i = 0; i < pages.size();) {
        qsizetype j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1)
            ++j;
        parts.append(j == i ? QString::number(pages[i]) : QStringLiteral("%1-%2").arg(pages[i]).arg(pages[j]));
        // Resumes after the run just written, so each page is looked at once in all.
        i = j + 1;
    }
    return parts.join(QLatin1String(", "));
}

// One sentence per release refusal. what is the key or signature path; the key id and hash come
// from the verdict instead. refusal.error is turned into system text only when it is nonzero, and
// only the two unreadable cases show it.
QString releaseRefusalText(const Refusal &refusal, const ReleaseVerdict &verdict, const QString &what)
{
    const QString system = refusal.error != 0 ? qt_error_string(refusal.error) : QString();
    switch (refusal.reason) {
    case ReleaseRefusal::NoSignatureFile:
        return QStringLiteral(
                   "no signature file %1 (sign the release with minisign -S, or name its signature with --signature)")
            .arg(what);
    case ReleaseRefusal::UnreadableSignature:
        return QStringLiteral("cannot read the signature %1: %2").arg(what, system);
    case ReleaseRefusal::SignatureNotAFile:
        return QStringLiteral("the signature %1 is not a plain file").arg(what);
    case ReleaseRefusal::OversizedSignature:
        return QStringLiteral("the signature %1 is larger than %2 bytes: not a minisign signature")
            .arg(what)
            .arg(MaxMinisignFileSize);
    case ReleaseRefusal::TruncatedSignature:
        return QStringLiteral("the signature %1 is cut short in line %2").arg(what).arg(refusal.line);
    case ReleaseRefusal::MalformedSignature:
        return QStringLiteral("the signature %1 is not a minisign signature (line %2)").arg(what).arg(refusal.line);
    case ReleaseRefusal::UnsupportedAlgorithm:
        return QStringLiteral("the signature %1 uses an algorithm minisign does not make (%2)")
            .arg(what, refusal.detail);
    case ReleaseRefusal::NoKeyFile:
        return QStringLiteral("no public key %1").arg(what);
    case ReleaseRefusal::UnreadableKey:
        return QStringLiteral("cannot read the public key %1: %2").arg(what, system);
    case ReleaseRefusal::KeyNotAFile:
        return QStringLiteral("the public key %1 is not a plain file").arg(what);
    case ReleaseRefusal::OversizedKey:
        return QStringLiteral("%1 is larger than %2 bytes: not a minisign public key")
            .arg(what)
            .arg(MaxMinisignFileSize);
    case ReleaseRefusal::MalformedKey:
        return QStringLiteral("%1 is not a minisign public key (line %2)").arg(what).arg(refusal.line);
    case ReleaseRefusal::UnsupportedKeyAlgorithm:
        return QStringLiteral("%1 is not an Ed25519 minisign key (%2)").arg(what, refusal.detail);
    case ReleaseRefusal::UnknownKey:
        return QStringLiteral("signed by key %1, which is none of the keys trusted (--require-signature)")
            .arg(verdict.keyId);
    case ReleaseRefusal::BadSignature:
        return QStringLiteral("the file is not what key %1 signed: it was changed after signing").arg(verdict.keyId);
    case ReleaseRefusal::BadTrustedComment:
        return QStringLiteral("the trusted comment of %1 was changed after signing (key %2)").arg(what, verdict.keyId);
    case ReleaseRefusal::HashNotPinned:
        return QStringLiteral("its SHA-256 %1 is none of the pinned ones (--firmware-sha256)").arg(verdict.sha256);
    // CryptoUnavailable leaves the switch for the closing return, as does any reason the switch
    // does not list.
    case ReleaseRefusal::CryptoUnavailable:
        break;
    }
    return QStringLiteral("the signature cannot be checked: libsodium could not be initialised");
}

// Only a record with an odd number of digits gets its own wording here; every other failure keeps
// hexLoadFailure's text.
QString loadFailureText(const LoadResult &result)
{
    if (result.status == LoadStatus::NotHex && result.notHex == NotHexReason::OddLength)
        return QStringLiteral("line %1: the record has an odd number of hexadecimal digits: one is missing or one "
                              "too many")
            .arg(result.line);
    return hexLoadFailure(result);
}

// Gives one sentence per gate refusal. The geometry g is used only by NoUpdateData, which, like
// any value not listed, reaches the final return. Called with the default GateVerdict, NotARelease
// has no release to quote and says only that the file is not a trusted release.
QString firmwareRefusalText(FirmwareRefusal refusal, const Firmware &firmware, const GateVerdict &verdict)
{
    const LoadResult &result = firmware.loaded;
    const DeviceGeometry &g = result.geometry;
    switch (refusal) {
    case FirmwareRefusal::Unreadable:
        return firmware.readError;
    case FirmwareRefusal::TooLarge:
        // Shifts the byte limit right by 20 to show MiB, so a limit that is not a whole number of
        // MiB is rounded down.
        return QStringLiteral("larger than %1 MiB: not a firmware file for this device").arg(MaxFirmwareFileSize >> 20);
    case FirmwareRefusal::NotARelease:
        // Needs both a release check and a refusal from it; otherwise the generic sentence below
        // is used.
        if (verdict.release && verdict.release->refusal)
            return QStringLiteral("not flashed: ")
                + releaseRefusalText(*verdict.release->refusal, *verdict.release, verdict.signaturePath);
        return QStringLiteral("not flashed: not a trusted release");
    case FirmwareRefusal::Incomplete:
        return loadFailureText(result);
    case FirmwareRefusal::NoEndOfFile:
        return QStringLiteral(
            "the file has no end-of-file record: it may have been cut short, as a truncated download is");
    case FirmwareRefusal::DataAfterEnd:
        return QStringLiteral("data follows the end-of-file record of line %1 (line %2): an update "
                              "would write only what comes before that record")
            .arg(result.endOfFileLine)
            .arg(result.dataAfterEndLine);
    case FirmwareRefusal::NoUpdateData:
        break;
    }
    return QStringLiteral("no data for pages %1, the pages an update writes: the device would "
                          "get an erased image")
        .arg(updatePageRange(g));
}

// Empty when no page beyond the update range holds data. Otherwise the words follow the count:
// with update pages 0-223, data on pages {224, 225} gives "pages 224-225 hold data that an update
// does not write (it writes pages 0-223)".
QString beyondUpdateWarning(const LoadResult &result)
{
    const QList<int> pages = result.pagesBeyondUpdate();
    if (pages.isEmpty())
        return {};
    return QStringLiteral("%1 %2 %3 data that an update does not write (it writes pages %4)")
        .arg(pages.size() == 1 ? QLatin1String("page") : QLatin1String("pages"), pageRanges(pages),
             pages.size() == 1 ? QLatin1String("holds") : QLatin1String("hold"), updatePageRange(result.geometry));
}

// The summary line always comes first. The data span follows only when some data was seen, since
// lowest stays negative otherwise. Last come the update range's pages holding data, against how
// many an update writes.
QStringList checkLines(const QString &path, const LoadResult &result)
{
    QStringList lines;
    lines.append(
        QStringLiteral("%1: %2, %3 records (%4 data)")
            .arg(path, result.complete() ? QStringLiteral("loads completely") : QStringLiteral("does not load"))
            .arg(result.records)
            .arg(result.dataRecords));
    if (result.lowest >= 0)
        lines.append(QStringLiteral("data from %1 to %2").arg(hexOffset(result.lowest), hexOffset(result.highest)));
    // Only pages inside the update range count here; those beyond it are left to
    // beyondUpdateWarning.
    const QList<int> written = result.pagesWithDataIn(result.geometry.firstUpdatePage, result.geometry.lastUpdatePage);
    lines.append(QStringLiteral("pages holding data: %1 (%2 of the %3 an update writes)")
                     .arg(written.isEmpty() ? QStringLiteral("none") : pageRanges(written))
                     .arg(written.size())
                     .arg(result.geometry.updatePages()));
    return lines;
}

// The report's words, in snake case. NoUpdateData, and any value the switch does not list, gives
// "no_update_data".
QString firmwareRefusalName(FirmwareRefusal refusal)
{
    switch (refusal) {
    case FirmwareRefusal::Unreadable:
        return QStringLiteral("unreadable");
    case FirmwareRefusal::TooLarge:
        return QStringLiteral("too_large");
    case FirmwareRefusal::NotARelease:
        return QStringLiteral("not_a_release");
    case FirmwareRefusal::Incomplete:
        return QStringLiteral("incomplete");
    case FirmwareRefusal::NoEndOfFile:
        return QStringLiteral("no_end_of_file");
    case FirmwareRefusal::DataAfterEnd:
        return QStringLiteral("data_after_end");
    case FirmwareRefusal::NoUpdateData:
        break;
    }
    return QStringLiteral("no_update_data");
}

// The fixed keys are always present. The load details appear only for a file that was read, with
// lowest and highest as null when no data was seen.
QJsonObject checkObject(const Firmware &firmware, const GateVerdict &verdict)
{
    auto pages = [](const QList<int> &list) {
        QJsonArray array;
        for (const int page : list)
            array.append(page);
        return array;
    };
    // sayForce separates the two lists: refusals still blocking say whether --force lifts them,
    // while the ones already overridden have no need to.
    auto refusals = [&](const QList<FirmwareRefusal> &list, bool sayForce) {
        QJsonArray array;
        for (const FirmwareRefusal refusal : list) {
            QJsonObject item{{QStringLiteral("reason"), firmwareRefusalName(refusal)},
                             {QStringLiteral("message"), firmwareRefusalText(refusal, firmware, verdict)}};
            if (sayForce)
                item.insert(QStringLiteral("force_overrides"), forceOverrides(refusal));
            array.append(item);
        }
        return array;
    };
    const LoadResult &result = firmware.loaded;
    const DeviceGeometry &g = result.geometry;
    QJsonObject object{
        {QStringLiteral("file"), firmware.path},
        {QStringLiteral("read"), firmware.read},
        {QStringLiteral("file_sha256"), firmware.sha256},
        {QStringLiteral("loads"), firmware.read && result.complete()},
        {QStringLiteral("would_flash"), verdict.passes()},
        {QStringLiteral("refusals"), refusals(verdict.refusals, true)},
        {QStringLiteral("overridden"), refusals(verdict.overridden, false)},
    };
    // An unread file gets none of these keys, only the fixed ones above.
    if (firmware.read) {
        if (!result.complete())
            object.insert(QStringLiteral("load_error"), loadFailureText(result));
        object.insert(QStringLiteral("records"), result.records);
        object.insert(QStringLiteral("data_records"), result.dataRecords);
        object.insert(QStringLiteral("lowest"), result.lowest >= 0 ? QJsonValue(result.lowest) : QJsonValue());
        object.insert(QStringLiteral("highest"), result.highest >= 0 ? QJsonValue(result.highest) : QJsonValue());
        object.insert(QStringLiteral("end_of_file"), result.sawEndOfFile());
        object.insert(
            QStringLiteral("update_pages"),
            QJsonObject{{QStringLiteral("first"), g.firstUpdatePage}, {QStringLiteral("last"), g.lastUpdatePage}});
        object.insert(QStringLiteral("pages_with_data"),
                      pages(result.pagesWithDataIn(g.firstUpdatePage, g.lastUpdatePage)));
        object.insert(QStringLiteral("beyond_update"), pages(result.pagesBeyondUpdate()));
    }
    QJsonArray warnings;
    // beyondUpdateWarning runs in the if's initializer every time, but its text is kept only for a
    // file that was read and loads completely.
    if (const QString beyond = beyondUpdateWarning(result); firmware.read && result.complete() && !beyond.isEmpty())
        warnings.append(beyond);
    object.insert(QStringLiteral("warnings"), warnings);
    // The signer is added only when a release check ran, passed and named a key; otherwise the
    // object has no "signature" key at all.
    if (verdict.release && verdict.release->ok() && !verdict.release->keyId.isEmpty())
        object.insert(QStringLiteral("signature"),
                      QJsonObject{{QStringLiteral("algorithm"), verdict.release->algorithm},
                                  {QStringLiteral("key_id"), verdict.release->keyId},
                                  {QStringLiteral("trusted_comment"), verdict.release->trustedComment}});
    return object;
}

// Lists at most shown (5) differing pages, each with its first differing offset and the device's
// and file's bytes. With 7 differences, for example, the line has five items and then ", ... (7
// pages in all)". The unanswered pages follow as ranges. The result is empty when the report has
// neither.
QStringList failureDetails(const VerifyReport &report)
{
    constexpr int shown = 5;
    QStringList lines;
    if (!report.differences.isEmpty()) {
        QStringList items;
        for (qsizetype i = 0; i < report.differences.size() && i < shown; ++i) {
            const PageDifference &d = report.differences[i];
            items.append(QStringLiteral("%1 at %2 (device %3, file %4)")
                             .arg(d.page)
                             .arg(hexOffset(d.offset), hexByte(d.device), hexByte(d.file)));
        }
        QString line = QStringLiteral("pages that differ: ") + items.join(QLatin1String(", "));
        if (report.differences.size() > shown)
            line += QStringLiteral(", ... (%1 pages in all)").arg(report.differences.size());
        lines.append(line);
    }
    if (!report.unansweredPages.isEmpty())
        lines.append(QStringLiteral("pages not read back: %1 (%2 pages)")
                         .arg(pageRanges(report.unansweredPages))
                         .arg(report.unansweredPages.size()));
    return lines;
}

// Builds a plain-text table with a header row. Missing values show as "-", and time is in seconds
// with two decimals.
QStringList batchTable(const QList<DeviceResult> &results)
{
    const QStringList header{QStringLiteral("device"),
                             QStringLiteral("loader"),
                             QStringLiteral("result"),
                             QStringLiteral("not read back"),
                             QStringLiteral("differ (first offset)"),
                             QStringLiteral("time")};
    QList<QStringList> rows{header};
    for (const DeviceResult &r : results) {
        QString differ;
        if (!r.report.differences.isEmpty())
            differ = QStringLiteral("%1 (%2)")
                         .arg(r.report.differences.size())
                         .arg(hexOffset(r.report.differences.first().offset));
        rows.append({r.target.name(), r.loaderVersion ? loaderVersionNumber(*r.loaderVersion) : QStringLiteral("-"),
                     outcomeName(r.outcome),
                     r.report.unansweredPages.isEmpty() ? QStringLiteral("-") : pageRanges(r.report.unansweredPages),
                     differ.isEmpty() ? QStringLiteral("-") : differ,
                     QStringLiteral("%1 s").arg(r.seconds(), 0, 'f', 2)});
    }
    // Widths start at zero and grow to each column's longest cell, header included. Every row has
    // the header's six cells.
    QList<qsizetype> widths(header.size(), 0);
    for (const QStringList &row : std::as_const(rows)) {
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    QStringList lines;
    for (const QStringList &row : std::as_const(rows)) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += (i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i]);
        lines.append(line.trimmed());
    }
    return lines;
}

// reportPath is named for ReportUnreadable and ReportReplaced, and the tally path derived from it
// for TallyUnwritten. TallyUnreadable names only detail. A problem the switch does not list gives
// an empty string.
QString boardHistoryWords(BoardHistory::Problem problem, const QString &reportPath, const QString &detail)
{
    switch (problem) {
    case BoardHistory::Problem::ReportUnreadable:
        return QStringLiteral("--board-attempts: cannot read %1: %2; its earlier tries are not counted")
            .arg(reportPath, detail);
    case BoardHistory::Problem::TallyUnreadable:
        return QStringLiteral("--board-attempts: %1 is not a tally of tries; the tries in the report's rotated "
                              "files are not counted (it is written again at the next rotation)")
            .arg(detail);
    case BoardHistory::Problem::TallyUnwritten:
        return QStringLiteral("--board-attempts: cannot write %1: %2; after a restart, the tries before the "
                              "report's last rotation will not be counted")
            .arg(BoardHistory::tallyPath(reportPath), detail);
    case BoardHistory::Problem::ReportReplaced:
        return QStringLiteral("--board-attempts: %1 is another file than the one the station last wrote (renamed "
                              "without SIGHUP?); the tries in the file it replaced are not counted")
            .arg(reportPath);
    }
    return {};
}

} // namespace quarnel
