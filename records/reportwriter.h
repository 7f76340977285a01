#pragma once

#include "records/record.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace quarnel {

/// Appends whole lines (records, events) to a file, or hands them to
/// standard output for "-". A line is in the file whole or not at all: a
/// write that fails part-way (a full disk, a file size limit) is cut back
/// off, so that the file stays one JSON object a line.
class ReportWriter {
public:
    /// Takes a line for standard output, whole; false once that is lost.
    using StandardOutput = std::function<bool(const QByteArray &line)>;

    ReportWriter() = default;
    ~ReportWriter();
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    /// Opens the file for appending; it is never truncated. False with
    /// errorString() when it cannot be. For "-", lines go to standardOutput.
    bool open(const QString &path, StandardOutput standardOutput = {});
    bool isOpen() const { return m_open; }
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
    /// Closes the file and opens its path again (for a report rotated by
    /// rename or deletion: the new one is made). False with errorString().
    bool reopen();

private:
    bool append(const QByteArray &line);

    int m_fd = -1;
    QString m_path;
    bool m_open = false;
    StandardOutput m_standardOutput;
    QString m_error;
};

} // namespace quarnel
