#include "control/devicecontrol.h"
#include "control/updaterun.h"
#include "link/devicelink.h"
#include "support/flashdevice.h"
#include "support/recordingview.h"
#include "support/testsupport.h"

#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace quarnel;
using namespace testsupport;

// The update run against a scripted flash loader over the in-memory transport.
class tst_UpdateRun : public QObject {
    Q_OBJECT

private slots:
    void goodDeviceVerifies();
    void changedByteOnReadBackFails();
    void silenceAfterPage10OfTheWriteRun();
    void readAnswerNamingPage500IsStoredAtPage0();
    void startRunAnswerAcknowledgesTheFirstPage();
    void noEvidenceIsNoSuccess_data();
    void noEvidenceIsNoSuccess();
    void gaugePercentages();
    void retriesRecoverLostAnswers();
    void retriesTakeOnlyTheAnswerForThePageAskedFor();
    void aLateAcknowledgementIsNotTheNextPagesOwn_data();
    void aLateAcknowledgementIsNotTheNextPagesOwn();
    void aSecondAnswerShowsAResendNeedless_data();
    void aSecondAnswerShowsAResendNeedless();
    void learntWaitsStartFromWhatTheDeviceTaught_data();
    void learntWaitsStartFromWhatTheDeviceTaught();
    void verifyOnlyWritesNothing();
    void skipIfCurrent_data();
    void skipIfCurrent();
    void verdictOfAReport_data();
    void verdictOfAReport();
    void discoveryPausesForTheWholeUpdate();
};

/// What the device sends instead of a read answer, given the whole answer
/// it would have sent (code, page, 256 bytes).
using BentReadAnswer = std::function<QByteArray(const QByteArray &whole)>;
Q_DECLARE_METATYPE(BentReadAnswer)
Q_DECLARE_METATYPE(quarnel::VerifyReport)

namespace {

struct RunUnderTest {
    explicit RunUnderTest(MemoryFlashDevice &flashDevice, RunOptions options = {},
                          Timings timings = {.searchIntervalMs = 300, .replyTimeoutMs = 150})
        : link(flashDevice.device)
        , control(link, timings)
        , run(control, *fileImage, *readBack, options)
    {
        flashDevice.device.attach(link);
        view.watch(control);
        for (int i = 0; i < FlashImageSize; ++i)
            (*fileImage)[std::size_t(i)] = std::uint8_t(i * 7 + i / 256);
    }

    RecordingView view;
    DeviceLink link;
    DeviceControl control;
    std::unique_ptr<FlashImage> fileImage = std::make_unique<FlashImage>();
    std::unique_ptr<FlashImage> readBack = std::make_unique<FlashImage>();
    UpdateRun run;
};

bool sameUpdateRange(const FlashImage &a, const FlashImage &b)
{
    return std::equal(a.begin(), a.begin() + (LastUpdatePage + 1) * PageSize, b.begin());
}

} // namespace

void tst_UpdateRun::goodDeviceVerifies()
{
    MemoryFlashDevice flash;
    RunUnderTest under(flash);
    const VerifyReport report = runToEnd(under.run);

    QVERIFY(report.successful);
    QCOMPARE(under.view.messages, QStringList{verifySuccessfulText()});
    QVERIFY(under.view.finished);
    QVERIFY(under.control.TimerSearchDevice().isActive());
    QVERIFY(sameUpdateRange(*flash.flash, *under.fileImage));

    // E3, 224 writes, E3, 224 reads: every byte as it must go out.
    const QList<QByteArray> &sent = flash.device.payloads;
    QCOMPARE(sent.size(), 2 + 2 * 224);
    QCOMPARE(sent[0], hex("E3"));
    QCOMPARE(sent[225], hex("E3"));
    for (int page = 0; page < 224; ++page) {
        const QByteArray expectedWrite = QByteArray("\xE1") + char(page >> 8) + char(page & 0xFF)
            + QByteArray(reinterpret_cast<const char *>(under.fileImage->data()) + page * PageSize, PageSize);
        QCOMPARE(sent[1 + page], expectedWrite);
        QCOMPARE(sent[226 + page], QByteArray("\xE2") + char(page >> 8) + char(page & 0xFF));
    }
    QCOMPARE(under.view.statusHistory, (QStringList{writeRunText(), readRunText()}));
}

void tst_UpdateRun::changedByteOnReadBackFails()
{
    MemoryFlashDevice flash;
    flash.bend = [](std::uint8_t code, int page, QByteArray answer) {
        if (code == cmdReadPage && page == 200)
            answer[3 + 17] = char(answer[3 + 17] ^ 0x01);
        return answer;
    };
    RunUnderTest under(flash);
    const VerifyReport report = runToEnd(under.run);

    QVERIFY(!report.successful);
    QCOMPARE(under.view.messages, QStringList{verifyFailedText()});
    QCOMPARE(report.differences.size(), 1);
    QCOMPARE(report.differences[0].page, 200);
    QCOMPARE(report.differences[0].offset, 200 * 256 + 17);
    QCOMPARE(report.differences[0].device, std::uint8_t((*under.fileImage)[200 * 256 + 17] ^ 0x01));
    QVERIFY(report.unansweredPages.isEmpty());
}

void tst_UpdateRun::silenceAfterPage10OfTheWriteRun()
{
    MemoryFlashDevice flash;
    flash.bend = [&flash](std::uint8_t code, int page, const QByteArray &answer) {
        return code == cmdWritePage && page > 10 && flash.starts == 1 ? QByteArray() : answer;
    };
    RunUnderTest under(flash);
    const VerifyReport report = runToEnd(under.run);

    QCOMPARE(flash.writes, 12); // pages 0..11 went out; 11 was never answered
    QCOMPARE(under.view.messages, (QStringList{noDataText(), verifyFailedText()}));
    const QByteArray commands = flash.device.commands();
    QCOMPARE(commands.left(13), QByteArray("\xE3") + QByteArray(12, char(cmdWritePage)));
    QCOMPARE(flash.device.payloads[13], hex("E3"));
    QCOMPARE(flash.device.payloads[14], hex("E2 00 00"));
    QCOMPARE(flash.reads, 224);
    QVERIFY(!report.successful);
    // Page 11 was programmed but never acknowledged; page 12 never went out.
    QCOMPARE(report.differences.first().page, 12);
}

void tst_UpdateRun::readAnswerNamingPage500IsStoredAtPage0()
{
    MemoryFlashDevice flash;
    flash.bend = [](std::uint8_t code, int page, QByteArray answer) {
        if (code == cmdReadPage && page == 5) {
            answer[1] = char(500 >> 8);
            answer[2] = char(500 & 0xFF);
        }
        return answer;
    };
    RunUnderTest under(flash);
    const VerifyReport report = runToEnd(under.run);

    // Page 0 was overwritten with page 5's bytes; page 5 was never vouched for.
    QVERIFY(std::equal(under.readBack->begin(), under.readBack->begin() + PageSize,
                       under.fileImage->begin() + 5 * PageSize));
    QVERIFY(!report.successful);
    QCOMPARE(report.unansweredPages, QList<int>{5});
}

void tst_UpdateRun::startRunAnswerAcknowledgesTheFirstPage()
{
    MemoryFlashDevice flash;
    flash.startAnswer = hex("E3");
    flash.bend = [](std::uint8_t code, int page, const QByteArray &answer) {
        return code == cmdWritePage && page == 0 ? QByteArray() : answer;
    };
    RunUnderTest under(flash);
    const VerifyReport report = runToEnd(under.run);

    QCOMPARE(flash.writes, 224);
    QVERIFY(report.writeComplete);
    QVERIFY(!under.view.messages.contains(noDataText()));
}

void tst_UpdateRun::noEvidenceIsNoSuccess_data()
{
    QTest::addColumn<BentReadAnswer>("readAnswer");
    QTest::addColumn<bool>("everyBentReadAnswered");
    const auto always
        = [](const QByteArray &sent) { return BentReadAnswer([sent](const QByteArray &) { return sent; }); };
    QTest::newRow("reads never answered") << always(QByteArray()) << false;
    QTest::newRow("reads answered by a bare code") << always(hex("E2")) << true;
    QTest::newRow("reads answered by a write acknowledgement") << always(hex("E1 00 00")) << true;
    // The two rows below each meet one half of the rule and fail the other:
    // a read answer counts only with the read code and all 259 bytes.
    QTest::newRow("reads answered by the header alone, naming the page")
        << BentReadAnswer([](const QByteArray &whole) { return whole.left(3); }) << true;
    QTest::newRow("reads answered in full under the write code") << BentReadAnswer([](QByteArray whole) {
        whole[0] = char(cmdWritePage);
        return whole;
    }) << true;
}

void tst_UpdateRun::noEvidenceIsNoSuccess()
{
    // A file of zeros against a read-back image that nothing filled: the
    // bytes compare equal, but nothing came back to prove it.
    QFETCH(BentReadAnswer, readAnswer);
    QFETCH(bool, everyBentReadAnswered);
    MemoryFlashDevice flash;
    flash.bend = [readAnswer](std::uint8_t code, int, const QByteArray &answer) {
        return code == cmdReadPage ? readAnswer(answer) : answer;
    };
    RunUnderTest under(flash);
    under.fileImage->fill(0);
    const VerifyReport report = runToEnd(under.run);

    QVERIFY(!report.successful);
    QCOMPARE(under.view.messages.last(), QStringLiteral("Verify Failed"));
    if (everyBentReadAnswered) {
        // The run went through: the verdict, not a missing answer, refused it.
        QCOMPARE(flash.reads, 224);
        QCOMPARE(under.view.messages.size(), 1);
    }
    QVERIFY(report.differences.isEmpty());
    QVERIFY(!report.unansweredPages.isEmpty());
}

void tst_UpdateRun::gaugePercentages()
{
    MemoryFlashDevice flash;
    RunUnderTest under(flash);
    runToEnd(under.run);

    // Each run: shown before its first page, then one step per page.
    QCOMPARE(under.view.gaugeFirst, 0);
    QCOMPARE(under.view.gaugeLast, 223);
    QCOMPARE(under.view.percents.size(), 2 * 225);
    for (const int run : {0, 225}) {
        QCOMPARE(under.view.percents[run], 0);
        QCOMPARE(under.view.percents[run + 1 + 222], 99); // truncated, not rounded
        QCOMPARE(under.view.percents[run + 224], 100);
    }
    QVERIFY(!under.view.gaugeVisible);
}

void tst_UpdateRun::retriesRecoverLostAnswers()
{
    MemoryFlashDevice flash;
    int dropped = 0;
    QSet<int> answered;
    flash.bend = [&dropped, &answered](std::uint8_t code, int page, const QByteArray &answer) {
        // The first answer to every seventh page of each run is lost.
        const int key = page * 2 + (code == cmdReadPage);
        const bool first = !answered.contains(key);
        answered.insert(key);
        if (first && page % 7 == 3) {
            ++dropped;
            return QByteArray();
        }
        return answer;
    };
    RunUnderTest under(flash, RunOptions{.retries = 2, .answers = AnswerRule::PageAskedFor},
                       Timings{.searchIntervalMs = 300, .replyTimeoutMs = 100});
    const VerifyReport report = runToEnd(under.run);

    QVERIFY(dropped > 0);
    QVERIFY(report.successful);
    QCOMPARE(under.view.messages, QStringList{verifySuccessfulText()});
}

void tst_UpdateRun::retriesTakeOnlyTheAnswerForThePageAskedFor()
{
    MemoryFlashDevice flash;
    // Every read answer comes with a stale answer for another page in front
    // of it, in the same datagram: without retries that would not verify.
    flash.device.script = [base = flash.device.script](const QByteArray &payload) {
        QList<QByteArray> answers = base(payload);
        if (!payload.isEmpty() && std::uint8_t(payload[0]) == cmdReadPage && !answers.isEmpty()) {
            QByteArray stale = payloadOf(answers[0]);
            stale[2] = char(stale[2] ^ 0x01);
            stale[10] = char(stale[10] ^ 0x55);
            answers[0] = frame(stale) + answers[0] + frame(stale);
        }
        return answers;
    };
    RunUnderTest under(flash, RunOptions{.retries = 1, .answers = AnswerRule::PageAskedFor});
    QVERIFY(runToEnd(under.run).successful);
}

// Page 10's first answer comes late: after the page was sent again and
// answered, just when page 11's frame is lost on its way. Taken for page
// 11's acknowledgement, it would leave page 11 unwritten; it is page 10's,
// so page 11 is sent again and written.
void tst_UpdateRun::aLateAcknowledgementIsNotTheNextPagesOwn_data()
{
    QTest::addColumn<bool>("learnWait");
    QTest::newRow("learnt wait") << true;
    QTest::newRow("fixed wait") << false;
}

void tst_UpdateRun::aLateAcknowledgementIsNotTheNextPagesOwn()
{
    QFETCH(bool, learnWait);
    constexpr int Late = 10;
    MemoryFlashDevice flash;
    QList<QByteArray> held;
    int lateSends = 0;
    int nextSends = 0;
    flash.device.script = [base = flash.device.script, &held, &lateSends, &nextSends](const QByteArray &payload) {
        if (payload.size() > PageHeaderLength && std::uint8_t(payload[0]) == cmdWritePage) {
            const int page = pageNumberOf(bytes(payload));
            if (page == Late && ++lateSends == 1) {
                held = base(payload);
                return QList<QByteArray>{};
            }
            if (page == Late + 1 && ++nextSends == 1)
                return held; // the frame is lost; the late answer arrives
        }
        return base(payload);
    };
    RunUnderTest under(flash, RunOptions{.retries = 2, .answers = AnswerRule::PageAskedFor, .learnWait = learnWait},
                       Timings{.searchIntervalMs = 300, .replyTimeoutMs = 100});
    const VerifyReport report = runToEnd(under.run);

    QCOMPARE(nextSends, 2);
    QCOMPARE(report.resends, 2);
    QVERIFY2(report.successful, qPrintable(under.view.messages.join(QLatin1Char('|'))));
}

// Page 20 of each run is sent again after its first send went unanswered
// for the wait; its answers, if any, come 20 ms after the resend, in the
// order given (no answer is lost on the way). Two answers show that the
// first send was answered late, not lost, whatever their order; one shows
// nothing.
void tst_UpdateRun::aSecondAnswerShowsAResendNeedless_data()
{
    QTest::addColumn<QList<int>>("answered"); // the sends answered, in order: 1 first, 2 the resend
    QTest::addColumn<int>("needless");
    QTest::newRow("the first send's answer, then the resend's") << QList<int>{1, 2} << 2;
    QTest::newRow("the resend's answer, then the first send's") << QList<int>{2, 1} << 2;
    QTest::newRow("the first send's answer alone") << QList<int>{1} << 0;
    QTest::newRow("the resend's answer alone") << QList<int>{2} << 0;
}

void tst_UpdateRun::aSecondAnswerShowsAResendNeedless()
{
    QFETCH(QList<int>, answered);
    QFETCH(int, needless);
    constexpr int Late = 20;
    MemoryFlashDevice flash;
    QMap<int, QByteArray> held; // answers of this run's page 20, by send
    flash.device.script = [&, base = flash.device.script](const QByteArray &payload) {
        const auto code = payload.isEmpty() ? 0 : std::uint8_t(payload[0]);
        if (code == cmdStartRun)
            held.clear();
        if ((code != cmdWritePage && code != cmdReadPage) || pageNumberOf(bytes(payload)) != Late)
            return base(payload);
        const QList<QByteArray> answers = base(payload);
        held.insert(int(held.size()) + 1, answers.value(0));
        if (held.size() == 2) {
            QTimer::singleShot(20, &flash.device, [&flash, &held, answered] {
                for (const int send : answered)
                    flash.device.send(held.value(send));
            });
        }
        return QList<QByteArray>{};
    };
    // The resend is the last try, and waits the whole time-out.
    RunUnderTest under(flash, RunOptions{.retries = 1, .answers = AnswerRule::PageAskedFor, .learnWait = true},
                       Timings{.searchIntervalMs = 300, .replyTimeoutMs = 2000});
    const VerifyReport report = runToEnd(under.run);

    QVERIFY2(report.successful, qPrintable(under.view.messages.join(QLatin1Char('|'))));
    QCOMPARE(report.resends, 2);
    QCOMPARE(report.needlessResends, needless);
}

// The first write waits the first guess; the first read waits what the
// writes taught, not a guess again, and not the doubling that a lost last
// acknowledgement leaves in force.
void tst_UpdateRun::learntWaitsStartFromWhatTheDeviceTaught_data()
{
    QTest::addColumn<bool>("lastWriteLost");
    QTest::newRow("writes all answered at once") << false;
    QTest::newRow("the last write answered only when sent again") << true;
}

void tst_UpdateRun::learntWaitsStartFromWhatTheDeviceTaught()
{
    QFETCH(bool, lastWriteLost);
    struct Waits : ControlObserver {
        QList<std::pair<RunKind, int>> timedOut;
        void replyTimedOut(RunKind kind, int page, int waitedMs) override
        {
            if (page == FirstUpdatePage)
                timedOut.append({kind, waitedMs});
        }
    } waits;
    MemoryFlashDevice flash;
    QSet<int> answered;
    flash.bend = [&answered, lastWriteLost](std::uint8_t code, int page, const QByteArray &answer) {
        const int key = page * 2 + (code == cmdReadPage);
        const bool first = !answered.contains(key);
        answered.insert(key);
        const bool lost = page == FirstUpdatePage || (lastWriteLost && code == cmdWritePage && page == LastUpdatePage);
        return first && lost ? QByteArray() : answer;
    };
    RunUnderTest under(flash, RunOptions{.retries = 2, .answers = AnswerRule::PageAskedFor, .learnWait = true},
                       Timings{.searchIntervalMs = 300, .replyTimeoutMs = 1000});
    under.control.addObserver(waits);
    const VerifyReport report = runToEnd(under.run);

    QVERIFY(report.successful);
    QCOMPARE(report.resends, lastWriteLost ? 3 : 2);
    const QList<std::pair<RunKind, int>> expected{{RunKind::Write, ReplyWaitFirstMs},
                                                  {RunKind::Read, report.writeWaitMs}};
    QCOMPARE(waits.timedOut, expected);
    QVERIFY(report.writeWaitMs < ReplyWaitFirstMs);
}

void tst_UpdateRun::verifyOnlyWritesNothing()
{
    MemoryFlashDevice flash;
    RunUnderTest under(flash, RunOptions{.verifyOnly = true});
    std::copy(under.fileImage->begin(), under.fileImage->end(), flash.flash->begin());
    QVERIFY(runToEnd(under.run).successful);
    QCOMPARE(flash.writes, 0);
    QCOMPARE(flash.reads, 224);
}

void tst_UpdateRun::skipIfCurrent_data()
{
    QTest::addColumn<int>("differingPage"); // -1: the device holds the file; 999: it holds none of it
    QTest::addColumn<int>("silentAfter"); // the pages it answers before it falls silent; -1: it does not
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("writes");
    QTest::addColumn<int>("reads");
    QTest::newRow("already current") << -1 << -1 << int(Outcome::AlreadyCurrent) << 0 << 224;
    QTest::newRow("one page differs") << 100 << -1 << int(Outcome::Verified) << 224 << 448;
    QTest::newRow("the last page differs") << 223 << -1 << int(Outcome::Verified) << 224 << 448;
    // Silent on the first read: nothing is written to a device not heard.
    QTest::newRow("silent") << -1 << 0 << int(Outcome::NoData) << 0 << 1;
    // Silent halfway through the look at a board that holds something
    // else: no data, not a failed verify of pages nobody wrote.
    QTest::newRow("silent in the look, holding other firmware") << 999 << 101 << int(Outcome::NoData) << 0 << 102;
}

void tst_UpdateRun::skipIfCurrent()
{
    QFETCH(int, differingPage);
    QFETCH(int, silentAfter);
    QFETCH(int, outcome);
    QFETCH(int, writes);
    QFETCH(int, reads);
    MemoryFlashDevice flash;
    RunUnderTest under(flash, RunOptions{.skipIfCurrent = true},
                       Timings{.searchIntervalMs = 300, .replyTimeoutMs = 50});
    std::copy(under.fileImage->begin(), under.fileImage->end(), flash.flash->begin());
    if (differingPage == 999)
        std::fill(flash.flash->begin(), flash.flash->end(), std::uint8_t(0xFF));
    else if (differingPage >= 0)
        (*flash.flash)[std::size_t(differingPage) * PageSize + 7] ^= 0xFF;
    if (silentAfter >= 0) {
        flash.bend = [silentAfter](std::uint8_t, int page, const QByteArray &answer) {
            return page < silentAfter ? answer : QByteArray();
        };
    }
    const VerifyReport report = runToEnd(under.run);
    QCOMPARE(int(report.outcome()), outcome);
    QCOMPARE(flash.writes, writes);
    QCOMPARE(flash.reads, reads);
    QCOMPARE(report.alreadyCurrent, outcome == int(Outcome::AlreadyCurrent));
    if (outcome != int(Outcome::NoData)) {
        QVERIFY(sameUpdateRange(*flash.flash, *under.fileImage));
    } else {
        // Where it stopped: the read, at the last page it answered; no
        // page said to differ, and none of the write run's.
        QVERIFY(report.differences.isEmpty());
        QCOMPARE(report.unansweredPages.size(), 224 - silentAfter);
        QCOMPARE(report.lastRun, RunKind::Read);
        QCOMPARE(report.lastPageDone, silentAfter - 1);
        QVERIFY(!report.writeComplete);
        QVERIFY(!under.view.outcomes.contains(Outcome::Failed));
    }
}

void tst_UpdateRun::verdictOfAReport_data()
{
    QTest::addColumn<VerifyReport>("report");
    QTest::addColumn<int>("outcome");
    VerifyReport matched;
    matched.successful = true;
    matched.writeComplete = true;
    QTest::newRow("matched, write complete") << matched << int(Outcome::Verified);
    VerifyReport incomplete = matched;
    incomplete.writeComplete = false;
    // The read-back matched, but the update asked for did not happen.
    QTest::newRow("matched, write run stopped short") << incomplete << int(Outcome::Failed);
    VerifyReport verifyOnly = incomplete;
    verifyOnly.verifyOnly = true;
    QTest::newRow("verify only, nothing to write") << verifyOnly << int(Outcome::Verified);
    VerifyReport silent;
    silent.writeComplete = true;
    silent.unansweredPages = {100, 101};
    QTest::newRow("pages never came back") << silent << int(Outcome::NoData);
    VerifyReport differs = silent;
    differs.differences = {PageDifference{.page = 3}};
    QTest::newRow("a page differs too") << differs << int(Outcome::Failed);
    VerifyReport aborted = matched;
    aborted.aborted = true;
    QTest::newRow("interrupted") << aborted << int(Outcome::Interrupted);
}

void tst_UpdateRun::verdictOfAReport()
{
    QFETCH(VerifyReport, report);
    QFETCH(int, outcome);
    QCOMPARE(int(report.outcome()), outcome);
}

void tst_UpdateRun::discoveryPausesForTheWholeUpdate()
{
    // Discovery ticks often enough that any tick left running would put
    // probes or version queries between the pages.
    MemoryFlashDevice flash;
    RunUnderTest under(flash, {}, Timings{.searchIntervalMs = 1, .replyTimeoutMs = 150});
    under.control.setFirmwareReady(true);
    under.control.startDiscovery();
    QTRY_VERIFY(under.view.versions.size() >= 3);

    runToEnd(under.run);
    QCOMPARE(flash.writes, 224);
    QCOMPARE(flash.reads, 224);

    const QByteArray commands = flash.device.commands();
    const qsizetype firstStart = commands.indexOf(char(cmdStartRun));
    const qsizetype lastRead = commands.lastIndexOf(char(cmdReadPage));
    QVERIFY(firstStart > 0);
    QVERIFY(lastRead > firstStart);
    const QByteArray during = commands.mid(firstStart, lastRead - firstStart + 1);
    QCOMPARE(during.count(char(cmdProbe)), 0);
    QCOMPARE(during.count(char(cmdGetVersion)), 0);
    // Paused, not stopped: it goes on once the update is over.
    QTRY_VERIFY(flash.device.commands().indexOf(char(cmdGetVersion), lastRead) > lastRead);
}

QTEST_GUILESS_MAIN(tst_UpdateRun)
#include "tst_updaterun.moc"
