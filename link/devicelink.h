#pragma once

#include "link/frameassembler.h"
#include "link/pagecodec.h"
#include "link/transport.h"

#include <QByteArray>
#include <QObject>

#include <array>
#include <cstdint>
#include <span>

namespace quarnel {

/// One device's end of a transport: the command buffer a frame is built in,
/// the frame encoder, and the assembler that turns what the device sends
/// back into frames. It knows nothing of the medium beneath.
class DeviceLink : public QObject {
    Q_OBJECT

public:
    explicit DeviceLink(Transport &transport, QObject *parent = nullptr);
    ~DeviceLink() override;

    Transport &transport() const { return m_transport; }

    /// The payload of the next frame; fill it from index 0, then SendFrame().
    std::array<std::uint8_t, CommandBufferSize> CommandBuffer{};

    /// Encodes CommandBuffer[0 .. length-1] and sends it as one frame. Never
    /// waits and never retries; a failed send shows up as a missing answer.
    /// A length outside the buffer, or a transport not started, sends
    /// nothing and returns false.
    bool SendFrame(int length);
    /// SendFrame(), once everything this device sent that is still waiting
    /// has been dropped unread: none of it can then pass for the answer.
    bool sendFrameDroppingStale(int length);

    /// Bytes from this link's device, as the transport received them (one
    /// datagram, or what a serial line read): they go to the assembler, and
    /// delivered() follows once every frame in them has been handled.
    void deliver(std::span<const std::uint8_t> bytes);
    /// A datagram from this link's device that a send dropped unread
    /// (sendFrameDroppingStale()): it answers nothing, but its frame, when
    /// it is one whole frame, is told of as staleDropped(). The assembler
    /// never sees it.
    void deliverStale(std::span<const std::uint8_t> bytes);
    /// Whether the assembler is handling delivered bytes just now: a frame
    /// behind the current one in the same delivery is still to come.
    bool delivering() const { return m_delivering; }

    void setReplyHandler(FrameAssembler::ReplyHandler handler);
    const std::array<std::uint8_t, ReplyBufferSize> &ReplyBuffer() const { return m_assembler.ReplyBuffer(); }
    /// The last good frame's payload, as long as it was.
    std::span<const std::uint8_t> reply(int length) const
    {
        return std::span(m_assembler.ReplyBuffer()).first(std::size_t(length));
    }
    int ExchangeErrors() const { return m_assembler.ExchangeErrors(); }

signals:
    void exchangeErrorsChanged(int exchangeErrors);
    /// An encoded frame went out.
    void frameSent(const QByteArray &frame);
    /// Every frame of the bytes just delivered has been handled.
    void delivered();
    /// The payload of a frame dropped unread, cut to the longest page
    /// answer: what the device had sent late.
    void staleDropped(const QByteArray &payload);

private:
    bool send(int length, Transport::Stale stale);

    Transport &m_transport;
    FrameAssembler m_assembler;
    bool m_delivering = false;
};

} // namespace quarnel
