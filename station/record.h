#pragma once

// The production record: one JSON object per device per run, appended to a
// file (JSON Lines), so that a line station can keep a year of runs in one
// file and query it with jq. A result hook's outcome follows its verdict's
// record as a line of its own, joined to it by record_id.

#include "station/result.h"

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
};

/// The record of one device, as its JSON object.
QJsonObject reportRecord(const DeviceResult &result, const ReportContext &context);
/// The record as its report line: compact JSON and a newline.
QByteArray recordLine(const DeviceResult &result, const ReportContext &context);

/// How result's hook ended (result.hookStatus), as the line that follows
/// its record: "record": "hook", the record_id, hook_status, when it ended.
QJsonObject hookCompletion(const DeviceResult &result, const ReportContext &context, const QDateTime &finished);
QByteArray hookCompletionLine(const DeviceResult &result, const ReportContext &context, const QDateTime &finished);

/// A lot's closing record: "record": "lot", its boards and yields, per
/// slot, the firmware, when it began and ended.
QJsonObject lotRecord(const LotSummary &lot, const ReportContext &context);
QByteArray lotRecordLine(const LotSummary &lot, const ReportContext &context);

/// The SHA-256 of a file's bytes as hex.
QString fileSha256(const QByteArray &contents);

} // namespace quarnel
