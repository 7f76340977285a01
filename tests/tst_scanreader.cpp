#include "cli/scanreader.h"
#include "station/station.h"
#include "support/capturedconsole.h"
#include "support/memorynetwork.h"
#include "web/slotboard.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnel;
using testsupport::CapturedConsole;
using testsupport::MemoryNetwork;
using testsupport::patternImage;

// The labels' source of a station as the operator handles it: a scanner
// unplugged and plugged in again, a FIFO removed and made again. A board
// waiting for its label is told, and a scanner that comes back is read.
class tst_ScanReader : public QObject {
    Q_OBJECT

private slots:
    void lostScannerSaidAndReadAgain_data();
    void lostScannerSaidAndReadAgain();
};

namespace {

struct Watcher : StationObserver, RecordKeeper {
    bool keep(DeviceResult &result, QString &) override
    {
        kept.append(result);
        return true;
    }
    bool keepLot(const LotSummary &, QString &) override { return true; }
    void labelWanted(const SlotStatus &) override { ++labelsWanted; }
    void scannerLost(const SlotStatus &slot, bool lost) override
    {
        QCOMPARE(slot.scannerLost, lost);
        told.append(lost);
    }
    QList<DeviceResult> kept;
    int labelsWanted = 0;
    QList<bool> told;
};

bool writeAll(int fd, const QByteArray &bytes)
{
    return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

} // namespace

void tst_ScanReader::lostScannerSaidAndReadAgain_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("madeAgainAtOnce");
    // Removed, and made again only once the loss was said.
    QTest::newRow("FIFO removed, made again") << "fifo" << false;
    // Made again before the station looked: another file at the same path.
    QTest::newRow("FIFO replaced at once") << "fifo" << true;
    // A serial scanner unplugged: its device hangs up.
    QTest::newRow("terminal hung up") << "pty" << false;
}

void tst_ScanReader::lostScannerSaidAndReadAgain()
{
    QFETCH(QString, source);
    QFETCH(bool, madeAgainAtOnce);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));

    MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    policy.scan = true;
    policy.searchIntervalMs = 10;
    policy.timeoutMs = 50;
    policy.goneAfterSeconds = 0.1;
    Station station(network, {DeviceTarget{MemoryNetwork::address(0), {}, 0, {}}}, policy, patternImage());
    Watcher watcher;
    station.addObserver(watcher);
    // The page's board of slots.
    SlotBoard page({station.slot(0)}, ReportContext{});
    station.addObserver(page);
    station.setRecordKeeper(&watcher);
    CapturedConsole console;
    ScanReader reader(station, console.console);

    QString path = dir.filePath(QStringLiteral("scanner"));
    int master = -1;
    if (source == u"pty") {
        int slave = -1;
        char name[128] = {};
        QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        path = QString::fromLocal8Bit(name);
    } else {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    const auto closeMaster = qScopeGuard([&master] {
        if (master >= 0)
            ::close(master);
    });
    QVERIFY2(reader.open(path), qPrintable(reader.errorString()));
    station.start();
    network.attachBoard(0);
    QTRY_COMPARE(watcher.labelsWanted, 1);

    const QByteArray name = QFile::encodeName(path);
    if (source == u"pty") {
        ::close(master);
        master = -1;
    } else {
        QCOMPARE(::unlink(name.constData()), 0);
        if (madeAgainAtOnce)
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    }
    QTRY_VERIFY(!watcher.told.isEmpty());
    QCOMPARE(watcher.told.first(), true);
    QVERIFY(station.slot(0).scannerLost || madeAgainAtOnce);
    QCOMPARE(page.slotJson(0, false).value(QStringLiteral("scanner_lost")).toBool(), !madeAgainAtOnce);
    const QString said = CapturedConsole::text(console.err);
    QVERIFY2(said.contains(QStringLiteral("scanner %1: ").arg(path)), qPrintable(said));
    if (source == u"pty") {
        // Its device gone for good: the board still waits, nothing written.
        QCOMPARE(network.fixture(0).pageFrames, 0);
        station.interrupt();
        QTRY_VERIFY(station.isFinished());
        return;
    }

    if (!madeAgainAtOnce)
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    QTRY_COMPARE(watcher.told, (QList<bool>{true, false}));
    QVERIFY(!station.slot(0).scannerLost);
    QVERIFY(!page.slotJson(0, false).contains(QStringLiteral("scanner_lost")));
    QCOMPARE(page.slotJson(0, false).value(QStringLiteral("state")).toString(), QStringLiteral("label_wanted"));
    // The FIFO made again is the one read: the scan reaches the board.
    const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(writer >= 0);
    QVERIFY(writeAll(writer, "SN-7\n"));
    ::close(writer);
    QTRY_COMPARE_WITH_TIMEOUT(watcher.kept.size(), 1, 10000);
    QCOMPARE(watcher.kept.first().board, QStringLiteral("SN-7"));
    QCOMPARE(watcher.kept.first().outcome, Outcome::Verified);
    station.interrupt();
    QTRY_VERIFY(station.isFinished());
}

QTEST_GUILESS_MAIN(tst_ScanReader)
#include "tst_scanreader.moc"
