/*
 * Names run modes and outcomes for records, reads outcome names back, and maps each device result
 * to an exit status. Statuses are folded worst-first by their place in StatusOrder, so a batch
 * gives its worst device's status. Lot yields come from BoardCounts, and outcome counts are summed
 * per outcome.
 */
#include "records/result.h"

#include "records/boardtally.h"

namespace quarnel {

// Update, and any value the switch does not name, falls through to "update".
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

// Refused, and any value not named, falls through to "refused".
QString outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Verified:
        return QStringLiteral("verified");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::NoData:
        return QStringLiteral("no_data");
    case Outcome::NoDevice:
        return QStringLiteral("no_device");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::AlreadyCurrent:
        return QStringLiteral("already_current");
    case Outcome::Found:
        return QStringLiteral("found");
    case Outcome::Refused:
        break;
    }
    return QStringLiteral("refused");
}

// Tries each outcome value from 0 up to Found and compares its name exactly, case included.
std::optional<Outcome> outcomeFromName(QStringView name)
{
    for (int i = 0; i <= int(Outcome::Found); ++i) {
        if (outcomeName(Outcome(i)) == name)
            return Outcome(i);
    }
    return std::nullopt;
}

int DeviceResult::exitStatus() const
{
    switch (outcome) {
    case Outcome::Verified:
    case Outcome::AlreadyCurrent:
    case Outcome::Found:
        return ExitVerified;
    case Outcome::Failed:
    case Outcome::NoData:
        return ExitFailed;
    case Outcome::NoDevice:
        return ExitNoDevice;
    case Outcome::Interrupted:
        return ExitInterrupted;
    case Outcome::Refused:
        break;
    }
    // Refused gives the status the refusal chose, ExitUsage unless it was set otherwise.
    return refusedStatus;
}

namespace {

/// Worst first: an interruption, then a failed run, then a missing device,
/// then what refused to start.
constexpr int StatusOrder[] = {ExitInterrupted, ExitFailed, ExitNoDevice, ExitLocked, ExitUsage};

// A status absent from StatusOrder, such as 0, ranks past its end, so it counts as the best.
int rank(int status)
{
    for (int i = 0; i < int(std::size(StatusOrder)); ++i) {
        if (StatusOrder[i] == status)
            return i;
    }
    return int(std::size(StatusOrder));
}

} // namespace

// Lower rank is worse, and a tie keeps a: worseExitStatus(0, 3) compares rank 5 against 2 and
// returns 3.
int worseExitStatus(int a, int b) { return rank(a) <= rank(b) ? a : b; }

int batchExitStatus(const QList<DeviceResult> &results)
{
    // An empty list gives 0.
    int status = ExitVerified;
    for (const DeviceResult &result : results)
        status = worseExitStatus(status, result.exitStatus());
    return status;
}

BoardCounts LotSummary::counts() const
{
    return BoardCounts{.verified = verified, .failed = failed, .refused = refused, .firstPass = firstPass};
}

double LotSummary::finalYield() const { return counts().finalYield(); }

double LotSummary::firstPassYield() const { return counts().firstPassYield(); }

int OutcomeCounts::judged() const
{
    int all = 0;
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
        const auto outcome = Outcome(i);
        // Only outcomes that judged a board are counted.
        if (outcome != Outcome::NoDevice && outcome != Outcome::Found)
            all += m_counts[i];
    }
    return all;
}

OutcomeCounts &OutcomeCounts::operator+=(const OutcomeCounts &other)
{
    for (std::size_t i = 0; i < m_counts.size(); ++i)
        m_counts[i] += other.m_counts[i];
    return *this;
}

} // namespace quarnel
