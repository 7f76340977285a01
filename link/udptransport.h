#pragma once

#include "link/transport.h"

#include <QHostAddress>
#include <QList>
#include <QTimer>

class QNetworkDatagram;
class QUdpSocket;

namespace quarnel {

/// A lone device over UDP, as the window talks to it: its address and port,
/// and the local port and address its answers come back to. The programs
/// carry fixed values (see deviceLinkSettings()); tests hand in loopback and
/// ephemeral ports.
struct LinkSettings {
    QHostAddress RemoteHost;
    quint16 RemotePort = 0;
    quint16 LocalPort = 0; ///< 0 picks a free port
    QHostAddress localAddress = QHostAddress(QHostAddress::AnyIPv4);
    int interfaceIndex = 0;

    Endpoint endpoint() const { return {RemoteHost, RemotePort, interfaceIndex, false}; }
};

/// The device's fixed address and ports, as built in.
LinkSettings deviceLinkSettings();

/// Longer datagrams are not part of this protocol: no link sees them.
inline constexpr int MaxDatagramSize = 2048;

/// One UDP socket on the local port, shared by the links of every device it
/// serves. Each datagram that arrives goes to the link whose device sent it;
/// one that matches no link is dropped unread by any assembler.
class UdpTransport : public Transport {
    Q_OBJECT

public:
    UdpTransport(const QHostAddress &localAddress, quint16 localPort, QObject *parent = nullptr);
    ~UdpTransport() override;

    /// Binds the local port. Until it succeeds nothing is sent: an unbound
    /// socket would bind itself to a random port at the first send, and the
    /// devices' answers would then reach a port nobody meant to listen on.
    bool start() override;
    bool isStarted() const override { return m_bound; }
    QString errorString() const override;
    quint16 localPort() const;

    void attach(DeviceLink &link, const Endpoint &endpoint) override;
    void detach(DeviceLink &link) override;
    /// A frame goes out as one datagram. With Stale::Drop it goes once every
    /// datagram of link's device already waiting on the socket has been
    /// dropped, in the socket's own handler: a socket drained from elsewhere
    /// can miss its next notification. A frame sent from inside the handler
    /// goes once the handler has read all that waits. A send the system
    /// cannot take at once (its buffer is full) waits in order for the next
    /// try.
    bool send(DeviceLink &link, const QByteArray &frame, Stale stale) override;

    /// Handles every datagram waiting on the socket: the socket's handler.
    void NMUDP1DataReceived();

private:
    struct Outgoing {
        DeviceLink *link;
        QByteArray frame;
    };
    DeviceLink *linkFor(const QNetworkDatagram &datagram) const;
    /// Writes what waits, in order, until the system takes no more.
    void flushOutgoing();
    /// 1 sent, 0 the system's buffer is full (try again), -1 refused.
    int write(const Outgoing &outgoing);

    QHostAddress m_localAddress;
    quint16 m_localPort = 0;
    QUdpSocket *m_socket = nullptr;
    bool m_bound = false;
    struct Attached {
        DeviceLink *link;
        Endpoint endpoint;
    };
    /// Where link's device is; null for a link not attached.
    Endpoint *endpointOf(const DeviceLink &link);
    /// The address this host sends from to reach to (through its
    /// interface when it names one), for the tap; kept once asked.
    QHostAddress sourceAddressFor(const Endpoint &to);
    struct Source {
        quint32 address;
        int interfaceIndex;
        QHostAddress source;
    };
    QList<Source> m_sources;
    /// The links served, and where each one's device is. Every datagram
    /// looks through them all for its sender, which a list does cheaper
    /// than a hash's sparse table.
    QList<Attached> m_endpoints;
    /// Whether the socket's handler is reading: sends wait for its end.
    bool m_handling = false;
    /// Links whose waiting datagrams are dropped at the next reading, and
    /// what they send after it.
    QList<DeviceLink *> m_dropping;
    QList<Outgoing> m_deferred;
    /// What the handler sends once it has read all that waits; kept, so
    /// that no exchange allocates a list of its own.
    QList<Outgoing> m_sending;
    /// Datagrams the system had no room for yet, oldest first.
    QList<Outgoing> m_outgoing;
    QTimer m_retry;
};

} // namespace quarnel
