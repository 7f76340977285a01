#pragma once

// The report file as the spool of what a sink (a broker, a web page, a
// database) has not yet taken.
//
// Each whole line of the report is handed out once, in file order, and
// counts as delivered once the sink acknowledged it; a few lines are out at
// a time (the window). How far delivery got is kept in an offset file of the
// sink's own beside the report: the byte offset of the first line not yet
// acknowledged, as decimal text, then the file it is an offset of (its
// device and inode, "DEVICE:INODE"). An offset of another file than the
// one at the report's path (renamed away while its records waited, and the
// program restarted) is never taken for a position in the new one: the
// renamed file, found in the report's folder, is handed out to its end
// first; one no longer there is said to be lost, with where its records
// stopped. A bare offset (an older version's, or written by hand) is of
// the file at the path. A line the sink refuses is set aside: the
// offset passes it, its offset goes into a small list beside the offset file
// (OFFSETFILE.set-aside, one decimal offset a line), and it is handed out
// again by takeSetAside() until it is taken.
//
// A report that no longer holds what was read from it (cut by a
// copytruncate rotation, or made anew) is handed out again from its start:
// never from inside a line.

#include "records/fileidentity.h"
#include "records/recordline.h"
#include "records/spoolstatus.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QObject>

#include <deque>
#include <map>
#include <optional>

namespace quarnel {

class ReportSpool : public QObject {
    Q_OBJECT
public:
    /// Lines handed out ahead of their acknowledgements at most.
    static constexpr int Window = 32;

    struct Line {
        quint64 id = 0; ///< for acknowledged() and refused()
        qint64 start = 0; ///< its offset in the report
        QByteArray text{}; ///< without its newline
        RecordLine record{}; ///< the line read, once, for the sink
    };

    /// offsetPath is the sink's offset file; legacyOffsetPath, when given,
    /// is read in its place as long as offsetPath does not exist.
    ReportSpool(const QString &reportPath, const QString &offsetPath, const QString &legacyOffsetPath = {},
                QObject *parent = nullptr);
    /// Keeps what was acknowledged, once begun.
    ~ReportSpool() override;

    /// Opens the report and reads the offset file and the set-aside list;
    /// changes no file. A missing offset file means the report's current
    /// end: lines written before the sink was first asked for are not sent.
    SpoolProblem open();
    /// After open(): writes the offset file if it is to be made, and from
    /// then on keeps it. Nothing was changed if it fails.
    SpoolProblem begin();

    /// The report may have been moved aside (rotated by rename) or deleted,
    /// and a new one begun at its path: once every line of the file open
    /// now has been handed out and taken, the file at the path is followed
    /// from its start. Nothing changes when it is the same file.
    void followRotation();
    /// The next whole line not yet handed out, while the window has room.
    /// Empty lines are passed over, delivered.
    std::optional<Line> next();
    /// At most `most` of the set-aside lines not out at the moment, in file
    /// order, each now out again.
    QList<Line> takeSetAside(int most);
    /// The sink took the line.
    void acknowledged(quint64 id);
    /// The sink refused the line, or could not send it: it is set aside.
    /// True when it was not set aside before.
    bool refused(quint64 id);

    /// The first byte not yet acknowledged: the offset file's value.
    qint64 deliveredOffset() const { return m_ackedOffset; }
    int setAsideCount() const { return int(m_setAside.size()); }
    /// Set-aside lines out again.
    int setAsideOutCount() const { return int(m_setAsideOut.size()); }
    /// Nothing out, nothing set aside, no whole line left to hand out.
    bool idle();
    /// Writes the offset file and the set-aside list now if they changed.
    void save();

    QString reportPath() const { return m_reportPath; }
    QString offsetPath() const { return m_offsetPath; }
    QString setAsidePath() const { return m_offsetPath + QStringLiteral(".set-aside"); }

signals:
    /// That many more lines were acknowledged.
    void delivered(int lines);
    void status(const SpoolStatus &status);

private:
    enum class State { Out, Acked, Refused };
    struct Entry {
        quint64 id = 0;
        qint64 start = 0;
        qint64 end = 0; ///< just past its newline
        State state = State::Out;
    };
    struct SetAside {
        qint64 end = 0;
        quint64 id = 0; ///< while out again
    };

    bool unchanged();
    /// Switches to the file now at the report's path once the open one is
    /// done with; true when it did.
    bool switchToRotated();
    void restart();
    /// From the start of the file open now, nothing out or set aside.
    void startOver(SpoolStatus::Kind said);
    void advance();
    void queueSave();
    bool lineAt(qint64 start, qint64 end, QByteArray &text);
    QByteArray lineFrom(qint64 start);
    void rememberTail();
    bool writeOffset();
    /// The offset file does not say what it would say now.
    bool offsetChanged() const;
    /// The regular file of that identity in the report's folder; empty
    /// when there is none.
    QString findInFolder(const FileIdentity &id) const;
    bool writeSetAside();
    void failed(const QString &path, const QString &detail);

    QString m_reportPath;
    QString m_offsetPath;
    QString m_legacyOffsetPath;
    QFile m_report;
    bool m_begun = false;
    bool m_restartPending = false; ///< said by begin()

    qint64 m_ackedOffset = 0;
    qint64 m_readOffset = 0;
    qint64 m_savedOffset = -1;
    std::optional<FileIdentity> m_savedId; ///< the file the offset file names
    std::optional<SpoolStatus> m_startStatus; ///< said by begin()
    QByteArray m_tail; ///< the report's bytes just before m_readOffset, as read
    std::deque<Entry> m_window;
    std::map<qint64, SetAside> m_setAside; ///< by start
    QHash<quint64, qint64> m_setAsideOut; ///< id to start
    bool m_setAsideDirty = false;
    quint64 m_nextId = 1;
    bool m_saveQueued = false;
    bool m_failing = false;
    bool m_followRotation = false;
};

} // namespace quarnel
