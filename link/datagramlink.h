#pragma once

#include "link/frameassembler.h"

#include <QHostAddress>
#include <QObject>

#include <array>
#include <cstdint>

class QUdpSocket;

namespace quarnel {

/// Where frames go and where answers are awaited. The programs carry fixed
/// values (see deviceLinkSettings()); tests hand in loopback and ephemeral ports.
struct LinkSettings
{
    QHostAddress RemoteHost;
    quint16 RemotePort = 3000;
    quint16 LocalPort = 3000;           ///< 0 picks a free port
    QHostAddress LocalAddress = QHostAddress(QHostAddress::AnyIPv4);
};

/// The device's fixed address and ports, as built in.
LinkSettings deviceLinkSettings();

/// Longest command the program sends: E1, page number, 256 bytes.
inline constexpr int CommandBufferSize = 259;
/// Longer datagrams are not part of this protocol and are dropped.
inline constexpr int MaxDatagramSize = 2048;

/// The text the window shows for a count of rejected frames.
QString exchangeErrorsText(int exchangeErrors);

/// Sends each frame as one UDP datagram to the device and turns the
/// datagrams that come back into frames.
class DatagramLink : public QObject
{
    Q_OBJECT

public:
    explicit DatagramLink(const LinkSettings &settings, QObject *parent = nullptr);
    ~DatagramLink() override;

    /// Binds the local port on the configured address. Returns false when
    /// the port cannot be had; errorString() then says why.
    bool bind();
    QString errorString() const;
    quint16 localPort() const;
    const LinkSettings &settings() const { return m_settings; }

    /// The payload of the next frame; fill it from index 0, then SendFrame().
    std::array<std::uint8_t, CommandBufferSize> CommandBuffer{};

    /// Encodes CommandBuffer[0 .. length-1] and sends it as one datagram.
    /// Never waits and never retries; a failed send shows up as a missing
    /// answer. A length outside the buffer sends nothing and returns false.
    bool SendFrame(int length);

    /// Handles every datagram waiting on the socket: each from the device
    /// goes to the frame assembler, anything else is dropped.
    void NMUDP1DataReceived();

    /// Drops every datagram already waiting, unread by the assembler.
    int discardPending();

    void setReplyHandler(FrameAssembler::ReplyHandler handler);
    const std::array<std::uint8_t, ReplyBufferSize> &ReplyBuffer() const { return m_assembler.ReplyBuffer(); }
    int ExchangeErrors() const { return m_assembler.ExchangeErrors(); }

signals:
    void exchangeErrorsChanged(int exchangeErrors);
    void datagramSent(const QByteArray &datagram);
    void datagramReceived(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort);

private:
    bool fromDevice(const QHostAddress &sender) const;

    LinkSettings m_settings;
    QUdpSocket *m_socket = nullptr;
    FrameAssembler m_assembler;
};

} // namespace quarnel
