#pragma once

// Publishes the production records and the slots' states to an MQTT broker,
// beside the runs: the broker never holds an update.
//
// The report file is the spool. Each whole line of it is published as it is
// (QoS 1) and counts as delivered once the broker acknowledged it; how far
// delivery got is kept beside the report, so that what a lost connection or
// a killed program left unacknowledged is published again. Consumers drop
// the duplicates this can make by the record's record_id.
//
// libmosquitto's own thread does the network: connecting, keep-alive and
// reconnecting with back-off. Its callbacks are handed to the Qt thread, where
// everything else happens, so the caller never waits for the broker.

#include "publish/mqttsettings.h"
#include "support/slotstate.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <deque>
#include <thread>

struct mosquitto;

namespace quarnel {

class MqttPublisher : public QObject {
    Q_OBJECT
public:
    /// Lines published ahead of their acknowledgements at most.
    static constexpr int Window = 32;

    MqttPublisher(const MqttSettings &settings, const QString &reportPath, QObject *parent = nullptr);
    /// Without stop(), ends like a killed program: the connection is cut, the
    /// broker publishes the last will, and the offset file keeps what is left.
    ~MqttPublisher() override;

    /// REPORT.mqtt-offset: the byte offset of the report's first line not yet
    /// acknowledged, as decimal text.
    static QString offsetPath(const QString &reportPath);

    /// Opens the report and the offset file and starts connecting; returns at
    /// once. A missing offset file is made at the report's current end: lines
    /// written before publishing was first asked for are not sent. False with
    /// a reason when the report or the offset file cannot be used or the TLS
    /// settings are wrong; nothing is connected then.
    bool start(QString &error);

    /// The report grew: publish its new whole lines.
    void recordsAppended();

    /// The slot's state, retained; an updating slot's percentage at most once
    /// a second (the latest one goes out when the second is over). Only the
    /// latest state of a slot waits for a broker that is away.
    void publishState(const QString &slot, SlotState state, int percent = 0);

    /// Waits, running the event loop, at most waitSeconds for every whole
    /// line of the report and every state to be acknowledged. True if all were.
    bool drain(int waitSeconds);

    /// A clean stop: "offline" on the status topic, waited for at most
    /// waitSeconds, then the connection closed.
    void stop(int waitSeconds);

    bool isConnected() const { return m_connected; }
    /// The report's bytes acknowledged so far: the offset file's value.
    qint64 deliveredOffset() const { return m_ackedOffset; }
    /// PREFIX/status, PREFIX/SLOT/record, PREFIX/SLOT/state.
    QString statusTopic() const;
    QString recordTopic(const QString &slot) const;
    QString stateTopic(const QString &slot) const;

signals:
    /// A text for a person: the broker away (once per outage, with the
    /// reason), back again, refusing records, the offset file failing.
    void said(const QString &text);
    /// That many more report lines were acknowledged.
    void delivered(int lines);
    void connectedChanged(bool connected);
    /// The broker acknowledged some publication (a record, a state, the status).
    void acknowledged();

private:
    struct Line {
        qint64 end = 0; ///< offset just past its newline
        int mid = 0;
        bool acked = false;
        bool refused = false;
    };
    struct SlotPublication {
        QByteArray payload;
        bool dirty = false;
        bool updating = false; ///< its percentage waits out the second
        qint64 lastUpdatingMs = -1000000;
    };

    void launch();
    void relaunchLater();
    void launched(int rc, int error);
    void onConnect(int reason);
    void onDisconnect(int rc);
    void onPublish(int mid, int reason);
    void handleAcknowledgement(int mid, int reason);
    void onLog(const QString &text);
    QString tlsFailure() const;
    void fillWindow();
    void retryRefused();
    void flushStates();
    void publishStatus(const QByteArray &status);
    int publish(const QString &topic, const QByteArray &payload, bool retain);
    void saveOffset();
    void beginOutage(const QString &reason);
    void stopThread(bool graceful);
    bool allAcknowledged();

    MqttSettings m_settings;
    QString m_reportPath;
    QFile m_report;
    mosquitto *m_mosq = nullptr;
    std::thread m_launcher;
    bool m_launching = false;
    bool m_connectCalled = false;
    bool m_loopRunning = false; ///< written by the launcher until joined
    int m_relaunchDelay = 0; ///< seconds, after libmosquitto's loop gave up
    bool m_everConnected = false;
    bool m_connected = false;
    bool m_outage = false;
    bool m_stopping = false;
    bool m_saidRefusal = false;
    bool m_tlsFailed = false; ///< since the last launch
    QString m_lastLogError;

    qint64 m_ackedOffset = 0; ///< first byte not acknowledged
    qint64 m_readOffset = 0; ///< first byte not yet published
    qint64 m_savedOffset = -1;
    std::deque<Line> m_lines; ///< published, in file order, from m_ackedOffset
    QHash<int, qint64> m_lineByMid; ///< a line's mid to its end
    QHash<int, bool> m_otherByMid; ///< states and status in flight
    QMap<QString, SlotPublication> m_slots;
    QElapsedTimer m_clock;
    QTimer m_stateTimer;
    QTimer m_relaunchTimer;
    QTimer m_retryTimer;
    bool m_offsetSaveQueued = false;
    bool m_saidOffsetError = false;
};

} // namespace quarnel
