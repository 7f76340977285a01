/*
 * Accepts each TCP connection itself, puts a Watch on the socket, and only then queues it for the
 * HTTP server. A Watch counts the bytes of each request and runs one single-shot timer that
 * switches between the idle bound and the request bound. When a bound is broken it aborts the
 * socket, and size and time cuts also emit refused. The guard's hash of watches is its count of
 * open connections: a Watch removes itself when destroyed, while release() and the guard's
 * destructor detach watches so that neither side calls the other afterwards.
 */
#include "web/connectionguard.h"

#include <QTcpSocket>
#include <QTimer>

namespace quarnel {

/// One connection's bounds, as a child of its socket: it goes with it.
class ConnectionGuard::Watch : public QObject {
public:
    // Parented to the socket, so it is deleted with it. The timer starts on the idle bound, so a
    // connection that never sends a byte is closed after idleMs.
    Watch(ConnectionGuard &guard, QTcpSocket &socket)
        : QObject(&socket)
        , m_guard(&guard)
        , m_socket(socket)
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { expired(); });
        // Connected before Qt's server connects its own: each batch of
        // bytes is counted before the server reads it.
        connect(&socket, &QTcpSocket::readyRead, this, [this] { received(); });
        connect(&socket, &QTcpSocket::bytesWritten, this, [this] { answered(); });
        m_timer.start(guard.m_limits.idleMs);
    }
    // A detached watch has already left the hash, or its guard is being destroyed, so it must not
    // call back.
    ~Watch() override
    {
        if (m_guard)
            m_guard->forget(this);
    }

    QTcpSocket &socket() { return m_socket; }
    void detach()
    {
        m_guard = nullptr;
        m_timer.stop();
        disconnect(&m_socket, nullptr, this, nullptr);
    }

private:
    void received()
    {
        if (!m_guard)
            return;
        // Only the first batch after an answer starts the request clock; later batches do not
        // restart it, so the whole request must arrive within one requestMs span.
        if (!m_inRequest) {
            m_inRequest = true;
            m_timer.start(m_guard->m_limits.requestMs);
        }
        m_received += m_socket.bytesAvailable();
        if (m_received > m_guard->m_limits.maxRequestBytes)
            cut(QStringLiteral("request too large"));
    }
    // Written bytes end the request: the count goes back to zero and the idle bound applies until
    // the next request begins.
    void answered()
    {
        if (!m_guard)
            return;
        m_inRequest = false;
        m_received = 0;
        m_timer.start(m_guard->m_limits.idleMs);
    }
    void expired()
    {
        if (!m_guard)
            return;
        // Here the clock ran out mid-request; the other branch is a connection idle past idleMs.
        if (m_inRequest)
            cut(QStringLiteral("request not whole in time"));
        else
            m_socket.abort(); // idle: a browser opens another when it wants one
    }
    void cut(const QString &why)
    {
        emit m_guard->refused(m_socket.peerAddress(), why);
        m_socket.abort();
    }

    ConnectionGuard *m_guard;
    QTcpSocket &m_socket;
    QTimer m_timer;
    qint64 m_received = 0;
    bool m_inRequest = false;
};

ConnectionGuard::ConnectionGuard(const PageLimits &limits, QObject *parent)
    : QTcpServer(parent)
    , m_limits(limits)
{
}

ConnectionGuard::~ConnectionGuard()
{
    for (auto watch = m_watches.cbegin(); watch != m_watches.cend(); ++watch)
        watch.key()->detach();
}

void ConnectionGuard::forget(Watch *watch) { m_watches.remove(watch); }

// Searches linearly by peer address and port, and releases the first match only. A socket already
// gone reads as null through its QPointer and is skipped. The entry is erased before detach, so
// the watch has nothing left to remove later.
void ConnectionGuard::release(const QHostAddress &peer, quint16 port)
{
    for (auto watch = m_watches.begin(); watch != m_watches.end(); ++watch) {
        QTcpSocket *socket = watch.value();
        if (socket && socket->peerPort() == port && socket->peerAddress().isEqual(peer)) {
            Watch *released = watch.key();
            m_watches.erase(watch);
            released->detach();
            return;
        }
    }
}

void ConnectionGuard::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Checked after the descriptor is adopted so the refusal can name the peer: with
    // maxConnections 2 and two watches held, a third connection is refused and aborted.
    if (m_watches.size() >= m_limits.maxConnections) {
        emit refused(socket->peerAddress(), QStringLiteral("too many connections"));
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Watched before it is queued, so every byte it sends is counted.
    auto *watch = new Watch(*this, *socket);
    m_watches.insert(watch, socket);
    addPendingConnection(socket);
}

} // namespace quarnel
