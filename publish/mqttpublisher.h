#pragma once

// Publishes the production records and the slots' states to an MQTT broker,
// beside the runs: the broker never holds an update.
//
// The report is the spool (ReportSpool): each whole line of it is published
// as it is (QoS 1) on PREFIX/SLOT/record and counts as delivered once the
// broker acknowledged it; how far delivery got is kept beside the report,
// in an offset file of this broker's and prefix's own, so that what a lost
// connection or a killed program left unacknowledged is published again.
// Consumers drop the duplicates this can make by the record's record_id. A
// record the broker refuses is set aside and offered again later, and on
// the next start; the others go on.
//
// MqttConnection does the network, SlotStatePublisher the states.

#include "publish/brokerstatus.h"
#include "publish/mqttconnection.h"
#include "publish/mqttsettings.h"
#include "publish/slotstatepublisher.h"
#include "records/reportspool.h"

#include <QHash>
#include <QObject>
#include <QTimer>

namespace quarnel {

class MqttPublisher : public QObject {
    Q_OBJECT
public:
    /// Lines published ahead of their acknowledgements at most.
    static constexpr int Window = ReportSpool::Window;

    MqttPublisher(const MqttSettings &settings, const QString &reportPath, QObject *parent = nullptr);
    /// Without stop(), ends like a killed program: the connection is cut, the
    /// broker publishes the last will, and the offset file keeps what is left.
    ~MqttPublisher() override;

    /// REPORT.mqtt-offset.HOST_PORT_PREFIX: the offset file of a publisher
    /// to that broker under that prefix, HOST and PREFIX percent-encoded
    /// but for letters, digits, '.' and '-' (a long one: a hash of them).
    static QString offsetPath(const QString &reportPath, const MqttSettings &settings);
    /// REPORT.mqtt-offset, which every publisher of the report shared
    /// before: read in place of a missing offsetPath().
    static QString legacyOffsetPath(const QString &reportPath);

    /// Opens the report and the offset file and starts connecting; returns
    /// at once. Refuses, changing no file and connecting nothing, when the
    /// report or the offset file cannot be used or the TLS settings are
    /// wrong.
    PublisherProblem start();

    /// The report grew: publish its new whole lines.
    void recordsAppended();
    /// The report may have been rotated by rename or deletion: its spool
    /// follows the new one once the old one is published.
    void reportRotated();

    /// The slot's state, retained (SlotStatePublisher::publishState).
    void publishState(const QString &slot, SlotState state, int percent = 0);

    /// Waits, running the event loop, at most waitSeconds for every whole
    /// line of the report and every state to be acknowledged. True if all were.
    bool drain(int waitSeconds);

    /// A clean stop: "offline" on the status topic, waited for at most
    /// waitSeconds, then the connection closed.
    void stop(int waitSeconds);

    bool isConnected() const { return m_connection.isConnected(); }
    /// The report's bytes acknowledged so far: the offset file's value.
    qint64 deliveredOffset() const { return m_spool.deliveredOffset(); }
    /// Records refused and waiting to be offered again.
    int setAsideCount() const { return m_spool.setAsideCount(); }
    const MqttSettings &settings() const { return m_connection.settings(); }
    /// PREFIX/status, PREFIX/SLOT/record, PREFIX/SLOT/state.
    QString statusTopic() const { return m_connection.statusTopic(); }
    QString recordTopic(const QString &slot) const;
    QString stateTopic(const QString &slot) const { return m_states.stateTopic(slot); }

signals:
    /// The broker away (once per outage, with the reason), back again,
    /// refusing records, the offset file failing.
    void status(const BrokerStatus &status);
    /// That many more report lines were acknowledged.
    void delivered(int lines);
    void connectedChanged(bool connected);
    /// The broker acknowledged some publication (a record, a state, the status).
    void acknowledged();

private:
    struct Out {
        quint64 id = 0; ///< the spool's
        qint64 start = 0;
        QByteArray text{};
        RecordLine record{};
        bool retry = false; ///< a set-aside one offered again
    };

    void onAcknowledged(int mid, int reason);
    void fill();
    void retrySetAside();
    void offerSetAside();
    void scheduleRetry();
    void publishRecord(const ReportSpool::Line &line, bool retry);
    void setAside(const Out &out, BrokerStatus::Kind kind, int code, const QString &detail);
    bool allAcknowledged();

    ReportSpool m_spool;
    MqttConnection m_connection;
    SlotStatePublisher m_states;
    bool m_started = false;
    QHash<int, Out> m_out; ///< records by message id
    QTimer m_retryTimer;
    int m_retryDelay = 0; ///< seconds
    bool m_retrying = false; ///< offering the set-aside ones again
};

} // namespace quarnel
