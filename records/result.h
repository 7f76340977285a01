#pragma once

// What became of one device or one board: a plain value that the record,
// the closing table, the exit status and every view read.

#include "control/updaterun.h"
#include "records/target.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace quarnel {

struct BoardCounts;

/// Exit statuses of the command-line updater; a record carries its own.
enum ExitStatus {
    ExitVerified = 0,
    ExitFailed = 1, ///< verify failed, no data from the device during a run, or output lost
    ExitUsage = 2, ///< bad usage, or a file that did not load; nothing was sent
    ExitNoDevice = 3, ///< no device answered within --wait
    ExitLocked = 4, ///< another program holds the single-instance lock
    ExitInterrupted = 130,
};

/// What is done with each device once found.
enum class RunMode {
    Update, ///< write, read back, compare
    Verify, ///< read back and compare only
    List, ///< say what answered, send no page frame
};

/// "update", "verify", "list".
QString modeName(RunMode mode);

/// "verified", "failed", "no_data", "no_device", "interrupted", "refused",
/// "already_current", "found".
QString outcomeName(Outcome outcome);
/// The outcome of that name; none for a name outcomeName() never gives.
std::optional<Outcome> outcomeFromName(QStringView name);

/// Why the station itself refused a device before any page frame; the
/// words for it are the program's.
struct DeviceRefusal {
    enum class Kind {
        LoaderVersion, ///< its loader is none of the versions allowed
        RetestLimit, ///< its label was tried as often as allowed already
        Gate, ///< the check before the write said no
    };
    Kind kind = Kind::LoaderVersion;
    int loaderVersion = 0; ///< LoaderVersion: the byte it answered
    QStringList allowed = {}; ///< LoaderVersion: the versions allowed ("2.01")
    int tries = 0; ///< RetestLimit: how often the board was tried
    QString reason = {}; ///< Gate: the check's own first line, or how it ended
};

struct DeviceResult {
    DeviceTarget target;
    Outcome outcome = Outcome::Refused;
    std::optional<int> loaderVersion; ///< the byte of the last version answer
    VerifyReport report; ///< meaningful once a run started
    bool runStarted = false;
    QDateTime started; ///< UTC
    QDateTime finished;
    /// A refusal the station made itself; message then says it in words.
    std::optional<DeviceRefusal> refusal;
    QString message; ///< for Refused: why
    /// For Refused: the status it gives, ExitUsage, or ExitLocked when
    /// another copy holds the lock.
    int refusedStatus = ExitUsage;
    RunMode mode = RunMode::Update;
    /// The record's tags: the command line's, then the target's own.
    QMap<QString, QString> tags;
    int attempts = 0; ///< whole updates made
    /// A station's: the slot (the target's name), the nth device on it.
    QString slot;
    int sequence = 0;
    QString lot; ///< the lot it belongs to; empty: none
    QString board; ///< its scanned label; empty: not scanned
    QString recordId; ///< a UUID, set once the result is final
    QString hookStatus; ///< how the result hook ended; empty when none ran

    int exitStatus() const;
    /// Verified, or found holding the file already.
    bool good() const { return outcome == Outcome::Verified || outcome == Outcome::AlreadyCurrent; }
    double seconds() const
    {
        return started.isValid() && finished.isValid() ? double(started.msecsTo(finished)) / 1000.0 : 0;
    }
};

/// The status of a whole batch: 0 when every device verified, otherwise the
/// worst device's status in the order 130, 1, 3, 2.
int batchExitStatus(const QList<DeviceResult> &results);
/// The worse of two statuses by that order (130, 1, 3, 4, 2; 0 is best).
int worseExitStatus(int a, int b);

/// How many of each outcome a slot (or a station) has seen.
class OutcomeCounts {
public:
    void add(Outcome outcome) { ++m_counts[std::size_t(outcome)]; }
    int operator[](Outcome outcome) const { return m_counts[std::size_t(outcome)]; }
    /// Boards judged: every outcome but NoDevice and Found.
    int judged() const;
    /// Verified or already current.
    int good() const { return (*this)[Outcome::Verified] + (*this)[Outcome::AlreadyCurrent]; }
    int bad() const { return judged() - good(); }
    OutcomeCounts &operator+=(const OutcomeCounts &other);

private:
    std::array<int, std::size_t(Outcome::Found) + 1> m_counts{};
};

/// What became of one slot of a station.
struct SlotSummary {
    QString slot;
    OutcomeCounts counts;
};

/// A lot's end: its boards and yields, for the lot's record.
struct LotSummary {
    QString lot;
    int boards = 0; ///< begun and judged
    int verified = 0; ///< whose last verdict was good
    int failed = 0;
    int refused = 0; ///< refused before any write, never tried
    int firstPass = 0; ///< verified at their first attempt
    QList<SlotSummary> perSlot = {};
    QDateTime first = {}; ///< the first board's start
    QDateTime last = {}; ///< the last verdict
    /// Verified (or first-pass) boards of those tried, as a share; -1 when
    /// none was tried (BoardCounts' rule).
    double finalYield() const;
    double firstPassYield() const;
    BoardCounts counts() const;
};

} // namespace quarnel
