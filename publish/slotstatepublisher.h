#pragma once

// The slots' states on a broker: PREFIX/SLOT/state, retained, QoS 1.

#include "publish/brokerstatus.h"
#include "support/slotstate.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>

namespace quarnel {

class MqttConnection;

class SlotStatePublisher : public QObject {
    Q_OBJECT
public:
    explicit SlotStatePublisher(MqttConnection &connection, QObject *parent = nullptr);

    /// The slot's state; an updating slot's percentage at most once a
    /// second (the latest one goes out when the second is over). Only the
    /// latest state of a slot waits for a broker that is away.
    void publishState(const QString &slot, SlotState state, int percent = 0);

    /// PREFIX/LEVEL/state, LEVEL being mqttTopicLevel(slot).
    QString stateTopic(const QString &slot) const;
    /// Every state went out and was acknowledged.
    bool allAcknowledged() const;
    void stop() { m_timer.stop(); }

signals:
    /// StateRefused, once until a state goes through again.
    void status(const BrokerStatus &status);

private:
    struct Publication {
        QByteArray payload;
        bool dirty = false;
        bool updating = false; ///< its percentage waits out the second
        qint64 lastUpdatingMs = -1000000;
    };

    void flush();
    void onAcknowledged(int mid, int reason);

    MqttConnection &m_connection;
    QMap<QString, Publication> m_slots; ///< by topic level
    QMap<int, QString> m_out; ///< mid to topic
    QElapsedTimer m_clock;
    QTimer m_timer;
    StateRefusals m_refusals;
};

} // namespace quarnel
