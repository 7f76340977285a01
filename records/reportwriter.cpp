#include "records/reportwriter.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

ReportWriter::~ReportWriter() { close(); }

bool ReportWriter::open(const QString &path, StandardOutput standardOutput)
{
    close();
    m_error.clear();
    if (path != QLatin1String("-")) {
        const QByteArray name = QFile::encodeName(path);
        // Read access only to see whether the last line is whole; a FIFO
        // or device is only written.
        struct stat status { };
        const bool plainFile = ::stat(name.constData(), &status) != 0 || S_ISREG(status.st_mode);
        m_fd = plainFile ? ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
        if (m_fd < 0)
            m_fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            m_error = qt_error_string(errno);
            return false;
        }
    }
    m_standardOutput = std::move(standardOutput);
    m_path = path;
    m_open = true;
    return true;
}

bool ReportWriter::write(const DeviceResult &result, const ReportContext &context)
{
    return writeLine(recordLine(result, context));
}

bool ReportWriter::writeLine(const QByteArray &line)
{
    if (!m_open) {
        m_error = QStringLiteral("the report is not open");
        return false;
    }
    if (m_fd < 0) {
        if (!m_standardOutput || !m_standardOutput(line)) {
            m_error = QStringLiteral("standard output could not be written");
            return false;
        }
        return true;
    }
    return append(line);
}

bool ReportWriter::append(const QByteArray &line)
{
    struct stat status { };
    if (::fstat(m_fd, &status) != 0) {
        m_error = qt_error_string(errno);
        return false;
    }
    const bool plainFile = S_ISREG(status.st_mode);
    // A line left without its end (a program killed in the middle of one,
    // an older version on a full disk) would have ours glued to it. An
    // empty line, should another station end that line meanwhile, is
    // harmless: JSON Lines readers skip blank lines.
    QByteArray bytes;
    char last = '\n';
    if (plainFile && status.st_size > 0 && ::pread(m_fd, &last, 1, status.st_size - 1) == 1 && last != '\n')
        bytes = "\n";
    bytes += line;

    // One write(2) on a descriptor opened with O_APPEND: the kernel puts the
    // whole line at the end at once, so lines from stations that share the
    // file never interleave.
    const off_t before = status.st_size;
    ssize_t written = -1;
    do
        written = ::write(m_fd, bytes.constData(), std::size_t(bytes.size()));
    while (written < 0 && errno == EINTR);
    if (written == bytes.size())
        return true;

    int reason = written < 0 ? errno : 0;
    qsizetype ours = std::max<ssize_t>(written, 0);
    if (written >= 0) {
        // A short write: the next one says why (ENOSPC, EFBIG).
        const ssize_t more = ::write(m_fd, bytes.constData() + ours, std::size_t(bytes.size() - ours));
        if (more < 0)
            reason = errno;
        else
            ours += more;
    }
    m_error = reason != 0
        ? qt_error_string(reason)
        : QStringLiteral("only %1 of the line's %2 bytes could be written").arg(ours).arg(bytes.size());
    if (!plainFile || ours == 0)
        return false;

    // Cut the file back to where it was, but only when it is exactly as we
    // left it: if its size is not what it was plus what we wrote, another
    // station appended too (before our bytes or after them), and cutting
    // would take its line away with ours. Taking a lock instead would make
    // this program wait for others, and would not stop a station that does
    // not take it; the one window left, between the size check and the
    // cut, is a single system call wide.
    struct stat now { };
    if (::fstat(m_fd, &now) == 0 && now.st_size == before + off_t(ours)) {
        if (::ftruncate(m_fd, before) != 0)
            m_error += QStringLiteral("; the part written could not be taken back: %1").arg(qt_error_string(errno));
    } else {
        m_error
            += QStringLiteral("; another program appended to the file meanwhile, so the part written was left in it");
    }
    return false;
}

bool ReportWriter::reopen()
{
    if (!m_open || m_fd < 0)
        return m_open;
    StandardOutput standardOutput = m_standardOutput;
    const QString path = m_path;
    const bool closed = close();
    return open(path, std::move(standardOutput)) && closed;
}

bool ReportWriter::close()
{
    bool ok = true;
    if (m_fd >= 0 && ::close(m_fd) != 0) {
        m_error = qt_error_string(errno);
        ok = false;
    }
    m_fd = -1;
    m_open = false;
    m_standardOutput = nullptr;
    return ok;
}

} // namespace quarnel
