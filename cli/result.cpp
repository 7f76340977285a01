/*
 * Maps a device's outcome to its report word and its exit status, decides the outcome from a
 * verify report, and picks the status of a batch from its devices' statuses.
 */
#include "cli/result.h"

namespace quarnel {

// Refused, like any value not listed, gives "refused".
QString outcomeName(DeviceOutcome outcome)
{
    switch (outcome) {
    case DeviceOutcome::Verified:
        return QStringLiteral("verified");
    case DeviceOutcome::Failed:
        return QStringLiteral("failed");
    case DeviceOutcome::NoData:
        return QStringLiteral("no_data");
    case DeviceOutcome::NoDevice:
        return QStringLiteral("no_device");
    case DeviceOutcome::Interrupted:
        return QStringLiteral("interrupted");
    case DeviceOutcome::Refused:
        break;
    }
    return QStringLiteral("refused");
}

// Failed and NoData share one status; Refused and any value not listed give ExitUsage.
int DeviceResult::exitStatus() const
{
    switch (outcome) {
    case DeviceOutcome::Verified:
        return ExitVerified;
    case DeviceOutcome::Failed:
    case DeviceOutcome::NoData:
        return ExitFailed;
    case DeviceOutcome::NoDevice:
        return ExitNoDevice;
    case DeviceOutcome::Interrupted:
        return ExitInterrupted;
    case DeviceOutcome::Refused:
        break;
    }
    return ExitUsage;
}

// Order matters: an aborted run is Interrupted even if it verified. A successful check verifies on
// its own in verify-only mode, but an update must also have completed its write. Otherwise, pages
// that never answered with none differing give NoData, and anything else is Failed.
DeviceOutcome outcomeOf(const VerifyReport &report, bool verifyOnly)
{
    if (report.aborted)
        return DeviceOutcome::Interrupted;
    if (report.successful && (verifyOnly || report.writeComplete))
        return DeviceOutcome::Verified;
    // Pages that never came back mean the device went quiet on us.
    if (!report.unansweredPages.isEmpty() && report.differences.isEmpty())
        return DeviceOutcome::NoData;
    return DeviceOutcome::Failed;
}

// Goes through the statuses from worst to best and returns the first one any device has, so one
// interrupted device outweighs any number of failed ones. An empty list, or one where every device
// verified, gives ExitVerified.
int batchExitStatus(const QList<DeviceResult> &results)
{
    // Worst first: an interruption, then a failed run, then a missing
    // device, then what refused to start.
    static constexpr int order[] = {ExitInterrupted, ExitFailed, ExitNoDevice, ExitLocked, ExitUsage};
    for (int status : order) {
        for (const DeviceResult &result : results) {
            if (result.exitStatus() == status)
                return status;
        }
    }
    return ExitVerified;
}

} // namespace quarnel
