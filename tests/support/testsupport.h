#pragma once

// Helpers shared by the in-process tests: hex byte strings and a scripted
// device on the loopback address.

#include "link/frame.h"
#include "link/frameassembler.h"
#include "link/udptransport.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QObject>
#include <QUdpSocket>

#include <cstdio>
#include <functional>
#include <span>

namespace testsupport {

/// "05 05 81" -> bytes.
inline QByteArray hex(const char *spaced) { return QByteArray::fromHex(QByteArray(spaced).replace(' ', "")); }

inline std::span<const std::uint8_t> bytes(const QByteArray &data)
{
    return {reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size())};
}

inline QByteArray frame(const QByteArray &payload)
{
    QByteArray out;
    quarnel::EncodeFrame(bytes(payload), out);
    return out;
}

/// Decodes a whole frame as received; empty when it is bad.
inline QByteArray payloadOf(const QByteArray &received)
{
    static std::array<std::uint8_t, quarnel::ReplyBufferSize> reply;
    const int length = quarnel::DecodeFrame(bytes(received), reply);
    return QByteArray(reinterpret_cast<const char *>(reply.data()), length);
}

/// Everything written to file so far.
inline QByteArray fileText(std::FILE *file)
{
    std::fflush(file);
    std::rewind(file);
    QByteArray all;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
        all.append(buffer, qsizetype(n));
    return all;
}

/// The first byte of each payload, in order (0 for an empty one).
inline QByteArray commandsOf(const QList<QByteArray> &payloads)
{
    QByteArray out;
    for (const QByteArray &p : payloads)
        out.append(p.isEmpty() ? char(0) : p[0]);
    return out;
}

/// A device on 127.0.0.1 that records what it receives and answers each
/// decoded command through a script. Answers go back to the sender's port.
class ScriptedDevice : public QObject {
public:
    /// Returns the datagrams to send back for one received payload.
    using Script = std::function<QList<QByteArray>(const QByteArray &payload)>;

    explicit ScriptedDevice(const QHostAddress &address = QHostAddress::LocalHost)
    {
        // Checked here: a device that is not listening would only show up
        // as time-outs in the test.
        if (!socket.bind(address, 0))
            qFatal("ScriptedDevice: cannot bind %s: %s", qPrintable(address.toString()),
                   qPrintable(socket.errorString()));
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                received.append(datagram.data());
                peer = datagram.senderAddress();
                peerPort = quint16(datagram.senderPort());
                const QByteArray payload = payloadOf(datagram.data());
                payloads.append(payload);
                if (script)
                    for (const QByteArray &answer : script(payload))
                        send(answer);
            }
        });
    }

    quint16 port() const { return socket.localPort(); }

    void send(const QByteArray &datagram) { socket.writeDatagram(datagram, peer, peerPort); }
    void sendTo(const QByteArray &datagram, quint16 port)
    {
        socket.writeDatagram(datagram, QHostAddress::LocalHost, port);
    }

    /// Settings for a link that talks to this device from an ephemeral port.
    quarnel::LinkSettings linkSettings() const
    {
        quarnel::LinkSettings settings;
        settings.RemoteHost = socket.localAddress();
        settings.RemotePort = port();
        settings.LocalPort = 0;
        settings.localAddress = QHostAddress::LocalHost;
        return settings;
    }

    /// The first byte of each payload received, in order.
    QByteArray commands() const { return commandsOf(payloads); }

    QUdpSocket socket;
    Script script;
    QList<QByteArray> received;
    QList<QByteArray> payloads;
    QHostAddress peer = QHostAddress::LocalHost;
    quint16 peerPort = 0;
};

} // namespace testsupport
