#pragma once

#include "publish/mqttpublisher.h"
#include "station/stationobserver.h"

#include <QHash>

#include <utility>

namespace quarnel {

/// A station's slots as the broker's retained states: the engine's state
/// as it is told (paused and fault too), and an update's percentage.
class BrokerStates : public StationObserver {
public:
    explicit BrokerStates(MqttPublisher &mqtt)
        : m_mqtt(mqtt)
    {
    }
    void stateChanged(const SlotStatus &slot) override
    {
        // A reason the broker's states do not carry changes nothing there.
        const Told now{slot.state, slot.state == SlotState::Updating ? slot.percent : 0};
        const auto last = m_told.constFind(slot.index);
        if (last != m_told.cend() && *last == now)
            return;
        m_told.insert(slot.index, now);
        m_mqtt.publishState(slot.name, slot.state, now.second);
    }
    void progress(const SlotStatus &slot, const UpdateProgress &progress) override
    {
        m_told.insert(slot.index, {SlotState::Updating, progress.percent});
        m_mqtt.publishState(slot.name, SlotState::Updating, progress.percent);
    }

private:
    using Told = std::pair<SlotState, int>;
    MqttPublisher &m_mqtt;
    QHash<int, Told> m_told; ///< by slot: what was published last
};

} // namespace quarnel
