#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

namespace quarnel {

class DeviceLink;

/// Where one device is reached: its address and port, and the interface it
/// is reached through when several links lead to devices of one address.
/// A transport over datagrams matches what arrives against it; one that is
/// not (a serial line) would read the address as its own kind of name.
struct Endpoint {
    QHostAddress address;
    quint16 port = 0;
    /// The network interface the device is reached through; 0 for any. When
    /// set, frames go out of that interface only and only datagrams that
    /// come in through it are the device's.
    int interfaceIndex = 0;
    /// Whether a datagram must come from port too to be the device's; off,
    /// the sender's address alone decides, as the window has it.
    bool portMustMatch = false;

    /// Whether a datagram from sender:senderPort, arrived through
    /// interfaceIndex, is this device speaking.
    bool matches(const QHostAddress &sender, quint16 senderPort, int arrivedThrough) const;
};

/// One datagram as it was on the wire, with both ends' real addresses, for
/// a trace.
struct TappedDatagram {
    enum class Direction { Sent, Received };
    Direction direction = Direction::Sent;
    QByteArray bytes;
    QHostAddress from;
    quint16 fromPort = 0;
    QHostAddress to;
    quint16 toPort = 0;
    int interfaceIndex = 0; ///< the interface it went through; 0 when unknown
};

/// Sees every datagram a transport sends and receives, before any link
/// does (over-long ones too, which no link then sees).
class TransportTap {
public:
    virtual ~TransportTap() = default;
    virtual void datagram(const TappedDatagram &datagram) = 0;
};

/// How frames reach devices and their answers come back: one medium shared
/// by the links of every device it serves. UdpTransport is one; a serial
/// line would be another beside it; the tests use one in memory. A device's
/// DeviceLink is attached at its device's endpoint, sends through the
/// transport and is handed what its device sent.
class Transport : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    /// Makes the medium ready (binds the port, opens the line). Until it has
    /// succeeded nothing is sent.
    virtual bool start() = 0;
    virtual bool isStarted() const = 0;
    /// Why start() or the last send failed.
    virtual QString errorString() const = 0;

    /// Serves link's device at endpoint from now on (again, when the link
    /// was attached before).
    virtual void attach(DeviceLink &link, const Endpoint &endpoint) = 0;
    /// The link is going away: nothing more is sent for it or handed to it.
    virtual void detach(DeviceLink &link) = 0;

    /// What happens to what link's device sent that has arrived but has not
    /// yet been handed to the link, when a frame goes out.
    enum class Stale {
        Keep, ///< handed over as usual
        Drop, ///< dropped unread first: none of it can pass for the answer to this frame
    };
    /// Sends one encoded frame to link's device. False when the transport is
    /// not started, the link is not attached, or the system refused it.
    virtual bool send(DeviceLink &link, const QByteArray &frame, Stale stale) = 0;

    /// Every datagram goes past tap from now on; null for none. The tap
    /// must outlive the transport or be unset first.
    void setTap(TransportTap *tap) { m_tap = tap; }

signals:
    /// Something arrived from no device this transport serves.
    void strangerDropped(const QHostAddress &sender, quint16 senderPort, int size);
    /// A frame for endpoint was refused for good (not a full buffer: that
    /// waits and is tried again).
    void sendFailed(const Endpoint &endpoint, const QString &reason);

protected:
    TransportTap *tap() const { return m_tap; }

private:
    TransportTap *m_tap = nullptr;
};

} // namespace quarnel
