#include "link/devicelink.h"

#include "link/frame.h"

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
    m_delivering = true;
    m_assembler.AssembleBytes(bytes);
    m_delivering = false;
    emit delivered();
}

} // namespace quarnel
