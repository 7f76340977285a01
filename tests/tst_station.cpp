#include "records/boardhistory.h"
#include "records/record.h"
#include "records/reportwriter.h"
#include "station/boardgate.h"
#include "station/station.h"
#include "support/hook.h"
#include "support/memorynetwork.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quarnel;
using testsupport::MemoryBoard;
using testsupport::MemoryNetwork;
using testsupport::misprogram;
using testsupport::patternImage;

// The station engine in-process, over a network in memory with short
// timings: slots whose boards come and go, attempts, counts, stops, holds.
class tst_Station : public QObject {
    Q_OBJECT

private slots:
    void boards_data();
    void boards();
    void countGivesTheLastBoardItsRetries();
    void returningBoardIsNotRecordedAgain();
    void restartLeavesAnAttachedBoardUnrecorded_data();
    void restartLeavesAnAttachedBoardUnrecorded();
    void refusedLoaderGetsNoPageFrame();
    void silentDuringTheLookIsNoData();
    void slowSlotHoldsNoOther();
    void stopInEachPhase_data();
    void stopInEachPhase();
    void unwrittenRecordHoldsNewBoards();
    void pausedSlotSendsNothing();
    void failedBoardIsNotWrittenInALoop_data();
    void failedBoardIsNotWrittenInALoop();
    void boardSwappedQuicklyIsJudged();
    void lotEndsWithItsRecord();
    void scansAndTheRetestLimit();
    void historyHoldsOnlyALabelledBoard_data();
    void historyHoldsOnlyALabelledBoard();
    void limitCountsTriesBeforeARotation();
    void labelOnTwoSlotsIsRefused();
    void failingFixtureStopsItself();
    void largeBatchFindsEveryPresentDevice();
    void gateBeforeTheWrite_data();
    void gateBeforeTheWrite();
    void gateReadsThePendingRecord();
    void stateIsToldWithItsReason_data();
    void stateIsToldWithItsReason();
};

namespace {

/// What the station says, kept: the verdicts in order, and the records a
/// keeper was asked to keep (a keeper that can be told to refuse).
struct Recorder : StationObserver, RecordKeeper {
    bool keep(DeviceResult &result, QString &reason) override
    {
        ++asked;
        if (refuse > 0) {
            --refuse;
            reason = QStringLiteral("no room");
            return false;
        }
        kept.append(result);
        return true;
    }
    void verdict(const SlotStatus &, const DeviceResult &result) override { verdicts.append(result); }
    void sameBoardBack(const SlotStatus &) override { ++sameBoard; }
    void failedBoardBack(const SlotStatus &) override { ++failedBack; }
    void gone(const SlotStatus &) override { ++gones; }
    void recordHeld(const SlotStatus &, const QString &) override { ++held; }
    void heldAtStop(const SlotStatus &, const DeviceResult &, const QString &) override { ++heldAtTheStop; }
    void stateChanged(const SlotStatus &slot) override
    {
        if (slot.index == 0)
            states.append(stateText(slot));
    }
    static QString stateText(const SlotStatus &slot)
    {
        static const char *const reasons[]
            = {"none",        "paused", "fault", "record_held",   "room_wanted", "lot_complete", "interface_missing",
               "cannot_send", "scan",   "gate",  "history_unread"};
        return slotStateName(slot.state) + QLatin1Char('/') + QLatin1String(reasons[int(slot.reason)]);
    }
    bool keepLot(const LotSummary &summary, QString &) override
    {
        lots.append(summary);
        return true;
    }
    void labelWanted(const SlotStatus &) override { ++labelsWanted; }
    void boardNotBegun(const SlotStatus &, NotBegun why) override { notBegun.append(why); }
    void slotFault(const SlotStatus &, bool fault) override { faults += fault ? 1 : 0; }
    void updateStarted(const SlotStatus &slot, int, int) override
    {
        ++updates;
        if (whenUpdating)
            whenUpdating(slot);
    }
    void progress(const SlotStatus &, const UpdateProgress &p) override { lastPercent = p.percent; }

    QList<DeviceResult> kept;
    QList<DeviceResult> verdicts;
    int refuse = 0;
    int asked = 0;
    QList<LotSummary> lots;
    int labelsWanted = 0;
    QList<StationObserver::NotBegun> notBegun;
    int faults = 0;
    int sameBoard = 0;
    int failedBack = 0;
    int gones = 0;
    int held = 0;
    int heldAtTheStop = 0;
    QStringList states; ///< slot 0's, as told: "state/reason"
    int updates = 0;
    int lastPercent = -1;
    std::function<void(const SlotStatus &)> whenUpdating;
};

/// A check before the write that decides only when the test says so.
struct WaitingGate : BoardGate {
    void admit(const DeviceResult &, std::function<void(std::optional<QString>)> decide) override
    {
        decisions.append(std::move(decide));
    }
    QList<std::function<void(std::optional<QString>)>> decisions;
};

struct Rig {
    explicit Rig(int fixtures, StationPolicy policy = {}, BoardGate *gate = nullptr, bool stationMode = true)
    {
        QList<DeviceTarget> targets;
        for (int i = 0; i < fixtures; ++i)
            targets.append(DeviceTarget{MemoryNetwork::address(i), {}, 0, {}});
        // Short timings, but for a gone-after time the test chose.
        policy.station = stationMode;
        policy.searchIntervalMs = 10;
        policy.timeoutMs = 50;
        if (policy.goneAfterSeconds == defaults::GoneAfterSeconds)
            policy.goneAfterSeconds = 0.1;
        station = std::make_unique<Station>(network, targets, policy, patternImage());
        station->addObserver(recorder);
        station->setRecordKeeper(&recorder);
        station->setBoardGate(gate);
    }
    bool flashHoldsTheFile(const MemoryBoard &board) const
    {
        const int end = (LastUpdatePage + 1) * PageSize;
        return std::equal(board.flash->begin(), board.flash->begin() + end, patternImage().begin());
    }
    MemoryNetwork network;
    Recorder recorder;
    std::unique_ptr<Station> station;
};

StationPolicy policyWith(int attempts, int count)
{
    StationPolicy policy;
    policy.attempts = attempts;
    policy.count = count;
    return policy;
}

QList<Outcome> outcomesOf(const QList<DeviceResult> &results)
{
    QList<Outcome> outcomes;
    for (const DeviceResult &r : results)
        outcomes.append(r.outcome);
    return outcomes;
}

} // namespace

void tst_Station::boards_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("failing"); ///< attempts whose read-back differs
    QTest::addColumn<QList<Outcome>>("outcomes");
    QTest::addColumn<int>("updates");

    QTest::newRow("a good board") << 1 << 0 << QList{Outcome::Verified} << 1;
    QTest::newRow("a bad board, one attempt") << 1 << 1 << QList{Outcome::Failed} << 1;
    QTest::newRow("fail then good") << 2 << 1 << QList{Outcome::Verified} << 2;
    QTest::newRow("bad at every attempt") << 3 << 5 << QList{Outcome::Failed} << 3;
}

// A board left on its fixture is judged once, with as many attempts as it
// needs, and then only watched: however long it stays, it is neither
// written nor recorded again.
void tst_Station::boards()
{
    QFETCH(int, attempts);
    QFETCH(int, failing);
    QFETCH(QList<Outcome>, outcomes);
    QFETCH(int, updates);
    Rig rig(1, policyWith(attempts, 0));
    MemoryBoard &board = rig.network.attachBoard(0);
    misprogram(board, failing);
    rig.station->start();
    QTRY_COMPARE(rig.recorder.verdicts.size(), outcomes.size());
    QCOMPARE(outcomesOf(rig.recorder.verdicts), outcomes);
    QCOMPARE(rig.recorder.kept.size(), outcomes.size());
    QCOMPARE(rig.recorder.kept.first().attempts, updates);
    // Twenty probes answered after the verdict: still one record, no more writes.
    const int writes = board.writes;
    const int probes = rig.network.fixture(0).probes;
    QTRY_VERIFY(rig.network.fixture(0).probes >= probes + 20);
    QCOMPARE(board.writes, writes);
    QCOMPARE(rig.recorder.verdicts.size(), outcomes.size());
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
    QVERIFY(!rig.station->runCutShort());
}

// The lot's last board fails its first attempt after the count was reached:
// it still gets its retry and its record, and then the station stops.
void tst_Station::countGivesTheLastBoardItsRetries()
{
    Rig rig(1, policyWith(2, 1));
    misprogram(rig.network.attachBoard(0), 1);
    rig.station->start();
    QTRY_VERIFY(rig.station->isFinished());
    QCOMPARE(outcomesOf(rig.recorder.kept), QList{Outcome::Verified});
    QCOMPARE(rig.recorder.kept.first().attempts, 2);
}

void tst_Station::returningBoardIsNotRecordedAgain()
{
    Rig rig(1);
    rig.network.attachBoard(0);
    rig.station->start();
    QTRY_COMPARE(rig.recorder.verdicts.size(), 1);
    auto board = rig.network.removeBoard(0);
    QTRY_COMPARE(rig.recorder.gones, 1);
    // The same board back (its loader runs at every boot): read, left alone.
    const int writes = board->writes;
    rig.network.putBack(0, std::move(board));
    QTRY_COMPARE(rig.recorder.sameBoard, 1);
    QCOMPARE(rig.network.fixture(0).board->writes, writes);
    QCOMPARE(rig.recorder.kept.size(), 1);
    // A new board after it is written and recorded.
    rig.network.removeBoard(0);
    QTRY_COMPARE(rig.recorder.gones, 2);
    MemoryBoard &next = rig.network.attachBoard(0);
    QTRY_COMPARE(rig.recorder.kept.size(), 2);
    QCOMPARE(rig.recorder.kept.last().sequence, 2);
    QVERIFY(rig.flashHoldsTheFile(next));
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

void tst_Station::restartLeavesAnAttachedBoardUnrecorded_data()
{
    QTest::addColumn<QByteArray>("report"); ///< before the restart
    QTest::addColumn<bool>("recorded");
    const QByteArray verified = R"({"slot":"10.0.0.1","result":"verified","file_sha256":"aa"})"
                                "\n";
    QTest::newRow("its slot's last record: it holds the file") << verified << false;
    QTest::newRow("already current before") << QByteArray(verified).replace("verified", "already_current") << false;
    QTest::newRow("a hook's outcome after it") << verified
            + R"({"slot":"10.0.0.1","record":"hook","result":"failed"})"
              "\n" << false;
    QTest::newRow("its slot's last record: failed") << verified
            + R"({"slot":"10.0.0.1","result":"failed","file_sha256":"aa"})"
              "\n" << true;
    QTest::newRow("verified with another file") << QByteArray(verified).replace("aa", "bb") << true;
    QTest::newRow("verified on another slot") << QByteArray(verified).replace("10.0.0.1", "10.0.0.2") << true;
    QTest::newRow("no record") << QByteArray() << true;
}

// A station restarted with a board still attached: the slot's last record
// says its board held the file, and the board found there holds it, so it
// is that board, not recorded again (a summary counts it once). Anything
// else is a board of its own.
void tst_Station::restartLeavesAnAttachedBoardUnrecorded()
{
    QFETCH(QByteArray, report);
    QFETCH(bool, recorded);
    QBuffer before(&report);
    QVERIFY(before.open(QIODevice::ReadOnly));
    Rig rig(1);
    rig.station->setLastVerdicts(lastVerdictsBySlot(before, QStringLiteral("aa")));
    MemoryBoard &board = rig.network.attachBoard(0);
    std::copy(patternImage().begin(), patternImage().end(), board.flash->begin());
    rig.station->start();
    if (recorded) {
        QTRY_COMPARE(rig.recorder.kept.size(), 1);
        QCOMPARE(rig.recorder.kept.first().outcome, Outcome::AlreadyCurrent);
    } else {
        QTRY_COMPARE(rig.recorder.sameBoard, 1);
        QVERIFY(rig.recorder.kept.isEmpty());
    }
    QCOMPARE(board.writes, 0);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
    QCOMPARE(rig.recorder.kept.size(), recorded ? 1 : 0);
}

// A board that falls silent while the station reads what it holds, before
// any write: no data, in the read it stopped in, with nothing written and
// no page said to differ from the file.
void tst_Station::silentDuringTheLookIsNoData()
{
    Rig rig(1, policyWith(1, 1));
    MemoryBoard &board = rig.network.attachBoard(0);
    board.bend = [](std::uint8_t code, int page, const QByteArray &answer) {
        return code == cmdReadPage && page >= 100 ? QByteArray() : answer;
    };
    rig.station->start();
    QTRY_VERIFY(rig.station->isFinished());
    QCOMPARE(outcomesOf(rig.recorder.kept), QList{Outcome::NoData});
    const DeviceResult &record = rig.recorder.kept.first();
    QVERIFY(record.report.differences.isEmpty());
    QCOMPARE(record.report.lastRun, RunKind::Read);
    QCOMPARE(record.report.lastPageDone, 99);
    QVERIFY(!record.report.writeComplete);
    QCOMPARE(board.writes, 0);
}

void tst_Station::refusedLoaderGetsNoPageFrame()
{
    StationPolicy policy = policyWith(1, 1);
    policy.requireLoader = {QStringLiteral("2.02")};
    Rig rig(1, policy);
    rig.network.attachBoard(0).version = 0x21;
    rig.station->start();
    QTRY_VERIFY(rig.station->isFinished());
    QCOMPARE(outcomesOf(rig.recorder.kept), QList{Outcome::Refused});
    const DeviceResult &refused = rig.recorder.kept.first();
    QVERIFY(refused.refusal.has_value());
    QCOMPARE(refused.refusal->loaderVersion, 0x21);
    QCOMPARE(rig.network.fixture(0).pageFrames, 0);
}

// Slots go at their own pace: a board that answers slowly holds up no
// other slot's.
void tst_Station::slowSlotHoldsNoOther()
{
    Rig rig(2);
    rig.network.attachBoard(0);
    rig.network.fixture(0).answerDelayMs = 20;
    rig.network.attachBoard(1);
    rig.station->start();
    QTRY_COMPARE(rig.recorder.verdicts.size(), 1);
    QCOMPARE(rig.recorder.verdicts.first().target.address, MemoryNetwork::address(1));
    QTRY_VERIFY(rig.station->slot(0).state == SlotState::Updating);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
    QVERIFY(rig.station->runCutShort());
    // The slow board's update was cut short and recorded so.
    QCOMPARE(outcomesOf(rig.recorder.kept), (QList{Outcome::Verified, Outcome::Interrupted}));
}

void tst_Station::stopInEachPhase_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("stationMode");
    QTest::addColumn<bool>("cutShort");
    QTest::addColumn<QList<Outcome>>("kept"); ///< the records, and the verdicts told
    QTest::addColumn<int>("unrecorded");
    const QList<Outcome> none;
    const QList<Outcome> interrupted{Outcome::Interrupted};
    const QList<Outcome> verified{Outcome::Verified};
    // Each of the engine's phases, at a station and, where a one-shot run
    // stops otherwise, in one.
    QTest::newRow("waiting") << "waiting" << true << false << none << 0;
    QTest::newRow("waiting, one-shot") << "waiting" << false << false << interrupted << 0;
    QTest::newRow("updating") << "updating" << true << true << interrupted << 0;
    QTest::newRow("held: said as held, not as its verdict") << "held" << true << false << none << 1;
    QTest::newRow("parked") << "parked" << true << false << none << 0;
    QTest::newRow("labelling") << "labelling" << true << false << none << 0;
    QTest::newRow("labelling, one-shot") << "labelling" << false << false << interrupted << 0;
    QTest::newRow("gating") << "gating" << true << false << none << 0;
    QTest::newRow("gating, one-shot") << "gating" << false << false << interrupted << 0;
    QTest::newRow("watching") << "watching" << true << false << verified << 0;
    QTest::newRow("finished") << "finished" << true << false << verified << 0;
}

// A stop in any phase ends the station: an update cut short is recorded
// so, a board not begun is not recorded at a station (a one-shot run
// records its device as interrupted), a verdict whose record is still
// held is told as held, and every verdict told is one that was kept.
void tst_Station::stopInEachPhase()
{
    QFETCH(QString, phase);
    QFETCH(bool, stationMode);
    QFETCH(bool, cutShort);
    QFETCH(QList<Outcome>, kept);
    QFETCH(int, unrecorded);
    StationPolicy policy = policyWith(1, phase == QLatin1String("finished") ? 1 : 0);
    policy.scan = phase == QLatin1String("labelling");
    policy.waitSeconds = 60;
    WaitingGate gate;
    Rig rig(1, policy, phase == QLatin1String("gating") ? &gate : nullptr, stationMode);
    if (phase == QLatin1String("held"))
        rig.recorder.refuse = 1000;
    rig.station->start();
    if (phase == QLatin1String("parked"))
        QVERIFY(rig.station->setPaused(0, true));
    if (phase != QLatin1String("waiting") && phase != QLatin1String("parked")) {
        rig.network.attachBoard(0);
        // Slow enough to be caught in the middle of its update.
        rig.network.fixture(0).answerDelayMs = phase == QLatin1String("updating") ? 5 : 0;
    }
    if (phase == QLatin1String("waiting"))
        QTRY_VERIFY(rig.network.fixture(0).frames > 0 && rig.station->slot(0).state == SlotState::Waiting);
    else if (phase == QLatin1String("updating"))
        QTRY_VERIFY(rig.recorder.lastPercent >= 10);
    else if (phase == QLatin1String("held"))
        QTRY_COMPARE(rig.recorder.held, 1);
    else if (phase == QLatin1String("parked"))
        QCOMPARE(rig.station->slot(0).state, SlotState::Paused);
    else if (phase == QLatin1String("labelling"))
        QTRY_COMPARE(rig.recorder.labelsWanted, 1);
    else if (phase == QLatin1String("gating"))
        QTRY_COMPARE(gate.decisions.size(), 1);
    else if (phase == QLatin1String("watching"))
        QTRY_COMPARE(rig.recorder.verdicts.size(), 1);
    else if (phase == QLatin1String("finished"))
        QTRY_VERIFY(rig.station->isFinished());
    QSignalSpy finished(rig.station.get(), &Station::finished);
    rig.station->interrupt();
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
    QCOMPARE(finished.size(), phase == QLatin1String("finished") ? 0 : 1);
    QCOMPARE(rig.station->runCutShort(), cutShort);
    QCOMPARE(outcomesOf(rig.recorder.kept), kept);
    QCOMPARE(outcomesOf(rig.recorder.verdicts), kept);
    QCOMPARE(rig.recorder.heldAtTheStop, unrecorded);
    QCOMPARE(rig.station->slot(0).unrecorded, unrecorded);
    QVERIFY(rig.station->interrupted());
    // A gate that answers after the stop changes nothing, and nothing is
    // written after it.
    const int pageFrames = rig.network.fixture(0).pageFrames;
    for (const auto &decide : gate.decisions)
        decide(std::nullopt);
    QCoreApplication::processEvents();
    QCOMPARE(rig.network.fixture(0).pageFrames, pageFrames);
    QCOMPARE(rig.recorder.verdicts.size(), kept.size());
}

// A verdict whose record cannot be kept is held: it is not shown, no new
// board is begun on any slot, and once there is room the records follow in
// order and the station goes on.
void tst_Station::unwrittenRecordHoldsNewBoards()
{
    Rig rig(2);
    rig.recorder.refuse = 2;
    rig.network.attachBoard(0);
    rig.station->start();
    QTRY_COMPARE(rig.recorder.held, 1);
    QVERIFY(rig.recorder.verdicts.isEmpty());
    // A board put on the other slot meanwhile waits.
    rig.network.attachBoard(1);
    QTRY_VERIFY(rig.network.fixture(1).probes >= 5);
    QCOMPARE(rig.network.fixture(1).pageFrames, 0);
    QTRY_COMPARE(rig.recorder.kept.size(), 2);
    QCOMPARE(rig.recorder.kept.first().target.address, MemoryNetwork::address(0));
    QCOMPARE(outcomesOf(rig.recorder.verdicts), (QList{Outcome::Verified, Outcome::Verified}));
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

// A paused slot sends no frame, and its board waits; another slot goes on.
// Paused while updating, the board gets its verdict first.
void tst_Station::pausedSlotSendsNothing()
{
    Rig rig(2);
    rig.station->start();
    QVERIFY(rig.station->setPaused(0, true));
    QCOMPARE(rig.station->slot(0).state, SlotState::Paused);
    rig.network.attachBoard(0);
    rig.network.attachBoard(1);
    QTRY_COMPARE(rig.recorder.verdicts.size(), 1);
    QCOMPARE(rig.network.fixture(0).probes, 0);
    QCOMPARE(rig.network.fixture(0).pageFrames, 0);
    QVERIFY(rig.station->setPaused(0, false));
    QTRY_COMPARE(rig.recorder.verdicts.size(), 2);
    QCOMPARE(rig.recorder.verdicts.last().target.address, MemoryNetwork::address(0));
    // Paused in the middle of an update: judged, then quiet.
    rig.network.removeBoard(0);
    QTRY_VERIFY(rig.station->slot(0).state == SlotState::Waiting);
    rig.recorder.whenUpdating = [&](const SlotStatus &slot) { QVERIFY(rig.station->setPaused(slot.index, true)); };
    rig.network.attachBoard(0);
    QTRY_COMPARE(rig.recorder.verdicts.size(), 3);
    QVERIFY(rig.recorder.verdicts.last().good());
    QCOMPARE(rig.station->slot(0).state, SlotState::Paused);
    const int sent = rig.network.fixture(0).probes + rig.network.fixture(0).pageFrames;
    QTRY_VERIFY(rig.network.fixture(1).probes >= 20);
    QCOMPARE(rig.network.fixture(0).probes + rig.network.fixture(0).pageFrames, sent);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

void tst_Station::failedBoardIsNotWrittenInALoop_data()
{
    QTest::addColumn<bool>("resets");
    QTest::addColumn<double>("goneAfter");
    // A board that resets looks gone and back; a gone-after below the probe
    // interval would take every answer it misses for a removal.
    QTest::newRow("it resets") << true << 0.1;
    QTest::newRow("left on, gone-after below a probe") << false << 0.001;
}

// A board that fails for good is written once per its attempts: one that
// resets, or is left on however short --gone-after is, is neither written
// nor recorded again until another board has been put on the slot.
void tst_Station::failedBoardIsNotWrittenInALoop()
{
    QFETCH(bool, resets);
    QFETCH(double, goneAfter);
    StationPolicy policy;
    policy.goneAfterSeconds = goneAfter;
    Rig rig(1, policy);
    misprogram(rig.network.attachBoard(0), 1000);
    rig.station->start();
    QTRY_COMPARE(rig.recorder.kept.size(), 1);
    const int writes = rig.network.fixture(0).board->writes;
    for (int reset = 0; reset < (resets ? 3 : 1); ++reset) {
        if (resets) {
            auto board = rig.network.removeBoard(0);
            QTRY_COMPARE(rig.recorder.gones, reset + 1);
            rig.network.putBack(0, std::move(board));
            QTRY_COMPARE(rig.recorder.failedBack, reset + 1);
        } else {
            const int probes = rig.network.fixture(0).probes;
            QTRY_VERIFY(rig.network.fixture(0).probes >= probes + 30);
        }
    }
    QCOMPARE(rig.network.fixture(0).board->writes, writes);
    QCOMPARE(outcomesOf(rig.recorder.kept), QList{Outcome::Failed});
    // Another board is written, and recorded.
    rig.network.removeBoard(0);
    QTRY_VERIFY(rig.station->slot(0).state == SlotState::Waiting);
    rig.network.attachBoard(0);
    QTRY_COMPARE(rig.recorder.kept.size(), 2);
    QCOMPARE(rig.recorder.kept.last().outcome, Outcome::Verified);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

// A board swapped in faster than --gone-after: the missed probes between
// the two are seen, and the new board is judged by what it holds.
void tst_Station::boardSwappedQuicklyIsJudged()
{
    StationPolicy policy;
    policy.goneAfterSeconds = 3600;
    Rig rig(1, policy);
    rig.network.attachBoard(0);
    rig.station->start();
    QTRY_COMPARE(rig.recorder.kept.size(), 1);
    rig.network.removeBoard(0);
    const int frames = rig.network.fixture(0).frames;
    QTRY_VERIFY(rig.network.fixture(0).frames >= frames + 3);
    MemoryBoard &next = rig.network.attachBoard(0);
    QTRY_COMPARE(rig.recorder.kept.size(), 2);
    QVERIFY(rig.flashHoldsTheFile(next));
    QCOMPARE(rig.recorder.kept.last().sequence, 2);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

// A lot of two boards, one good at its second attempt: it ends once both
// have their verdicts, with its record, and the station stops.
void tst_Station::lotEndsWithItsRecord()
{
    StationPolicy policy = policyWith(2, 0);
    policy.lot = QStringLiteral("2412-07");
    policy.lotSize = 2;
    Rig rig(2, policy);
    rig.network.attachBoard(0);
    misprogram(rig.network.attachBoard(1), 1);
    rig.station->start();
    QTRY_VERIFY(rig.station->isFinished());
    QCOMPARE(rig.recorder.lots.size(), 1);
    const LotSummary &lot = rig.recorder.lots.first();
    QCOMPARE(lot.lot, QStringLiteral("2412-07"));
    QCOMPARE(lot.boards, 2);
    QCOMPARE(lot.verified, 2);
    QCOMPARE(lot.failed, 0);
    QCOMPARE(lot.firstPass, 1);
    QCOMPARE(lot.firstPassYield(), 0.5);
    QCOMPARE(lot.finalYield(), 1.0);
    for (const DeviceResult &record : rig.recorder.kept)
        QCOMPARE(record.lot, QStringLiteral("2412-07"));
}

// A board waits for its label before any page frame; a label tried as
// often as allowed (in the report before this run too) is refused, and the
// scans that have nothing to label are refused.
void tst_Station::scansAndTheRetestLimit()
{
    StationPolicy policy;
    policy.scan = true;
    policy.scanPattern = QStringLiteral("SN-[0-9]+");
    policy.boardAttempts = 2;
    Rig rig(1, policy);
    rig.station->setBoardHistory({{QStringLiteral("SN-1"), 2}});
    rig.station->start();
    QCOMPARE(rig.station->scan(0, QStringLiteral("SN-9")), Station::ScanOutcome::NoBoard);
    rig.network.attachBoard(0);
    QTRY_COMPARE(rig.recorder.labelsWanted, 1);
    QCOMPARE(rig.network.fixture(0).pageFrames, 0);
    QCOMPARE(rig.station->scan(0, QStringLiteral("not a label")), Station::ScanOutcome::Invalid);
    QCOMPARE(rig.station->scan(0, QStringLiteral("SN-1")), Station::ScanOutcome::Taken);
    QTRY_COMPARE(rig.recorder.kept.size(), 1);
    QCOMPARE(rig.recorder.kept.first().outcome, Outcome::Refused);
    QCOMPARE(rig.recorder.kept.first().refusal->kind, DeviceRefusal::Kind::RetestLimit);
    QCOMPARE(rig.network.fixture(0).pageFrames, 0);
    // The next board, labelled, is written; its label is in its record.
    rig.network.removeBoard(0);
    QTRY_VERIFY(rig.station->slot(0).state == SlotState::Waiting);
    rig.network.attachBoard(0);
    QTRY_COMPARE(rig.recorder.labelsWanted, 2);
    QCOMPARE(rig.station->scan(0, QStringLiteral("SN-2")), Station::ScanOutcome::Taken);
    QCOMPARE(rig.station->scan(0, QStringLiteral("SN-3")), Station::ScanOutcome::AlreadyScanned);
    QTRY_COMPARE(rig.recorder.kept.size(), 2);
    QCOMPARE(rig.recorder.kept.last().outcome, Outcome::Verified);
    QCOMPARE(rig.recorder.kept.last().board, QStringLiteral("SN-2"));
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

void tst_Station::historyHoldsOnlyALabelledBoard_data()
{
    QTest::addColumn<bool>("scan");
    QTest::addColumn<int>("earlierTries");
    QTest::addColumn<Outcome>("outcome");
    // Without a label there is nothing to check: served at once.
    QTest::newRow("unlabelled") << false << 0 << Outcome::Verified;
    QTest::newRow("labelled, at its limit") << true << 2 << Outcome::Refused;
    QTest::newRow("labelled, under it") << true << 1 << Outcome::Verified;
}

// The history is read while the slots serve boards: a board waits for it
// only once it has a label to check, and is then judged by it.
void tst_Station::historyHoldsOnlyALabelledBoard()
{
    QFETCH(bool, scan);
    QFETCH(int, earlierTries);
    QFETCH(Outcome, outcome);
    StationPolicy policy;
    policy.scan = scan;
    policy.boardAttempts = 2;
    Rig rig(1, policy);
    rig.station->awaitBoardHistory();
    rig.station->start();
    rig.network.attachBoard(0);
    if (scan) {
        QTRY_COMPARE(rig.recorder.labelsWanted, 1);
        QCOMPARE(rig.station->scan(0, QStringLiteral("SN-1")), Station::ScanOutcome::Taken);
        QCOMPARE(rig.recorder.notBegun, QList{StationObserver::NotBegun::HistoryUnread});
        // Its verdict would come within a few probes; none comes, and no
        // page frame goes out, until the history is in.
        const int probes = rig.network.fixture(0).probes;
        QTRY_VERIFY(rig.network.fixture(0).probes >= probes + 5);
        QCOMPARE(rig.recorder.verdicts.size(), 0);
        QCOMPARE(rig.network.fixture(0).pageFrames, 0);
        rig.station->setBoardHistory({{QStringLiteral("SN-1"), earlierTries}});
    }
    QTRY_COMPARE(rig.recorder.verdicts.size(), 1);
    QCOMPARE(rig.recorder.verdicts.first().outcome, outcome);
    if (outcome == Outcome::Refused) {
        QCOMPARE(rig.recorder.verdicts.first().refusal->tries, earlierTries);
        QCOMPARE(rig.network.fixture(0).pageFrames, 0);
    }
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

// A board at its limit, its tries in a report since renamed (SIGHUP told
// the station), after a restart: the tally kept beside the report counts
// them.
void tst_Station::limitCountsTriesBeforeARotation()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.jsonl"));
    {
        ReportWriter report;
        QVERIFY2(report.open(path), qPrintable(report.errorString()));
        DeviceResult tried;
        tried.outcome = Outcome::Failed;
        tried.board = QStringLiteral("SN-1");
        tried.started = QDateTime::currentDateTimeUtc();
        QVERIFY(report.write(tried, {}));
        QVERIFY(report.write(tried, {}));
        BoardHistory history(path);
        QSignalSpy ready(&history, &BoardHistory::ready);
        QSignalSpy kept(&history, &BoardHistory::tallyKept);
        history.start();
        QVERIFY(ready.wait(5000));
        QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
        QVERIFY2(report.reopen(), qPrintable(report.errorString()));
        history.reportReopened(ready.first().first().value<BoardTries>());
        QTRY_COMPARE(kept.size(), 2);
    }
    StationPolicy policy;
    policy.scan = true;
    policy.boardAttempts = 2;
    Rig rig(1, policy);
    BoardHistory history(path);
    QObject::connect(&history, &BoardHistory::ready, rig.station.get(),
                     [&rig](const BoardTries &tries) { rig.station->setBoardHistory(tries); });
    rig.station->awaitBoardHistory();
    history.start();
    rig.station->start();
    rig.network.attachBoard(0);
    QTRY_COMPARE(rig.recorder.labelsWanted, 1);
    QCOMPARE(rig.station->scan(0, QStringLiteral("SN-1")), Station::ScanOutcome::Taken);
    QTRY_COMPARE(rig.recorder.verdicts.size(), 1);
    QCOMPARE(rig.recorder.verdicts.first().outcome, Outcome::Refused);
    QCOMPARE(rig.recorder.verdicts.first().refusal->tries, 2);
    QCOMPARE(rig.network.fixture(0).pageFrames, 0);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

// One label is one board: scanned for a second slot while its board is on
// the first (being written, or judged and not yet gone), it is refused.
void tst_Station::labelOnTwoSlotsIsRefused()
{
    StationPolicy policy;
    policy.scan = true;
    Rig rig(2, policy);
    rig.station->start();
    rig.network.attachBoard(0);
    rig.network.attachBoard(1);
    QTRY_COMPARE(rig.recorder.labelsWanted, 2);
    rig.recorder.whenUpdating = [&](const SlotStatus &slot) {
        if (slot.index == 0)
            QCOMPARE(rig.station->scan(1, QStringLiteral("SN-1")), Station::ScanOutcome::OnAnotherSlot);
    };
    QCOMPARE(rig.station->scan(0, QStringLiteral("SN-1")), Station::ScanOutcome::Taken);
    QCOMPARE(rig.station->scan(1, QStringLiteral("SN-1")), Station::ScanOutcome::OnAnotherSlot);
    QCOMPARE(rig.station->slotWithLabel(QStringLiteral("SN-1")), 0);
    QTRY_COMPARE(rig.recorder.verdicts.size(), 1);
    rig.recorder.whenUpdating = {};
    QCOMPARE(rig.station->scan(1, QStringLiteral("SN-1")), Station::ScanOutcome::OnAnotherSlot);
    QCOMPARE(rig.network.fixture(1).pageFrames, 0);
    // Gone from the first slot, it may be scanned onto the second.
    rig.network.removeBoard(0);
    QTRY_COMPARE(rig.recorder.gones, 1);
    QCOMPARE(rig.station->slotWithLabel(QStringLiteral("SN-1")), -1);
    QCOMPARE(rig.station->scan(1, QStringLiteral("SN-1")), Station::ScanOutcome::Taken);
    QTRY_COMPARE(rig.recorder.verdicts.size(), 2);
    QCOMPARE(rig.recorder.verdicts.last().board, QStringLiteral("SN-1"));
    QCOMPARE(rig.recorder.verdicts.last().slot, rig.station->slot(1).name);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

// Two boards failed in a row put the slot at fault: the next board gets no
// frame until the fault is cleared.
void tst_Station::failingFixtureStopsItself()
{
    StationPolicy policy;
    policy.slotFaultAfter = 2;
    Rig rig(2, policy);
    rig.station->start();
    for (int board = 0; board < 2; ++board) {
        misprogram(rig.network.attachBoard(0), 1000);
        QTRY_COMPARE(rig.recorder.kept.size(), board + 1);
        rig.network.removeBoard(0);
        if (board == 0)
            QTRY_COMPARE(rig.recorder.gones, 1);
    }
    QTRY_COMPARE(rig.recorder.faults, 1);
    QCOMPARE(rig.station->slot(0).state, SlotState::Fault);
    // A board on the faulty fixture waits, while the other slot works.
    rig.network.attachBoard(0);
    const int frames = rig.network.fixture(0).frames;
    rig.network.attachBoard(1);
    QTRY_COMPARE(rig.recorder.kept.size(), 3);
    QCOMPARE(rig.recorder.kept.last().target.address, MemoryNetwork::address(1));
    QCOMPARE(rig.network.fixture(0).frames, frames);
    QVERIFY(rig.station->clearFault(0));
    QTRY_COMPARE(rig.recorder.kept.size(), 4);
    QCOMPARE(rig.recorder.kept.last().outcome, Outcome::Verified);
    QCOMPARE(rig.recorder.kept.last().target.address, MemoryNetwork::address(0));
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

// A batch too large to probe all at once: 150 of 200 targets are present,
// the last fifty silent. The silent ones' probes are bounded, the present
// ones' answers make room at once: every present device is probed at the
// usual time, not after the other targets' turns (which took 200 x 20 ms),
// and is updated well within the wait; the silent ones are reported absent.
void tst_Station::largeBatchFindsEveryPresentDevice()
{
    constexpr int Targets = 200;
    constexpr int Present = 150;
    StationPolicy policy;
    policy.waitSeconds = 1.5;
    Rig rig(Targets, policy, nullptr, false);
    for (int i = 0; i < Present; ++i)
        rig.network.attachBoard(i);
    rig.station->start();
    QTRY_VERIFY_WITH_TIMEOUT(rig.station->isFinished(), 30000);
    QCOMPARE(rig.recorder.verdicts.size(), Targets);
    const QList<Outcome> outcomes = outcomesOf(rig.recorder.verdicts);
    QCOMPARE(outcomes.count(Outcome::Verified), Present);
    QCOMPARE(outcomes.count(Outcome::NoDevice), Targets - Present);
    for (int i = 0; i < Present; ++i)
        QVERIFY(rig.flashHoldsTheFile(*rig.network.fixture(i).board));
    // Every silent target was probed.
    for (int i = Present; i < Targets; ++i)
        QVERIFY(rig.network.fixture(i).frames >= 1);
}

void tst_Station::gateBeforeTheWrite_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("reason");
    QTest::newRow("allows") << "/bin/sh -c 'cat >/dev/null'" << true << "";
    QTest::newRow("refuses, says why") << "/bin/sh -c 'cat >/dev/null; echo not routed to this station; exit 3'"
                                       << false << "not routed to this station";
    QTest::newRow("refuses, says nothing") << "/bin/sh -c 'exit 4'" << false << "exit 4";
    QTest::newRow("hangs") << "/bin/sleep 30" << false << "killed after 200 ms";
}

// The check before the write reads the pending record and decides; a check
// that hangs refuses the board at its limit. No page frame before it said yes.
void tst_Station::gateBeforeTheWrite()
{
    QFETCH(QString, command);
    QFETCH(bool, written);
    QFETCH(QString, reason);
    ResultHook hook(command, std::chrono::milliseconds(200));
    CommandGate gate(hook, ReportContext{});
    Rig rig(1, policyWith(1, 1), &gate);
    MemoryBoard &board = rig.network.attachBoard(0);
    rig.station->start();
    QTRY_VERIFY_WITH_TIMEOUT(rig.station->isFinished(), 10000);
    QCOMPARE(rig.recorder.kept.size(), 1);
    const DeviceResult &record = rig.recorder.kept.first();
    QCOMPARE(record.outcome, written ? Outcome::Verified : Outcome::Refused);
    QCOMPARE(board.writes > 0, written);
    if (!written) {
        QCOMPARE(rig.network.fixture(0).pageFrames, 0);
        QCOMPARE(record.refusal->reason, reason);
    }
}

// The gate is handed what is known before the write and nothing a verdict
// would say: no result, exit status or finish, nothing of a run.
void tst_Station::gateReadsThePendingRecord()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString input = dir.filePath(QStringLiteral("gate.in"));
    ResultHook hook(QStringLiteral("/bin/sh -c 'cat > \"$0\"' '%1'").arg(input));
    const ReportContext context{.host = QStringLiteral("line3"),
                                .file = QStringLiteral("fw.qvx"),
                                .fileSha256 = QStringLiteral("ab"),
                                .quarnelVersion = QStringLiteral("3.0.0"),
                                .stationRun = QStringLiteral("run-1"),
                                .signatureKeyId = QStringLiteral("KEY"),
                                .trustedComment = QStringLiteral("release 3")};
    CommandGate gate(hook, context);
    StationPolicy policy = policyWith(1, 1);
    policy.tags.insert(QStringLiteral("operator"), QStringLiteral("kim"));
    policy.lot = QStringLiteral("2412-07");
    Rig rig(1, policy, &gate);
    rig.network.attachBoard(0);
    rig.station->start();
    QTRY_VERIFY_WITH_TIMEOUT(rig.station->isFinished(), 10000);
    QCOMPARE(rig.recorder.kept.size(), 1);
    QCOMPARE(rig.recorder.kept.first().outcome, Outcome::Verified);

    QFile file(input);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray line = file.readAll();
    QVERIFY2(line.endsWith('\n') && line.count('\n') == 1, line.constData());
    QJsonParseError error;
    const QJsonObject pending = QJsonDocument::fromJson(line, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QStringList keys = pending.keys();
    QCOMPARE(
        keys,
        (QStringList{"device", "file", "file_sha256", "host", "loader_version", "lot", "mode", "pages",
                     "quarnel_version", "record", "sequence", "signature", "slot", "started", "station_run", "tags"}));
    QCOMPARE(pending.value(QStringLiteral("record")), QStringLiteral("pending"));
    // The rest as the board's record has it once written.
    const QJsonObject record = reportRecord(rig.recorder.kept.first(), context);
    keys.removeOne(QStringLiteral("record"));
    for (const QString &key : std::as_const(keys))
        QVERIFY2(pending.value(key) == record.value(key), qPrintable(key));
}

void tst_Station::stateIsToldWithItsReason_data()
{
    QTest::addColumn<QString>("story");
    QTest::addColumn<QStringList>("states");
    QTest::newRow("a board through its label and the gate")
        << "scan" << QStringList{"waiting/none", "waiting/scan", "waiting/gate", "updating/none", "verified/none"};
    QTest::newRow("a record held, then kept")
        << "held" << QStringList{"waiting/none", "updating/none", "updating/record_held", "verified/none"};
    QTest::newRow("paused and resumed before a board")
        << "paused" << QStringList{"waiting/none", "paused/paused", "waiting/none", "updating/none", "verified/none"};
    QTest::newRow("at fault, then cleared")
        << "fault" << QStringList{"waiting/none", "updating/none", "failed/none", "fault/fault", "waiting/none"};
}

// The engine tells each change of a slot's state with its reason, as it
// comes: no view has to work it out from other events.
void tst_Station::stateIsToldWithItsReason()
{
    QFETCH(QString, story);
    QFETCH(QStringList, states);
    StationPolicy policy = policyWith(1, 0);
    policy.scan = story == QLatin1String("scan");
    policy.slotFaultAfter = story == QLatin1String("fault") ? 1 : 0;
    WaitingGate gate;
    Rig rig(1, policy, story == QLatin1String("scan") ? &gate : nullptr);
    rig.recorder.refuse = story == QLatin1String("held") ? 1 : 0;
    rig.station->start();
    if (story == QLatin1String("paused")) {
        QVERIFY(rig.station->setPaused(0, true));
        QVERIFY(rig.station->setPaused(0, false));
    }
    MemoryBoard &board = rig.network.attachBoard(0);
    if (story == QLatin1String("fault"))
        misprogram(board, 1000);
    if (story == QLatin1String("scan")) {
        QTRY_COMPARE(rig.recorder.labelsWanted, 1);
        QCOMPARE(rig.station->scan(0, QStringLiteral("SN-1")), Station::ScanOutcome::Taken);
        QTRY_COMPARE(gate.decisions.size(), 1);
        QCOMPARE(rig.station->slot(0).reason, SlotReason::Gate);
        gate.decisions.first()(std::nullopt);
    }
    if (story == QLatin1String("fault")) {
        QTRY_COMPARE(rig.recorder.faults, 1);
        QVERIFY(rig.station->clearFault(0));
    }
    // What follows (the next board on the cleared slot) is another story.
    QTRY_VERIFY(rig.recorder.states.size() >= states.size());
    QCOMPARE(rig.recorder.states.mid(0, states.size()), states);
    rig.station->interrupt();
    QTRY_VERIFY(rig.station->isFinished());
}

QTEST_GUILESS_MAIN(tst_Station)
#include "tst_station.moc"
