#include "control/devicecontrol.h"
#include "link/commands.h"
#include "link/devicelink.h"
#include "support/memorytransport.h"
#include "support/recordingview.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace quarnel;
using namespace testsupport;

// Discovery, the device's state and the reply wait, against a scripted device
// over the in-memory transport.
class tst_DeviceControl : public QObject {
    Q_OBJECT

private slots:
    void firstTickProbesThenAsksForTheVersion();
    void unlinkSendsProbesAgainAndKeepsTheText();
    void versionText_data();
    void versionText();
    void shortVersionAnswerShowsWhatTheBufferHeld();
    void versionAnswerOffersTheUpdateOnlyForALoadedFile_data();
    void versionAnswerOffersTheUpdateOnlyForALoadedFile();
    void replyWaitTimesOut();
    void replyWaitEndsOnAnyFrame_data();
    void replyWaitEndsOnAnyFrame();
    void closeSendsLeaveOnce();
    void ticksKeepAFullIntervalAfterEachSend();
    void answeredProbeLeavesTheSlowPace();
};

struct ControlUnderTest {
    explicit ControlUnderTest(MemoryTransport &device, Timings timings = {})
        : link(device)
        , control(link, timings)
    {
        device.attach(link);
        view.watch(control);
        // Counted where the control handles a frame, not where the device
        // sends it: a tick must not go out before the last answer was seen.
        link.setReplyHandler([this](int length) {
            ++replies;
            control.OnReply(length);
        });
    }
    /// One discovery tick; waits until the device has the command and,
    /// when it answers, until the answer has been handled.
    void tick(MemoryTransport &device, int answers)
    {
        const qsizetype before = device.received.size();
        const int repliesBefore = replies;
        control.tick();
        QTRY_COMPARE(device.received.size(), before + 1);
        QTRY_COMPARE(replies, repliesBefore + answers);
    }

    RecordingView view;
    DeviceLink link;
    DeviceControl control;
    int replies = 0; ///< good frames the control has handled
};

namespace {

// A loader that answers probes and version queries.
MemoryTransport::Script loader(int version)
{
    return [version](const QByteArray &payload) -> QList<QByteArray> {
        if (payload == hex("E6")) {
            return {frame(hex("E6"))};
        }
        if (payload == hex("E7")) {
            return {frame(QByteArray("\xE7") + char(version))};
        }
        return {};
    };
}

} // namespace

void tst_DeviceControl::firstTickProbesThenAsksForTheVersion()
{
    MemoryTransport device;
    ControlUnderTest under(device);
    device.script = loader(0x21);

    under.control.startDiscovery();
    QTRY_COMPARE(device.received.size(), 1);
    QCOMPARE(device.received[0].toHex(' '), hex("05 05 81 80 E6 99 FC 06 06").toHex(' '));
    QTRY_VERIFY(under.control.Connected());
    QTRY_COMPARE(device.received.size(), 2);
    QCOMPARE(device.payloads[1], hex("E7"));
    QTRY_COMPARE(under.view.status, QStringLiteral("Successfully connected to device.\rFlash Loader v2.01"));
    QCOMPARE(under.control.LoaderVersion(), 0x21);
}

void tst_DeviceControl::unlinkSendsProbesAgainAndKeepsTheText()
{
    MemoryTransport device;
    ControlUnderTest under(device);
    under.control.setFirmwareReady(true);
    device.script = loader(0x1A);

    under.tick(device, 1); // E6
    under.tick(device, 1); // E7
    QVERIFY(under.view.updateEnabled);
    const QString connected = under.view.status;

    device.script = [](const QByteArray &) { return QList{frame(hex("E4"))}; };
    under.tick(device, 1);
    QVERIFY(!under.control.Connected());
    device.script = {};
    under.tick(device, 0);
    QCOMPARE(device.commands(), QByteArray("\xE6\xE7\xE7\xE6"));
    QCOMPARE(under.view.status, connected);
    QVERIFY(under.view.updateEnabled);
}

void tst_DeviceControl::versionText_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("text");
    QTest::newRow("0x21") << 0x21 << "Flash Loader v2.01";
    QTest::newRow("0x1A") << 0x1A << "Flash Loader v1.10";
    QTest::newRow("0x0F") << 0x0F << "Flash Loader v0.15";
    QTest::newRow("0x30") << 0x30 << "Flash Loader v3.00";
    QTest::newRow("0xFF") << 0xFF << "Flash Loader v15.15";
}

void tst_DeviceControl::versionText()
{
    QFETCH(int, version);
    QFETCH(QString, text);

    MemoryTransport device;
    ControlUnderTest under(device);
    device.script = loader(version);
    under.tick(device, 1);
    under.tick(device, 1);
    QCOMPARE(under.view.status, QStringLiteral("Successfully connected to device.\r") + text);
}

void tst_DeviceControl::shortVersionAnswerShowsWhatTheBufferHeld()
{
    MemoryTransport device;
    ControlUnderTest under(device);
    under.control.tick();
    QTRY_COMPARE(device.received.size(), 1);
    // Some other answer leaves 0x1A in byte 1; the version answer that
    // follows is one byte long.
    device.send(frame(hex("AA 1A")));
    device.send(frame(hex("E7")));
    QTRY_COMPARE(under.replies, 2);
    QCOMPARE(under.view.status, QStringLiteral("Successfully connected to device.\rFlash Loader v1.10"));
}

void tst_DeviceControl::versionAnswerOffersTheUpdateOnlyForALoadedFile_data()
{
    QTest::addColumn<bool>("firmwareReady");
    QTest::newRow("file loaded") << true;
    QTest::newRow("file did not load") << false;
}

void tst_DeviceControl::versionAnswerOffersTheUpdateOnlyForALoadedFile()
{
    QFETCH(bool, firmwareReady);
    MemoryTransport device;
    ControlUnderTest under(device);
    under.control.setFirmwareReady(firmwareReady);
    device.script = loader(0x21);
    under.tick(device, 1);
    under.tick(device, 1);
    QVERIFY(under.view.status.contains(QLatin1String("v2.01")));
    QCOMPARE(under.view.updateEnabled, firmwareReady);
}

void tst_DeviceControl::replyWaitTimesOut()
{
    MemoryTransport device;
    ControlUnderTest under(device);
    QSignalSpy ended(&under.control, &DeviceControl::replyWaitEnded);
    QElapsedTimer clock;
    clock.start();
    under.control.beginReplyWait();
    QVERIFY(ended.wait(5000));
    QCOMPARE(ended.first().first().toBool(), false);
    // A floor only: how much later the wait ends depends on the machine.
    QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!under.control.ReplyReceived());
}

void tst_DeviceControl::replyWaitEndsOnAnyFrame_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("unlink") << hex("E4");
    QTest::newRow("probe") << hex("E6");
    QTest::newRow("write acknowledgement") << hex("E1 00 00");
    QTest::newRow("unknown code") << hex("00");
}

void tst_DeviceControl::replyWaitEndsOnAnyFrame()
{
    QFETCH(QByteArray, answer);
    MemoryTransport device;
    ControlUnderTest under(device);
    device.script = [answer](const QByteArray &) { return QList{frame(answer)}; };

    under.link.CommandBuffer[0] = cmdStartRun;
    QSignalSpy ended(&under.control, &DeviceControl::replyWaitEnded);
    under.control.beginReplyWait();
    under.link.SendFrame(1);
    QVERIFY(ended.wait(5000));
    QCOMPARE(ended.first().first().toBool(), true);
}

void tst_DeviceControl::closeSendsLeaveOnce()
{
    MemoryTransport device;
    ControlUnderTest under(device);
    under.control.startDiscovery();
    under.control.close();
    under.control.close();
    QVERIFY(!under.control.TimerSearchDevice().isActive());
    under.control.startDiscovery(); // stays stopped once closing
    QVERIFY(!under.control.TimerSearchDevice().isActive());
    QTRY_COMPARE(device.received.size(), 1);
    QCOMPARE(device.received[0].toHex(' '), hex("05 05 81 80 E5 9A FC 06 06").toHex(' '));
}

void tst_DeviceControl::ticksKeepAFullIntervalAfterEachSend()
{
    // The device connects on a probe and unlinks on a version query, so the
    // ticks take turns: probe, version query, probe ... each answered.
    constexpr int interval = 20;
    MemoryTransport device;
    ControlUnderTest under(device, Timings{.searchIntervalMs = interval, .replyTimeoutMs = 1000});
    device.script = [](const QByteArray &payload) -> QList<QByteArray> {
        if (payload == hex("E6"))
            return {frame(hex("E6"))};
        if (payload == hex("E7"))
            return {frame(hex("E4"))};
        return {};
    };
    QElapsedTimer clock;
    QList<qint64> sentAtNs;
    connect(&under.link, &DeviceLink::frameSent, this, [&] {
        sentAtNs.append(clock.nsecsElapsed());
        // Each send lasts until its answer has been handled: the next tick
        // must count from the end of the send, not from when it was due.
        const bool wasConnected = under.control.Connected();
        QTRY_VERIFY(under.control.Connected() != wasConnected);
    });

    clock.start();
    under.control.startDiscovery();
    QTRY_VERIFY_WITH_TIMEOUT(sentAtNs.size() >= 16, 5000);
    const QByteArray commands = device.commands();
    for (qsizetype i = 0; i < commands.size(); ++i)
        QCOMPARE(commands[i], char(i % 2 == 0 ? cmdProbe : cmdGetVersion));
    // A floor only: a precise timer never fires early, so from one send to
    // the next there is at least the interval, however late each tick came.
    for (qsizetype i = 1; i < sentAtNs.size(); ++i) {
        const qint64 gapNs = sentAtNs[i] - sentAtNs[i - 1];
        QVERIFY2(gapNs >= qint64(interval) * 1000 * 1000,
                 qPrintable(QStringLiteral("send %1 came %2 us after the one before").arg(i).arg(gapNs / 1000)));
    }
}

// In a large batch a silent device is probed slowly; one that answers is
// asked for its version at the usual pace, not a slow probe interval later.
void tst_DeviceControl::answeredProbeLeavesTheSlowPace()
{
    MemoryTransport device;
    ControlUnderTest under(device, Timings{.searchIntervalMs = 20, .probeIntervalMs = 60000, .replyTimeoutMs = 1000});
    device.script = loader(0x21);
    under.control.startDiscovery();
    under.control.tick();
    QTRY_VERIFY(under.control.Connected());
    QTRY_VERIFY(device.payloads.size() >= 2);
    QCOMPARE(device.payloads[1], hex("E7"));
}

QTEST_GUILESS_MAIN(tst_DeviceControl)
#include "tst_devicecontrol.moc"
