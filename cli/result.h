#pragma once

// What became of one device in a run of quarnel-flash: a plain value that
// the closing table, the exit status and the JSON report are written from.

#include "cli/options.h"
#include "control/updaterun.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace quarnel {

enum class DeviceOutcome {
    Verified, ///< every page read back equals the file
    Failed, ///< the read-back differs, or the write run did not complete
    NoData, ///< the device fell silent during a run: pages never came back
    NoDevice, ///< it never answered within --wait
    Interrupted, ///< a signal stopped the program first
    Refused, ///< nothing was sent: the lock, the port or the file said no
};

/// "verified", "failed", "no_data", "no_device", "interrupted", "refused".
QString outcomeName(DeviceOutcome outcome);

struct DeviceResult {
    DeviceTarget target;
    DeviceOutcome outcome = DeviceOutcome::Refused;
    std::optional<int> loaderVersion; ///< the byte of the last version answer
    VerifyReport report; ///< meaningful once a run started
    bool runStarted = false;
    QDateTime started; ///< UTC
    QDateTime finished;
    QString message; ///< for Refused: why

    int exitStatus() const;
    double seconds() const
    {
        return started.isValid() && finished.isValid() ? double(started.msecsTo(finished)) / 1000.0 : 0;
    }
};

/// The outcome a finished run earns: a read-back that matched over a write
/// run that did not complete is a failure too, for the update did not do
/// what was asked.
DeviceOutcome outcomeOf(const VerifyReport &report, bool verifyOnly);

/// The status of a whole batch: 0 when every device verified, otherwise the
/// worst device's status in the order 130, 1, 3 (and 2, 4 for refusals).
int batchExitStatus(const QList<DeviceResult> &results);

} // namespace quarnel
