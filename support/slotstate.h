#pragma once

#include <QString>

namespace quarnel {

/// Where a station's slot is in its cycle, as a factory's view shows it.
enum class SlotState { Waiting, Updating, Verified, Failed, Gone };

/// "waiting", "updating", "verified", "failed", "gone".
QString slotStateName(SlotState state);

} // namespace quarnel
