#pragma once

// The production record: one JSON object per device per run, appended to a
// file (JSON Lines), so that a line station can keep a year of runs in one
// file and query it with jq.

#include "cli/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace quarnel {

class Console;

/// What every record of one run shares.
struct ReportContext {
    QString host;
    QString file; ///< as given on the command line
    QString fileSha256; ///< hex
    QString quarnelVersion;
    QString stationRun; ///< a station's id for this process; empty otherwise
};

/// The record as its report line: compact JSON and a newline.
QByteArray recordLine(const DeviceResult &result, const ReportContext &context);

/// "update", "verify", "list".
QString modeName(RunMode mode);

/// The record of one device, as its JSON object.
QJsonObject reportRecord(const DeviceResult &result, const ReportContext &context);

/// Appends records to a file, or writes them to standard output for "-".
/// A record's line is in the file whole or not at all: a write that fails
/// part-way (a full disk, a file size limit) is cut back off, so that the
/// file stays one JSON object a line.
class ReportWriter {
public:
    ReportWriter() = default;
    ~ReportWriter();
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    /// Opens the file for appending; it is never truncated. False with
    /// errorString() when it cannot be.
    bool open(const QString &path, Console &console);
    bool isOpen() const { return m_console != nullptr; }
    QString errorString() const { return m_error; }
    /// Appends one line. False with errorString() when it could not be
    /// written whole; the file is then as it was before (unless another
    /// program appended to it meanwhile, which errorString() says too).
    /// For "-", false once standard output is lost.
    bool write(const DeviceResult &result, const ReportContext &context);
    /// The same for a line recordLine() made, its newline included.
    bool writeLine(const QByteArray &line);
    /// False with errorString() when closing showed a failed write.
    bool close();

private:
    bool append(const QByteArray &line);

    int m_fd = -1;
    Console *m_console = nullptr;
    QString m_error;
};

/// The SHA-256 of a file's bytes as hex, read afresh.
QString fileSha256(const QByteArray &contents);

} // namespace quarnel
