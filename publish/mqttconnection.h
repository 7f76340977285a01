#pragma once

// One connection to an MQTT broker, with libmosquitto: connecting,
// keep-alive and reconnecting with back-off, the TLS checks, and the
// program's status topic ("online" while connected; "offline" as the last
// will and on a clean close). What goes over it is its users' business:
// each publish() gives a message id, and acknowledged() tells its fate.
//
// libmosquitto's own thread does the network. Its callbacks are handed to
// the Qt thread, where everything else happens, so the caller never waits
// for the broker.

#include "publish/brokerstatus.h"
#include "publish/mqttsettings.h"

#include <QObject>
#include <QSet>
#include <QTimer>

#include <thread>

struct mosquitto;

namespace quarnel {

class MqttConnection : public QObject {
    Q_OBJECT
public:
    explicit MqttConnection(const MqttSettings &settings, QObject *parent = nullptr);
    /// Without close(), ends like a killed program: the connection is cut
    /// and the broker publishes the last will.
    ~MqttConnection() override;

    /// Checks and takes the TLS and login settings; connects nothing.
    PublisherProblem prepare();
    /// Starts connecting; returns at once.
    void open();
    /// A clean close: "offline" on the status topic, waited for at most
    /// waitSeconds, then the connection closed.
    void close(int waitSeconds);

    /// QoS 1. The message id, or -1 with libmosquitto's reason in *error
    /// (a message to a broker that is away is kept and sent on
    /// reconnecting).
    int publish(const QString &topic, const QByteArray &payload, bool retain, QString *error = nullptr);

    bool isConnected() const { return m_connected; }
    bool isClosing() const { return m_stopping; }
    /// The status topic's message not yet acknowledged.
    bool statusOut() const { return !m_statusMids.isEmpty(); }
    const MqttSettings &settings() const { return m_settings; }
    /// PREFIX/status.
    QString statusTopic() const;

signals:
    void connectedChanged(bool connected);
    /// The broker answered a publication: reason 0 or a PUBACK reason code
    /// (0x80 and more refuse).
    void acknowledged(int mid, int reason);
    /// Away (once per outage), Back, StateRefused for the status topic.
    void status(const BrokerStatus &status);

private:
    void launch();
    void relaunchLater();
    void launched(int rc, int error);
    void onConnect(int reason);
    void onDisconnect(int rc);
    void onPublish(int mid, int reason);
    void onLog(const QString &text, long verifyCode, const QString &verifyText);
    void noConnack();
    BrokerStatus tlsFailure() const;
    void publishStatus(const QByteArray &status);
    void beginOutage(BrokerStatus status);
    void stopThread(bool graceful);

    MqttSettings m_settings;
    mosquitto *m_mosq = nullptr;
    int m_newError = 0; ///< errno when libmosquitto made no client
    std::thread m_launcher;
    bool m_launching = false;
    bool m_connectCalled = false;
    bool m_loopRunning = false; ///< written by the launcher until joined
    int m_relaunchDelay = 0; ///< seconds, after libmosquitto's loop gave up
    bool m_connected = false;
    bool m_outage = false;
    bool m_stopping = false;
    StateRefusals m_refusals;
    bool m_tlsFailed = false; ///< since the last launch
    QString m_lastLogError;
    long m_verifyCode = 0;
    QString m_verifyText;
    QSet<int> m_statusMids;
    QTimer m_relaunchTimer;
    QTimer m_connackTimer;
};

} // namespace quarnel
