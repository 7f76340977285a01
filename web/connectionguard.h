#pragma once

#include "web/pagesettings.h"

#include <QHash>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

namespace quarnel {

/// The page's listening socket, handing each connection on to Qt's HTTP
/// server with a watch on it: no more than maxConnections at once (one more
/// is closed as it comes), a request must be whole and answered within
/// requestMs and send no more than maxRequestBytes, and a connection that
/// asks nothing for idleMs is closed. A client that sends half a request
/// and stalls so holds one connection for a while, never the station: the
/// server is event-driven, and every other connection goes on.
///
/// A connection taken over as a WebSocket is the page's to watch from then
/// on (release()).
class ConnectionGuard : public QTcpServer {
    Q_OBJECT

public:
    explicit ConnectionGuard(const PageLimits &limits, QObject *parent = nullptr);
    ~ConnectionGuard() override;

    /// The HTTP connections open now.
    int openConnections() const { return int(m_watches.size()); }
    /// The connection from that peer became a WebSocket: no longer bound by
    /// the HTTP limits, and no longer counted.
    void release(const QHostAddress &peer, quint16 port);

signals:
    /// A connection was closed for breaking a bound ("too many
    /// connections", "request too large", "request too slow").
    void refused(const QHostAddress &peer, const QString &why);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    class Watch;
    friend class Watch;
    void forget(Watch *watch);

    PageLimits m_limits;
    QHash<Watch *, QPointer<QTcpSocket>> m_watches;
};

} // namespace quarnel
