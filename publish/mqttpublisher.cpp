#include "publish/mqttpublisher.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace quarnel {

namespace {

// libmosquitto wants one init and one cleanup per process.
struct MosquittoLibrary {
    MosquittoLibrary() { mosquitto_lib_init(); }
    ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
    MosquittoLibrary(const MosquittoLibrary &) = delete;
    MosquittoLibrary &operator=(const MosquittoLibrary &) = delete;
};

void useMosquittoLibrary() { static MosquittoLibrary library; }

// The callbacks run on libmosquitto's thread. They only copy what they got
// and queue it to the publisher's thread. A forced stop cancels that thread;
// not while it is inside Qt's event queue, which would stay locked.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_old); }
    ~NoCancel() { pthread_setcancelstate(m_old, nullptr); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

private:
    int m_old = 0;
};

// Errors after which libmosquitto's loop ends instead of reconnecting.
bool endsLoop(int rc)
{
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    default:
        return false;
    }
}

constexpr const char *SystemCaFolder = "/etc/ssl/certs";

QString errorText(int rc, int error)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(error));
    // Its texts end in a full stop; ours go on after them.
    QString text = QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

// The folder's entry of a renamed file is durable only once the folder is.
void syncFolder(const QString &file)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

MqttPublisher::MqttPublisher(const MqttSettings &settings, const QString &reportPath, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_reportPath(reportPath)
{
    if (m_settings.topicPrefix.isEmpty())
        m_settings.topicPrefix = defaultMqttTopicPrefix();
    useMosquittoLibrary();
    m_clock.start();
    m_stateTimer.setSingleShot(true);
    connect(&m_stateTimer, &QTimer::timeout, this, &MqttPublisher::flushStates);
    m_relaunchTimer.setSingleShot(true);
    connect(&m_relaunchTimer, &QTimer::timeout, this, [this] {
        if (!m_connected)
            launch();
    });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &MqttPublisher::retryRefused);

    m_mosq = mosquitto_new(nullptr, true, this);
    if (!m_mosq)
        return;
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto *, void *self, int reason, int, const mosquitto_property *) {
        NoCancel noCancel;
        auto *publisher = static_cast<MqttPublisher *>(self);
        QMetaObject::invokeMethod(
            publisher, [publisher, reason] { publisher->onConnect(reason); }, Qt::QueuedConnection);
    });
    mosquitto_disconnect_v5_callback_set(m_mosq, [](mosquitto *, void *self, int rc, const mosquitto_property *) {
        NoCancel noCancel;
        auto *publisher = static_cast<MqttPublisher *>(self);
        QMetaObject::invokeMethod(
            publisher, [publisher, rc] { publisher->onDisconnect(rc); }, Qt::QueuedConnection);
    });
    mosquitto_publish_v5_callback_set(
        m_mosq, [](mosquitto *, void *self, int mid, int reason, const mosquitto_property *) {
            NoCancel noCancel;
            auto *publisher = static_cast<MqttPublisher *>(self);
            QMetaObject::invokeMethod(
                publisher, [publisher, mid, reason] { publisher->onPublish(mid, reason); }, Qt::QueuedConnection);
        });
    mosquitto_log_callback_set(m_mosq, [](mosquitto *, void *self, int level, const char *text) {
        if (level != MOSQ_LOG_ERR || !text)
            return;
        NoCancel noCancel;
        auto *publisher = static_cast<MqttPublisher *>(self);
        const QString line = QString::fromUtf8(text);
        QMetaObject::invokeMethod(
            publisher, [publisher, line] { publisher->onLog(line); }, Qt::QueuedConnection);
    });
}

MqttPublisher::~MqttPublisher()
{
    if (!m_mosq)
        return;
    if (!m_stopping) {
        // Cut, as a killed program would be: the broker then publishes the will.
        m_stopping = true;
        stopThread(false);
    }
    if (m_savedOffset != m_ackedOffset && m_report.isOpen())
        saveOffset();
    mosquitto_destroy(m_mosq);
}

QString MqttPublisher::offsetPath(const QString &reportPath) { return reportPath + QStringLiteral(".mqtt-offset"); }

QString MqttPublisher::statusTopic() const { return m_settings.topicPrefix + QStringLiteral("/status"); }

QString MqttPublisher::recordTopic(const QString &slot) const
{
    return m_settings.topicPrefix + u'/' + mqttTopicLevel(slot) + QStringLiteral("/record");
}

QString MqttPublisher::stateTopic(const QString &slot) const
{
    return m_settings.topicPrefix + u'/' + mqttTopicLevel(slot) + QStringLiteral("/state");
}

bool MqttPublisher::start(QString &error)
{
    if (!m_mosq) {
        error = QStringLiteral("cannot make an MQTT client: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (m_loopRunning || m_launching || m_stopping) {
        error = QStringLiteral("the MQTT publisher was started already");
        return false;
    }
    if (!checkMqttTopicPrefix(m_settings.topicPrefix, error))
        return false;
    if (m_reportPath.isEmpty() || m_reportPath == QLatin1String("-")) {
        error = QStringLiteral("publishing to MQTT needs a report file to keep the records in");
        return false;
    }
    m_report.setFileName(m_reportPath);
    if (!m_report.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the report %1: %2").arg(m_reportPath, m_report.errorString());
        return false;
    }
    const qint64 size = m_report.size();

    const QString offsetFile = offsetPath(m_reportPath);
    QFile stored(offsetFile);
    if (stored.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const qint64 offset = stored.read(64).trimmed().toLongLong(&ok);
        if (!ok || offset < 0) {
            error = QStringLiteral("%1 holds no offset; remove it to publish only new records, or write 0 "
                                   "into it to publish the whole report")
                        .arg(offsetFile);
            return false;
        }
        // A report made anew, or cut, is published from its start again.
        char before = '\n';
        if (offset > size || (offset > 0 && (!m_report.seek(offset - 1) || !m_report.getChar(&before)))
            || before != '\n') {
            emit said(QStringLiteral("the report %1 does not match %2; publishing it from its start")
                          .arg(m_reportPath, offsetFile));
            m_ackedOffset = 0;
        } else {
            m_ackedOffset = offset;
        }
        m_savedOffset = m_ackedOffset == offset ? offset : -1;
    } else if (stored.exists()) {
        error = QStringLiteral("cannot read %1: %2").arg(offsetFile, stored.errorString());
        return false;
    } else {
        // From the end of the last whole line on: what was in the report
        // before publishing was asked for is not sent.
        constexpr qint64 Tail = 64 * 1024;
        const qint64 from = qMax<qint64>(0, size - Tail);
        m_report.seek(from);
        const QByteArray tail = m_report.read(size - from);
        const qsizetype newline = tail.lastIndexOf('\n');
        m_ackedOffset = newline >= 0 ? from + newline + 1 : (from == 0 ? 0 : size);
    }
    m_readOffset = m_ackedOffset;
    if (m_savedOffset != m_ackedOffset) {
        saveOffset();
        if (m_savedOffset != m_ackedOffset) {
            error = QStringLiteral("cannot write %1").arg(offsetFile);
            return false;
        }
    }

    if (m_settings.tls) {
        // The peer's certificate and host name are verified: libmosquitto's
        // default, which nothing here turns off.
        // Without a CA file, the system's store: Debian's hashed folder of it.
        // (libmosquitto 2.0.11's option for the system's certificates fails
        // its reconnects: "MOSQ_OPT_SSL_CTX_WITH_DEFAULTS used without ...".)
        const QByteArray caFile = QFile::encodeName(m_settings.caFile);
        if (!caFile.isEmpty() && !QFileInfo(m_settings.caFile).isReadable()) {
            error = QStringLiteral("cannot read the CA file %1").arg(m_settings.caFile);
            return false;
        }
        const int rc = caFile.isEmpty()
            ? mosquitto_tls_set(m_mosq, nullptr, SystemCaFolder, nullptr, nullptr, nullptr)
            : mosquitto_tls_set(m_mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = QStringLiteral("cannot use the CA file %1: %2")
                        .arg(caFile.isEmpty() ? QString::fromLatin1(SystemCaFolder) : m_settings.caFile,
                             errorText(rc, errno));
            return false;
        }
    }
    if (m_settings.credentials) {
        const QByteArray user = m_settings.credentials->user.toUtf8();
        if (mosquitto_username_pw_set(m_mosq, user.constData(), m_settings.credentials->password.constData())
            != MOSQ_ERR_SUCCESS) {
            error = QStringLiteral("the MQTT user name is not valid UTF-8");
            return false;
        }
    }
    const QByteArray status = statusTopic().toUtf8();
    mosquitto_will_set(m_mosq, status.constData(), 7, "offline", 1, true);
    mosquitto_reconnect_delay_set(m_mosq, unsigned(qMax(1, m_settings.reconnectDelay)),
                                  unsigned(qMax(m_settings.reconnectDelay, m_settings.reconnectDelayMax)), true);
    launch();
    return true;
}

void MqttPublisher::launch()
{
    if (m_stopping || m_launching)
        return;
    // Connecting happens on a thread of its own, and blocking there: the
    // caller's thread never waits for the broker's name to resolve nor for
    // its TCP or TLS handshake, and a handshake that fails says so here
    // (in libmosquitto's loop it would end the loop, saying nothing).
    // libmosquitto's loop thread then reconnects with back-off by itself.
    m_launching = true;
    const bool first = !m_connectCalled;
    m_connectCalled = true;
    const QByteArray host = m_settings.host.toUtf8();
    const int port = m_settings.port;
    const int keepAlive = m_settings.keepAlive;
    m_tlsFailed = false;
    m_launcher = std::thread([this, first, host, port, keepAlive] {
        // A stop cancels this thread only while it waits or connects.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        if (m_loopRunning) {
            // The old loop ends once it sees it is to disconnect: at once
            // when it sleeps out its back-off or has ended already.
            mosquitto_disconnect(m_mosq);
            mosquitto_loop_stop(m_mosq, false);
            m_loopRunning = false;
        }
        const int rc
            = first ? mosquitto_connect(m_mosq, host.constData(), port, keepAlive) : mosquitto_reconnect(m_mosq);
        const int error = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        m_loopRunning = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
        QMetaObject::invokeMethod(
            this, [this, rc, error] { launched(rc, error); }, Qt::QueuedConnection);
    });
}

void MqttPublisher::launched(int rc, int error)
{
    if (m_launcher.joinable())
        m_launcher.join();
    m_launching = false;
    if (m_stopping)
        return;
    if (rc == MOSQ_ERR_TLS || m_tlsFailed)
        beginOutage(tlsFailure());
    else if (rc != MOSQ_ERR_SUCCESS)
        beginOutage(QStringLiteral("cannot connect: %1").arg(errorText(rc, error)));
    if (m_tlsFailed)
        relaunchLater();
    if (!m_loopRunning)
        beginOutage(QStringLiteral("cannot start the network thread"));
}

void MqttPublisher::onConnect(int reason)
{
    if (m_stopping)
        return;
    if (reason != 0) {
        QString text
            = QStringLiteral("refused the connection: %1").arg(QString::fromUtf8(mosquitto_reason_string(reason)));
        if (reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD || reason == MQTT_RC_NOT_AUTHORIZED)
            text += m_settings.credentials ? QStringLiteral(" (check the user and password)")
                                           : QStringLiteral(" (it may want a user and password)");
        beginOutage(text);
        return;
    }
    m_connected = true;
    m_everConnected = true;
    m_relaunchDelay = 0;
    m_lastLogError.clear();
    if (m_outage) {
        m_outage = false;
        emit said(QStringLiteral("MQTT broker %1 is back").arg(mqttUrl(m_settings)));
    }
    emit connectedChanged(true);
    publishStatus("online");
    flushStates();
    retryRefused();
    fillWindow();
}

void MqttPublisher::onDisconnect(int rc)
{
    const bool was = m_connected;
    m_connected = false;
    if (was)
        emit connectedChanged(false);
    if (m_stopping)
        return;
    if (rc != MOSQ_ERR_SUCCESS) {
        QString reason;
        if (rc == MOSQ_ERR_TLS)
            reason = tlsFailure();
        else
            reason = (was ? QStringLiteral("connection lost: %1") : QStringLiteral("cannot connect: %1"))
                         .arg(errorText(rc, ECONNRESET));
        beginOutage(reason);
    }
    // libmosquitto's loop ends after such an error: started again after a while.
    if (endsLoop(rc))
        relaunchLater();
}

void MqttPublisher::relaunchLater()
{
    if (m_stopping || m_relaunchTimer.isActive())
        return;
    m_relaunchDelay
        = qBound(qMax(1, m_settings.reconnectDelay), m_relaunchDelay * 2, qMax(1, m_settings.reconnectDelayMax));
    m_relaunchTimer.start(m_relaunchDelay * 1000);
}

void MqttPublisher::onPublish(int mid, int reason)
{
    handleAcknowledgement(mid, reason);
    // Once it is counted: whoever waits for the last one checks what is left.
    emit acknowledged();
}

void MqttPublisher::handleAcknowledgement(int mid, int reason)
{
    if (m_otherByMid.remove(mid)) {
        if (reason >= 0x80 && !m_saidRefusal) {
            m_saidRefusal = true;
            emit said(QStringLiteral("MQTT broker %1 refused a state: %2")
                          .arg(mqttUrl(m_settings), QString::fromUtf8(mosquitto_reason_string(reason))));
        }
        return;
    }
    const auto found = m_lineByMid.constFind(mid);
    if (found == m_lineByMid.cend())
        return;
    const qint64 end = found.value();
    m_lineByMid.erase(found);
    for (Line &line : m_lines) {
        if (line.end != end)
            continue;
        if (reason >= 0x80) {
            // Kept, and offered again later: what a broker's rules refuse now
            // they may let through once someone fixed them.
            line.refused = true;
            if (!m_saidRefusal) {
                m_saidRefusal = true;
                emit said(QStringLiteral("MQTT broker %1 refused a record: %2; it waits in the report")
                              .arg(mqttUrl(m_settings), QString::fromUtf8(mosquitto_reason_string(reason))));
            }
            if (!m_retryTimer.isActive())
                m_retryTimer.start(qMax(1, m_settings.reconnectDelayMax) * 1000);
        } else {
            line.acked = true;
        }
        break;
    }
    int count = 0;
    while (!m_lines.empty() && m_lines.front().acked) {
        m_ackedOffset = m_lines.front().end;
        m_lines.pop_front();
        ++count;
    }
    if (count > 0) {
        if (!m_offsetSaveQueued) {
            // One write for the acknowledgements that came together.
            m_offsetSaveQueued = true;
            QTimer::singleShot(0, this, [this] {
                m_offsetSaveQueued = false;
                if (m_savedOffset != m_ackedOffset)
                    saveOffset();
            });
        }
        emit delivered(count);
    }
    fillWindow();
}

QString MqttPublisher::tlsFailure() const
{
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    const qsizetype colons = m_lastLogError.lastIndexOf(QLatin1String("::"));
    const QString detail = colons >= 0 ? m_lastLogError.mid(colons + 2) : m_lastLogError;
    QString text = QStringLiteral("TLS failed: %1").arg(detail.isEmpty() ? QStringLiteral("no detail") : detail);
    if (detail.contains(QLatin1String("certificate verify failed")))
        text += QStringLiteral(" (the broker's certificate is not one %1 vouches for)")
                    .arg(m_settings.caFile.isEmpty() ? QStringLiteral("the system's CA store") : m_settings.caFile);
    return text;
}

void MqttPublisher::onLog(const QString &text)
{
    m_lastLogError = text;
    // A TLS handshake that fails in libmosquitto's loop ends the loop, and
    // only its log says so.
    if (!text.startsWith(QLatin1String("OpenSSL Error")) || m_connected || m_stopping)
        return;
    m_tlsFailed = true;
    if (m_launching)
        return; // launched() tells
    beginOutage(tlsFailure());
    relaunchLater();
}

void MqttPublisher::recordsAppended() { fillWindow(); }

void MqttPublisher::fillWindow()
{
    if (!m_connected || m_stopping || !m_report.isOpen())
        return;
    while (m_lines.size() < size_t(Window)) {
        if (!m_report.seek(m_readOffset))
            return;
        QByteArray line = m_report.readLine();
        // Only whole lines: a line being written is published once it ends.
        if (!line.endsWith('\n'))
            return;
        const qint64 end = m_readOffset + line.size();
        line.chop(1);
        Line entry{.end = end};
        if (line.trimmed().isEmpty()) {
            entry.acked = true;
        } else {
            entry.mid = publish(recordTopic(recordSlot(line)), line, false);
            if (entry.mid < 0)
                return;
            m_lineByMid.insert(entry.mid, end);
        }
        m_readOffset = end;
        m_lines.push_back(entry);
    }
}

void MqttPublisher::retryRefused()
{
    if (!m_connected || m_stopping)
        return;
    m_saidRefusal = false;
    QByteArray line;
    qint64 start = m_ackedOffset;
    for (Line &entry : m_lines) {
        if (entry.refused && m_report.seek(start)) {
            line = m_report.read(entry.end - start);
            line.chop(1);
            const int mid = publish(recordTopic(recordSlot(line)), line, false);
            if (mid < 0)
                return;
            entry.refused = false;
            entry.mid = mid;
            m_lineByMid.insert(mid, entry.end);
        }
        start = entry.end;
    }
}

int MqttPublisher::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    const QByteArray name = topic.toUtf8();
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_mosq, &mid, name.constData(), int(payload.size()), payload.constData(), 1,
                                        retain, nullptr);
    // Not connected any more: libmosquitto keeps the message and sends it on
    // reconnecting.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && mid != 0))
        return mid;
    emit said(QStringLiteral("cannot publish on %1: %2").arg(topic, errorText(rc, errno)));
    return -1;
}

void MqttPublisher::publishState(const QString &slot, SlotState state, int percent)
{
    const QString level = mqttTopicLevel(slot);
    QJsonObject object{{QStringLiteral("state"), slotStateName(state)}};
    if (state == SlotState::Updating)
        object.insert(QStringLiteral("percent"), qBound(0, percent, 100));
    SlotPublication &entry = m_slots[level];
    entry.payload = QJsonDocument(object).toJson(QJsonDocument::Compact);
    entry.dirty = true;
    entry.updating = state == SlotState::Updating;
    flushStates();
}

void MqttPublisher::flushStates()
{
    if (!m_connected || m_stopping)
        return;
    const qint64 now = m_clock.elapsed();
    qint64 next = -1;
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        SlotPublication &entry = it.value();
        if (!entry.dirty)
            continue;
        if (entry.updating) {
            const qint64 due = entry.lastUpdatingMs + 1000;
            if (now < due) {
                next = next < 0 ? due : qMin(next, due);
                continue;
            }
            entry.lastUpdatingMs = now;
        }
        const int mid = publish(stateTopic(it.key()), entry.payload, true);
        if (mid < 0)
            return;
        m_otherByMid.insert(mid, true);
        entry.dirty = false;
    }
    if (next >= 0)
        m_stateTimer.start(int(next - now));
}

void MqttPublisher::publishStatus(const QByteArray &status)
{
    const int mid = publish(statusTopic(), status, true);
    if (mid >= 0)
        m_otherByMid.insert(mid, true);
}

void MqttPublisher::saveOffset()
{
    const QString path = offsetPath(m_reportPath);
    QSaveFile file(path);
    const QByteArray text = QByteArray::number(m_ackedOffset) + '\n';
    // QSaveFile writes a temporary file, syncs it and renames it over.
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit()) {
        syncFolder(path);
        m_savedOffset = m_ackedOffset;
        m_saidOffsetError = false;
        return;
    }
    if (!m_saidOffsetError) {
        m_saidOffsetError = true;
        emit said(QStringLiteral("cannot write %1: %2; records delivered may be published again after a restart")
                      .arg(path, file.errorString()));
    }
}

void MqttPublisher::beginOutage(const QString &reason)
{
    if (m_outage)
        return;
    m_outage = true;
    emit said(QStringLiteral("MQTT broker %1: %2; the records wait in the report until it is back")
                  .arg(mqttUrl(m_settings), reason));
}

void MqttPublisher::stopThread(bool graceful)
{
    if (m_launcher.joinable()) {
        // Still connecting, perhaps to a host that never answers.
        pthread_cancel(m_launcher.native_handle());
        m_launcher.join();
    }
    m_launching = false;
    if (!m_loopRunning)
        return;
    // Gracefully, the thread ends by itself (it sent the DISCONNECT, or its
    // loop gave up); otherwise it may sit in a blocking reconnect or in its
    // back-off sleep, and is cancelled.
    mosquitto_loop_stop(m_mosq, !graceful);
    m_loopRunning = false;
}

bool MqttPublisher::allAcknowledged()
{
    if (!m_lines.empty() || !m_otherByMid.isEmpty())
        return false;
    for (const SlotPublication &entry : std::as_const(m_slots)) {
        if (entry.dirty)
            return false;
    }
    if (!m_report.isOpen() || !m_report.seek(m_readOffset))
        return true;
    return !m_report.readLine().endsWith('\n');
}

bool MqttPublisher::drain(int waitSeconds)
{
    fillWindow();
    if (!allAcknowledged()) {
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &MqttPublisher::acknowledged, &loop, [this, &loop] {
            if (allAcknowledged())
                loop.quit();
        });
        timeout.start(qMax(0, waitSeconds) * 1000);
        loop.exec();
    }
    // What was acknowledged is on disk when this returns.
    if (m_savedOffset != m_ackedOffset)
        saveOffset();
    return allAcknowledged();
}

void MqttPublisher::stop(int waitSeconds)
{
    if (m_stopping || !m_mosq)
        return;
    if (m_connected) {
        publishStatus("offline");
        if (!m_otherByMid.isEmpty()) {
            QEventLoop loop;
            QTimer timeout;
            timeout.setSingleShot(true);
            connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
            connect(this, &MqttPublisher::acknowledged, &loop, [this, &loop] {
                if (m_otherByMid.isEmpty())
                    loop.quit();
            });
            connect(this, &MqttPublisher::connectedChanged, &loop, &QEventLoop::quit);
            timeout.start(qMax(0, waitSeconds) * 1000);
            loop.exec();
        }
    }
    m_stopping = true;
    m_relaunchTimer.stop();
    m_stateTimer.stop();
    m_retryTimer.stop();
    const bool connected = m_connected;
    if (connected)
        mosquitto_disconnect(m_mosq);
    stopThread(connected);
    m_connected = false;
    if (m_savedOffset != m_ackedOffset && m_report.isOpen())
        saveOffset();
}

} // namespace quarnel
