#include "records/reportspool.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace quarnel {

namespace {

// What is compared, before each read, with what was read last: a report cut
// and written again past the offset shows here.
constexpr qsizetype TailSize = 1024;

// The folder's entry of a renamed file is durable only once the folder is.
void syncFolder(const QString &file)
{
    const int fd
        = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// QSaveFile writes a temporary file, syncs it and renames it over.
bool replaceFile(const QString &path, const QByteArray &text, QString &error)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit()) {
        syncFolder(path);
        return true;
    }
    error = file.errorString();
    return false;
}

enum class Read { Missing, Ok, Corrupt, Unreadable };

std::optional<FileIdentity> idOfOpen(const QFile &file)
{
    const FileIdentity id = file.isOpen() ? FileIdentity::ofOpen(file.handle()) : FileIdentity{};
    return id.valid() ? std::optional(id) : std::nullopt;
}

/// "OFFSET" (as an older version wrote it, or someone by hand) or "OFFSET
/// DEVICE:INODE", the file the offset is of.
Read readOffset(const QString &path, qint64 &offset, std::optional<FileIdentity> &id, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists())
            return Read::Missing;
        error = file.errorString();
        return Read::Unreadable;
    }
    const QList<QByteArray> words = file.read(128).simplified().split(' ');
    bool ok = false;
    offset = words.first().toLongLong(&ok);
    if (!ok || offset < 0 || words.size() > 2)
        return Read::Corrupt;
    if (words.size() == 2) {
        const QList<QByteArray> parts = words.at(1).split(':');
        bool device = false;
        bool inode = false;
        if (parts.size() != 2)
            return Read::Corrupt;
        id = FileIdentity{.device = parts.at(0).toULongLong(&device), .inode = parts.at(1).toULongLong(&inode)};
        if (!device || !inode)
            return Read::Corrupt;
    }
    return Read::Ok;
}

} // namespace

ReportSpool::ReportSpool(const QString &reportPath, const QString &offsetPath, const QString &legacyOffsetPath,
                         QObject *parent)
    : QObject(parent)
    , m_reportPath(reportPath)
    , m_offsetPath(offsetPath)
    , m_legacyOffsetPath(legacyOffsetPath)
{
}

ReportSpool::~ReportSpool()
{
    if (m_begun)
        save();
}

SpoolProblem ReportSpool::open()
{
    if (m_reportPath.isEmpty() || m_reportPath == QLatin1String("-"))
        return {.kind = SpoolProblem::Kind::NoReportFile};
    m_report.setFileName(m_reportPath);
    // Unbuffered: what is read is what the file holds now, never what a
    // buffer kept of it before it was cut.
    if (!m_report.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {.kind = SpoolProblem::Kind::ReportUnreadable, .path = m_reportPath, .detail = m_report.errorString()};
    qint64 size = m_report.size();

    qint64 offset = 0;
    std::optional<FileIdentity> id;
    QString error;
    QString from = m_offsetPath;
    Read read = readOffset(m_offsetPath, offset, id, error);
    if (read == Read::Missing && !m_legacyOffsetPath.isEmpty()) {
        // The one offset file all publishers of a report shared before each
        // had its own: where this one's delivery got, as far as is known.
        from = m_legacyOffsetPath;
        read = readOffset(m_legacyOffsetPath, offset, id, error);
    }
    bool lost = false;
    switch (read) {
    case Read::Corrupt:
        m_report.close();
        return {.kind = SpoolProblem::Kind::OffsetCorrupt, .path = from};
    case Read::Unreadable:
        m_report.close();
        return {.kind = SpoolProblem::Kind::OffsetUnreadable, .path = from, .detail = error};
    case Read::Ok: {
        const std::optional<FileIdentity> atPath = idOfOpen(m_report);
        if (id && atPath && *id != *atPath) {
            // The offset is of another file, renamed away while its records
            // waited: never read the file at the path from it. The rest of
            // the renamed one goes first, if it is still beside the report.
            const QString renamed = findInFolder(*id);
            const QFile::OpenMode mode = QIODevice::ReadOnly | QIODevice::Unbuffered;
            m_report.close();
            m_report.setFileName(renamed.isEmpty() ? m_reportPath : renamed);
            if (!renamed.isEmpty() && m_report.open(mode)) {
                m_startStatus = SpoolStatus{.kind = SpoolStatus::Kind::BacklogResumed, .path = renamed};
                m_followRotation = true;
                size = m_report.size();
            } else {
                m_report.close();
                m_report.setFileName(m_reportPath);
                if (!m_report.open(mode))
                    return {.kind = SpoolProblem::Kind::ReportUnreadable,
                            .path = m_reportPath,
                            .detail = m_report.errorString()};
                lost = true;
                m_startStatus
                    = SpoolStatus{.kind = SpoolStatus::Kind::BacklogLost, .path = m_reportPath, .offset = offset};
                m_ackedOffset = 0;
                m_savedOffset = -1;
                break;
            }
        }
        // A report made anew, or cut, is handed out from its start again.
        char before = '\n';
        if (offset > size || (offset > 0 && (!m_report.seek(offset - 1) || !m_report.getChar(&before)))
            || before != '\n') {
            m_restartPending = true;
            m_ackedOffset = 0;
        } else {
            m_ackedOffset = offset;
        }
        m_savedOffset = from == m_offsetPath && m_ackedOffset == offset ? offset : -1;
        m_savedId = from == m_offsetPath ? id : std::nullopt;
        break;
    }
    case Read::Missing: {
        // From the end of the last whole line on.
        constexpr qint64 Tail = 64 * 1024;
        const qint64 start = qMax<qint64>(0, size - Tail);
        m_report.seek(start);
        const QByteArray tail = m_report.read(size - start);
        const qsizetype newline = tail.lastIndexOf('\n');
        m_ackedOffset = newline >= 0 ? start + newline + 1 : (start == 0 ? 0 : size);
        m_savedOffset = -1;
        break;
    }
    }

    QFile list(setAsidePath());
    if (list.open(QIODevice::ReadOnly)) {
        // A line is a refused record's offset; a few hundred at the most
        // unless a broker refused everything for a long time.
        const QList<QByteArray> lines = list.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.trimmed().isEmpty())
                continue;
            bool ok = false;
            const qint64 start = line.trimmed().toLongLong(&ok);
            if (!ok || start < 0) {
                m_report.close();
                return {.kind = SpoolProblem::Kind::SetAsideCorrupt, .path = list.fileName()};
            }
            // Its end is found when it is taken out again.
            if (!m_restartPending && !lost && start < m_ackedOffset) {
                m_setAside.emplace(start, SetAside{.end = -1});
            } else {
                m_setAsideDirty = true;
                if (lost)
                    ++m_startStatus->setAside;
            }
        }
    } else if (list.exists()) {
        m_report.close();
        return {.kind = SpoolProblem::Kind::OffsetUnreadable, .path = list.fileName(), .detail = list.errorString()};
    }
    m_readOffset = m_ackedOffset;
    rememberTail();
    return {};
}

SpoolProblem ReportSpool::begin()
{
    if (offsetChanged() && !writeOffset())
        return {.kind = SpoolProblem::Kind::OffsetUnwritable, .path = m_offsetPath};
    if (m_setAsideDirty)
        writeSetAside();
    m_begun = true;
    if (m_startStatus) {
        const SpoolStatus status = *m_startStatus;
        m_startStatus.reset();
        emit this->status(status);
    }
    if (m_restartPending) {
        m_restartPending = false;
        emit status({.kind = SpoolStatus::Kind::ReportRestarted, .path = m_reportPath});
    }
    return {};
}

void ReportSpool::rememberTail()
{
    const qint64 from = qMax<qint64>(0, m_readOffset - TailSize);
    m_tail.clear();
    if (m_report.seek(from))
        m_tail = m_report.read(m_readOffset - from);
}

bool ReportSpool::unchanged()
{
    if (m_report.size() < m_readOffset)
        return false;
    const qint64 from = m_readOffset - m_tail.size();
    return m_report.seek(from) && m_report.read(m_tail.size()) == m_tail;
}

void ReportSpool::restart()
{
    // What was out or set aside was of the report before: its lines are
    // gone from this file.
    startOver(SpoolStatus::Kind::ReportRestarted);
}

void ReportSpool::startOver(SpoolStatus::Kind said)
{
    m_window.clear();
    m_setAside.clear();
    m_setAsideOut.clear();
    m_setAsideDirty = true;
    m_ackedOffset = 0;
    m_readOffset = 0;
    m_tail.clear();
    queueSave();
    emit status({.kind = said, .path = m_reportPath});
}

void ReportSpool::followRotation() { m_followRotation = true; }

bool ReportSpool::switchToRotated()
{
    if (!m_followRotation || !m_window.empty() || !m_setAsideOut.isEmpty())
        return false;
    const FileIdentity open = FileIdentity::ofOpen(m_report.handle());
    const FileIdentity atPath = FileIdentity::of(m_reportPath);
    if (!open.valid() || !atPath.valid())
        return false; // nothing at the path yet: its writer makes it
    m_followRotation = false;
    if (open == atPath)
        return false;
    QFile next(m_reportPath);
    if (!next.open(QIODevice::ReadOnly))
        return false;
    m_report.close();
    m_report.setFileName(m_reportPath);
    if (!m_report.open(QIODevice::ReadOnly))
        return false;
    // What was set aside stays in the rotated file, which holds it whole;
    // nothing is out.
    startOver(SpoolStatus::Kind::ReportRotated);
    return true;
}

std::optional<ReportSpool::Line> ReportSpool::next()
{
    if (!m_begun || !m_report.isOpen())
        return std::nullopt;
    if (!unchanged())
        restart();
    while (m_window.size() < size_t(Window)) {
        QByteArray text = lineFrom(m_readOffset);
        // Only whole lines: a line being written is handed out once it ends.
        if (!text.endsWith('\n')) {
            if (text.isEmpty() && switchToRotated())
                continue;
            return std::nullopt;
        }
        const qint64 start = m_readOffset;
        m_readOffset += text.size();
        m_tail = (m_tail + text).right(TailSize);
        text.chop(1);
        Entry entry{.start = start, .end = m_readOffset};
        if (text.trimmed().isEmpty()) {
            entry.state = State::Acked;
            m_window.push_back(entry);
            advance();
            continue;
        }
        entry.id = m_nextId++;
        m_window.push_back(entry);
        RecordLine record = readRecordLine(text);
        return Line{.id = entry.id, .start = start, .text = std::move(text), .record = std::move(record)};
    }
    return std::nullopt;
}

bool ReportSpool::lineAt(qint64 start, qint64 end, QByteArray &text)
{
    char before = '\n';
    if (start > 0 && (!m_report.seek(start - 1) || !m_report.getChar(&before)))
        return false;
    if (before != '\n')
        return false;
    text = lineFrom(start);
    return text.endsWith('\n') && (end < 0 || start + text.size() == end);
}

QList<ReportSpool::Line> ReportSpool::takeSetAside(int most)
{
    QList<Line> lines;
    if (!m_begun || !m_report.isOpen())
        return lines;
    if (!unchanged()) {
        restart();
        return lines;
    }
    for (auto it = m_setAside.begin(); it != m_setAside.end() && lines.size() < most;) {
        if (it->second.id != 0) {
            ++it;
            continue;
        }
        QByteArray text;
        // A listed offset that is no line's start is of another report.
        if (it->first >= m_ackedOffset || !lineAt(it->first, it->second.end, text)) {
            it = m_setAside.erase(it);
            m_setAsideDirty = true;
            continue;
        }
        it->second.end = it->first + text.size();
        it->second.id = m_nextId++;
        m_setAsideOut.insert(it->second.id, it->first);
        text.chop(1);
        RecordLine record = readRecordLine(text);
        lines.append(
            Line{.id = it->second.id, .start = it->first, .text = std::move(text), .record = std::move(record)});
        ++it;
    }
    if (m_setAsideDirty)
        queueSave();
    return lines;
}

void ReportSpool::acknowledged(quint64 id)
{
    const auto out = m_setAsideOut.constFind(id);
    if (out != m_setAsideOut.cend()) {
        m_setAside.erase(out.value());
        m_setAsideOut.erase(out);
        m_setAsideDirty = true;
        queueSave();
        emit delivered(1);
        return;
    }
    for (Entry &entry : m_window) {
        if (entry.id == id && entry.state == State::Out) {
            entry.state = State::Acked;
            advance();
            return;
        }
    }
}

bool ReportSpool::refused(quint64 id)
{
    const auto out = m_setAsideOut.constFind(id);
    if (out != m_setAsideOut.cend()) {
        // Still refused: it stays aside for the next round.
        const auto found = m_setAside.find(out.value());
        if (found != m_setAside.end())
            found->second.id = 0;
        m_setAsideOut.erase(out);
        return false;
    }
    for (Entry &entry : m_window) {
        if (entry.id == id && entry.state == State::Out) {
            entry.state = State::Refused;
            advance();
            return true;
        }
    }
    return false;
}

void ReportSpool::advance()
{
    int count = 0;
    bool moved = false;
    while (!m_window.empty() && m_window.front().state != State::Out) {
        const Entry &front = m_window.front();
        if (front.state == State::Refused) {
            m_setAside.emplace(front.start, SetAside{.end = front.end});
            m_setAsideDirty = true;
        } else if (front.id != 0) {
            ++count;
        }
        m_ackedOffset = front.end;
        m_window.pop_front();
        moved = true;
    }
    if (moved)
        queueSave();
    if (count > 0)
        emit delivered(count);
}

bool ReportSpool::idle()
{
    if (!m_window.empty() || !m_setAside.empty())
        return false;
    if (!m_report.isOpen())
        return true;
    if (!unchanged())
        return false;
    return !lineFrom(m_readOffset).endsWith('\n');
}

QByteArray ReportSpool::lineFrom(qint64 start)
{
    constexpr qint64 Chunk = 4096;
    QByteArray line;
    for (qint64 at = start; m_report.seek(at);) {
        const QByteArray chunk = m_report.read(Chunk);
        const qsizetype newline = chunk.indexOf('\n');
        if (newline >= 0) {
            line += chunk.left(newline + 1);
            break;
        }
        line += chunk;
        if (chunk.size() < Chunk)
            break;
        at += chunk.size();
    }
    return line;
}

void ReportSpool::queueSave()
{
    if (m_saveQueued || !m_begun)
        return;
    // One write for the acknowledgements that came together.
    m_saveQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_saveQueued = false;
        save();
    });
}

void ReportSpool::save()
{
    if (!m_begun)
        return;
    // The list first: a restart between the two retries a line twice
    // rather than never.
    if (m_setAsideDirty && !writeSetAside())
        return;
    if (offsetChanged())
        writeOffset();
}

bool ReportSpool::offsetChanged() const
{
    return m_savedOffset != m_ackedOffset || (m_savedId != idOfOpen(m_report) && m_report.isOpen());
}

QString ReportSpool::findInFolder(const FileIdentity &id) const
{
    const QDir folder = QFileInfo(m_reportPath).absoluteDir();
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = folder.filePath(name);
        struct stat status { };
        if (::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode)
            && FileIdentity::of(status) == id)
            return path;
    }
    return {};
}

bool ReportSpool::writeOffset()
{
    // The offset names the file it is of: after a rename it is never taken
    // for a position in the new file.
    const std::optional<FileIdentity> id = idOfOpen(m_report);
    QByteArray text = QByteArray::number(m_ackedOffset);
    if (id)
        text += ' ' + QByteArray::number(id->device) + ':' + QByteArray::number(id->inode);
    QString error;
    if (!replaceFile(m_offsetPath, text + '\n', error)) {
        failed(m_offsetPath, error);
        return false;
    }
    m_savedOffset = m_ackedOffset;
    m_savedId = id;
    m_failing = false;
    return true;
}

bool ReportSpool::writeSetAside()
{
    const QString path = setAsidePath();
    if (m_setAside.empty()) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            failed(path, QFile(path).errorString());
            return false;
        }
        m_setAsideDirty = false;
        return true;
    }
    QByteArray text;
    for (const auto &[start, entry] : m_setAside)
        text += QByteArray::number(start) + '\n';
    QString error;
    if (!replaceFile(path, text, error)) {
        failed(path, error);
        return false;
    }
    m_setAsideDirty = false;
    return true;
}

void ReportSpool::failed(const QString &path, const QString &detail)
{
    if (m_failing)
        return;
    m_failing = true;
    emit status({.kind = SpoolStatus::Kind::OffsetFileFailing, .path = path, .detail = detail});
}

} // namespace quarnel
