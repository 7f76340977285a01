#pragma once

// The retest limit's memory: how often each labelled board was tried
// before this run, from the report and from the tally kept beside it of
// the files the report was rotated into. It is read off the station's
// thread, so that slots serve boards at once however long the report is.

#include "records/fileidentity.h"

#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

class QIODevice;

namespace quarnel {

/// A label's tries: its device records but refusals.
using BoardTries = QHash<QString, int>;

/// Counts line's try in tries when it is one: a device record, not a
/// refusal, with a `board`.
void addBoardTry(QByteArrayView line, BoardTries &tries);

/// Reads report's first size bytes (all of it when size is negative) line
/// by line into tries; a line longer than maxLine is passed over, and a
/// last line without its newline counts whole. Stops early, false, when
/// cancel is set; false too when the report cannot be read.
bool readBoardTries(QIODevice &report, BoardTries &tries, qint64 size = -1, qint64 maxLine = 1 << 20,
                    const std::atomic_bool *cancel = nullptr);

/// Reads a station's board history once, and keeps the tally of the
/// report's rotated files beside it (reportPath + ".tries") so that the
/// retest limit still counts their tries after a restart.
///
/// The tally holds the tries of every file the report was before the file
/// it names, and names the file the report is by its identity: a report
/// that is another file than the one named was rotated unseen (renamed
/// without SIGHUP), and the tries of the file before it are not known.
class BoardHistory : public QObject {
    Q_OBJECT

public:
    /// What went wrong; each leaves the history short of what it names.
    enum class Problem {
        ReportUnreadable, ///< the report: its tries are not counted
        TallyUnreadable, ///< the tally: the rotated files' tries are not counted
        TallyUnwritten, ///< the tally could not be kept: a restart will not count the tries before it
        ReportReplaced, ///< the report is not the file the tally names: the tries of that file are not counted
    };
    Q_ENUM(Problem)

    explicit BoardHistory(QString reportPath, QObject *parent = nullptr);
    /// Waits for what it does on its thread, cut short.
    ~BoardHistory() override;

    static QString tallyPath(const QString &reportPath) { return reportPath + QStringLiteral(".tries"); }

    /// Reads the tally and the report as they are now, on a thread of its
    /// own; ready() follows, after any problem().
    void start();
    bool isReady() const { return m_ready; }
    /// The report was opened again at its path (SIGHUP). When that is
    /// another file now, tries (every try so far, each recorded in a file
    /// before it) are kept as the tally; before ready(), when no try can
    /// have been recorded yet, the history read is kept once it is in.
    void reportReopened(const BoardTries &tries);

signals:
    /// Every try known before this run.
    void ready(const quarnel::BoardTries &tries);
    /// detail is the system's words, or the path concerned.
    void problem(quarnel::BoardHistory::Problem problem, const QString &detail);
    /// The tally was written (tests wait for it).
    void tallyKept();

private:
    struct Read;
    void readDone(const std::shared_ptr<Read> &read);
    void keepTally(const BoardTries &tries, FileIdentity report);

    QString m_reportPath;
    FileIdentity m_report; ///< the file the report is, as far as the tally knows
    bool m_ready = false;
    bool m_rotatedBeforeReady = false;
    std::atomic_bool m_cancel = false;
    /// One job at a time, in order: a later tally never passes an earlier one.
    QThreadPool m_pool;
};

} // namespace quarnel
