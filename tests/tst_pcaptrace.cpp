/*
 * Tests PcapTrace, which writes UDP datagrams into a libpcap capture file as IPv4 packets behind a
 * 20-byte Linux cooked (LINUX_SLL2) header. Each test writes a trace into the shared temporary
 * directory m_dir, through writeTrace or a PcapTrace of its own. It then reads the file back the
 * way an outside reader would: through libpcap with readCapture, as raw bytes, or through tshark.
 * The reads check the header fields, both checksums, packet numbering, refusals of bad input,
 * failures to open, and how the file ends when the disk fills up mid-packet.
 */
#include "support/filesizelimit.h"
#include "support/pcaptrace.h"
#include "support/testsupport.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pcap/pcap.h>

using namespace quarnel;
using testsupport::hex;

namespace {

using Direction = PcapTrace::Direction;

// One datagram to hand to PcapTrace::write, together with the link details that end up in the
// cooked header.
struct Datagram {
    QByteArray payload;
    QString source;
    quint16 sourcePort = 0;
    QString destination;
    quint16 destinationPort = 0;
    // Copied into the record header unchanged, so a reader sees exactly these seconds and
    // microseconds.
    timeval time{};
    Direction direction = Direction::Sent;
    // Becomes the 32-bit interface field of the cooked header; 0 stands for a packet sent as
    // routed, with no interface.
    int interfaceIndex = 0;
};

// One record as libpcap returns it, with the captured bytes split at PcapTrace::LinkHeaderSize.
struct Packet {
    timeval time{};
    // The record's original length; the test compares it with the captured bytes to show that
    // nothing was cut off.
    bpf_u_int32 length = 0;
    QByteArray link; // the cooked header
    QByteArray bytes; // the IPv4 packet behind it
};

// Reads a capture back as any tool would: through libpcap.
bool readCapture(const QString &path, int *linkType, QList<Packet> *packets, QString *error)
{
    // libpcap writes an open failure into this buffer, which must hold PCAP_ERRBUF_SIZE bytes.
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t *capture = pcap_open_offline(QFile::encodeName(path).constData(), message);
    if (!capture) {
        *error = QString::fromLocal8Bit(message);
        return false;
    }
    *linkType = pcap_datalink(capture);
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    int result = 0;
    // pcap_next_ex returns 1 for each record and PCAP_ERROR_BREAK once a savefile ends cleanly.
    // Any other result, such as a truncated record, ends the loop as an error.
    while ((result = pcap_next_ex(capture, &header, &data)) == 1) {
        // caplen is the number of bytes actually stored, which can be less than header->len.
        const QByteArray whole(reinterpret_cast<const char *>(data), qsizetype(header->caplen));
        packets->append(
            {header->ts, header->len, whole.left(PcapTrace::LinkHeaderSize), whole.mid(PcapTrace::LinkHeaderSize)});
    }
    // On failure the message comes from the capture handle, so it must be read before pcap_close.
    if (result != PCAP_ERROR_BREAK)
        *error = QString::fromLocal8Bit(pcap_geterr(capture));
    pcap_close(capture);
    // Success means the file was read to its clean end, not merely that some records were read.
    return result == PCAP_ERROR_BREAK;
}

// The one's complement sum of 16-bit words, not yet inverted: a header
// whose checksum is right sums to 0xFFFF.
quint16 onesSum(const QByteArray &data)
{
    // A 32-bit accumulator leaves room for carries, which are folded back in afterwards.
    quint32 sum = 0;
    for (qsizetype i = 0; i < data.size(); i += 2) {
        const auto high = quint8(data[i]);
        // An odd trailing byte is the high half of a word whose low half is zero. For example,
        // "01" counts as 0x0100.
        const auto low = i + 1 < data.size() ? quint8(data[i + 1]) : quint8(0);
        sum += quint32(high << 8 | low);
    }
    // Folds the carries back in until the sum fits in 16 bits. For example, 0xFFFF + 0x0001 =
    // 0x10000 folds to 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(sum);
}

// Reads a big-endian 16-bit field; at + 1 must lie inside data.
quint16 word(const QByteArray &data, qsizetype at) { return quint16(quint8(data[at]) << 8 | quint8(data[at + 1])); }

// Reads a big-endian 32-bit field from two words, for example an address at offset 12.
quint32 longWord(const QByteArray &data, qsizetype at) { return quint32(word(data, at)) << 16 | word(data, at + 2); }

// Builds the UDP pseudo-header from an IPv4 packet with a 20-byte header: the source and
// destination addresses, a zero byte, protocol 17, and the UDP length.
QByteArray pseudoHeader(const QByteArray &packet)
{
    // Offsets 12 to 19 of the IPv4 header hold the source address and then the destination
    // address.
    QByteArray pseudo = packet.mid(12, 8);
    pseudo += char(0);
    pseudo += char(17);
    // The UDP length is at offset 24, that is, 20 header bytes plus 4.
    pseudo += packet.mid(24, 2);
    return pseudo;
}

// A two-byte payload whose UDP checksum comes out as zero, the one value
// that may not be sent as it is.
QByteArray payloadWithZeroChecksum(const QString &source, const QString &destination, quint16 port)
{
    // A bare 20-byte IPv4 header plus the 8-byte UDP header and 2 payload bytes, all zero for now,
    // so the checksum field and the payload add nothing to the sum.
    QByteArray packet(30, '\0');
    const quint32 from = QHostAddress(source).toIPv4Address();
    const quint32 to = QHostAddress(destination).toIPv4Address();
    for (int i = 0; i < 4; ++i) {
        packet[12 + i] = char(from >> (24 - 8 * i));
        packet[16 + i] = char(to >> (24 - 8 * i));
    }
    // The source port and the destination port are the same, as in the rows that use this payload.
    packet[20] = packet[22] = char(port >> 8);
    packet[21] = packet[23] = char(port & 0xFF);
    // UDP length 10: 8 header bytes plus the 2 payload bytes.
    packet[25] = char(10);
    // The one's complement sum of everything except the payload.
    const quint16 rest = onesSum(pseudoHeader(packet) + packet.mid(20));
    // With this payload word, rest + needed is exactly 0xFFFF, so the computed checksum, its
    // complement, is 0. UDP must then send it as FFFF.
    const auto needed = quint16(0xFFFF - rest);
    return QByteArray{char(needed >> 8), char(needed & 0xFF)};
}

QString tsharkPath() { return QStandardPaths::findExecutable(QStringLiteral("tshark")); }

// Root's tshark says so on every run; that is no warning about the file.
QString warningsOf(const QByteArray &standardError)
{
    // Returns the empty string when tshark printed nothing except blank lines and the notice about
    // running as root; run() treats that as a clean result.
    QStringList lines;
    for (const QByteArray &line : standardError.split('\n')) {
        if (!line.trimmed().isEmpty() && !line.startsWith("Running as user \"root\""))
            lines.append(QString::fromLocal8Bit(line));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Lets a QList<Datagram> be used as a QTest data column.
Q_DECLARE_METATYPE(QList<Datagram>)

class tst_PcapTrace : public QObject {
    Q_OBJECT

private slots:
    void packetsReadBack_data();
    void packetsReadBack();
    void goldenPacket();
    void eachPacketIsOnDiskAtOnce();
    void refusals_data();
    void refusals();
    void openFailsWithReason_data();
    void openFailsWithReason();
    void failedWriteEndsOnAWholePacket_data();
    void failedWriteEndsOnAWholePacket();
    void tsharkReadsItCleanly();

private:
    QString writeTrace(const QList<Datagram> &datagrams);
    // One directory shared by every test and row; the file names inside it keep the traces apart.
    QTemporaryDir m_dir;
};

QString tst_PcapTrace::writeTrace(const QList<Datagram> &datagrams)
{
    // A counter shared by all calls gives each trace its own file name, because the rows all write
    // into the same m_dir.
    static int count = 0;
    const QString path = m_dir.filePath(QStringLiteral("trace%1.pcap").arg(++count));
    PcapTrace trace;
    // An empty path tells the caller that opening or any write failed; every caller checks for it.
    if (!trace.open(path))
        return {};
    for (const Datagram &d : datagrams) {
        if (!trace.write(d.payload, QHostAddress(d.source), d.sourcePort, QHostAddress(d.destination),
                         d.destinationPort, d.direction, d.interfaceIndex, d.time))
            return {};
    }
    return path;
}

void tst_PcapTrace::packetsReadBack_data()
{
    QTest::addColumn<QList<Datagram>>("datagrams");
    const QString program = QStringLiteral("192.168.1.10");
    const QString device = QStringLiteral("192.168.1.200");
    // A fixed time that has microseconds, so both fields of the record timestamp are checked.
    const timeval t0{1700000000, 123456};

    QTest::newRow("probe and its answer, through one interface") << QList<Datagram>{
        {hex("05 05 81 80 E6 99 FC 06 06"), program, 3000, device, 3000, t0, Direction::Sent, 3},
        {hex("05 05 81 80 E6 99 FC 06 06"), device, 3000, program, 3000, {t0.tv_sec, 999999}, Direction::Received, 3}};
    // One address on several links: only the interface tells them apart.
    QTest::newRow("one address on two links") << QList<Datagram>{
        {hex("05 05 81 80 E7 98 FC 06 06"), program, 3000, device, 3000, t0, Direction::Sent, 4},
        {hex("05 05 81 80 E7 98 FC 06 06"), program, 3000, device, 3000, t0, Direction::Sent, 5},
        {hex("05 05 82 80 E7 21 F6 FB 06 06"), device, 3000, program, 3000, t0, Direction::Received, 5},
        {hex("05 05 82 80 E7 21 F6 FB 06 06"), device, 3000, program, 3000, t0, Direction::Received, 4}};
    // Every byte of this index is nonzero and distinct, so a swapped or dropped byte in the 32-bit
    // field would show.
    QTest::newRow("largest interface index, every byte of it")
        << QList<Datagram>{{hex("E6"), program, 3000, device, 3000, t0, Direction::Received, 0x7F3A0102}};
    QTest::newRow("sent as routed: no interface")
        << QList<Datagram>{{hex("E6"), program, 3000, device, 3000, t0, Direction::Sent, 0}};
    QTest::newRow("odd length, padded for the checksum") << QList<Datagram>{
        {hex("05 05 82 80 E7 21 F6 FB 06 06 01"), device, 3000, program, 3000, t0, Direction::Received, 2}};
    // Uses the Datagram defaults: sent, interface 0, and an empty payload, which gives a 28-byte
    // packet.
    QTest::newRow("empty datagram") << QList<Datagram>{{QByteArray(), program, 3000, device, 3000, t0}};
    QTest::newRow("other ports and addresses") << QList<Datagram>{{hex("05 05 81 80 E5 9A FC 06 06"),
                                                                   QStringLiteral("127.0.0.1"),
                                                                   40001,
                                                                   QStringLiteral("10.0.0.42"),
                                                                   65535,
                                                                   {0, 0}}};
    QTest::newRow("longest frame of the protocol")
        << QList<Datagram>{{QByteArray(526, char(0x04)), program, 3000, device, 3000, t0}};
    // The payload that just fills an IPv4 packet; refusals shows that one byte more is refused.
    QTest::newRow("largest datagram one packet holds")
        << QList<Datagram>{{QByteArray(PcapTrace::MaxPayload, char(0xA5)), program, 3000, device, 3000, t0}};
    QTest::newRow("checksum zero is sent as FFFF")
        << QList<Datagram>{{payloadWithZeroChecksum(program, device, 3000), program, 3000, device, 3000, t0}};
}

void tst_PcapTrace::packetsReadBack()
{
    QFETCH(QList<Datagram>, datagrams);
    // The temporary directory could not be created, and writeTrace would have nowhere to write.
    QVERIFY(m_dir.isValid());
    const QString path = writeTrace(datagrams);
    QVERIFY(!path.isEmpty());

    int linkType = -1;
    QList<Packet> packets;
    QString error;
    QVERIFY2(readCapture(path, &linkType, &packets, &error), qPrintable(error));
    // DLT_LINUX_SLL2 is link type 276, the cooked header with an interface index.
    QCOMPARE(linkType, DLT_LINUX_SLL2);
    QCOMPARE(packets.size(), datagrams.size());

    for (qsizetype i = 0; i < packets.size(); ++i) {
        const Datagram &d = datagrams[i];
        const Packet &p = packets[i];
        const QByteArray &b = p.bytes;
        QCOMPARE(p.time.tv_sec, d.time.tv_sec);
        QCOMPARE(p.time.tv_usec, d.time.tv_usec);
        // 28 bytes are the 20-byte IPv4 header, which has no options, plus the 8-byte UDP header.
        QCOMPARE(b.size(), 28 + d.payload.size());
        // The original length equals the stored bytes, so no record was cut to the snapshot
        // length.
        QCOMPARE(qsizetype(p.length), p.link.size() + b.size());

        // The cooked header: IPv4, the interface, the direction, and no
        // link-layer address.
        const QByteArray &l = p.link;
        QCOMPARE(l.size(), 20);
        // Protocol type 0x0800, IPv4.
        QCOMPARE(word(l, 0), quint16(0x0800));
        QCOMPARE(word(l, 2), quint16(0)); // reserved
        // Bytes 4 to 7 hold the interface index, big-endian.
        QCOMPARE(longWord(l, 4), quint32(d.interfaceIndex));
        // Hardware type FFFE, together with the zero address length at byte 11 and the 8 zero
        // address bytes, records that there is no link-layer address.
        QCOMPARE(word(l, 8), quint16(0xFFFE));
        // Packet type 4 is sent by this host and 0 is addressed to it.
        QCOMPARE(quint8(l[10]), quint8(d.direction == Direction::Sent ? 4 : 0));
        QCOMPARE(quint8(l[11]), quint8(0));
        QCOMPARE(l.mid(12), QByteArray(8, '\0'));

        QCOMPARE(quint8(b[0]), quint8(0x45));
        QCOMPARE(word(b, 2), quint16(b.size()));
        // Only the 13-bit fragment offset is masked in; the flag bits, such as don't-fragment, are
        // not checked.
        QCOMPARE(quint16(word(b, 6) & 0x1FFF), quint16(0)); // never a fragment
        QCOMPARE(quint8(b[8]), quint8(64));
        QCOMPARE(quint8(b[9]), quint8(17));
        // A header with a correct checksum sums to 0xFFFF, including the checksum word itself.
        QCOMPARE(onesSum(b.left(20)), quint16(0xFFFF));
        QCOMPARE(QHostAddress(longWord(b, 12)), QHostAddress(d.source));
        QCOMPARE(QHostAddress(longWord(b, 16)), QHostAddress(d.destination));

        QCOMPARE(word(b, 20), d.sourcePort);
        QCOMPARE(word(b, 22), d.destinationPort);
        QCOMPARE(word(b, 24), quint16(8 + d.payload.size()));
        // In UDP over IPv4, a zero in this field means no checksum, so a computed zero must be
        // sent as FFFF.
        QVERIFY2(word(b, 26) != 0, "a zero UDP checksum would mean none was computed");
        // The pseudo-header and the whole UDP segment sum to 0xFFFF, with an odd payload padded by
        // onesSum.
        QCOMPARE(onesSum(pseudoHeader(b) + b.mid(20)), quint16(0xFFFF));
        QCOMPARE(b.mid(28), d.payload);
    }
    // Packets are numbered as a sender numbers them.
    for (qsizetype i = 1; i < packets.size(); ++i)
        QCOMPARE(word(packets[i].bytes, 4), quint16(word(packets[i - 1].bytes, 4) + 1));
}

void tst_PcapTrace::goldenPacket()
{
    // The probe from the program to the device, as the kernel would send it.
    const QString path = writeTrace({{hex("05 05 81 80 E6 99 FC 06 06"),
                                      QStringLiteral("192.168.1.10"),
                                      3000,
                                      QStringLiteral("192.168.1.200"),
                                      3000,
                                      {1, 2},
                                      Direction::Sent,
                                      7}});
    QVERIFY(!path.isEmpty());

    // The file as a reader finds it, byte for byte: the file header (link
    // type LINUX_SLL2, 276, the snapshot length of the largest IPv4 packet
    // and its cooked header), the record header, the cooked header (IPv4,
    // interface 7, no link-layer address, sent by us), then the packet.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The expected bytes can be traced: snaplen 00010013 is 65555, that is 65535 plus the 20-byte
    // cooked header; caplen and len 0x39 are 57, that is 20 + 28 + 9; the IP total length 0x25 is
    // 37; the UDP length 0x11 is 17; flags 0x4000 set don't-fragment; TTL is 0x40 and protocol
    // 0x11.
    QCOMPARE(file.readAll().toHex(' '),
             QByteArray("d4 c3 b2 a1 02 00 04 00 00 00 00 00 00 00 00 00 13 00 01 00 14 01 00 00 "
                        "01 00 00 00 02 00 00 00 39 00 00 00 39 00 00 00 "
                        "08 00 00 00 00 00 00 07 ff fe 04 00 00 00 00 00 00 00 00 00 "
                        "45 00 00 25 00 00 40 00 40 11 b6 a5 c0 a8 01 0a c0 a8 01 c8 "
                        "0b b8 0b b8 00 11 f5 12 05 05 81 80 e6 99 fc 06 06"));
}

void tst_PcapTrace::eachPacketIsOnDiskAtOnce()
{
    // A file of its own, read again after each write while the trace stays open.
    const QString path = m_dir.filePath(QStringLiteral("live.pcap"));
    PcapTrace trace;
    QVERIFY2(trace.open(path), qPrintable(trace.errorString()));
    for (int n = 1; n <= 3; ++n) {
        // Without an interface and a direction: index 0, to us.
        QVERIFY(trace.write(hex("05 05 81 80 E7 98 FC 06 06"), QHostAddress(QStringLiteral("192.168.1.10")), 3000,
                            QHostAddress(QStringLiteral("192.168.1.200")), 3000));
        // Still open: what a crash would leave behind.
        int linkType = -1;
        QList<Packet> packets;
        QString error;
        // libpcap must find every record complete without a close, so each write must reach the
        // file before it returns.
        QVERIFY2(readCapture(path, &linkType, &packets, &error), qPrintable(error));
        QCOMPARE(packets.size(), n);
        // Interface 0 and packet type 0: the defaults of write when no direction and no interface
        // are given.
        QCOMPARE(packets.last().link.toHex(' '),
                 QByteArray("08 00 00 00 00 00 00 00 ff fe 00 00 00 00 00 00 00 00 00 00"));
    }
}

void tst_PcapTrace::refusals_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("interfaceIndex");
    const QString v4 = QStringLiteral("192.168.1.10");
    QTest::newRow("IPv6 source") << hex("E6") << QStringLiteral("::1") << v4 << 0;
    QTest::newRow("IPv6 destination") << hex("E6") << v4 << QStringLiteral("fe80::1") << 0;
    QTest::newRow("no address") << hex("E6") << QString() << v4 << 0;
    // One byte past MaxPayload would overflow the 16-bit IPv4 total length.
    QTest::newRow("too long for one packet") << QByteArray(PcapTrace::MaxPayload + 1, 'x') << v4 << v4 << 0;
    // The interface field is unsigned on disk, so a negative index has no encoding.
    QTest::newRow("negative interface index") << hex("E6") << v4 << v4 << -1;
}

void tst_PcapTrace::refusals()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(int, interfaceIndex);
    // Every row reuses this name; the single record counted at the end shows the refused write put
    // nothing in the file.
    const QString path = m_dir.filePath(QStringLiteral("refused.pcap"));
    PcapTrace trace;
    QVERIFY2(trace.open(path), qPrintable(trace.errorString()));
    QVERIFY(!trace.write(payload, QHostAddress(source), 3000, QHostAddress(destination), 3000, Direction::Sent,
                         interfaceIndex));
    // A refusal must leave a reason.
    QVERIFY(!trace.errorString().isEmpty());
    // A refusal leaves the trace usable.
    const QHostAddress program(QStringLiteral("192.168.1.10"));
    QVERIFY(trace.write(hex("E6"), program, 3000, program, 3000));
    // Closed before reading, unlike in eachPacketIsOnDiskAtOnce.
    trace.close();

    int linkType = -1;
    QList<Packet> packets;
    QString error;
    QVERIFY2(readCapture(path, &linkType, &packets, &error), qPrintable(error));
    QCOMPARE(packets.size(), 1);
}

void tst_PcapTrace::openFailsWithReason_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such folder") << QStringLiteral("no/such/folder/trace.pcap") << QStringLiteral("No such file");
    // /dev/full opens for writing but fails every write, so this reason shows that open itself
    // writes the file header.
    QTest::newRow("full device") << QStringLiteral("/dev/full") << QStringLiteral("No space left");
}

void tst_PcapTrace::openFailsWithReason()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    PcapTrace trace;
    // Relative paths are placed in m_dir; an absolute path such as /dev/full is used as it is.
    QVERIFY(!trace.open(path.startsWith(QLatin1Char('/')) ? path : m_dir.filePath(path)));
    QVERIFY(!trace.isOpen());
    QVERIFY2(trace.errorString().contains(reason), qPrintable(trace.errorString()));
    QVERIFY(!trace.write(hex("E6"), QHostAddress(QStringLiteral("192.168.1.10")), 3000,
                         QHostAddress(QStringLiteral("192.168.1.200")), 3000));
}

void tst_PcapTrace::failedWriteEndsOnAWholePacket_data()
{
    // Where the disk fills up, counted from the end of the second packet.
    QTest::addColumn<int>("room");
    // Each record takes 16 bytes of record header, 20 bytes of cooked header, 28 bytes of IPv4 and
    // UDP header, and the 1200-byte payload: 1264 bytes.
    QTest::newRow("at the packet's start") << 0;
    QTest::newRow("inside the packet's record header") << 5;
    QTest::newRow("inside the packet's cooked header") << 16 + 7;
    QTest::newRow("inside the packet's bytes") << 16 + 20 + 30;
    // 1263 bytes of room, so the third record misses only its last byte.
    QTest::newRow("one byte short of the packet") << 16 + 20 + 28 + 1200 - 1;
}

void tst_PcapTrace::failedWriteEndsOnAWholePacket()
{
    QFETCH(int, room);
    const QString path = m_dir.filePath(QStringLiteral("full-%1.pcap").arg(room));
    const QHostAddress program(QStringLiteral("192.168.1.10"));
    const QHostAddress device(QStringLiteral("192.168.1.200"));
    const QByteArray payload(1200, char(0x5A));
    constexpr int WholePackets = 2;
    // The 24-byte file header plus two 1264-byte records: 2552 bytes.
    constexpr qint64 WholeSize = 24 + WholePackets * (16 + 20 + 28 + 1200);

    PcapTrace trace;
    QVERIFY2(trace.open(path), qPrintable(trace.errorString()));
    bool written = true;
    {
        // Caps the file at the two whole records plus room bytes; the limit is lifted when the
        // scope ends.
        testsupport::FileSizeLimit limit(rlim_t(WholeSize + room));
        QVERIFY(limit.ok());
        for (int n = 0; n < WholePackets; ++n)
            QVERIFY(trace.write(payload, program, 3000, device, 3000, Direction::Sent, 2));
        QVERIFY(!trace.failed());
        // The third write runs into the limit and fails with EFBIG, "File too large".
        written = trace.write(payload, program, 3000, device, 3000, Direction::Sent, 2);
    }
    QVERIFY(!written);
    QVERIFY(trace.failed());
    // A failed write closes the trace and marks it as failed.
    QVERIFY(!trace.isOpen());
    const QString reason = trace.errorString();
    QVERIFY2(reason.contains(QLatin1String("File too large")), qPrintable(reason));

    // The trace has ended: with room again, nothing more is written, and
    // the reason stays.
    QVERIFY(!trace.write(payload, program, 3000, device, 3000));
    QCOMPARE(trace.errorString(), reason);
    // Whatever part of the third record got onto disk is gone, so the file ends on the second
    // record.
    QCOMPARE(QFileInfo(path).size(), WholeSize);
    int linkType = -1;
    QList<Packet> packets;
    QString error;
    QVERIFY2(readCapture(path, &linkType, &packets, &error), qPrintable(error));
    QCOMPARE(packets.size(), WholePackets);
}

void tst_PcapTrace::tsharkReadsItCleanly()
{
    const QString tshark = tsharkPath();
    // A missing tshark skips the test locally but fails it when CI is set.
    if (tshark.isEmpty()) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL("tshark is missing; CI installs it");
        QSKIP("tshark is not installed");
    }
    const timeval t0{1700000000, 5};
    const QString path = writeTrace({{hex("05 05 81 80 E6 99 FC 06 06"), QStringLiteral("192.168.1.10"), 3000,
                                      QStringLiteral("192.168.1.200"), 3000, t0, Direction::Sent, 3},
                                     {hex("05 05 82 80 E7 21 F6 FB 06 06 01"),
                                      QStringLiteral("192.168.1.200"),
                                      3000,
                                      QStringLiteral("192.168.1.10"),
                                      3001,
                                      {t0.tv_sec + 1, 250000},
                                      Direction::Received,
                                      3},
                                     // Larger than any frame: a stranger's, as it came, on another link.
                                     {QByteArray(PcapTrace::MaxPayload, char(0x7E)),
                                      QStringLiteral("192.168.1.77"),
                                      3000,
                                      QStringLiteral("192.168.1.10"),
                                      3000,
                                      {t0.tv_sec + 2, 0},
                                      Direction::Received,
                                      4},
                                     {hex("05 05 81 80 E6 99 FC 06 06"),
                                      QStringLiteral("192.168.1.10"),
                                      3000,
                                      QStringLiteral("192.168.1.200"),
                                      3000,
                                      {t0.tv_sec + 3, 0},
                                      Direction::Sent,
                                      0}});
    QVERIFY(!path.isEmpty());

    // Returns tshark's error text if it did not finish cleanly within 60 s, and its remaining
    // warnings otherwise. An empty result means a clean run; the chosen fields go into output, one
    // line for each packet.
    auto run = [&](const QStringList &arguments, QString *output) {
        QProcess process;
        // Checksums verified, which tshark leaves off by default; no dissector of ours.
        process.start(tshark,
                      QStringList{QStringLiteral("-n"), QStringLiteral("-r"), path, QStringLiteral("-o"),
                                  QStringLiteral("ip.check_checksum:TRUE"), QStringLiteral("-o"),
                                  QStringLiteral("udp.check_checksum:TRUE"), QStringLiteral("-T"),
                                  QStringLiteral("fields"), QStringLiteral("-E"), QStringLiteral("separator=,")}
                          + arguments);
        // Waits at most 60 s; a crash or a nonzero exit code counts as a failure.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return QStringLiteral("tshark failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        *output = QString::fromLatin1(process.readAllStandardOutput());
        // On success, anything left on standard error after warningsOf counts as a warning about
        // the file.
        return warningsOf(process.readAllStandardError());
    };
    const QStringList fields{QStringLiteral("frame.time_epoch"),   QStringLiteral("sll.ifindex"),
                             QStringLiteral("sll.pkttype"),        QStringLiteral("ip.src"),
                             QStringLiteral("udp.srcport"),        QStringLiteral("ip.dst"),
                             QStringLiteral("udp.dstport"),        QStringLiteral("udp.length"),
                             QStringLiteral("ip.checksum.status"), QStringLiteral("udp.checksum.status"),
                             QStringLiteral("_ws.expert")};
    QStringList arguments;
    for (const QString &field : fields)
        arguments << QStringLiteral("-e") << field;
    QString output;
    // An empty result means no warnings. In the expected output, udp.length is 8 plus the payload:
    // 17 for 9 bytes, 19 for 11, 65515 for MaxPayload. The empty last field is _ws.expert.
    QCOMPARE(run(arguments, &output), QString());
    // Checksum status 1 is "good"; packet type 0 is to us, 4 sent by us;
    // no expert info at all.
    QCOMPARE(output,
             QStringLiteral("1700000000.000005000,3,4,192.168.1.10,3000,192.168.1.200,3000,17,1,1,\n"
                            "1700000001.250000000,3,0,192.168.1.200,3000,192.168.1.10,3001,19,1,1,\n"
                            "1700000002.000000000,4,0,192.168.1.77,3000,192.168.1.10,3000,65515,1,1,\n"
                            "1700000003.000000000,0,4,192.168.1.10,3000,192.168.1.200,3000,17,1,1,\n"));

    // One link's packets, by the filter a user types.
    QCOMPARE(run({QStringLiteral("-Y"), QStringLiteral("sll.ifindex == 3"), QStringLiteral("-e"),
                  QStringLiteral("frame.number")},
                 &output),
             QString());
    // Only the first two packets went through interface 3; the third went through 4 and the fourth
    // through 0.
    QCOMPARE(output, QStringLiteral("1\n2\n"));
}

QTEST_GUILESS_MAIN(tst_PcapTrace)
#include "tst_pcaptrace.moc"
