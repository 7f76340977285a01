/*
 * Sends one device's frames through the shared transport and hands what the device sends back to
 * this link's FrameAssembler. A send encodes CommandBuffer, passes it to the transport with a rule
 * for stale data, then emits frameSent. Live bytes run through the assembler, whose reply and
 * error handlers fire inside deliver(); stale bytes are decoded apart.
 */
#include "link/devicelink.h"

#include "link/frame.h"

#include <algorithm>

namespace quarnel {

DeviceLink::DeviceLink(Transport &transport, QObject *parent)
    : QObject(parent)
    , m_transport(transport)
{
    m_assembler.setErrorHandler([this](int errors) { emit exchangeErrorsChanged(errors); });
}

DeviceLink::~DeviceLink() { m_transport.detach(*this); }

void DeviceLink::setReplyHandler(FrameAssembler::ReplyHandler handler)
{
    m_assembler.setReplyHandler(std::move(handler));
}

bool DeviceLink::send(int length, Transport::Stale stale)
{
    QByteArray frame;
    // Bad lengths are refused before the span is cut, so first() never reaches past CommandBuffer.
    if (length < 0 || length > CommandBufferSize
        || !EncodeFrame(std::span(CommandBuffer).first(std::size_t(length)), frame))
        return false;
    if (!m_transport.send(*this, frame, stale))
        return false;
    emit frameSent(frame);
    return true;
}

bool DeviceLink::SendFrame(int length) { return send(length, Transport::Stale::Keep); }

bool DeviceLink::sendFrameDroppingStale(int length) { return send(length, Transport::Stale::Drop); }

void DeviceLink::deliver(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    // Set while the reply handlers run, so a handler can see that more frames of this delivery may
    // follow.
    m_delivering = true;
    m_assembler.AssembleBytes(bytes);
    m_delivering = false;
    emit delivered();
}

void DeviceLink::deliverStale(std::span<const std::uint8_t> bytes)
{
    // Decoded on the side, so that the assembler's state and error count
    // stay the live answers' alone.
    if (bytes.size() < 2 || bytes[0] != StartMark || bytes[1] != StartMark)
        return;
    // Sized for the longest page answer: a longer payload is cut by the min() below.
    std::array<std::uint8_t, PageCommandLength> payload{};
    const int length = DecodeFrame(bytes, payload);
    if (length > 0)
        emit staleDropped(
            QByteArray(reinterpret_cast<const char *>(payload.data()), std::min(length, int(payload.size()))));
}

} // namespace quarnel
