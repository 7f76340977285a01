#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <vector>

namespace quarnel {

/// The report's lines read back for the page: the lines after the n-th,
/// a few at a time. A report is appended to for months, so where every
/// IndexStride-th line starts is remembered as the file grows, and a
/// request reads from the nearest such line, never the whole file; only
/// what was appended since is read to keep the index up.
///
/// Only whole lines count: one still being written (no line end yet) is
/// not there until its end is. A report moved aside and made anew at its
/// path (a rotation) is read from the new one's start.
class ReportLines {
public:
    static constexpr qint64 IndexStride = 1024;

    explicit ReportLines(QString path);

    QString path() const { return m_path; }
    /// Up to limit whole lines after the first `after`, each with its line
    /// end. False with error when the report cannot be read.
    bool linesAfter(qint64 after, int limit, QList<QByteArray> &lines, QString &error);
    /// Whole lines in the report now.
    bool lineCount(qint64 &count, QString &error);
    /// Whole lines that start at or after offset (the broker's backlog:
    /// what it has not acknowledged).
    bool linesFrom(qint64 offset, qint64 &count, QString &error);

private:
    /// Reads what was appended since the last call into the index.
    bool catchUp(QString &error);
    bool open(QString &error);
    /// The byte offset where line `line` (from 0) starts; line <= m_lines.
    qint64 seekLine(qint64 line, QString &error);

    QString m_path;
    QFile m_file;
    std::vector<qint64> m_index; ///< where lines 0, IndexStride, 2 IndexStride ... start
    qint64 m_lines = 0; ///< whole lines indexed
    qint64 m_end = 0; ///< just past the last whole line indexed
};

} // namespace quarnel
