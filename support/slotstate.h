#pragma once

#include <QString>

namespace quarnel {

/// Where a station's slot is in its cycle, as a factory's view shows it.
enum class SlotState {
    Waiting,
    Updating,
    Verified,
    Failed,
    Gone,
    Paused, ///< an operator paused it: it sends no frame until resumed
    Fault, ///< boards failed on it one after another: it takes none until cleared
};

/// "waiting", "updating", "verified", "failed", "gone", "paused", "fault".
QString slotStateName(SlotState state);

} // namespace quarnel
