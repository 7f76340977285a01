#include "cli/report.h"

#include "cli/console.h"
#include "support/loaderversion.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

namespace {

QString timestamp(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

} // namespace

QString modeName(RunMode mode)
{
    switch (mode) {
    case RunMode::Verify:
        return QStringLiteral("verify");
    case RunMode::List:
        return QStringLiteral("list");
    case RunMode::Update:
        break;
    }
    return QStringLiteral("update");
}

QJsonObject reportRecord(const DeviceResult &result, const ReportContext &context)
{
    QJsonObject device{{QStringLiteral("address"), result.target.address.toString()}};
    if (!result.target.interfaceName.isEmpty())
        device.insert(QStringLiteral("interface"), result.target.interfaceName);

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
    record.insert(QStringLiteral("attempts"), result.attempts);
    if (!result.recordId.isEmpty())
        record.insert(QStringLiteral("record_id"), result.recordId);
    if (result.runStarted) {
        const VerifyReport &report = result.report;
        if (result.mode == RunMode::Update && !report.alreadyCurrent)
            record.insert(QStringLiteral("write_complete"), report.writeComplete);
        record.insert(
            QStringLiteral("reply_wait_ms"),
            QJsonObject{{QStringLiteral("write"), report.writeWaitMs}, {QStringLiteral("read"), report.readWaitMs}});
        // Where an update that did not end stopped: the run, and the last
        // page the device answered in it.
        if (result.outcome == Outcome::Interrupted || result.outcome == Outcome::NoData
            || report.matchedButWriteIncomplete()) {
            record.insert(QStringLiteral("last_run"),
                          report.lastRun == RunKind::Write ? QStringLiteral("write") : QStringLiteral("read"));
            record.insert(QStringLiteral("last_page"), report.lastPageDone);
        }
    }
    if (!result.slot.isEmpty()) {
        record.insert(QStringLiteral("slot"), result.slot);
        record.insert(QStringLiteral("sequence"), result.sequence);
    }
    if (!context.stationRun.isEmpty())
        record.insert(QStringLiteral("station_run"), context.stationRun);
    if (!result.hookStatus.isEmpty())
        record.insert(QStringLiteral("hook_status"), result.hookStatus);
    return record;
}

ReportWriter::~ReportWriter() { close(); }

bool ReportWriter::open(const QString &path, Console &console)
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
    m_console = &console;
    return true;
}

QByteArray recordLine(const DeviceResult &result, const ReportContext &context)
{
    return QJsonDocument(reportRecord(result, context)).toJson(QJsonDocument::Compact) + '\n';
}

bool ReportWriter::write(const DeviceResult &result, const ReportContext &context)
{
    return writeLine(recordLine(result, context));
}

bool ReportWriter::writeLine(const QByteArray &line)
{
    if (!m_console) {
        m_error = QStringLiteral("the report is not open");
        return false;
    }
    if (m_fd < 0) {
        // Kept by the console until standard output takes it, whole.
        m_console->data(line);
        if (m_console->standardOutputLost()) {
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

bool ReportWriter::close()
{
    bool ok = true;
    if (m_fd >= 0 && ::close(m_fd) != 0) {
        m_error = qt_error_string(errno);
        ok = false;
    }
    m_fd = -1;
    m_console = nullptr;
    return ok;
}

QString fileSha256(const QByteArray &contents)
{
    return QString::fromLatin1(QCryptographicHash::hash(contents, QCryptographicHash::Sha256).toHex());
}

} // namespace quarnel
