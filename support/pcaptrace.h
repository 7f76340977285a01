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
/// packet with correct headers and checksums (link type RAW: no Ethernet
/// header), stamped with the wall-clock time in microseconds. The file is
/// flushed after every packet, so a trace survives a crash of the program.
class PcapTrace {
public:
    PcapTrace();
    ~PcapTrace();
    PcapTrace(const PcapTrace &) = delete;
    PcapTrace &operator=(const PcapTrace &) = delete;

    /// Creates (or truncates) the file and writes the capture header.
    bool open(const QString &path);
    bool isOpen() const { return m_dumper != nullptr; }
    void close();
    QString errorString() const { return m_error; }

    /// The current wall-clock time, as a packet's time stamp.
    static timeval now();

    /// Writes one UDP datagram. Both addresses must be IPv4 and the payload
    /// must fit in one IPv4 packet (65507 bytes); otherwise nothing is
    /// written, errorString() says why and the result is false.
    bool write(const QByteArray &udpPayload, const QHostAddress &source, quint16 sourcePort,
               const QHostAddress &destination, quint16 destinationPort, timeval time = now());

    /// The longest UDP payload one IPv4 packet carries.
    static constexpr int MaxPayload = 65535 - 20 - 8;

private:
    pcap *m_pcap = nullptr;
    pcap_dumper *m_dumper = nullptr;
    quint16 m_identification = 0;
    QString m_error;
};

} // namespace quarnel
