/*
 * Counts and serves the report's whole lines through a sparse index, where m_index[k] is the byte
 * offset at which line k*IndexStride starts. catchUp() scans only the bytes after m_end for
 * newlines. It starts over when the file at the path is another one or has shrunk. Each query
 * calls catchUp() first. Then seekLine() or linesFrom() starts at the nearest index entry and
 * counts the rest line by line.
 */
#include "records/reportlines.h"

#include <algorithm>

#include <sys/stat.h>

namespace quarnel {

namespace {

constexpr qint64 ChunkBytes = 64 * 1024;

} // namespace

ReportLines::ReportLines(QString path)
    : m_path(std::move(path))
{
    m_index.push_back(0);
}

bool ReportLines::open(QString &error)
{
    if (m_file.isOpen())
        return true;
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(m_path, m_file.errorString());
        return false;
    }
    return true;
}

bool ReportLines::catchUp(QString &error)
{
    if (m_file.isOpen()) {
        // Moved aside (a rotation) and made anew at its path: the new one
        // is the report now.
        struct stat atPath {
        }, open{};
        // If nothing is at the path yet (stat fails), the open file stays in use.
        if (::stat(QFile::encodeName(m_path).constData(), &atPath) == 0 && fstat(m_file.handle(), &open) == 0
            && (atPath.st_ino != open.st_ino || atPath.st_dev != open.st_dev))
            m_file.close();
    }
    const bool reopened = !m_file.isOpen();
    if (!open(error))
        return false;
    const qint64 size = m_file.size();
    // For example, a report cut to 100 bytes while m_end is 5000 is indexed again from byte 0.
    if (reopened || size < m_end) {
        // Another file, or cut back by someone else: from its start.
        m_index.assign(1, 0);
        m_lines = 0;
        m_end = 0;
    }
    if (size == m_end)
        return true;
    if (!m_file.seek(m_end)) {
        error = QStringLiteral("cannot read %1: %2").arg(m_path, m_file.errorString());
        return false;
    }
    qint64 at = m_end;
    while (at < size) {
        const QByteArray chunk = m_file.read(std::min(ChunkBytes, size - at));
        if (chunk.isEmpty())
            break;
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            if (chunk[i] != '\n')
                continue;
            ++m_lines;
            // m_end moves only past a newline, so an unfinished tail is read again on the next
            // call. With "a\nbc", m_lines becomes 1 and m_end becomes 2.
            m_end = at + i + 1;
            if (m_lines % IndexStride == 0)
                m_index.push_back(m_end);
        }
        at += chunk.size();
    }
    return true;
}

qint64 ReportLines::seekLine(qint64 line, QString &error)
{
    const std::size_t entry = std::size_t(line / IndexStride);
    qint64 offset = m_index.at(entry);
    qint64 skip = line - qint64(entry) * IndexStride;
    if (!m_file.seek(offset)) {
        error = QStringLiteral("cannot read %1: %2").arg(m_path, m_file.errorString());
        return -1;
    }
    while (skip > 0) {
        const QByteArray chunk = m_file.read(std::min(ChunkBytes, m_end - offset));
        if (chunk.isEmpty())
            break;
        qsizetype i = 0;
        for (; i < chunk.size() && skip > 0; ++i) {
            if (chunk[i] == '\n')
                --skip;
        }
        offset += i;
        // The read moved past the chunk, so this seeks back to where the wanted line starts.
        if (skip == 0)
            m_file.seek(offset);
    }
    return offset;
}

bool ReportLines::linesAfter(qint64 after, int limit, QList<QByteArray> &lines, QString &error)
{
    lines.clear();
    if (!catchUp(error))
        return false;
    // Asking past the last whole line yields an empty list, not an error.
    if (after >= m_lines || limit <= 0)
        return true;
    qint64 offset = seekLine(std::max<qint64>(after, 0), error);
    if (offset < 0)
        return false;
    while (lines.size() < limit && offset < m_end) {
        // readLine() takes at most maxSize-1 bytes, so it stops at m_end and never returns part of
        // a line being written.
        QByteArray line = m_file.readLine(m_end - offset + 1);
        if (line.isEmpty() || !line.endsWith('\n'))
            break;
        offset += line.size();
        lines.append(line);
    }
    return true;
}

bool ReportLines::lineCount(qint64 &count, QString &error)
{
    if (!catchUp(error))
        return false;
    count = m_lines;
    return true;
}

bool ReportLines::linesFrom(qint64 offset, qint64 &count, QString &error)
{
    if (!catchUp(error))
        return false;
    // The last indexed line at or before the offset, then line by line.
    auto entry = std::upper_bound(m_index.cbegin(), m_index.cend(), offset);
    const std::size_t before = std::size_t(entry - m_index.cbegin()) - 1;
    qint64 line = qint64(before) * IndexStride;
    qint64 at = m_index[before];
    if (!m_file.seek(at)) {
        error = QStringLiteral("cannot read %1: %2").arg(m_path, m_file.errorString());
        return false;
    }
    while (at < offset && at < m_end) {
        // Adds the newlines between that entry and min(offset, m_end), which is how many lines
        // ended before offset.
        const QByteArray chunk = m_file.read(std::min(ChunkBytes, std::min(offset, m_end) - at));
        if (chunk.isEmpty())
            break;
        line += chunk.count('\n');
        at += chunk.size();
    }
    // Offsets handed here are where a line starts: every line ended
    // before it is behind it.
    count = std::max<qint64>(0, m_lines - line);
    return true;
}

} // namespace quarnel
