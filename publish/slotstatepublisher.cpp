/*
 * Keeps the latest JSON state of each slot and publishes it, retained, through the shared
 * MqttConnection. publishState only records the payload and marks it dirty; flush sends every
 * dirty entry while the connection is up. It runs on each new state, on reconnecting and when the
 * single-shot timer fires. Each message id is held in m_out until its acknowledgement, and that
 * reason goes to StateRefusals, which decides whether a refusal is reported.
 */
#include "publish/slotstatepublisher.h"

#include "publish/mqttconnection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <mosquitto.h>

namespace quarnel {

SlotStatePublisher::SlotStatePublisher(MqttConnection &connection, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SlotStatePublisher::flush);
    connect(&m_connection, &MqttConnection::connectedChanged, this, [this](bool connected) {
        if (connected)
            flush();
    });
    connect(&m_connection, &MqttConnection::acknowledged, this, &SlotStatePublisher::onAcknowledged);
}

QString SlotStatePublisher::stateTopic(const QString &slot) const
{
    return m_connection.settings().topicPrefix + u'/' + mqttTopicLevel(slot) + QStringLiteral("/state");
}

void SlotStatePublisher::publishState(const QString &slot, SlotState state, int percent)
{
    QJsonObject object{{QStringLiteral("state"), slotStateName(state)}};
    if (state == SlotState::Updating)
        object.insert(QStringLiteral("percent"), qBound(0, percent, 100));
    // The map is keyed by the slot name as given, so each slot holds one entry and a new state
    // replaces a payload that has not yet gone out.
    Publication &entry = m_slots[slot];
    entry.payload = QJsonDocument(object).toJson(QJsonDocument::Compact);
    entry.dirty = true;
    entry.updating = state == SlotState::Updating;
    flush();
}

void SlotStatePublisher::flush()
{
    if (!m_connection.isConnected() || m_connection.isClosing())
        return;
    const qint64 now = m_clock.elapsed();
    qint64 next = -1;
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        Publication &entry = it.value();
        if (!entry.dirty)
            continue;
        if (entry.updating) {
            // Updating payloads go out at most once per 1000 ms. For example, with the last one
            // sent at 5200 ms and now at 5700 ms, the entry waits and the timer is set for 500 ms.
            // The initial lastUpdatingMs lets the first one go out at once.
            const qint64 due = entry.lastUpdatingMs + 1000;
            if (now < due) {
                next = next < 0 ? due : qMin(next, due);
                continue;
            }
            entry.lastUpdatingMs = now;
        }
        const QString topic = stateTopic(it.key());
        const int mid = m_connection.publish(topic, entry.payload, true);
        // When a publish fails, this and the following entries stay dirty and go out on a later
        // flush.
        if (mid < 0)
            return;
        m_out.insert(mid, topic);
        entry.dirty = false;
    }
    if (next >= 0)
        m_timer.start(int(next - now));
}

void SlotStatePublisher::onAcknowledged(int mid, int reason)
{
    const auto found = m_out.constFind(mid);
    if (found == m_out.cend())
        return;
    const QString topic = found.value();
    m_out.erase(found);
    // StateRefusals receives every acknowledgement, accepted or not, so it can tell when states go
    // through again.
    if (const auto refused
        = m_refusals.acknowledged(reason, QString::fromUtf8(mosquitto_reason_string(reason)), topic)) {
        emit status(*refused);
    }
}

bool SlotStatePublisher::allAcknowledged() const
{
    if (!m_out.isEmpty())
        return false;
    for (const Publication &entry : m_slots) {
        if (entry.dirty)
            return false;
    }
    return true;
}

} // namespace quarnel
