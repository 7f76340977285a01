#include "sim/simulateddevice.h"

#include "image/flashimage.h"
#include "link/pagecodec.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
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
    void answersWaitTheirDelays_data();
    void answersWaitTheirDelays();
    void slowedWritesFallBehindLaterAnswers();
    void lossesComeInBurstsASeedRepeats();
    void heldBackAnswersAreBounded_data();
    void heldBackAnswersAreBounded();
    void alteredAnswersAreLogged();
    void flashStartsFromAHexFile_data();
    void flashStartsFromAHexFile();
};

namespace {

/// A sender on its own ephemeral port that collects the payloads sent back.
struct Client {
    Client()
    {
        socket.bind(QHostAddress::LocalHost, 0);
        clock.start();
        assembler.setReplyHandler([this](int length) {
            payloads.append(QByteArray(reinterpret_cast<const char *>(assembler.ReplyBuffer().data()), length));
            arrivedAtMs.append(clock.elapsed());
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
    /// When each payload came, on clock.
    QList<qint64> arrivedAtMs;
    QElapsedTimer clock;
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

/// "probe", "w7" (a write of page 7) or "r7" (a read of page 7) as a frame.
QByteArray request(const QString &name)
{
    if (name == QLatin1String("probe"))
        return frame(hex("E6"));
    const int page = name.mid(1).toInt();
    return name.startsWith(QLatin1Char('w')) ? pageWrite(page, char(0x5A)) : pageRead(page);
}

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

// Each request waits for its answer before the next goes out. Only lower
// bounds are checked: a busy machine may make any answer later still.
void tst_SimulatedDevice::answersWaitTheirDelays_data()
{
    QTest::addColumn<int>("latency");
    QTest::addColumn<int>("jitter");
    QTest::addColumn<int>("writeLatency");
    QTest::addColumn<int>("slowFrom");
    QTest::addColumn<int>("slowMs");
    QTest::addColumn<QStringList>("requests");
    // The least time before each answer, without the jitter drawn for it.
    QTest::addColumn<QList<int>>("atLeastMs");

    QTest::newRow("latency, every answer")
        << 15 << 0 << 0 << -1 << 0 << QStringList{"probe", "w0", "r0"} << QList{15, 15, 15};
    QTest::newRow("write latency, writes only")
        << 5 << 0 << 30 << -1 << 0 << QStringList{"probe", "w0", "r0", "w1"} << QList{5, 35, 5, 35};
    QTest::newRow("writes slowed from a page on")
        << 0 << 0 << 5 << 2 << 80 << QStringList{"w0", "w1", "w2", "w3", "r3"} << QList{5, 5, 80, 80, 0};
    QTest::newRow("jitter on top of the latency")
        << 5 << 40 << 0 << -1 << 0 << QStringList(8, QStringLiteral("probe")) << QList<int>(8, 5);
    QTest::newRow("jitter on top of the write latency")
        << 5 << 20 << 10 << -1 << 0 << QStringList{"w0", "probe", "w1", "r1"} << QList{15, 5, 15, 5};
}

void tst_SimulatedDevice::answersWaitTheirDelays()
{
    QFETCH(int, latency);
    QFETCH(int, jitter);
    QFETCH(int, writeLatency);
    QFETCH(int, slowFrom);
    QFETCH(int, slowMs);
    QFETCH(QStringList, requests);
    QFETCH(QList<int>, atLeastMs);

    DeviceSettings settings = loopback();
    settings.faults.seed = 11;
    settings.faults.latencyMs = latency;
    settings.faults.jitterMs = jitter;
    settings.faults.writeLatencyMs = writeLatency;
    settings.faults.slowWritesFromPage = slowFrom;
    settings.faults.slowWriteLatencyMs = slowMs;
    const auto device = startedDevice(settings);
    // The same seed's draws: with no other fault, the jitter is all the
    // device draws, one per answer.
    QRandomGenerator draws(settings.faults.seed);

    Client program;
    for (int i = 0; i < requests.size(); ++i) {
        const qint64 sentAt = program.clock.elapsed();
        program.send(request(requests[i]), *device);
        QTRY_COMPARE(program.payloads.size(), i + 1);
        const int drawn = jitter > 0 ? int(draws.bounded(quint32(jitter) + 1)) : 0;
        const qint64 took = program.arrivedAtMs[i] - sentAt;
        QVERIFY2(took >= atLeastMs[i] + drawn,
                 qPrintable(QStringLiteral("%1 answered after %2 ms, before %3 + %4 ms")
                                .arg(requests[i])
                                .arg(took)
                                .arg(atLeastMs[i])
                                .arg(drawn)));
    }
}

// A write of a page whose programming has become slow is answered after the
// fast answers to requests sent after it.
void tst_SimulatedDevice::slowedWritesFallBehindLaterAnswers()
{
    DeviceSettings settings = loopback();
    settings.faults.writeLatencyMs = 5;
    settings.faults.slowWritesFromPage = 2;
    settings.faults.slowWriteLatencyMs = 60000;
    const auto device = startedDevice(settings);

    Client program;
    const qint64 sentAt = program.clock.elapsed();
    program.send(request(QStringLiteral("w2")), *device);
    program.send(request(QStringLiteral("w1")), *device);
    program.send(request(QStringLiteral("probe")), *device);
    QTRY_VERIFY(program.payloads.contains(hex("E1 00 01")) && program.payloads.contains(hex("E6")));
    // Had the slow answer come already, it would have had to wait its time.
    const qsizetype slow = program.payloads.indexOf(hex("E1 00 02"));
    QVERIFY(slow < 0 || program.arrivedAtMs[slow] - sentAt >= 60000);
    QCOMPARE(device->pendingAnswers(), slow < 0 ? 1 : 0);
}

// Reads of distinct pages, so each lost answer is known by its page.
void tst_SimulatedDevice::lossesComeInBurstsASeedRepeats()
{
    struct Run {
        quint32 seed;
        int burst;
        QList<int> lost;
    };
    Run runs[] = {{5, 4, {}}, {5, 4, {}}, {6, 4, {}}, {5, 1, {}}};
    const int reads = 240, batch = 20;
    for (Run &run : runs) {
        DeviceSettings settings = loopback();
        settings.faults.seed = run.seed;
        settings.faults.dropShare = 20;
        settings.faults.dropBurst = run.burst;
        const auto device = startedDevice(settings);
        Client program;
        // In batches, so that no socket's buffer overflows and loses more.
        for (int page = 0; page < reads; ++page) {
            program.send(pageRead(page), *device);
            if ((page + 1) % batch == 0) {
                QTRY_COMPARE(device->datagramsReceived(), quint64(page + 1));
                QTRY_COMPARE(program.payloads.size(), page + 1 - device->lostAnswers());
            }
        }
        QList<bool> answered(reads, false);
        for (const QByteArray &payload : program.payloads)
            answered[std::uint8_t(payload[1]) * 256 + std::uint8_t(payload[2])] = true;
        for (int page = 0; page < reads; ++page) {
            if (!answered[page])
                run.lost.append(page);
        }
        QCOMPARE(run.lost.size(), device->lostAnswers());
    }
    // Losses in a row: how many answers a run of them holds on average.
    auto meanRun = [](const QList<int> &lost) {
        int runsOfLosses = 0;
        for (qsizetype i = 0; i < lost.size(); ++i)
            runsOfLosses += i == 0 || lost[i] != lost[i - 1] + 1;
        return double(lost.size()) / std::max(1, runsOfLosses);
    };

    QVERIFY(!runs[0].lost.isEmpty());
    QCOMPARE(runs[1].lost, runs[0].lost);
    QVERIFY(runs[2].lost != runs[0].lost);
    // Bursts of 1 to 4 average 2.5 losses before chance joins them; single
    // losses at 20 % run 1.25 long.
    QVERIFY2(meanRun(runs[0].lost) >= 2 && meanRun(runs[2].lost) >= 2,
             qPrintable(QStringLiteral("%1 %2").arg(meanRun(runs[0].lost)).arg(meanRun(runs[2].lost))));
    QVERIFY2(meanRun(runs[3].lost) < 1.6, qPrintable(QString::number(meanRun(runs[3].lost))));
}

void tst_SimulatedDevice::heldBackAnswersAreBounded_data()
{
    QTest::addColumn<int>("latency");
    QTest::addColumn<int>("writeLatency");
    QTest::addColumn<int>("slowFrom");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("answer");

    // Long enough that no answer goes out before the flood is in.
    QTest::newRow("latency") << 3000 << 0 << -1 << "probe" << hex("E6");
    QTest::newRow("write latency") << 0 << 3000 << -1 << "w3" << hex("E1 00 03");
    QTest::newRow("writes slowed from a page on") << 0 << 0 << 3 << "w3" << hex("E1 00 03");
}

void tst_SimulatedDevice::heldBackAnswersAreBounded()
{
    QFETCH(int, latency);
    QFETCH(int, writeLatency);
    QFETCH(int, slowFrom);
    QFETCH(QString, request);
    QFETCH(QByteArray, answer);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DeviceSettings settings = loopback();
    settings.faults.latencyMs = latency;
    settings.faults.writeLatencyMs = writeLatency;
    settings.faults.slowWritesFromPage = slowFrom;
    settings.faults.slowWriteLatencyMs = 3000;
    settings.maxPendingAnswers = 4;
    const auto device = startedDevice(settings);
    QVERIFY(device->setLog(dir.filePath(QStringLiteral("device.log"))));

    Client flooder;
    for (int i = 0; i < 10; ++i)
        flooder.send(::request(request), *device);
    QTRY_COMPARE(device->datagramsReceived(), quint64(10));
    QCOMPARE(device->pendingAnswers(), 4);
    QCOMPARE(device->droppedAnswers(), 6);

    QTRY_COMPARE_WITH_TIMEOUT(flooder.payloads.size(), 4, 10000);
    QTRY_COMPARE(device->pendingAnswers(), 0);
    // Room again once they are out.
    flooder.send(::request(request), *device);
    QTRY_COMPARE_WITH_TIMEOUT(flooder.payloads.size(), 5, 10000);
    QCOMPARE(flooder.payloads.last(), answer);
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

// The flash from an Intel HEX file, through the updater's own loader:
// bytes where the records put them, 0xFF elsewhere; a file that does not load
// leaves the flash as it was and says where it stopped.
using FlashBytes = QList<std::pair<int, std::uint8_t>>;
Q_DECLARE_METATYPE(FlashBytes)

void tst_SimulatedDevice::flashStartsFromAHexFile_data()
{
    QTest::addColumn<QByteArray>("hexFile");
    QTest::addColumn<QString>("error");
    QTest::addColumn<FlashBytes>("expected");

    QTest::newRow("data at offset 0, 0xFF after it")
        << QByteArray(":04000000DEADBEEFC4\n:00000001FF\n") << QString()
        << FlashBytes{{0, 0xDE}, {3, 0xEF}, {4, 0xFF}, {SimulatedDevice::Pages * PageSize - 1, 0xFF}};
    QTest::newRow("an extended address record moves the data")
        << QByteArray(":020000040001F9\r\n:0100100042AD\r\n:00000001FF\r\n") << QString()
        << FlashBytes{{0x10010, 0x42}, {0x10, 0xFF}};
    QTest::newRow("a bad checksum stops the load at its line")
        << QByteArray(":04000000DEADBEEFC4\n:0100100042AE\n:00000001FF\n")
        << QStringLiteral("line 2: Error of Check Sum") << FlashBytes{{0, 0x11}, {0x10, 0x11}};
    QTest::newRow("a raw binary is no HEX file") << QByteArray("\x02\x00\x00\x00\xde\xad\xbe\xef\x00\x00\x00\x00", 12)
                                                 << QStringLiteral("line 1: ") << FlashBytes{{0, 0x11}};
}

void tst_SimulatedDevice::flashStartsFromAHexFile()
{
    QFETCH(QByteArray, hexFile);
    QFETCH(QString, error);
    QFETCH(FlashBytes, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The flash before: 0x11 throughout, so that a load that fails can be
    // seen to have changed nothing.
    const QString before = dir.filePath(QStringLiteral("before.bin"));
    QFile binary(before);
    QVERIFY(binary.open(QIODevice::WriteOnly));
    binary.write(QByteArray(SimulatedDevice::Pages * PageSize, char(0x11)));
    binary.close();
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(hexFile);
    file.close();

    SimulatedDevice device(loopback());
    QVERIFY(device.loadFlash(before));
    QCOMPARE(device.loadFlashFromHex(path), error.isEmpty());
    if (!error.isEmpty()) {
        QVERIFY2(device.errorString().startsWith(QStringLiteral("cannot load %1: %2").arg(path, error)),
                 qPrintable(device.errorString()));
    }
    for (const auto &[offset, byte] : expected)
        QCOMPARE(int(device.flash()[std::size_t(offset)]), int(byte));

    // What was loaded is what the device reads back.
    if (error.isEmpty()) {
        const auto started = startedDevice(loopback());
        QVERIFY(started->loadFlashFromHex(path));
        Client program;
        const int page = expected.first().first / PageSize;
        program.send(pageRead(page), *started);
        QTRY_COMPARE(program.payloads.size(), 1);
        const QByteArray answer = program.payloads.first();
        const int at = 3 + expected.first().first % PageSize;
        QCOMPARE(int(std::uint8_t(answer[at])), int(expected.first().second));
    }
}

QTEST_GUILESS_MAIN(tst_SimulatedDevice)
#include "tst_simulateddevice.moc"
