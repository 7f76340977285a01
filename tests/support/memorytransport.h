#pragma once

// A transport in memory for in-process tests of the device control and the
// update run: what the links send is recorded and handed to a script, whose
// answers reach the link from the event loop, one datagram per turn, as a
// socket would hand them over. No socket is involved.

#include "link/devicelink.h"
#include "link/transport.h"
#include "support/testsupport.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>

#include <functional>
#include <utility>

namespace testsupport {

class MemoryTransport : public quarnel::Transport {
public:
    /// Returns the datagrams to send back for one received payload.
    using Script = std::function<QList<QByteArray>(const QByteArray &payload)>;

    bool start() override
    {
        started = !refuseStart;
        return started;
    }
    bool isStarted() const override { return started; }
    QString errorString() const override { return refuseStart ? QStringLiteral("refused by the test") : QString(); }

    void attach(quarnel::DeviceLink &to, const quarnel::Endpoint &) override { link = &to; }
    void attach(quarnel::DeviceLink &to) { link = &to; }
    void detach(quarnel::DeviceLink &gone) override
    {
        if (link == &gone)
            link = nullptr;
        pending.clear();
    }

    bool send(quarnel::DeviceLink &from, const QByteArray &frameBytes, Stale stale) override
    {
        if (!started || link != &from)
            return false;
        // What was waiting and not yet handed over is dropped, as the UDP
        // transport drops what waits on its socket.
        if (stale == Stale::Drop) {
            for (const QByteArray &dropped : std::exchange(pending, {}))
                from.deliverStale(bytes(dropped));
        }
        received.append(frameBytes);
        const QByteArray payload = payloadOf(frameBytes);
        payloads.append(payload);
        if (script)
            for (const QByteArray &answer : script(payload))
                this->send(answer);
        return true;
    }

    /// A datagram from the device: handed to the link on a later turn of
    /// the event loop.
    void send(const QByteArray &datagram)
    {
        pending.append(datagram);
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (pending.isEmpty() || !link)
                    return;
                const QByteArray next = pending.takeFirst();
                link->deliver(bytes(next));
            },
            Qt::QueuedConnection);
    }

    /// The first byte of each payload received, in order.
    QByteArray commands() const { return commandsOf(payloads); }

    Script script;
    QList<QByteArray> received; ///< the frames as sent
    QList<QByteArray> payloads; ///< and decoded
    QList<QByteArray> pending; ///< device datagrams not yet handed over
    quarnel::DeviceLink *link = nullptr;
    bool started = true;
    bool refuseStart = false;
};

} // namespace testsupport
