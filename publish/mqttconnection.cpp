#include "publish/mqttconnection.h"

#include <QEventLoop>
#include <QFileInfo>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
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
// and queue it to the connection's thread. A forced stop cancels that
// thread; not while it is inside Qt's event queue, which would stay locked.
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

// What OpenSSL says when the broker's certificate chains to nothing trusted.
bool untrusted(long verifyCode)
{
    switch (verifyCode) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// libmosquitto checks the broker's name itself, and its refusal reaches
// OpenSSL as an unspecified one: OpenSSL's own check names it, when it
// finds the same.
long hostCheck(const SSL *ssl, const QString &host)
{
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
    X509 *leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    if (!leaf)
        return X509_V_ERR_UNSPECIFIED;
    const QByteArray name = host.toUtf8();
    const int ip = X509_check_ip_asc(leaf, name.constData(), 0);
    if (ip == 0)
        return X509_V_ERR_IP_ADDRESS_MISMATCH;
    if (ip < 0 && X509_check_host(leaf, name.constData(), size_t(name.size()), 0, nullptr) == 0)
        return X509_V_ERR_HOSTNAME_MISMATCH;
    return X509_V_ERR_UNSPECIFIED;
}

constexpr const char *SystemCaFolder = "/etc/ssl/certs";

QString errorText(int rc, int error)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(error));
    // Its texts end in a full stop; the words around them go on after it.
    QString text = QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

// A program the station starts (a result hook) inherits no descriptor of
// the connection: one left to a helper would keep the broker's end open and
// hold back the last will. libmosquitto 2.0 makes its sockets without
// FD_CLOEXEC.
void setCloseOnExec(int fd)
{
    if (fd < 0)
        return;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::set<int> openSockets()
{
    std::set<int> sockets;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return sockets;
    const int own = dirfd(folder);
    while (const dirent *entry = readdir(folder)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat status { };
        if (end == entry->d_name || *end != '\0' || fd == own || fstat(int(fd), &status) != 0)
            continue;
        if (S_ISSOCK(status.st_mode))
            sockets.insert(int(fd));
    }
    closedir(folder);
    return sockets;
}

} // namespace

MqttConnection::MqttConnection(const MqttSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    if (m_settings.topicPrefix.isEmpty())
        m_settings.topicPrefix = defaultMqttTopicPrefix();
    useMosquittoLibrary();
    m_relaunchTimer.setSingleShot(true);
    connect(&m_relaunchTimer, &QTimer::timeout, this, [this] {
        if (!m_connected)
            launch();
    });
    m_connackTimer.setSingleShot(true);
    connect(&m_connackTimer, &QTimer::timeout, this, &MqttConnection::noConnack);

    // The client's own socket pair, made here and never shown: the sockets
    // that came with it.
    const std::set<int> before = openSockets();
    m_mosq = mosquitto_new(nullptr, true, this);
    m_newError = errno;
    if (!m_mosq)
        return;
    for (const int fd : openSockets()) {
        if (!before.contains(fd))
            setCloseOnExec(fd);
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(
        m_mosq, [](mosquitto *mosq, void *self, int reason, int, const mosquitto_property *) {
            setCloseOnExec(mosquitto_socket(mosq)); // a reconnect of libmosquitto's loop
            NoCancel noCancel;
            auto *connection = static_cast<MqttConnection *>(self);
            QMetaObject::invokeMethod(
                connection, [connection, reason] { connection->onConnect(reason); }, Qt::QueuedConnection);
        });
    mosquitto_disconnect_v5_callback_set(m_mosq, [](mosquitto *, void *self, int rc, const mosquitto_property *) {
        NoCancel noCancel;
        auto *connection = static_cast<MqttConnection *>(self);
        QMetaObject::invokeMethod(
            connection, [connection, rc] { connection->onDisconnect(rc); }, Qt::QueuedConnection);
    });
    mosquitto_publish_v5_callback_set(
        m_mosq, [](mosquitto *, void *self, int mid, int reason, const mosquitto_property *) {
            NoCancel noCancel;
            auto *connection = static_cast<MqttConnection *>(self);
            QMetaObject::invokeMethod(
                connection, [connection, mid, reason] { connection->onPublish(mid, reason); }, Qt::QueuedConnection);
        });
    mosquitto_log_callback_set(m_mosq, [](mosquitto *mosq, void *self, int level, const char *text) {
        if (level != MOSQ_LOG_ERR || !text)
            return;
        // libmosquitto logs OpenSSL's error queue, which says only that
        // verifying failed; OpenSSL's verdict on the certificate is in the
        // handshake's object, still there while this is logged.
        auto *connection = static_cast<MqttConnection *>(self);
        long verifyCode = X509_V_OK;
        QString verifyText;
        if (const auto *ssl = static_cast<const SSL *>(mosquitto_ssl_get(mosq))) {
            verifyCode = SSL_get_verify_result(ssl);
            if (verifyCode == X509_V_ERR_UNSPECIFIED)
                verifyCode = hostCheck(ssl, connection->m_settings.host);
            if (verifyCode != X509_V_OK)
                verifyText = QString::fromUtf8(X509_verify_cert_error_string(verifyCode));
        }
        NoCancel noCancel;
        const QString line = QString::fromUtf8(text);
        QMetaObject::invokeMethod(
            connection, [connection, line, verifyCode, verifyText] { connection->onLog(line, verifyCode, verifyText); },
            Qt::QueuedConnection);
    });
}

MqttConnection::~MqttConnection()
{
    if (!m_mosq)
        return;
    if (!m_stopping) {
        // Cut, as a killed program would be: the broker then publishes the will.
        m_stopping = true;
        stopThread(false);
    }
    mosquitto_destroy(m_mosq);
}

QString MqttConnection::statusTopic() const { return m_settings.topicPrefix + QStringLiteral("/status"); }

PublisherProblem MqttConnection::prepare()
{
    if (!m_mosq)
        return {.kind = PublisherProblem::Kind::NoClient, .detail = QString::fromLocal8Bit(std::strerror(m_newError))};
    if (m_loopRunning || m_launching || m_stopping || m_connectCalled)
        return {.kind = PublisherProblem::Kind::AlreadyStarted};
    if (m_settings.tls) {
        // The peer's certificate and host name are verified: libmosquitto's
        // default, which nothing here turns off.
        // Without a CA file, the system's store: Debian's hashed folder of it.
        // (libmosquitto 2.0.11's option for the system's certificates fails
        // its reconnects: "MOSQ_OPT_SSL_CTX_WITH_DEFAULTS used without ...".)
        const QByteArray caFile = QFile::encodeName(m_settings.caFile);
        if (!caFile.isEmpty() && !QFileInfo(m_settings.caFile).isReadable())
            return {.kind = PublisherProblem::Kind::CaFileUnreadable, .path = m_settings.caFile};
        const int rc = caFile.isEmpty()
            ? mosquitto_tls_set(m_mosq, nullptr, SystemCaFolder, nullptr, nullptr, nullptr)
            : mosquitto_tls_set(m_mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return {.kind = PublisherProblem::Kind::CaFileUnusable,
                    .path = caFile.isEmpty() ? QString::fromLatin1(SystemCaFolder) : m_settings.caFile,
                    .detail = errorText(rc, errno)};
    }
    if (m_settings.credentials) {
        const QByteArray user = m_settings.credentials->user.toUtf8();
        if (mosquitto_username_pw_set(m_mosq, user.constData(), m_settings.credentials->password.constData())
            != MOSQ_ERR_SUCCESS)
            return {.kind = PublisherProblem::Kind::UserNotUtf8};
    }
    const QByteArray status = statusTopic().toUtf8();
    mosquitto_will_set(m_mosq, status.constData(), 7, "offline", 1, true);
    mosquitto_reconnect_delay_set(m_mosq, unsigned(qMax(1, m_settings.reconnectDelay)),
                                  unsigned(qMax(m_settings.reconnectDelay, m_settings.reconnectDelayMax)), true);
    return {};
}

void MqttConnection::open() { launch(); }

void MqttConnection::launch()
{
    if (m_stopping || m_launching || !m_mosq)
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
    m_connackTimer.stop();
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
        setCloseOnExec(mosquitto_socket(m_mosq));
        m_loopRunning = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
        QMetaObject::invokeMethod(
            this, [this, rc, error] { launched(rc, error); }, Qt::QueuedConnection);
    });
}

void MqttConnection::launched(int rc, int error)
{
    if (m_launcher.joinable())
        m_launcher.join();
    m_launching = false;
    if (m_stopping)
        return;
    if (rc == MOSQ_ERR_TLS || m_tlsFailed)
        beginOutage(tlsFailure());
    else if (rc != MOSQ_ERR_SUCCESS)
        beginOutage({.reason = BrokerAwayReason::CannotConnect, .code = rc, .detail = errorText(rc, error)});
    else if (!m_connected)
        // CONNECT went out; a broker that takes the connection and never
        // answers it is told of, not waited for as long as keep-alive.
        m_connackTimer.start(qMax(1, m_settings.connackTimeout) * 1000);
    if (m_tlsFailed)
        relaunchLater();
    if (!m_loopRunning)
        beginOutage({.reason = BrokerAwayReason::NoNetworkThread});
}

void MqttConnection::noConnack()
{
    if (m_connected || m_stopping)
        return;
    beginOutage({.reason = BrokerAwayReason::NoConnack, .code = m_settings.connackTimeout});
    // Connected anew after the back-off, as after any failed attempt.
    relaunchLater();
}

void MqttConnection::onConnect(int reason)
{
    if (m_stopping)
        return;
    m_connackTimer.stop();
    if (reason != 0) {
        beginOutage({.reason = BrokerAwayReason::ConnectionRefused,
                     .code = reason,
                     .detail = QString::fromUtf8(mosquitto_reason_string(reason)),
                     .withCredentials = m_settings.credentials.has_value(),
                     .loginRefused = reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD || reason == MQTT_RC_NOT_AUTHORIZED});
        return;
    }
    m_connected = true;
    m_relaunchDelay = 0;
    m_lastLogError.clear();
    publishStatus("online");
    if (m_outage) {
        m_outage = false;
        emit status({.kind = BrokerStatus::Kind::Back});
    }
    emit connectedChanged(true);
}

void MqttConnection::onDisconnect(int rc)
{
    const bool was = m_connected;
    m_connected = false;
    if (was)
        emit connectedChanged(false);
    if (m_stopping)
        return;
    if (rc != MOSQ_ERR_SUCCESS) {
        if (rc == MOSQ_ERR_TLS)
            beginOutage(tlsFailure());
        else
            beginOutage({.reason = was ? BrokerAwayReason::ConnectionLost : BrokerAwayReason::CannotConnect,
                         .code = rc,
                         .detail = errorText(rc, ECONNRESET)});
    }
    // libmosquitto's loop ends after such an error: started again after a while.
    if (endsLoop(rc))
        relaunchLater();
}

void MqttConnection::relaunchLater()
{
    if (m_stopping || m_relaunchTimer.isActive())
        return;
    m_relaunchDelay
        = qBound(qMax(1, m_settings.reconnectDelay), m_relaunchDelay * 2, qMax(1, m_settings.reconnectDelayMax));
    m_relaunchTimer.start(m_relaunchDelay * 1000);
}

void MqttConnection::onPublish(int mid, int reason)
{
    if (m_statusMids.remove(mid)) {
        if (const auto refused
            = m_refusals.acknowledged(reason, QString::fromUtf8(mosquitto_reason_string(reason)), statusTopic()))
            emit status(*refused);
    }
    emit acknowledged(mid, reason);
}

BrokerStatus MqttConnection::tlsFailure() const
{
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    const qsizetype colons = m_lastLogError.lastIndexOf(QLatin1String("::"));
    BrokerStatus status{.reason = BrokerAwayReason::Tls,
                        .detail = colons >= 0 ? m_lastLogError.mid(colons + 2) : m_lastLogError,
                        .verifyCode = m_verifyCode,
                        .verifyText = m_verifyText,
                        .untrustedCertificate = untrusted(m_verifyCode)};
    return status;
}

void MqttConnection::onLog(const QString &text, long verifyCode, const QString &verifyText)
{
    m_lastLogError = text;
    // A TLS handshake that fails in libmosquitto's loop ends the loop, and
    // only its log says so.
    if (!text.startsWith(QLatin1String("OpenSSL Error")) || m_connected || m_stopping)
        return;
    m_verifyCode = verifyCode;
    m_verifyText = verifyText;
    m_tlsFailed = true;
    if (m_launching)
        return; // launched() tells
    beginOutage(tlsFailure());
    relaunchLater();
}

int MqttConnection::publish(const QString &topic, const QByteArray &payload, bool retain, QString *error)
{
    if (!m_mosq) {
        if (error)
            *error = errorText(MOSQ_ERR_NOMEM, 0);
        return -1;
    }
    const QByteArray name = topic.toUtf8();
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_mosq, &mid, name.constData(), int(payload.size()), payload.constData(), 1,
                                        retain, nullptr);
    // Not connected any more: libmosquitto keeps the message and sends it on
    // reconnecting.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && mid != 0))
        return mid;
    if (error)
        *error = errorText(rc, errno);
    return -1;
}

void MqttConnection::publishStatus(const QByteArray &status)
{
    const int mid = publish(statusTopic(), status, true);
    if (mid >= 0)
        m_statusMids.insert(mid);
}

void MqttConnection::beginOutage(BrokerStatus status)
{
    if (m_outage)
        return;
    m_outage = true;
    status.kind = BrokerStatus::Kind::Away;
    emit this->status(status);
}

void MqttConnection::stopThread(bool graceful)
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

void MqttConnection::close(int waitSeconds)
{
    if (m_stopping || !m_mosq)
        return;
    if (m_connected) {
        publishStatus("offline");
        if (!m_statusMids.isEmpty()) {
            QEventLoop loop;
            QTimer timeout;
            timeout.setSingleShot(true);
            connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
            connect(this, &MqttConnection::acknowledged, &loop, [this, &loop] {
                if (m_statusMids.isEmpty())
                    loop.quit();
            });
            connect(this, &MqttConnection::connectedChanged, &loop, &QEventLoop::quit);
            timeout.start(qMax(0, waitSeconds) * 1000);
            loop.exec();
        }
    }
    m_stopping = true;
    m_relaunchTimer.stop();
    m_connackTimer.stop();
    const bool connected = m_connected;
    if (connected)
        mosquitto_disconnect(m_mosq);
    stopThread(connected);
    m_connected = false;
}

} // namespace quarnel
