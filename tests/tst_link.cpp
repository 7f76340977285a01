#include "app/windowtexts.h"
#include "link/devicelink.h"
#include "link/udptransport.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace quarnel;
using namespace testsupport;

// Datagrams from the scripted device to a real link on 127.0.0.1.
class tst_Link : public QObject {
    Q_OBJECT

private slots:
    void assembly_data();
    void assembly();
    void foreignSenderChangesNothing();
    void senderPortCountsWhenAsked_data();
    void senderPortCountsWhenAsked();
    void endpointMatches_data();
    void endpointMatches();
    void exchangeErrorsAreCounted();
    void sendFrameSendsOneDatagram();
    void sendFrameRefusesLengthsOutsideTheBuffer();

private:
    // A last good frame in its own datagram: once it arrives, everything
    // sent before it has been handled.
    const QByteArray sentinel = hex("AA 55");
};

struct LinkUnderTest {
    explicit LinkUnderTest(const ScriptedDevice &device, bool portMustMatch = false)
        : transport(QHostAddress::LocalHost, 0)
        , link(transport)
    {
        Endpoint endpoint = device.linkSettings().endpoint();
        endpoint.portMustMatch = portMustMatch;
        transport.attach(link, endpoint);
        // A fixture that cannot bind would only show up as time-outs later.
        if (!transport.start())
            qFatal("cannot bind the link: %s", qPrintable(transport.errorString()));
        link.setReplyHandler([this](int length) {
            replies.append(QByteArray(reinterpret_cast<const char *>(link.ReplyBuffer().data()), length));
        });
    }
    bool sentinelSeen(const QByteArray &sentinel) const { return !replies.isEmpty() && replies.last() == sentinel; }

    UdpTransport transport;
    DeviceLink link;
    QList<QByteArray> replies;
};

void tst_Link::assembly_data()
{
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<int>("errors");

    const QByteArray version = frame(hex("E7 21"));
    const QByteArray probe = frame(hex("E6"));
    const QByteArray bad = hex("05 05 81 80 E6 98 FC 06 06");

    QTest::newRow("split in two") << QList{version.left(3), version.mid(3)} << QList{hex("E7 21")} << 0;
    QTest::newRow("split in three") << QList{version.left(2), version.mid(2, 4), version.mid(6)} << QList{hex("E7 21")}
                                    << 0;
    QTest::newRow("split between start marks") << QList{version.left(1), version.mid(1)} << QList{hex("E7 21")} << 0;
    QTest::newRow("two frames in one") << QList{probe + version} << QList{hex("E6"), hex("E7 21")} << 0;
    QTest::newRow("bad then good in one loses the good") << QList{bad + probe} << QList<QByteArray>{} << 1;
    QTest::newRow("third end mark delivers again") << QList{probe + hex("06")} << QList{hex("E6"), hex("E6")} << 0;
    QTest::newRow("noise before a frame") << QList{hex("00 FF 06 13 04"), hex("77") + probe} << QList{hex("E6")} << 0;
    QTest::newRow("noise between frames")
        << QList{probe + hex("01 02 03") + version} << QList{hex("E6"), hex("E7 21")} << 0;
    QTest::newRow("empty datagram") << QList{QByteArray()} << QList<QByteArray>{} << 0;
    QTest::newRow("datagram over 2048 bytes")
        << QList{probe + QByteArray(2049 - probe.size(), char(0x20))} << QList<QByteArray>{} << 0;
    QTest::newRow("datagram of 2048 bytes")
        << QList{QByteArray(2048 - probe.size(), char(0x20)) + probe} << QList{hex("E6")} << 0;
}

void tst_Link::assembly()
{
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(int, errors);

    ScriptedDevice device;
    LinkUnderTest under(device);
    device.peerPort = under.transport.localPort();
    for (const QByteArray &datagram : datagrams)
        device.send(datagram);
    device.send(frame(sentinel));

    QTRY_VERIFY(under.sentinelSeen(sentinel));
    under.replies.removeLast();
    QCOMPARE(under.replies, replies);
    QCOMPARE(under.link.ExchangeErrors(), errors);
}

void tst_Link::foreignSenderChangesNothing()
{
    ScriptedDevice device;
    ScriptedDevice stranger(QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY2(stranger.port() != 0, "127.0.0.2 must be usable on loopback");
    LinkUnderTest under(device);
    stranger.peerPort = device.peerPort = under.transport.localPort();

    stranger.send(frame(hex("E6")));
    stranger.send(hex("05 05 81 80 E6 98 FC 06 06"));
    // Half a frame from the stranger must not merge with the device's next one.
    stranger.send(hex("05 05 81 80"));
    device.send(frame(sentinel));

    QTRY_VERIFY(under.sentinelSeen(sentinel));
    QCOMPARE(under.replies.size(), 1);
    QCOMPARE(under.link.ExchangeErrors(), 0);
}

void tst_Link::senderPortCountsWhenAsked_data()
{
    QTest::addColumn<bool>("portMustMatch");
    QTest::addColumn<int>("replies"); // the forged answer's and the sentinel's
    // The window's rule: the device's address alone speaks for it.
    QTest::newRow("address only") << false << 2;
    // The command line's: a sender on the device's address but another port
    // is a stranger, however correct its frames.
    QTest::newRow("address and port") << true << 1;
}

void tst_Link::senderPortCountsWhenAsked()
{
    QFETCH(bool, portMustMatch);
    QFETCH(int, replies);
    ScriptedDevice device;
    ScriptedDevice otherPort; // the same address, another port
    LinkUnderTest under(device, portMustMatch);
    QSignalSpy strangers(&under.transport, &UdpTransport::strangerDropped);
    otherPort.peerPort = device.peerPort = under.transport.localPort();

    otherPort.send(frame(hex("E2 00 64") + QByteArray(256, 'x')));
    device.send(frame(sentinel));

    QTRY_VERIFY(under.sentinelSeen(sentinel));
    QCOMPARE(under.replies.size(), replies);
    QCOMPARE(strangers.size(), portMustMatch ? 1 : 0);
}

void tst_Link::endpointMatches_data()
{
    QTest::addColumn<int>("interfaceIndex"); // the endpoint's; 0: any
    QTest::addColumn<bool>("portMustMatch");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("senderPort");
    QTest::addColumn<int>("arrivedThrough");
    QTest::addColumn<bool>("matches");
    const QString device = QStringLiteral("192.168.1.200");
    QTest::newRow("the device") << 0 << false << device << 3000 << 5 << true;
    QTest::newRow("another address") << 0 << false << QStringLiteral("192.168.1.201") << 3000 << 5 << false;
    QTest::newRow("its link") << 3 << false << device << 3000 << 3 << true;
    // One address on every link: only the interface tells the devices apart.
    QTest::newRow("the same address on another link") << 3 << false << device << 3000 << 4 << false;
    QTest::newRow("another port, address only") << 0 << false << device << 3001 << 5 << true;
    QTest::newRow("another port, port counts") << 0 << true << device << 3001 << 5 << false;
    QTest::newRow("its port, port counts") << 3 << true << device << 3000 << 3 << true;
}

void tst_Link::endpointMatches()
{
    QFETCH(int, interfaceIndex);
    QFETCH(bool, portMustMatch);
    QFETCH(QString, sender);
    QFETCH(int, senderPort);
    QFETCH(int, arrivedThrough);
    QFETCH(bool, matches);
    const Endpoint endpoint{QHostAddress(QStringLiteral("192.168.1.200")), 3000, interfaceIndex, portMustMatch};
    QCOMPARE(endpoint.matches(QHostAddress(sender), quint16(senderPort), arrivedThrough), matches);
}

void tst_Link::exchangeErrorsAreCounted()
{
    ScriptedDevice device;
    LinkUnderTest under(device);
    device.peerPort = under.transport.localPort();
    QSignalSpy changes(&under.link, &DeviceLink::exchangeErrorsChanged);

    const QByteArray zeroLength = hex("05 05 80 80 80 FE 06 06");
    device.send(hex("05 05 81 80 E6 98 FC 06 06"));
    device.send(zeroLength);
    device.send(hex("05 05 82 80 E7 21 F6 FA 06 06"));

    QTRY_COMPARE(changes.size(), 3);
    QCOMPARE(changes.last().first().toInt(), 3);
    QCOMPARE(exchangeErrorsText(under.link.ExchangeErrors()), QStringLiteral("Ошибок обмена: 3"));
}

void tst_Link::sendFrameSendsOneDatagram()
{
    ScriptedDevice device;
    LinkUnderTest under(device);
    for (int i = 0; i < 259; ++i)
        under.link.CommandBuffer[std::size_t(i)] = std::uint8_t(i);
    QVERIFY(under.link.SendFrame(259));
    under.link.CommandBuffer[0] = 0xE6;
    QVERIFY(under.link.SendFrame(1));

    QTRY_COMPARE(device.received.size(), 2);
    QByteArray expected(259, Qt::Uninitialized);
    for (int i = 0; i < 259; ++i)
        expected[i] = char(i);
    QCOMPARE(device.payloads[0], expected);
    QCOMPARE(device.received[1].toHex(' '), hex("05 05 81 80 E6 99 FC 06 06").toHex(' '));
}

void tst_Link::sendFrameRefusesLengthsOutsideTheBuffer()
{
    ScriptedDevice device;
    LinkUnderTest under(device);
    QSignalSpy sent(&under.link, &DeviceLink::frameSent);
    QVERIFY(!under.link.SendFrame(CommandBufferSize + 1));
    QVERIFY(!under.link.SendFrame(-1));
    QCOMPARE(sent.size(), 0);
}

QTEST_GUILESS_MAIN(tst_Link)
#include "tst_link.moc"
