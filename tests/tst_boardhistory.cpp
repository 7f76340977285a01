#include "records/boardhistory.h"
#include "records/record.h"

#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quarnel;

// What a station reads of its report at a start: the retest limit's history
// (which lines are a board's tries, and the tally that carries them over a
// rotation) and each slot's last verdict from the report's tail.
class tst_BoardHistory : public QObject {
    Q_OBJECT

private slots:
    void linesThatAreTries_data();
    void linesThatAreTries();
    void readsOnlyTheReportAsItWasAtStart();
    void tallyCarriesTriesOverARotation_data();
    void tallyCarriesTriesOverARotation();
    void lastVerdictsFromTheTail_data();
    void lastVerdictsFromTheTail();
};

/// When the station was told the report was renamed (SIGHUP).
enum class Told { Never, DuringRead, AfterRead };
Q_DECLARE_METATYPE(Told)

namespace {

QByteArray recordOf(const QString &board, Outcome outcome)
{
    DeviceResult result;
    result.outcome = outcome;
    result.board = board;
    // As the station records it: a record without its start is none.
    result.started = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    ReportContext context;
    context.host = QStringLiteral("test");
    return recordLine(result, context);
}

BoardTries readAll(const QByteArray &report, qint64 maxLine = 1 << 20)
{
    QBuffer buffer;
    buffer.setData(report);
    buffer.open(QIODevice::ReadOnly);
    BoardTries tries;
    readBoardTries(buffer, tries, -1, maxLine);
    return tries;
}

/// Three slots' last records: a and b held the file "aa" (b's line over
/// 100 bytes), c failed.
QByteArray report()
{
    return R"({"slot":"a","result":"verified","file_sha256":"aa"})"
           "\n"
           R"({"slot":"b","result":"already_current","file_sha256":"aa","padding":")"
        + QByteArray(100, 'x')
        + R"("})"
          "\n"
          R"({"slot":"c","result":"failed","file_sha256":"aa"})"
          "\n";
}

bool appendTo(const QString &path, const QByteArray &lines)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(lines) == lines.size();
}

/// A history read from path, once it is in.
BoardTries historyAt(const QString &path, QList<BoardHistory::Problem> *problems = nullptr)
{
    // A tally it writes is written by the time it goes.
    BoardHistory history(path);
    QSignalSpy ready(&history, &BoardHistory::ready);
    QSignalSpy problem(&history, &BoardHistory::problem);
    history.start();
    if (!ready.wait(5000))
        return {};
    if (problems) {
        for (const QList<QVariant> &arguments : problem)
            problems->append(arguments.first().value<BoardHistory::Problem>());
    }
    return ready.first().first().value<BoardTries>();
}

} // namespace

void tst_BoardHistory::linesThatAreTries_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<int>("tries");

    const QByteArray failed = recordOf(QStringLiteral("SN-1"), Outcome::Failed);
    QTest::newRow("a try") << failed << 1;
    QTest::newRow("a verified try") << recordOf(QStringLiteral("SN-1"), Outcome::Verified) << 1;
    QTest::newRow("a refusal is no try") << recordOf(QStringLiteral("SN-1"), Outcome::Refused) << 0;
    QTest::newRow("a hook's line is no try") << QByteArray(R"({"record":"hook","board":"SN-1","result":"failed"})"
                                                           "\n")
                                             << 0;
    QTest::newRow("a pending record is no try") << QByteArray(R"({"record":"pending","board":"SN-1"})") << 0;
    // The lines that are records are the same for every reader of the report.
    QTest::newRow("no record for --summarize, no try") << QByteArray(failed).replace("\"tags\":{}", "\"tags\":[]") << 0;
    QTest::newRow("a key spelt with escapes") << QByteArray(R"({"\u0062oard":"SN-1","result":"failed"})") << 1;
    QTest::newRow("not JSON, then a try") << QByteArray("{\"board\":\"SN-1\n") + failed << 1;
    QTest::newRow("the last line without its newline") << failed + failed.chopped(1) << 2;
    QTest::newRow("CRLF") << failed.chopped(1) + "\r\n" << 1;
    // Longer than the bound: read past, its tail not taken for a line.
    QByteArray padded = failed;
    padded.insert(1, R"("padding":")" + QByteArray(2000, 'x') + R"(",)");
    QTest::newRow("a line over the bound") << padded + failed << 1;
    // Lines across the reader's chunks.
    QByteArray many;
    for (int i = 0; i < 2000; ++i)
        many += failed;
    QTest::newRow("many lines across chunks") << many << 2000;
}

void tst_BoardHistory::linesThatAreTries()
{
    QFETCH(QByteArray, report);
    QFETCH(int, tries);
    QCOMPARE(readAll(report, 1024).value(QStringLiteral("SN-1")), tries);
}

void tst_BoardHistory::readsOnlyTheReportAsItWasAtStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.jsonl"));
    QVERIFY(appendTo(path, recordOf(QStringLiteral("SN-1"), Outcome::Failed)));
    BoardHistory history(path);
    QSignalSpy ready(&history, &BoardHistory::ready);
    history.start();
    // What the station appends once the read began is its own count.
    QVERIFY(appendTo(path, recordOf(QStringLiteral("SN-1"), Outcome::Failed)));
    QVERIFY(ready.wait(5000));
    QCOMPARE(ready.first().first().value<BoardTries>(), (BoardTries{{QStringLiteral("SN-1"), 1}}));
}

void tst_BoardHistory::tallyCarriesTriesOverARotation_data()
{
    QTest::addColumn<Told>("told");
    QTest::addColumn<int>("tries");
    QTest::addColumn<bool>("replacedSaid");
    QTest::newRow("renamed, SIGHUP, restart") << Told::AfterRead << 3 << false;
    // No try can have been recorded before the history is in: what was
    // read is the tally.
    QTest::newRow("renamed, SIGHUP while the history is read") << Told::DuringRead << 3 << false;
    // Never told: the tries of the file renamed away are lost, and said.
    QTest::newRow("renamed unseen, restart") << Told::Never << 1 << true;
}

void tst_BoardHistory::tallyCarriesTriesOverARotation()
{
    QFETCH(Told, told);
    QFETCH(int, tries);
    QFETCH(bool, replacedSaid);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("report.jsonl"));
    const QByteArray failed = recordOf(QStringLiteral("SN-1"), Outcome::Failed);
    QVERIFY(appendTo(path, failed + failed));
    {
        // A station runs: it reads the report, the report is renamed, and
        // (told) it opens the new one.
        BoardHistory history(path);
        QSignalSpy ready(&history, &BoardHistory::ready);
        QSignalSpy kept(&history, &BoardHistory::tallyKept);
        history.start();
        const auto rename = [&] { return QFile::rename(path, path + QStringLiteral(".1")) && appendTo(path, {}); };
        if (told == Told::DuringRead) {
            // ready() is queued: it cannot have come yet.
            QVERIFY(rename());
            history.reportReopened({});
        }
        QVERIFY(ready.wait(5000));
        QTRY_COMPARE(kept.size(), told == Told::DuringRead ? 2 : 1);
        if (told != Told::DuringRead)
            QVERIFY(rename());
        if (told == Told::AfterRead) {
            history.reportReopened(ready.first().first().value<BoardTries>());
            QTRY_COMPARE(kept.size(), 2);
        }
    }
    QVERIFY(appendTo(path, failed));
    QList<BoardHistory::Problem> problems;
    QCOMPARE(historyAt(path, &problems).value(QStringLiteral("SN-1")), tries);
    QCOMPARE(problems.contains(BoardHistory::Problem::ReportReplaced), replacedSaid);
    // Said once: the tally names the report as it is now.
    problems.clear();
    QCOMPARE(historyAt(path, &problems).value(QStringLiteral("SN-1")), tries);
    QCOMPARE(problems, QList<BoardHistory::Problem>{});
}

void tst_BoardHistory::lastVerdictsFromTheTail_data()
{
    QTest::addColumn<qint64>("tailBytes");
    QTest::addColumn<qint64>("maxLine");
    QTest::addColumn<QString>("verdicts"); ///< each slot read: whether it held the file

    const qint64 all = 1 << 20;
    QTest::newRow("the whole report") << all << all << "a held, b held, c not";
    QTest::newRow("a tail that starts inside a's line") << qint64(report().size() - 5) << all << "b held, c not";
    QTest::newRow("a line over the bound") << all << qint64(100) << "a held, c not";
}

void tst_BoardHistory::lastVerdictsFromTheTail()
{
    QFETCH(qint64, tailBytes);
    QFETCH(qint64, maxLine);
    QFETCH(QString, verdicts);
    QByteArray text = report();
    QBuffer buffer(&text);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    const QHash<QString, bool> held = lastVerdictsBySlot(buffer, QStringLiteral("aa"), tailBytes, maxLine);
    QStringList said;
    for (const QString &slot : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        if (held.contains(slot))
            said.append(slot + (held.value(slot) ? QStringLiteral(" held") : QStringLiteral(" not")));
    }
    QCOMPARE(said.join(QStringLiteral(", ")), verdicts);
}

QTEST_GUILESS_MAIN(tst_BoardHistory)
#include "tst_boardhistory.moc"
