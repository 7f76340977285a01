/*
 * Carries frames for many devices over one bound UDP socket, with each DeviceLink attached at an
 * Endpoint. send() writes a frame at once. It queues the frame behind earlier ones when the
 * system's buffer is full, and a 2 ms single-shot timer retries. While received datagrams are
 * being handed out, it defers the frame instead. NMUDP1DataReceived drains the socket and shows
 * each datagram to the tap. It routes each one by sender to its link's deliver(), or to
 * deliverStale() for a link dropping stale data, then sends what was deferred.
 */
#include "link/udptransport.h"

#include "link/defaults.h"
#include "link/devicelink.h"
#include "quarnel/config.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace quarnel {

namespace {

/// How soon a send that found the system's buffer full is tried again.
constexpr int RetryMs = 2;

/// No UDP datagram is longer.
constexpr qint64 LongestDatagram = 65535;

std::span<const std::uint8_t> bytesOf(const QByteArray &data)
{
    return {reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size())};
}

} // namespace

QHostAddress UdpTransport::sourceAddressFor(const Endpoint &to)
{
    const quint32 remote = to.address.toIPv4Address();
    for (const Source &known : std::as_const(m_sources)) {
        if (known.address == remote && known.interfaceIndex == to.interfaceIndex)
            return known.source;
    }
    QHostAddress found(QHostAddress::AnyIPv4);
    QHostAddress first;
    // Through a named interface, its address on the device's subnet;
    // otherwise the kernel is asked with a UDP socket that is connected,
    // never used.
    if (to.interfaceIndex > 0) {
        for (const QNetworkAddressEntry &entry :
             QNetworkInterface::interfaceFromIndex(to.interfaceIndex).addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            if (to.address.isInSubnet(entry.ip(), entry.prefixLength())) {
                first = entry.ip();
                break;
            }
            if (first.isNull())
                first = entry.ip();
        }
    }
    if (!first.isNull()) {
        found = first;
    } else if (const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
        sockaddr_in remoteAddress{};
        remoteAddress.sin_family = AF_INET;
        remoteAddress.sin_port = htons(to.port);
        remoteAddress.sin_addr.s_addr = htonl(remote);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&remoteAddress), sizeof remoteAddress) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
            found = QHostAddress(ntohl(local.sin_addr.s_addr));
        ::close(fd);
    }
    m_sources.append({remote, to.interfaceIndex, found});
    return found;
}

// The single-device settings: the device address fixed at build time and both ports from the
// defaults.
LinkSettings deviceLinkSettings()
{
    LinkSettings settings;
    settings.RemoteHost = QHostAddress(QStringLiteral(QUARNEL_DEVICE_ADDRESS));
    settings.RemotePort = quint16(defaults::DevicePort);
    settings.LocalPort = quint16(defaults::LocalPort);
    return settings;
}

UdpTransport::UdpTransport(const QHostAddress &localAddress, quint16 localPort, QObject *parent)
    : Transport(parent)
    , m_localAddress(localAddress)
    , m_localPort(localPort)
    , m_socket(new QUdpSocket(this))
{
    // Each readyRead drains the socket in one go; the retry timer only resumes the queue of frames
    // a full buffer refused.
    connect(m_socket, &QUdpSocket::readyRead, this, &UdpTransport::NMUDP1DataReceived);
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryMs);
    connect(&m_retry, &QTimer::timeout, this, &UdpTransport::flushOutgoing);
}

UdpTransport::~UdpTransport() = default;

bool UdpTransport::start()
{
    // Binds once: after a failed bind the next start() tries again, and after a success it returns
    // true without rebinding.
    if (!m_bound)
        m_bound = m_socket->bind(m_localAddress, m_localPort);
    return m_bound;
}

QString UdpTransport::errorString() const { return m_socket->errorString(); }

quint16 UdpTransport::localPort() const { return m_socket->localPort(); }

void UdpTransport::attach(DeviceLink &link, const Endpoint &endpoint)
{
    // Attaching a link again replaces its endpoint in place, so a link never has two entries.
    if (Endpoint *known = endpointOf(link))
        *known = endpoint;
    else
        m_endpoints.append({&link, endpoint});
}

Endpoint *UdpTransport::endpointOf(const DeviceLink &link)
{
    for (Attached &attached : m_endpoints) {
        if (attached.link == &link)
            return &attached.endpoint;
    }
    return nullptr;
}

void UdpTransport::detach(DeviceLink &link)
{
    // Every trace of the link goes, its queued frames included, so neither the retry timer nor the
    // deferred sends keep a pointer to it.
    m_endpoints.removeIf([&link](const Attached &attached) { return attached.link == &link; });
    m_dropping.removeAll(&link);
    auto ofLink = [&link](const Outgoing &o) { return o.link == &link; };
    m_deferred.removeIf(ofLink);
    m_outgoing.removeIf(ofLink);
}

// Returns 1 when the whole frame went out. Returns 0 when the system's buffer was full and the
// frame should be tried again. Returns -1 when the link is gone or the system refused the frame
// for good.
int UdpTransport::write(const Outgoing &outgoing)
{
    const Endpoint *endpoint = endpointOf(*outgoing.link);
    if (!endpoint)
        return -1;
    // Copied because listeners of sendFailed may detach links and change m_endpoints.
    const Endpoint to = *endpoint;
    qint64 written = 0;
    if (to.interfaceIndex > 0) {
        QNetworkDatagram out(outgoing.frame, to.address, to.port);
        out.setInterfaceIndex(uint(to.interfaceIndex));
        written = m_socket->writeDatagram(out);
    } else {
        written = m_socket->writeDatagram(outgoing.frame, to.address, to.port);
    }
    if (written == outgoing.frame.size()) {
        if (TransportTap *t = tap())
            t->datagram({.direction = TappedDatagram::Direction::Sent,
                         .bytes = outgoing.frame,
                         .from = sourceAddressFor(to),
                         .fromPort = localPort(),
                         .to = to.address,
                         .toPort = to.port,
                         .interfaceIndex = to.interfaceIndex});
        return 1;
    }
    // A full send buffer (many devices probed at once) clears in a moment.
    if (m_socket->error() == QAbstractSocket::TemporaryError)
        return 0;
    emit sendFailed(to, m_socket->errorString());
    return -1;
}

void UdpTransport::flushOutgoing()
{
    // Frames leave in the order they were queued. One refused for a full buffer stops the queue
    // until the timer fires. One refused for good is dropped, and the next is tried.
    while (!m_outgoing.isEmpty()) {
        const int written = write(m_outgoing.first());
        if (written == 0) {
            m_retry.start();
            return;
        }
        m_outgoing.removeFirst();
    }
}

bool UdpTransport::send(DeviceLink &link, const QByteArray &frame, Stale stale)
{
    if (!m_bound || !endpointOf(link))
        return false;
    // While the handler reads, what its deliveries send waits until every
    // datagram that was waiting has been read: the last look at the socket
    // is then also the look for stale datagrams.
    if (m_handling || (stale == Stale::Drop && m_socket->hasPendingDatagrams())) {
        // Until the read that follows ends, this link's datagrams go to deliverStale, so none read
        // before the frame goes out can pass for its answer.
        if (stale == Stale::Drop && !m_dropping.contains(&link))
            m_dropping.append(&link);
        m_deferred.append({&link, frame});
        return true;
    }
    // A frame never overtakes frames already queued behind a full buffer.
    if (!m_outgoing.isEmpty()) {
        m_outgoing.append({&link, frame});
        return true;
    }
    const int written = write({&link, frame});
    if (written == 0) {
        m_outgoing.append({&link, frame});
        m_retry.start();
    }
    // A deferred or queued frame counts as sent; a later failure shows only through sendFailed.
    return written >= 0;
}

DeviceLink *UdpTransport::linkFor(const QNetworkDatagram &datagram) const
{
    // At most one endpoint matches: targets that one datagram could not
    // tell apart are refused before any is attached.
    const QHostAddress sender = datagram.senderAddress();
    const auto senderPort = quint16(datagram.senderPort());
    const int arrivedThrough = int(datagram.interfaceIndex());
    for (const Attached &attached : m_endpoints) {
        if (attached.endpoint.matches(sender, senderPort, arrivedThrough))
            return attached.link;
    }
    return nullptr;
}

void UdpTransport::NMUDP1DataReceived()
{
    m_handling = true;
    // Read into room for the longest datagram IPv4 can carry, so that one
    // call both reads it and tells its whole size; readyRead() says one
    // waits.
    for (bool more = true; more; more = m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram(LongestDatagram);
        if (!datagram.isValid())
            break;
        const QByteArray data = datagram.data();
        const qint64 size = data.size();
        if (TransportTap *t = tap()) {
            const QHostAddress local = datagram.destinationAddress();
            t->datagram({.direction = TappedDatagram::Direction::Received,
                         .bytes = data,
                         .from = datagram.senderAddress(),
                         .fromPort = quint16(datagram.senderPort()),
                         .to = local.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : local,
                         .toPort = localPort(),
                         .interfaceIndex = int(datagram.interfaceIndex())});
        }
        if (size > MaxDatagramSize)
            continue; // dropped unread by any link
        DeviceLink *link = linkFor(datagram);
        if (!link) {
            emit strangerDropped(datagram.senderAddress(), quint16(datagram.senderPort()), int(data.size()));
            continue;
        }
        if (m_dropping.contains(link)) {
            link->deliverStale(bytesOf(data));
            continue;
        }
        link->deliver(bytesOf(data));
    }
    m_handling = false;
    // Cleared before the deferred frames go out, so the next read delivers these links' answers
    // again.
    m_dropping.clear();
    // Sent from a list of their own: a send may tell of a failure, and
    // whoever hears it may detach links.
    m_sending.swap(m_deferred);
    for (const Outgoing &outgoing : std::as_const(m_sending)) {
        // A listener of an earlier send's sendFailed may have detached the link, and then its
        // frame is skipped. Keep is enough here, because the read that just ended took every stale
        // datagram. With m_handling cleared, each frame is now written or queued.
        if (endpointOf(*outgoing.link))
            send(*outgoing.link, outgoing.frame, Stale::Keep);
    }
    m_sending.clear();
}

} // namespace quarnel
