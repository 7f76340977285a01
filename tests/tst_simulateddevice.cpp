#include "sim/simulateddevice.h"

#include "image/flashimage.h"
#include "link/pagecodec.h"
#include "support/testsupport.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using namespace quarnel;
using namespace testsupport;

// The simulated device on 127.0.0.1 and an ephemeral port, talked to by
// plain sockets that play the program and strangers.
class tst_SimulatedDevice : public QObject {
    Q_OBJECT

private slots:
    void framesOfEachSenderStayApart_data();
    void framesOfEachSenderStayApart();
    void leastRecentSenderMakesRoom();
    void heldBackAnswersAreBounded();
    void alteredAnswersAreLogged();
};

namespace {

/// A sender on its own ephemeral port that collects the payloads sent back.
struct Client {
    Client()
    {
        socket.bind(QHostAddress::LocalHost, 0);
        assembler.setReplyHandler([this](int length) {
            payloads.append(QByteArray(reinterpret_cast<const char *>(assembler.ReplyBuffer().data()), length));
        });
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            while (socket.hasPendingDatagrams()) {
                const QByteArray data = socket.receiveDatagram().data();
                assembler.AssembleBytes(bytes(data));
            }
        });
    }
    void send(const QByteArray &datagram, const SimulatedDevice &device)
    {
        socket.writeDatagram(datagram, QHostAddress::LocalHost, device.port());
    }

    QUdpSocket socket;
    FrameAssembler assembler;
    QList<QByteArray> payloads;
};

DeviceSettings loopback()
{
    DeviceSettings settings;
    settings.address = QHostAddress::LocalHost;
    settings.port = 0;
    return settings;
}

std::unique_ptr<SimulatedDevice> startedDevice(const DeviceSettings &settings)
{
    auto device = std::make_unique<SimulatedDevice>(settings);
    if (!device->start())
        qFatal("%s", qPrintable(device->errorString()));
    return device;
}

QByteArray pageWrite(int page, char fill)
{
    return frame(QByteArray(1, char(cmdWritePage)) + char(page >> 8) + char(page & 0xFF) + QByteArray(PageSize, fill));
}

QByteArray pageRead(int page) { return frame(QByteArray(1, char(cmdReadPage)) + char(page >> 8) + char(page & 0xFF)); }

} // namespace

// Chunks sent one after the other, each received before the next is sent:
// "p" from the program, "s" from a stranger.
using Chunks = QList<std::pair<char, QByteArray>>;
Q_DECLARE_METATYPE(Chunks)

void tst_SimulatedDevice::framesOfEachSenderStayApart_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QList<QByteArray>>("programGets");
    QTest::addColumn<QList<QByteArray>>("strangerGets");

    const QByteArray probe = frame(hex("E6"));
    const QByteArray version = frame(hex("E7"));
    const QList<QByteArray> probeAnswer{hex("E6")};
    const QList<QByteArray> versionAnswer{hex("E7 21")};

    QTest::newRow("a stranger's start mark inside the program's frame")
        << Chunks{{'p', probe.left(3)}, {'s', hex("05 81")}, {'p', probe.mid(3)}} << probeAnswer << QList<QByteArray>{};
    QTest::newRow("a stranger's end marks inside the program's frame")
        << Chunks{{'p', probe.left(3)}, {'s', hex("06 06")}, {'p', probe.mid(3)}} << probeAnswer << QList<QByteArray>{};
    QTest::newRow("a stranger's whole frame between the program's halves")
        << Chunks{{'p', version.left(4)}, {'s', probe}, {'p', version.mid(4)}} << versionAnswer << probeAnswer;
    QTest::newRow("both frames in halves, interleaved")
        << Chunks{{'p', version.left(2)}, {'s', probe.left(5)}, {'p', version.mid(2)}, {'s', probe.mid(5)}}
        << versionAnswer << probeAnswer;
}

void tst_SimulatedDevice::framesOfEachSenderStayApart()
{
    QFETCH(Chunks, chunks);
    QFETCH(QList<QByteArray>, programGets);
    QFETCH(QList<QByteArray>, strangerGets);

    const auto device = startedDevice(loopback());
    Client program, stranger;
    quint64 sent = 0;
    for (const auto &[who, bytes] : chunks) {
        (who == 'p' ? program : stranger).send(bytes, *device);
        ++sent;
        QTRY_COMPARE(device->datagramsReceived(), sent);
    }
    // A last probe from each, so that nothing else can still be on its way.
    program.send(frame(hex("E6")), *device);
    stranger.send(frame(hex("E6")), *device);
    QTRY_COMPARE(program.payloads, programGets + QList{hex("E6")});
    QTRY_COMPARE(stranger.payloads, strangerGets + QList{hex("E6")});
}

void tst_SimulatedDevice::leastRecentSenderMakesRoom()
{
    DeviceSettings settings = loopback();
    settings.maxPeers = 4;
    const auto device = startedDevice(settings);
    const QByteArray probe = frame(hex("E6"));

    std::array<Client, 6> clients;
    quint64 sent = 0;
    for (Client &client : clients) {
        client.send(probe.left(3), *device);
        ++sent;
        QTRY_COMPARE(device->datagramsReceived(), sent);
    }
    QCOMPARE(device->peerCount(), 4);

    // The newest sender's half frame was kept ...
    clients[5].send(probe.mid(3), *device);
    QTRY_COMPARE(clients[5].payloads, QList{hex("E6")});
    // ... the oldest one's made room: its second half alone is no frame,
    // and it is answered again as a sender like any other.
    clients[0].send(probe.mid(3), *device);
    clients[0].send(frame(hex("E7")), *device);
    QTRY_COMPARE(clients[0].payloads, QList{hex("E7 21")});
    QCOMPARE(device->peerCount(), 4);
}

void tst_SimulatedDevice::heldBackAnswersAreBounded()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeviceSettings settings = loopback();
    // Long enough that no answer goes out before the flood is in.
    settings.faults.latencyMs = 3000;
    settings.maxPendingAnswers = 4;
    const auto device = startedDevice(settings);
    QVERIFY(device->setLog(dir.filePath(QStringLiteral("device.log"))));

    Client flooder;
    for (int i = 0; i < 10; ++i)
        flooder.send(frame(hex("E6")), *device);
    QTRY_COMPARE(device->datagramsReceived(), quint64(10));
    QCOMPARE(device->pendingAnswers(), 4);
    QCOMPARE(device->droppedAnswers(), 6);

    QTRY_COMPARE_WITH_TIMEOUT(flooder.payloads.size(), 4, 10000);
    QTRY_COMPARE(device->pendingAnswers(), 0);
    // Room again once they are out.
    flooder.send(frame(hex("E7")), *device);
    QTRY_COMPARE_WITH_TIMEOUT(flooder.payloads.size(), 5, 10000);
    QCOMPARE(flooder.payloads.last(), hex("E7 21"));
    QCOMPARE(device->droppedAnswers(), 6);

    QFile log(dir.filePath(QStringLiteral("device.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll().count("dropped answer: 4 held back already"), 6);
}

void tst_SimulatedDevice::alteredAnswersAreLogged()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeviceSettings settings = loopback();
    settings.faults.corruptPage = 3;
    settings.faults.misnumberPage = 4;
    const auto device = startedDevice(settings);
    const QString logPath = dir.filePath(QStringLiteral("device.log"));
    QVERIFY(device->setLog(logPath));

    Client program;
    for (int page = 3; page <= 5; ++page)
        program.send(pageWrite(page, char(0x30 + page)), *device);
    for (int page = 3; page <= 5; ++page)
        program.send(pageRead(page), *device);
    QTRY_COMPARE(program.payloads.size(), 6);

    // Page 3: its own number, one byte changed.
    const QByteArray page3 = program.payloads[3];
    QCOMPARE(page3.left(3), hex("E2 00 03"));
    int changedAt = -1;
    for (int i = 0; i < PageSize; ++i) {
        if (page3[3 + i] != char(0x33)) {
            QCOMPARE(changedAt, -1);
            changedAt = i;
        }
    }
    QVERIFY(changedAt >= 0);
    // Page 4: the right contents under the next page's number.
    QCOMPARE(program.payloads[4], hex("E2 00 05") + QByteArray(PageSize, char(0x34)));
    QCOMPARE(program.payloads[5], hex("E2 00 05") + QByteArray(PageSize, char(0x35)));

    // Each altered answer is announced just before it is logged as sent;
    // the honest one is not.
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QStringList lines;
    for (const QByteArray &line : log.readAll().split('\n'))
        lines.append(QString::fromLatin1(line.mid(line.indexOf(' ') + 1)));
    const QString corrupted = QStringLiteral("altered answer to page 3: byte %1 changed from 33 to %2")
                                  .arg(changedAt)
                                  .arg(std::uint8_t(page3[3 + changedAt]), 2, 16, QLatin1Char('0'));
    const qsizetype at3 = lines.indexOf(corrupted);
    QVERIFY2(at3 >= 0, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(lines[at3 + 1].startsWith(QLatin1String("tx e2 00 03 ")));
    const qsizetype at4 = lines.indexOf(QStringLiteral("altered answer to page 4: names page 5"));
    QVERIFY(at4 > at3);
    QVERIFY(lines[at4 + 1].startsWith(QLatin1String("tx e2 00 05 34 ")));
    QCOMPARE(lines.filter(QStringLiteral("altered")).size(), 2);
}

QTEST_GUILESS_MAIN(tst_SimulatedDevice)
#include "tst_simulateddevice.moc"
