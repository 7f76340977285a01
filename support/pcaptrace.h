#pragma once

#include <QByteArray>
#include <QString>

#include <sys/time.h>

class QHostAddress;
struct pcap;
struct pcap_dumper;

namespace quarnel {

/// A capture of the datagrams of a run in the classic pcap format, so that
/// tcpdump, tshark and Wireshark (with the quarnel dissector) read it as if
/// it had been captured on the wire. Each datagram becomes one IPv4/UDP
/// packet with correct headers and checksums behind a Linux cooked (v2)
/// header, which names the interface it went out of or came in on and its
/// direction: devices that share one address, each on a link of its own,
/// stay apart (`tshark -Y 'sll.ifindex == 3'`). The header carries no
/// link-layer address. Packets are stamped with the wall-clock time in
/// microseconds. Each packet is
/// in the file as soon as write() returns, so a trace survives a crash of
/// the program. A write that fails (a full disk, a file size limit) ends the
/// trace: the file is cut back to its last whole packet, and failed() says
/// so for good.
class PcapTrace {
public:
    PcapTrace();
    ~PcapTrace();
    PcapTrace(const PcapTrace &) = delete;
    PcapTrace &operator=(const PcapTrace &) = delete;

    /// Creates (or truncates) the file and writes the capture header.
    bool open(const QString &path);
    /// Open and not failed: packets are still written.
    bool isOpen() const { return m_dumper != nullptr; }
    /// Whether a write to the file failed; the trace then holds the packets
    /// before that one, and errorString() says why. Cleared by open().
    bool failed() const { return m_failed; }
    void close();
    /// Why open() or the last write() failed. After failed(), it stays the
    /// reason the trace ended.
    QString errorString() const { return m_error; }

    /// The current wall-clock time, as a packet's time stamp.
    static timeval now();

    /// Which way a datagram went, as the cooked header's packet type says
    /// it: to this host, or sent by it.
    enum class Direction { Received, Sent };

    /// Writes one UDP datagram that went in direction through the interface
    /// with index interfaceIndex (0 when not known, as for a datagram sent
    /// as routed). Both addresses must be IPv4, the payload must fit in one
    /// IPv4 packet (65507 bytes) and the index must not be negative;
    /// otherwise nothing is written, errorString() says why and the result
    /// is false. Every packet is kept whole (the capture's snapshot length
    /// is the largest IPv4 packet behind its header). False too when the
    /// trace has failed().
    bool write(const QByteArray &udpPayload, const QHostAddress &source, quint16 sourcePort,
               const QHostAddress &destination, quint16 destinationPort, Direction direction, int interfaceIndex,
               timeval time = now());
    /// The same for a datagram whose interface and direction are not known:
    /// index 0, and the packet type of a received one.
    bool write(const QByteArray &udpPayload, const QHostAddress &source, quint16 sourcePort,
               const QHostAddress &destination, quint16 destinationPort, timeval time = now())
    {
        return write(udpPayload, source, sourcePort, destination, destinationPort, Direction::Received, 0, time);
    }

    /// The longest UDP payload one IPv4 packet carries.
    static constexpr int MaxPayload = 65535 - 20 - 8;
    /// The size of the cooked header before each IPv4 packet.
    static constexpr int LinkHeaderSize = 20;

private:
    pcap *m_pcap = nullptr;
    pcap_dumper *m_dumper = nullptr;
    int m_fd = -1; ///< the file's descriptor, owned by the dumper's FILE
    long m_whole = 0; ///< the file's size up to its last whole packet
    bool m_failed = false;
    quint16 m_identification = 0;
    QString m_error;
};

} // namespace quarnel
