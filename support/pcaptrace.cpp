#include "support/pcaptrace.h"

#include <QFile>
#include <QHostAddress>

#include <pcap/pcap.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

namespace {

constexpr int IpHeaderSize = 20;
constexpr int UdpHeaderSize = 8;
constexpr std::uint8_t ProtocolUdp = 17;
constexpr unsigned EtherTypeIpv4 = 0x0800;
// ARPHRD_NONE: the header holds no link-layer address, whatever the
// interface's own kind is.
constexpr unsigned HardwareNone = 0xFFFE;
constexpr char PacketToUs = 0; // LINUX_SLL_HOST
constexpr char PacketOutgoing = 4; // LINUX_SLL_OUTGOING

void put16(QByteArray &out, qsizetype at, unsigned value)
{
    out[at] = char((value >> 8) & 0xFF);
    out[at + 1] = char(value & 0xFF);
}

void put32(QByteArray &out, qsizetype at, quint32 value)
{
    put16(out, at, value >> 16);
    put16(out, at + 2, value & 0xFFFF);
}

// The 32-bit running sum of 16-bit big-endian words that both the IPv4
// header checksum and the UDP checksum fold; an odd last byte is padded
// with a zero byte.
quint32 addWords(quint32 sum, const char *data, qsizetype size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    qsizetype i = 0;
    for (; i + 1 < size; i += 2)
        sum += quint32(bytes[i] << 8 | bytes[i + 1]);
    if (i < size)
        sum += quint32(bytes[i] << 8);
    return sum;
}

quint16 fold(quint32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum & 0xFFFF);
}

} // namespace

PcapTrace::PcapTrace() = default;

PcapTrace::~PcapTrace() { close(); }

bool PcapTrace::open(const QString &path)
{
    close();
    m_failed = false;
    // IPv4 packets behind a Linux cooked v2 header (LINUX_SLL2, 276 in the
    // file). A snapshot length of the largest IPv4 packet and its header
    // keeps every one whole.
    m_pcap = pcap_open_dead(DLT_LINUX_SLL2, LinkHeaderSize + MaxPayload + IpHeaderSize + UdpHeaderSize);
    if (!m_pcap) {
        m_error = QStringLiteral("cannot start a capture for %1").arg(path);
        return false;
    }
    // Our own descriptor, and for libpcap an unbuffered FILE on a copy of
    // it: every record goes to the file as libpcap writes it, so a failed
    // write shows at once and nothing is left in a buffer to land after the
    // file has been cut back. (libpcap closes the FILE itself when it cannot
    // write the header; the copy keeps that from touching our descriptor.)
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        m_error = qt_error_string(errno);
        close();
        return false;
    }
    const int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    std::FILE *file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (!file) {
        m_error = qt_error_string(errno);
        if (copy >= 0)
            ::close(copy);
        close();
        return false;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    m_dumper = pcap_dump_fopen(m_pcap, file);
    if (!m_dumper) {
        m_error = QString::fromLocal8Bit(pcap_geterr(m_pcap));
        close();
        return false;
    }
    m_whole = pcap_dump_ftell(m_dumper);
    m_error.clear();
    return true;
}

void PcapTrace::close()
{
    if (m_dumper)
        pcap_dump_close(m_dumper);
    m_dumper = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_pcap)
        pcap_close(m_pcap);
    m_pcap = nullptr;
}

timeval PcapTrace::now()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    timeval time{};
    time.tv_sec = time_t(us / 1000000);
    time.tv_usec = suseconds_t(us % 1000000);
    return time;
}

bool PcapTrace::write(const QByteArray &udpPayload, const QHostAddress &source, quint16 sourcePort,
                      const QHostAddress &destination, quint16 destinationPort, Direction direction, int interfaceIndex,
                      timeval time)
{
    if (!m_dumper) {
        if (!m_failed)
            m_error = QStringLiteral("the trace is not open");
        return false;
    }
    bool sourceOk = false;
    bool destinationOk = false;
    const quint32 from = source.toIPv4Address(&sourceOk);
    const quint32 to = destination.toIPv4Address(&destinationOk);
    if (!sourceOk || !destinationOk) {
        m_error = QStringLiteral("not an IPv4 datagram: %1 to %2").arg(source.toString(), destination.toString());
        return false;
    }
    if (udpPayload.size() > MaxPayload) {
        m_error = QStringLiteral("a datagram of %1 bytes does not fit in one IPv4 packet").arg(udpPayload.size());
        return false;
    }
    if (interfaceIndex < 0) {
        m_error = QStringLiteral("no interface has the index %1").arg(interfaceIndex);
        return false;
    }

    const auto udpLength = unsigned(UdpHeaderSize + udpPayload.size());
    const auto ipLength = unsigned(IpHeaderSize) + udpLength;
    const auto totalLength = unsigned(LinkHeaderSize) + ipLength;
    QByteArray packet(qsizetype(totalLength), '\0');

    // The cooked header: protocol, two reserved bytes, the interface, the
    // kind of link-layer address, the packet type, and an address of
    // length 0 (its eight bytes stay zero).
    put16(packet, 0, EtherTypeIpv4);
    put32(packet, 4, quint32(interfaceIndex));
    put16(packet, 8, HardwareNone);
    packet[10] = direction == Direction::Sent ? PacketOutgoing : PacketToUs;

    constexpr qsizetype Ip = LinkHeaderSize;
    constexpr qsizetype Udp = Ip + IpHeaderSize;
    packet[Ip] = char(0x45); // version 4, header of five words
    put16(packet, Ip + 2, ipLength);
    put16(packet, Ip + 4, m_identification++);
    put16(packet, Ip + 6, 0x4000); // don't fragment, as the socket sends it
    packet[Ip + 8] = char(64); // time to live
    packet[Ip + 9] = char(ProtocolUdp);
    put32(packet, Ip + 12, from);
    put32(packet, Ip + 16, to);
    put16(packet, Ip + 10, fold(addWords(0, packet.constData() + Ip, IpHeaderSize)));

    put16(packet, Udp, sourcePort);
    put16(packet, Udp + 2, destinationPort);
    put16(packet, Udp + 4, udpLength);
    std::copy(udpPayload.begin(), udpPayload.end(), packet.begin() + Udp + UdpHeaderSize);
    // Over the pseudo-header (addresses, protocol, UDP length), the UDP
    // header and the payload. A sum of zero goes out as 0xFFFF, since a
    // zero checksum means "none".
    quint32 sum = addWords(0, packet.constData() + Ip + 12, 8);
    sum += ProtocolUdp + udpLength;
    sum = addWords(sum, packet.constData() + Udp, qsizetype(udpLength));
    const quint16 udpChecksum = fold(sum);
    put16(packet, Udp + 6, udpChecksum == 0 ? 0xFFFF : udpChecksum);

    pcap_pkthdr header{};
    header.ts = time;
    header.caplen = bpf_u_int32(totalLength);
    header.len = bpf_u_int32(totalLength);
    std::FILE *file = pcap_dump_file(m_dumper);
    errno = 0;
    pcap_dump(reinterpret_cast<u_char *>(m_dumper), &header, reinterpret_cast<const u_char *>(packet.constData()));
    if (std::ferror(file) || pcap_dump_flush(m_dumper) != 0) {
        const int reason = errno;
        m_failed = true;
        m_error = QStringLiteral("cannot write the trace: %1")
                      .arg(reason != 0 ? qt_error_string(reason) : QStringLiteral("write error"));
        // What a reader needs most is a file that ends where a packet ends.
        // The offset goes back there too, so that nothing written later
        // could leave a hole.
        struct stat status { };
        if (m_whole >= 0 && ::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode)) {
            if (::ftruncate(m_fd, off_t(m_whole)) == 0)
                m_error += QStringLiteral("; it ends with the last whole packet, at byte %1").arg(m_whole);
            else
                m_error += QStringLiteral("; its last packet is cut (%1)").arg(qt_error_string(errno));
            ::lseek(m_fd, off_t(m_whole), SEEK_SET);
        }
        std::clearerr(file);
        close();
        return false;
    }
    m_whole = pcap_dump_ftell(m_dumper);
    return true;
}

} // namespace quarnel
