#include "support/pcaptrace.h"

#include <QFile>
#include <QHostAddress>

#include <pcap/pcap.h>

#include <chrono>

namespace quarnel {

namespace {

constexpr int IpHeaderSize = 20;
constexpr int UdpHeaderSize = 8;
constexpr std::uint8_t ProtocolUdp = 17;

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
    // Raw IPv4 packets: the link type readers know as RAW (101 in the file).
    m_pcap = pcap_open_dead(DLT_RAW, 65535);
    if (!m_pcap) {
        m_error = QStringLiteral("cannot start a capture for %1").arg(path);
        return false;
    }
    m_dumper = pcap_dump_open(m_pcap, QFile::encodeName(path).constData());
    if (!m_dumper) {
        m_error = QString::fromLocal8Bit(pcap_geterr(m_pcap));
        close();
        return false;
    }
    m_error.clear();
    return true;
}

void PcapTrace::close()
{
    if (m_dumper)
        pcap_dump_close(m_dumper);
    m_dumper = nullptr;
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
                      const QHostAddress &destination, quint16 destinationPort, timeval time)
{
    if (!m_dumper) {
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

    const auto udpLength = unsigned(UdpHeaderSize + udpPayload.size());
    const auto totalLength = unsigned(IpHeaderSize) + udpLength;
    QByteArray packet(qsizetype(totalLength), '\0');

    packet[0] = char(0x45); // version 4, header of five words
    put16(packet, 2, totalLength);
    put16(packet, 4, m_identification++);
    put16(packet, 6, 0x4000); // don't fragment, as the socket sends it
    packet[8] = char(64); // time to live
    packet[9] = char(ProtocolUdp);
    put32(packet, 12, from);
    put32(packet, 16, to);
    put16(packet, 10, fold(addWords(0, packet.constData(), IpHeaderSize)));

    put16(packet, IpHeaderSize, sourcePort);
    put16(packet, IpHeaderSize + 2, destinationPort);
    put16(packet, IpHeaderSize + 4, udpLength);
    std::copy(udpPayload.begin(), udpPayload.end(), packet.begin() + IpHeaderSize + UdpHeaderSize);
    // Over the pseudo-header (addresses, protocol, UDP length), the UDP
    // header and the payload. A sum of zero goes out as 0xFFFF, since a
    // zero checksum means "none".
    quint32 sum = addWords(0, packet.constData() + 12, 8);
    sum += ProtocolUdp + udpLength;
    sum = addWords(sum, packet.constData() + IpHeaderSize, qsizetype(udpLength));
    const quint16 udpChecksum = fold(sum);
    put16(packet, IpHeaderSize + 6, udpChecksum == 0 ? 0xFFFF : udpChecksum);

    pcap_pkthdr header{};
    header.ts = time;
    header.caplen = bpf_u_int32(totalLength);
    header.len = bpf_u_int32(totalLength);
    pcap_dump(reinterpret_cast<u_char *>(m_dumper), &header, reinterpret_cast<const u_char *>(packet.constData()));
    if (pcap_dump_flush(m_dumper) != 0) {
        m_error = QStringLiteral("cannot write the trace");
        return false;
    }
    return true;
}

} // namespace quarnel
