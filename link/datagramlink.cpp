/*
 * Carries frames between device links and one UDP socket. A LinkHub owns the socket and binds it
 * once. On each readyRead it reads every waiting datagram and hands it to the first attached link
 * whose accepts() matches the sender and interface; any other datagram is reported as a stranger.
 * A DatagramLink encodes its CommandBuffer into a frame, sends it through its hub, and feeds the
 * bytes it is given to its FrameAssembler, whose error count it re-emits. Stale answers are
 * dropped by marking the link, discarding its datagrams in the next handler pass, and only then
 * sending what was deferred.
 */
#include "link/datagramlink.h"

#include "link/frame.h"
#include "quarnel/config.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <utility>

namespace quarnel {

LinkSettings deviceLinkSettings()
{
    LinkSettings settings;
    settings.RemoteHost = QHostAddress(QStringLiteral(QUARNEL_DEVICE_ADDRESS));
    return settings;
}

QString exchangeErrorsText(int exchangeErrors) { return QStringLiteral("Ошибок обмена: %1").arg(exchangeErrors); }

LinkHub::LinkHub(const QHostAddress &localAddress, quint16 localPort, QObject *parent)
    : QObject(parent)
    , m_localAddress(localAddress)
    , m_localPort(localPort)
    , m_socket(new QUdpSocket(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &LinkHub::NMUDP1DataReceived);
}

LinkHub::~LinkHub() = default;

bool LinkHub::bind()
{
    // Once bound, later calls return the cached result without touching the socket; after a
    // failure each call tries again.
    if (!m_bound)
        m_bound = m_socket->bind(m_localAddress, m_localPort);
    return m_bound;
}

bool LinkHub::isBound() const { return m_bound; }

QString LinkHub::errorString() const { return m_socket->errorString(); }

quint16 LinkHub::localPort() const { return m_socket->localPort(); }

bool LinkHub::send(const QByteArray &datagram, DatagramLink *link)
{
    if (!m_bound)
        return false;
    const LinkSettings &to = link->settings();
    QNetworkDatagram out(datagram, to.RemoteHost, to.RemotePort);
    if (to.interfaceIndex > 0)
        out.setInterfaceIndex(uint(to.interfaceIndex));
    // A partial write counts as failure just like -1, and both signals are emitted only after a
    // full write.
    if (m_socket->writeDatagram(out) != datagram.size())
        return false;
    emit datagramSent(datagram, to.RemoteHost, to.RemotePort);
    emit link->datagramSent(datagram);
    return true;
}

void LinkHub::attach(DatagramLink *link)
{
    if (!m_links.contains(link))
        m_links.append(link);
}

void LinkHub::detach(DatagramLink *link)
{
    m_links.removeAll(link);
    m_dropping.removeAll(link);
}

DatagramLink *LinkHub::linkFor(const QNetworkDatagram &datagram) const
{
    // The first match wins, so with two links for the same host, the order of attach decides which
    // one gets the datagram.
    for (DatagramLink *link : m_links) {
        if (link->accepts(datagram.senderAddress(), int(datagram.interfaceIndex())))
            return link;
    }
    return nullptr;
}

bool LinkHub::sendAfterDroppingStale(const QByteArray &datagram, DatagramLink *link)
{
    if (!m_bound)
        return false;
    // With nothing waiting there is nothing stale, so the datagram goes at once. Otherwise it
    // waits for the handler's next pass, and true is returned even though that later send may
    // fail.
    if (!m_socket->hasPendingDatagrams())
        return send(datagram, link);
    if (!m_dropping.contains(link))
        m_dropping.append(link);
    m_deferred.append({link, datagram});
    return true;
}

void LinkHub::NMUDP1DataReceived()
{
    while (m_socket->hasPendingDatagrams()) {
        if (m_socket->pendingDatagramSize() > MaxDatagramSize) {
            // Reading into a null buffer of size 0 discards the oversized datagram, so it cannot
            // block the queue.
            m_socket->readDatagram(nullptr, 0); // dropped unread
            continue;
        }
        const QNetworkDatagram datagram = m_socket->receiveDatagram(MaxDatagramSize);
        const QByteArray data = datagram.data();
        emit datagramReceived(data, datagram.senderAddress(), quint16(datagram.senderPort()),
                              datagram.destinationAddress(), int(datagram.interfaceIndex()));
        DatagramLink *link = linkFor(datagram);
        if (!link) {
            emit strangerDropped(datagram.senderAddress(), quint16(datagram.senderPort()), int(data.size()));
            continue;
        }
        // The marked link's datagrams are read and thrown away for this pass only.
        if (m_dropping.contains(link))
            continue;
        link->deliver(data);
    }
    // Marks are cleared only after the loop, so just the datagrams already waiting are dropped.
    // The deferred list is taken out before sending so it starts empty for the next call.
    m_dropping.clear();
    const auto deferred = std::exchange(m_deferred, {});
    for (const auto &[link, datagram] : deferred) {
        // A link detached since its send was deferred is skipped.
        if (m_links.contains(link))
            send(datagram, link);
    }
}

// The owned hub is a child of this link and dies with it, so the destructor does not detach it.
DatagramLink::DatagramLink(const LinkSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_hub(new LinkHub(settings.localAddress, settings.LocalPort, this))
    , m_ownsHub(true)
{
    m_hub->attach(this);
    m_assembler.setErrorHandler([this](int errors) { emit exchangeErrorsChanged(errors); });
}

DatagramLink::DatagramLink(const LinkSettings &settings, LinkHub &hub, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_hub(&hub)
{
    m_hub->attach(this);
    m_assembler.setErrorHandler([this](int errors) { emit exchangeErrorsChanged(errors); });
}

DatagramLink::~DatagramLink()
{
    // With a shared hub, detaching keeps the hub from delivering to, or sending for, a destroyed
    // link.
    if (!m_ownsHub)
        m_hub->detach(this);
}

bool DatagramLink::bind() { return m_hub->bind(); }

QString DatagramLink::errorString() const { return m_hub->errorString(); }

quint16 DatagramLink::localPort() const { return m_hub->localPort(); }

void DatagramLink::setReplyHandler(FrameAssembler::ReplyHandler handler)
{
    m_assembler.setReplyHandler(std::move(handler));
}

bool DatagramLink::encode(int length, QByteArray &frame) const
{
    return length >= 0 && length <= CommandBufferSize
        && EncodeFrame(std::span(CommandBuffer).first(std::size_t(length)), frame);
}

bool DatagramLink::SendFrame(int length)
{
    QByteArray frame;
    return encode(length, frame) && m_hub->send(frame, this);
}

bool DatagramLink::sendFrameDroppingStale(int length)
{
    QByteArray frame;
    return encode(length, frame) && m_hub->sendAfterDroppingStale(frame, this);
}

bool DatagramLink::accepts(const QHostAddress &sender, int interfaceIndex) const
{
    if (m_settings.interfaceIndex > 0 && interfaceIndex != m_settings.interfaceIndex)
        return false;
    // ConvertV4MappedToIPv4 lets a sender seen as ::ffff:a.b.c.d match a RemoteHost given as
    // a.b.c.d.
    return sender.isEqual(m_settings.RemoteHost, QHostAddress::ConvertV4MappedToIPv4);
}

void DatagramLink::deliver(const QByteArray &data)
{
    // An empty datagram is neither signalled nor passed to the assembler.
    if (data.isEmpty())
        return;
    emit datagramReceived(data);
    m_assembler.AssembleBytes(
        std::span(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size())));
}

} // namespace quarnel
