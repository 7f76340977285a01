#pragma once

// A report line read back as a value: the one reader of the JSON Lines form
// that every sink and summary takes what it needs from.

#include "records/result.h"

#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

class QIODevice;

namespace quarnel {

struct RecordLine {
    enum class Kind {
        Device, ///< a device's record
        Hook, ///< how a result hook ended ("record": "hook")
        Lot, ///< a lot's closing record ("record": "lot")
        /// Not a record: no JSON object, an unknown "record" or "result",
        /// or a field of the wrong type (a time without its offset too).
        NotARecord,
    };
    Kind kind = Kind::NotARecord;
    /// Where a sink files the line: its "slot" (a number as its text), else
    /// its device's name (DeviceTarget::name()), else "unknown". Read from
    /// any JSON object, a record or not.
    QString slotName = QStringLiteral("unknown");
    QString recordId; ///< empty when it has none
    // A device record's fields; absent or null fields are none.
    Outcome outcome = Outcome::Refused;
    std::optional<QString> board;
    std::optional<QString> lot;
    std::optional<QString> slot;
    std::optional<QString> day; ///< the UTC date of its start, "2026-03-14"
    QMap<QString, QString> tags;
    bool firstAttempt = true; ///< at most one update made
    /// The hash of the file it was run with; none when it is not a string
    /// (older readers took that for a hash no file has, not for a line
    /// that is no record, and so does this one).
    std::optional<QString> fileSha256;
};

/// Reads one line of a report, without its newline.
RecordLine readRecordLine(QByteArrayView line);

/// What readReportLines() hands on: a line without its newline, or, for a
/// line longer than the bound, oversized and no text.
using ReportLineTaker = std::function<void(QByteArrayView line, bool oversized)>;

/// Hands take() each line of report from where it stands, up to size bytes
/// (to its end when negative); a last line without its newline counts
/// whole. Reads in large chunks and looks at each line where it lies: a
/// line is copied only when it spans two chunks, and never kept beyond
/// maxLine. False when the report cannot be read, or when cancel is set
/// (it stops there).
bool readReportLines(QIODevice &report, qint64 maxLine, const ReportLineTaker &take, qint64 size = -1,
                     const std::atomic_bool *cancel = nullptr);

} // namespace quarnel
