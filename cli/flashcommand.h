#pragma once

namespace quarnel {

/// Exit statuses of quarnel-flash.
enum ExitStatus {
    ExitVerified = 0,
    ExitFailed = 1,       ///< verify failed, or a run got no data from the device
    ExitUsage = 2,        ///< bad usage, or a file that did not load
    ExitNoDevice = 3,     ///< no device answered within --wait
    ExitLocked = 4,       ///< another program holds the single-instance lock
    ExitInterrupted = 130,
};

/// The command-line updater, on the running QCoreApplication's arguments.
int runFlashCommand();

} // namespace quarnel
