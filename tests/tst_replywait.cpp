#include "control/replywait.h"

#include <QRandomGenerator>
#include <QTest>

using namespace quarnel;

class tst_ReplyWait : public QObject {
    Q_OBJECT

private slots:
    void waitsFollowAnswers_data();
    void waitsFollowAnswers();
    void latenessIsHandedOn_data();
    void latenessIsHandedOn();
    void firstLatenessFades_data();
    void firstLatenessFades();
    void staysWithinBounds();
};

// A run's events, one step a word: "a100" an answer to a first send 100 ms
// after it, "u500" the same in microseconds, "r700" an answer 700 ms after
// the first send to a page sent again, "l200/9000" an answer to a page sent
// again 200 us after the latest send and 9000 us after the one before, "t"
// a time-out, "s250" a first wait of 250 ms set; "a2*40" is forty answers as
// one step.
void tst_ReplyWait::waitsFollowAnswers_data()
{
    QTest::addColumn<int>("ceiling");
    QTest::addColumn<int>("floor");
    QTest::addColumn<QString>("steps");
    // The wait before the first step and after each one. Before any sample
    // it is the first wait, 100 ms unless set (s).
    QTest::addColumn<QList<int>>("waits");
    // The estimate without the back-off; empty when it is the wait throughout.
    QTest::addColumn<QList<int>>("estimates");

    // The first answer sets the variation to half its time: 100 + 4 * 50.
    QTest::newRow("steady answers narrow the wait to twice their time")
        << 1000 << 1 << "a100 a100 a100 a100 a100*36" << QList{100, 300, 250, 213, 200, 200} << QList<int>{};
    QTest::newRow("jittery answers keep it wider than steady ones")
        << 1000 << 1 << "a100 a140 a60 a100" << QList{100, 300, 295, 287, 241} << QList<int>{};
    // 40 ms late: the wait allows twice that above the smoothed time.
    QTest::newRow("a step up widens it at once, beyond the new time")
        << 1000 << 1 << "a10 a10 a50 a50" << QList{100, 30, 25, 95, 100} << QList<int>{};
    QTest::newRow("a step down widens it first, then narrows it to the floor")
        << 1000 << 20 << "a100 a100 a10 a10 a10*200" << QList{100, 300, 250, 292, 310, 20} << QList<int>{};
    QTest::newRow("a 2 ms device keeps its milliseconds")
        << 1000 << 1 << "a2 a2*39" << QList{100, 6, 4} << QList<int>{};
    QTest::newRow("half a millisecond is not zero") << 1000 << 1 << "u500*40" << QList{100, 2} << QList<int>{};
    QTest::newRow("the floor holds a fast device") << 1000 << 20 << "a2 a2*39" << QList{100, 20, 20} << QList<int>{};
    QTest::newRow("the ceiling holds a slow device")
        << 1000 << 20 << "a900 a900*39" << QList{100, 1000, 1000} << QList<int>{};
    QTest::newRow("a ceiling below the floor wins")
        << 5 << 20 << "a2*40 t a2 a1" << QList{5, 5, 5, 5, 5} << QList<int>{};

    // A 2.5 ms device on a busy host: one answer held back 6.5 ms raises the
    // wait above 2.5 + 2 * 6.5, and it stays above the late answer for some
    // hundreds of pages; a quiet host sheds it over a few runs.
    QTest::newRow("an answer held back keeps the wait above it for hundreds of pages")
        << 1000 << 5 << "u2500*40 u9000 u2500*100 u2500*300 u2500*1500" << QList{100, 5, 17, 14, 9, 5} << QList<int>{};
    // Counted as 10 ms late, four times 2.5: the variation of the stall is
    // soon gone, and then 2.5 + 2 * 10 * 0.92.
    QTest::newRow("a long stall counts for at most four answer times")
        << 1000 << 5 << "u2500*40 u200000 u2500*40" << QList{100, 5, 225, 22} << QList<int>{};
    // 200 us after a resend is too soon for the device's 2.5 ms: the answer
    // is the first send's, late by 9 ms, and a sample; the back-off ends.
    QTest::newRow("an answer just after a resend is the send before's, and a sample")
        << 1000 << 5 << "u2500*40 t l200/9000" << QList{100, 5, 10, 17} << QList{100, 5, 5, 17};
    // 1.5 ms after it could be the resend's own answer: no sample.
    QTest::newRow("an answer a while after a resend is none")
        << 1000 << 5 << "u2500*40 t l1500/9000" << QList{100, 5, 10, 10} << QList{100, 5, 5, 5};
    QTest::newRow("before any sample an answer after a resend is none")
        << 1000 << 20 << "t l100/5000" << QList{100, 200, 200} << QList{100, 100, 100};

    QTest::newRow("time-outs in a row double the wait up to the ceiling")
        << 1000 << 1 << "a100 t t t t a100" << QList{100, 300, 600, 1000, 1000, 1000, 250}
        << QList{100, 300, 300, 300, 300, 300, 250};
    // Before any sample the wait is a guess: time-outs double it as any.
    QTest::newRow("time-outs before any answer double the first wait")
        << 1000 << 20 << "t t t t a100" << QList{100, 200, 400, 800, 1000, 300} << QList{100, 100, 100, 100, 100, 300};
    // The read run starts from the writes' wait; once a sample came, the
    // first wait is past.
    QTest::newRow("a first wait set before any sample is kept, and ignored after")
        << 1000 << 20 << "s250 t a5 s400" << QList{100, 250, 500, 20, 20} << QList{100, 250, 250, 20, 20};
    QTest::newRow("a first wait stays within the bounds")
        << 1000 << 20 << "s5 s5000" << QList{100, 20, 1000} << QList<int>{};
    QTest::newRow("doubling starts from the floor")
        << 1000 << 20 << "a2 t t t t t t t r2 a2" << QList{100, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 20}
        << QList{100, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20};
    // Taken as a sample, the 700 would make the estimate 925.
    QTest::newRow("a resent page's answer is no sample and keeps the doubling")
        << 1000 << 1 << "a100 t r700 a100" << QList{100, 300, 600, 600, 250} << QList{100, 300, 300, 300, 250};
    QTest::newRow("a resent page's answer before any sample is none either")
        << 1000 << 20 << "t r5 a5" << QList{100, 200, 200, 20} << QList{100, 100, 100, 20};
    // Writes slow from 5 to 400 ms: the doubled wait is carried into the
    // next page until a first send is answered in it, and that answer is
    // the sample the wait then grows from.
    QTest::newRow("a device that slowed down is learnt from after resends")
        << 1000 << 20 << "a5*20 t t t r400 t t r400 a400 a400 a400"
        << QList{100, 20, 40, 80, 160, 160, 320, 640, 640, 450, 740, 920}
        << QList{100, 20, 20, 20, 20, 20, 20, 20, 20, 450, 740, 920};
}

void tst_ReplyWait::waitsFollowAnswers()
{
    QFETCH(int, ceiling);
    QFETCH(int, floor);
    QFETCH(QString, steps);
    QFETCH(QList<int>, waits);
    QFETCH(QList<int>, estimates);
    if (estimates.isEmpty())
        estimates = waits;

    // The rule alone, without the first lateness: the next table has it.
    ReplyWaitEstimator estimator(ceiling, floor, ReplyWaitFirstMs, 0);
    QList<int> gotWaits{estimator.waitMs()};
    QList<int> gotEstimates{estimator.estimateMs()};
    for (const QString &step : steps.split(QLatin1Char(' '))) {
        const QStringList parts = step.mid(1).split(QLatin1Char('*'));
        const int value = parts[0].toInt();
        const int times = parts.size() > 1 ? parts[1].toInt() : 1;
        for (int i = 0; i < times; ++i) {
            switch (step[0].toLatin1()) {
            case 'a':
                estimator.answered(value, true);
                break;
            case 'u':
                estimator.answered(std::chrono::microseconds(value), true);
                break;
            case 'r':
                estimator.answered(value, false);
                break;
            case 'l': {
                const QStringList sinceSends = parts[0].split(QLatin1Char('/'));
                estimator.answeredAfterResend(std::chrono::microseconds(sinceSends[0].toInt()),
                                              std::chrono::microseconds(sinceSends[1].toInt()));
                break;
            }
            case 't':
                estimator.timedOut();
                break;
            case 's':
                estimator.setFirstWaitMs(value);
                break;
            default:
                QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
            }
        }
        gotWaits.append(estimator.waitMs());
        gotEstimates.append(estimator.estimateMs());
    }
    QCOMPARE(gotWaits, waits);
    QCOMPARE(gotEstimates, estimates);
}

// The read run starts from the lateness the write run saw on the same host:
// a 2.5 ms device whose writes had one answer held back 6.5 ms. The reads'
// own first answer then waits 2.5 + 2 * 6.5 (16), where without it the wait
// would be 2.5 + 4 * 1.25 (8). Once the reads have a sample, what the writes
// saw later is theirs alone.
void tst_ReplyWait::latenessIsHandedOn_data()
{
    QTest::addColumn<bool>("writesSawALateAnswer");
    QTest::addColumn<bool>("handedOnAfterASample");
    QTest::addColumn<int>("wait");
    QTest::newRow("late writes, handed on before the first read") << true << false << 16;
    QTest::newRow("quiet writes hand on nothing") << false << false << 8;
    QTest::newRow("handed on after the first read, no effect") << true << true << 8;
}

void tst_ReplyWait::latenessIsHandedOn()
{
    QFETCH(bool, writesSawALateAnswer);
    QFETCH(bool, handedOnAfterASample);
    QFETCH(int, wait);
    ReplyWaitEstimator writes(defaults::ReplyTimeoutMs, ReplyWaitFloorMs, ReplyWaitFirstMs, 0);
    for (int i = 0; i < 40; ++i)
        writes.answered(std::chrono::microseconds(2500), true);
    if (writesSawALateAnswer)
        writes.answered(std::chrono::microseconds(9000), true);

    ReplyWaitEstimator reads(defaults::ReplyTimeoutMs, ReplyWaitFloorMs, ReplyWaitFirstMs, 0);
    if (!handedOnAfterASample)
        reads.setLatenessFrom(writes);
    reads.answered(std::chrono::microseconds(2500), true);
    if (handedOnAfterASample)
        reads.setLatenessFrom(writes);
    QCOMPARE(reads.waitMs(), wait);
}

// Before the host has shown how late it holds answers, a fast device's wait
// allows twice the first lateness above its answer time; the allowance
// fades over the first pages of a run, and a quiet host's waits end where
// the rule alone puts them. An answer held back longer than that is learnt
// as before, and the first lateness no longer matters.
void tst_ReplyWait::firstLatenessFades_data()
{
    QTest::addColumn<int>("answers"); // first sends answered in 2.5 ms each
    QTest::addColumn<bool>("heldBack"); // then one answer held back 9 ms
    QTest::addColumn<int>("wait");
    QTest::addColumn<int>("withoutFirstLateness");
    QTest::newRow("the first answer") << 1 << false << 11 << 8;
    QTest::newRow("after 40 answers") << 40 << false << 9 << 5;
    QTest::newRow("after 180 answers, what is left is below twice the answer time") << 180 << false << 5 << 5;
    QTest::newRow("after a run of 448") << 448 << false << 5 << 5;
    QTest::newRow("a late answer counts for itself") << 40 << true << 17 << 17;
}

void tst_ReplyWait::firstLatenessFades()
{
    QFETCH(int, answers);
    QFETCH(bool, heldBack);
    QFETCH(int, wait);
    QFETCH(int, withoutFirstLateness);
    ReplyWaitEstimator estimator;
    ReplyWaitEstimator plain(defaults::ReplyTimeoutMs, ReplyWaitFloorMs, ReplyWaitFirstMs, 0);
    for (ReplyWaitEstimator *e : {&estimator, &plain}) {
        for (int i = 0; i < answers; ++i)
            e->answered(std::chrono::microseconds(2500), true);
        if (heldBack)
            e->answered(std::chrono::microseconds(9000), true);
    }
    QCOMPARE(estimator.waitMs(), wait);
    QCOMPARE(plain.waitMs(), withoutFirstLateness);
}

// Whatever a clock reports, including nonsense, the wait stays a usable
// timer interval within its bounds.
void tst_ReplyWait::staysWithinBounds()
{
    QRandomGenerator random(7);
    const std::pair<int, int> bounds[] = {{1000, 20}, {5, 20}, {60000, 1}, {1, 1}};
    for (const auto &[ceiling, floor] : bounds) {
        ReplyWaitEstimator estimator(ceiling, floor);
        const int lowest = std::min(ceiling, floor);
        for (int i = 0; i < 5000; ++i) {
            const quint32 kind = random.bounded(5);
            const qint64 elapsedUs = i % 97 == 0 ? -5 : qint64(random.bounded(1u << 31)) >> random.bounded(31);
            if (kind == 0)
                estimator.timedOut();
            else if (kind == 4)
                estimator.answeredAfterResend(std::chrono::microseconds(elapsedUs / 8),
                                              std::chrono::microseconds(elapsedUs));
            else
                estimator.answered(std::chrono::microseconds(elapsedUs), kind != 1);
            const int wait = estimator.waitMs();
            QVERIFY2(wait >= lowest && wait <= ceiling, qPrintable(QStringLiteral("%1 at step %2").arg(wait).arg(i)));
            QVERIFY(estimator.estimateMs() >= lowest && estimator.estimateMs() <= wait);
        }
    }
}

QTEST_GUILESS_MAIN(tst_ReplyWait)
#include "tst_replywait.moc"
