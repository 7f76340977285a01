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

/// "verified", "failed", "no_data", "no_device", "interrupted", "refused",
/// "already_current", "found".
QString outcomeName(Outcome outcome);

struct DeviceResult {
    DeviceTarget target;
    Outcome outcome = Outcome::Refused;
    std::optional<int> loaderVersion; ///< the byte of the last version answer
    VerifyReport report; ///< meaningful once a run started
    bool runStarted = false;
    QDateTime started; ///< UTC
    QDateTime finished;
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
    QString recordId; ///< a UUID, set once the result is final
    QString hookStatus; ///< how --on-result ended; empty when none ran

    int exitStatus() const;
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

} // namespace quarnel
