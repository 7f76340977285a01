#include "link/datagramlink.h"

#include "link/frame.h"
#include "quarnel/config.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace quarnel {

LinkSettings deviceLinkSettings()
{
    LinkSettings settings;
    settings.RemoteHost = QHostAddress(QStringLiteral(QUARNEL_DEVICE_ADDRESS));
    return settings;
}

QString exchangeErrorsText(int exchangeErrors)
{
    return QStringLiteral("Ошибок обмена: %1").arg(exchangeErrors);
}

DatagramLink::DatagramLink(const LinkSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_socket(new QUdpSocket(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &DatagramLink::NMUDP1DataReceived);
    m_assembler.setErrorHandler([this](int errors) { emit exchangeErrorsChanged(errors); });
}

DatagramLink::~DatagramLink() = default;

bool DatagramLink::bind()
{
    return m_socket->bind(m_settings.LocalAddress, m_settings.LocalPort);
}

QString DatagramLink::errorString() const { return m_socket->errorString(); }

quint16 DatagramLink::localPort() const { return m_socket->localPort(); }

void DatagramLink::setReplyHandler(FrameAssembler::ReplyHandler handler)
{
    m_assembler.setReplyHandler(std::move(handler));
}

bool DatagramLink::SendFrame(int length)
{
    if (length < 0 || length > CommandBufferSize)
        return false;
    QByteArray frame;
    if (!EncodeFrame(std::span(CommandBuffer).first(std::size_t(length)), frame))
        return false;
    m_socket->writeDatagram(frame, m_settings.RemoteHost, m_settings.RemotePort);
    emit datagramSent(frame);
    return true;
}

bool DatagramLink::fromDevice(const QHostAddress &sender) const
{
    return sender.isEqual(m_settings.RemoteHost, QHostAddress::ConvertV4MappedToIPv4);
}

void DatagramLink::NMUDP1DataReceived()
{
    while (m_socket->hasPendingDatagrams()) {
        if (m_socket->pendingDatagramSize() > MaxDatagramSize) {
            m_socket->readDatagram(nullptr, 0); // dropped unread
            continue;
        }
        const QNetworkDatagram datagram = m_socket->receiveDatagram(MaxDatagramSize);
        const QByteArray data = datagram.data();
        emit datagramReceived(data, datagram.senderAddress(), quint16(datagram.senderPort()));
        if (data.isEmpty() || !fromDevice(datagram.senderAddress()))
            continue;
        m_assembler.AssembleBytes(std::span(reinterpret_cast<const std::uint8_t *>(data.constData()),
                                            std::size_t(data.size())));
    }
}

int DatagramLink::discardPending()
{
    int dropped = 0;
    while (m_socket->hasPendingDatagrams()) {
        m_socket->readDatagram(nullptr, 0);
        ++dropped;
    }
    return dropped;
}

} // namespace quarnel
