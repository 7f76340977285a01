#pragma once

// The production record: one JSON object per device per run, appended to a
// file (JSON Lines), so that a line station can keep a year of runs in one
// file and query it with jq. A result hook's outcome follows its verdict's
// record as a line of its own, joined to it by record_id.

#include "records/result.h"

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QJsonObject>
#include <QString>

namespace quarnel {

/// What every record of one run shares.
struct ReportContext {
    QString host;
    QString file; ///< as given on the command line
    QString fileSha256; ///< hex
    QString quarnelVersion;
    QString stationRun; ///< a station's id for this process; empty otherwise
    /// A signed file's signer, as minisign prints its key id, and the
    /// comment it signed; empty when no signature was asked for.
    QString signatureKeyId;
    QString trustedComment;
    QString signatureAlgorithm = {}; ///< the form that verified: "ED", or "Ed" for the older one
};

/// A refusal's stable code, for whoever words it: "loader_version",
/// "retest_limit", "gate".
QString refusalCode(DeviceRefusal::Kind kind);
/// The record's message for a refusal the station made (result.refusal):
/// made here, once, for the record and its parsers; a view says it in its
/// own words from the code.
QString refusalMessage(const DeviceResult &result);

/// The record of one device, as its JSON object.
QJsonObject reportRecord(const DeviceResult &result, const ReportContext &context);
/// The record as its report line: compact JSON and a newline.
QByteArray recordLine(const DeviceResult &result, const ReportContext &context);

/// What is known of a board before its write, for the check before it:
/// "record": "pending" and the record's fields that the write cannot
/// change (the device, its loader, the file, the tags, the slot, the
/// label), without a result, an exit status, a finish or anything of a run.
QJsonObject pendingRecord(const DeviceResult &pending, const ReportContext &context);
QByteArray pendingRecordLine(const DeviceResult &pending, const ReportContext &context);

/// How result's hook ended (result.hookStatus), as the line that follows
/// its record: "record": "hook", the record_id, hook_status, when it ended.
QJsonObject hookCompletion(const DeviceResult &result, const ReportContext &context, const QDateTime &finished);
QByteArray hookCompletionLine(const DeviceResult &result, const ReportContext &context, const QDateTime &finished);

/// A lot's closing record: "record": "lot", its boards and yields, per
/// slot, the firmware, when it began and ended.
QJsonObject lotRecord(const LotSummary &lot, const ReportContext &context);
QByteArray lotRecordLine(const LotSummary &lot, const ReportContext &context);

/// Each slot's last verdict in a report's last tailBytes (a slot whose last
/// record is further back is not in it): whether it said its board held
/// the file whose hash is fileSha256 (verified or already current with
/// that file). Lines that are not device records are passed over; a line
/// longer than maxLine is read past, not kept.
QHash<QString, bool> lastVerdictsBySlot(QIODevice &report, const QString &fileSha256, qint64 tailBytes = 16 << 20,
                                        qint64 maxLine = 1 << 20);

/// The SHA-256 of a file's bytes as hex.
QString fileSha256(const QByteArray &contents);

} // namespace quarnel
