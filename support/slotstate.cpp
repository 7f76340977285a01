/*
 * Gives each SlotState its lowercase name. A value outside the enumerators falls through the
 * switch and gets an empty string.
 */
#include "support/slotstate.h"

namespace quarnel {

QString slotStateName(SlotState state)
{
    switch (state) {
    case SlotState::Waiting:
        return QStringLiteral("waiting");
    case SlotState::Updating:
        return QStringLiteral("updating");
    case SlotState::Verified:
        return QStringLiteral("verified");
    case SlotState::Failed:
        return QStringLiteral("failed");
    case SlotState::Gone:
        return QStringLiteral("gone");
    case SlotState::Paused:
        return QStringLiteral("paused");
    case SlotState::Fault:
        return QStringLiteral("fault");
    }
    return QString();
}

} // namespace quarnel
