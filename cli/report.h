#pragma once

// The production record: one JSON object per device per run, appended to a
// file (JSON Lines), so that a line station can keep a year of runs in one
// file and query it with jq.

#include "cli/result.h"

#include <QByteArray>
#include <QFile>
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
};

/// The record of one device, as its JSON object.
QJsonObject reportRecord(const DeviceResult &result, const ReportContext &context);

/// Appends records to a file, or writes them to standard output for "-".
class ReportWriter {
public:
    /// Opens the file for appending; it is never truncated. False with
    /// errorString() when it cannot be.
    bool open(const QString &path, Console &console);
    bool isOpen() const { return m_console != nullptr; }
    QString errorString() const { return m_error; }
    /// Writes and flushes one line.
    bool write(const DeviceResult &result, const ReportContext &context);
    void close();

private:
    QFile m_file;
    Console *m_console = nullptr;
    bool m_toStandardOutput = false;
    QString m_error;
};

/// The SHA-256 of a file's bytes as hex, read afresh.
QString fileSha256(const QByteArray &contents);

} // namespace quarnel
