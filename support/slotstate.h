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
};

/// "waiting", "updating", "verified", "failed", "gone", "paused".
QString slotStateName(SlotState state);

} // namespace quarnel
