#pragma once

#include "control/commands.h"
#include "link/frameassembler.h"

#include <QHostAddress>
#include <QList>
#include <QObject>

#include <array>
#include <cstdint>

class QNetworkDatagram;
class QUdpSocket;

namespace quarnel {

/// Where frames go and where answers are awaited. The programs carry fixed
/// values (see deviceLinkSettings()); tests hand in loopback and ephemeral ports.
struct LinkSettings {
    QHostAddress RemoteHost;
    quint16 RemotePort = 3000;
    quint16 LocalPort = 3000; ///< 0 picks a free port
    QHostAddress localAddress = QHostAddress(QHostAddress::AnyIPv4);
    /// The network interface the device is reached through; 0 for any. When
    /// set, frames go out of that interface only and only answers that come
    /// in through it count.
    int interfaceIndex = 0;
};

/// The device's fixed address and ports, as built in.
LinkSettings deviceLinkSettings();

/// Room for the longest command the program sends: E1, page number, 256 bytes.
inline constexpr int CommandBufferSize = PageCommandLength;
/// Longer datagrams are not part of this protocol and are dropped.
inline constexpr int MaxDatagramSize = 2048;

/// The text the window shows for a count of rejected frames.
QString exchangeErrorsText(int exchangeErrors);

class DatagramLink;

/// One UDP socket on the local port, shared by the links of every device it
/// serves. Each datagram that arrives goes to the link whose device sent it
/// (its address, and its interface when the link names one); a datagram
/// that matches no link is dropped unread by any assembler.
class LinkHub : public QObject {
    Q_OBJECT

public:
    LinkHub(const QHostAddress &localAddress, quint16 localPort, QObject *parent = nullptr);
    ~LinkHub() override;

    /// Binds the local port. Until it succeeds nothing is sent: an unbound
    /// socket would bind itself to a random port at the first send, and the
    /// device's answers would then reach a port nobody meant to listen on.
    bool bind();
    bool isBound() const;
    QString errorString() const;
    quint16 localPort() const;

    /// Sends one datagram to link's device. False when unbound or when the
    /// system refused it.
    bool send(const QByteArray &datagram, DatagramLink *link);

    /// Sends datagram once every datagram of link's device already waiting
    /// on the socket has been dropped unread, so that none of them can pass
    /// for an answer to it. Other devices' datagrams are handled as usual.
    /// Reading happens only in the socket's own handler: a socket drained
    /// from elsewhere can miss its next notification.
    bool sendAfterDroppingStale(const QByteArray &datagram, DatagramLink *link);

    /// Handles every datagram waiting on the socket: the socket's handler.
    void NMUDP1DataReceived();

    void attach(DatagramLink *link);
    void detach(DatagramLink *link);

signals:
    void datagramSent(const QByteArray &datagram, const QHostAddress &to, quint16 toPort);
    void datagramReceived(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort,
                          const QHostAddress &destination, int interfaceIndex);
    /// A datagram from an address no link talks to (or a wrong interface).
    void strangerDropped(const QHostAddress &sender, quint16 senderPort, int size);

private:
    DatagramLink *linkFor(const QNetworkDatagram &datagram) const;

    QHostAddress m_localAddress;
    quint16 m_localPort = 0;
    QUdpSocket *m_socket = nullptr;
    bool m_bound = false;
    QList<DatagramLink *> m_links;
    /// Links whose waiting datagrams are dropped at the next reading, and
    /// what they send after it.
    QList<DatagramLink *> m_dropping;
    QList<std::pair<DatagramLink *, QByteArray>> m_deferred;
};

/// Sends each frame as one UDP datagram to the device and turns the
/// datagrams that come back into frames.
class DatagramLink : public QObject {
    Q_OBJECT

public:
    /// A link with a socket of its own, bound by bind().
    explicit DatagramLink(const LinkSettings &settings, QObject *parent = nullptr);
    /// A link that shares hub's socket with other devices' links.
    DatagramLink(const LinkSettings &settings, LinkHub &hub, QObject *parent = nullptr);
    ~DatagramLink() override;

    /// Binds the local port on the configured address. Returns false when
    /// the port cannot be had; errorString() then says why.
    bool bind();
    QString errorString() const;
    quint16 localPort() const;
    const LinkSettings &settings() const { return m_settings; }
    LinkHub &hub() { return *m_hub; }

    /// The payload of the next frame; fill it from index 0, then SendFrame().
    std::array<std::uint8_t, CommandBufferSize> CommandBuffer{};

    /// Encodes CommandBuffer[0 .. length-1] and sends it as one datagram.
    /// Never waits and never retries; a failed send shows up as a missing
    /// answer. A length outside the buffer, or an unbound socket, sends
    /// nothing and returns false.
    bool SendFrame(int length);

    /// One datagram from this link's device: its bytes go to the assembler.
    void deliver(const QByteArray &data);

    /// SendFrame(), once every datagram of this device already waiting has
    /// been dropped unread by the assembler: none of them can then pass for
    /// the answer to this frame.
    bool sendFrameDroppingStale(int length);

    /// Whether a datagram from sender, arrived through interfaceIndex, is
    /// this link's device speaking.
    bool accepts(const QHostAddress &sender, int interfaceIndex) const;

    void setReplyHandler(FrameAssembler::ReplyHandler handler);
    const std::array<std::uint8_t, ReplyBufferSize> &ReplyBuffer() const { return m_assembler.ReplyBuffer(); }
    int ExchangeErrors() const { return m_assembler.ExchangeErrors(); }

signals:
    void exchangeErrorsChanged(int exchangeErrors);
    void datagramSent(const QByteArray &datagram);
    void datagramReceived(const QByteArray &datagram);

private:
    friend class LinkHub;
    bool encode(int length, QByteArray &frame) const;

    LinkSettings m_settings;
    LinkHub *m_hub = nullptr;
    bool m_ownsHub = false;
    FrameAssembler m_assembler;
};

} // namespace quarnel
