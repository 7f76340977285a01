// A shift's summary from a report: each board counted once, its verdict and
// the yields as a quality engineer works them out by hand, per lot, slot,
// day, operator and tag, and the lines that are not records.

#include "cli/console.h"
#include "cli/summary.h"
#include "support/capturedconsole.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace quarnel;

// Qt Test runs each private slot as a test case, and for a slot with a matching _data slot it
// first runs that slot to build the named rows the test then fetches one by one.
class tst_Summary : public QObject {
    Q_OBJECT

private slots:
    void countsEachBoardOnce_data();
    void countsEachBoardOnce();
    void groups_data();
    void groups();
    void linesThatAreNotRecords_data();
    void linesThatAreNotRecords();
    void namesTheFirstLinesThatAreNotRecords();
    void table_data();
    void table();
    void yields_data();
    void yields();
    void json_data();
    void json();
    void readsAFile_data();
    void readsAFile();
    void unreadableFile_data();
    void unreadableFile();
    void lostOutput();
    void groupingWords_data();
    void groupingWords();
};

namespace {

/// A device's record with the fields a station writes besides those a
/// summary reads; fields adds to them or replaces them.
QByteArray record(const QString &result, const QJsonObject &fields = {})
{
    // Sets the defaults a station writes. Attempts is 0 for a refused record and 1 otherwise, so a
    // bare verified record counts as verified at its first pass. Tags start as an empty object, so
    // a default record has no operator or fixture.
    QJsonObject record{
        {QStringLiteral("attempts"), result == QLatin1String("refused") ? 0 : 1},
        {QStringLiteral("device"), QJsonObject{{QStringLiteral("address"), QStringLiteral("192.168.1.200")}}},
        {QStringLiteral("host"), QStringLiteral("line3")},
        {QStringLiteral("mode"), QStringLiteral("update")},
        {QStringLiteral("record_id"), QStringLiteral("0f4ad2b9-52a1-4c55-9f0e-5a3d1e3d2c11")},
        {QStringLiteral("result"), result},
        {QStringLiteral("started"), QStringLiteral("2026-12-16T08:00:00.000Z")},
        {QStringLiteral("tags"), QJsonObject{}},
    };
    // QJsonObject::insert replaces a key that is already there, so a caller's fields override the
    // defaults. For example, {"attempts":2} turns the default 1 into 2, and {"board":null} stores
    // a JSON null label.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        record.insert(it.key(), it.value());
    // Compact output holds no newline, so each record stays one line once the tests join them with
    // '\n'.
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// The fields are taken by value so the board can be added without touching the caller's object.
// The board overwrites any board the fields already carry.
QByteArray labelled(const QString &result, const QString &board, QJsonObject fields = {})
{
    fields.insert(QStringLiteral("board"), board);
    return record(result, fields);
}

// This line has a "record" kind and no "result". The tests expect the summary to skip it silently:
// it is neither a board nor a line that is not a record.
QByteArray hookLine()
{
    return R"({"device":{"address":"192.168.1.200"},"finished":"2026-12-16T08:00:02.000Z","hook_status":"ok",)"
           R"("host":"line3","record":"hook","record_id":"0f4ad2b9-52a1-4c55-9f0e-5a3d1e3d2c11"})";
}

// A lot's closing line is, like the hook line, skipped without being counted anywhere.
QByteArray lotLine() { return R"({"host":"line3","lot":"L-7","record":"lot"})"; }

/// A station's record on slot qnlN of one day, with its operator and fixture.
QByteArray shiftRecord(const QString &result, const QString &board, const QString &lot, int slot,
                       const QString &started, const QString &operatorName, const QString &fixture, int attempts)
{
    // The slot number is appended after "qnl" through arg, so slot 10 gives a value ending in
    // qnl10. When no operator is given, the tags stay empty and the fixture is dropped as well.
    // That record then falls into the "(none)" row for both operator and tag:fixture grouping.
    QJsonObject fields{
        {QStringLiteral("attempts"), attempts},
        {QStringLiteral("slot"), QStringLiteral("192.168.1.200%qnl%1").arg(slot)},
        {QStringLiteral("started"), started},
        {QStringLiteral("tags"),
         operatorName.isEmpty() ? QJsonObject{}
                                : QJsonObject{{QStringLiteral("operator"), operatorName},
                                              {QStringLiteral("fixture"), fixture},
                                              {QStringLiteral("line"), QStringLiteral("3")}}},
    };
    // The board and lot keys are left out when they are empty, rather than written as empty
    // strings. Unlabelled records therefore each count as their own board.
    if (!board.isEmpty())
        fields.insert(QStringLiteral("board"), board);
    if (!lot.isEmpty())
        fields.insert(QStringLiteral("lot"), lot);
    return record(result, fields);
}

/// Two lots over two days on two slots, with its hook outcomes, a lot's
/// closing line and a line cut short (line 5):
///
///   board    lot   slot   day    operator fixture  records
///   B001     L-7   qnl2   16th   kim      A1       verified
///   B002     L-7   qnl2   16th   kim      A1       failed,
///                  qnl10  16th   lee      B2       then verified (started 00:30 on the 17th at +01:00)
///   B003     L-7   qnl10  16th   lee      B2       refused
///   B004     L-12  qnl10  17th   lee      B2       verified at its second attempt
///   -        L-12  qnl2   17th   kim      A1       verified
///   -        L-12  qnl2   17th   kim      A1       no_data
///   B005     L-12  qnl10  17th   lee      A1       already_current
///   -        -     qnl2   17th   -        -        failed
///
/// and a no_device record and a found one, which are no boards.
QByteArray shiftReport()
{
    // Each template takes the hour and minute through arg, so day16.arg("08:05") gives a UTC start
    // at 08:05 on the first day.
    const QString day16 = QStringLiteral("2026-12-16T%1:00.000Z");
    const QString day17 = QStringLiteral("2026-12-17T%1:00.000Z");
    const QByteArrayList lines{
        shiftRecord(QStringLiteral("verified"), QStringLiteral("B001"), QStringLiteral("L-7"), 2, day16.arg("08:00"),
                    QStringLiteral("kim"), QStringLiteral("A1"), 1),
        hookLine(),
        shiftRecord(QStringLiteral("failed"), QStringLiteral("B002"), QStringLiteral("L-7"), 2, day16.arg("08:05"),
                    QStringLiteral("kim"), QStringLiteral("A1"), 1),
        shiftRecord(QStringLiteral("refused"), QStringLiteral("B003"), QStringLiteral("L-7"), 10, day16.arg("08:06"),
                    QStringLiteral("lee"), QStringLiteral("B2"), 0),
        R"({"attempts":1,"board":"B0)",
        shiftRecord(QStringLiteral("verified"), QStringLiteral("B002"), QStringLiteral("L-7"), 10,
                    QStringLiteral("2026-12-17T00:30:00.000+01:00"), QStringLiteral("lee"), QStringLiteral("B2"), 1),
        lotLine(),
        shiftRecord(QStringLiteral("verified"), QStringLiteral("B004"), QStringLiteral("L-12"), 10, day17.arg("07:00"),
                    QStringLiteral("lee"), QStringLiteral("B2"), 2),
        shiftRecord(QStringLiteral("verified"), {}, QStringLiteral("L-12"), 2, day17.arg("07:01"),
                    QStringLiteral("kim"), QStringLiteral("A1"), 1),
        shiftRecord(QStringLiteral("no_data"), {}, QStringLiteral("L-12"), 2, day17.arg("07:02"), QStringLiteral("kim"),
                    QStringLiteral("A1"), 1),
        shiftRecord(QStringLiteral("no_device"), {}, QStringLiteral("L-12"), 2, day17.arg("07:03"),
                    QStringLiteral("kim"), QStringLiteral("A1"), 0),
        shiftRecord(QStringLiteral("already_current"), QStringLiteral("B005"), QStringLiteral("L-12"), 10,
                    day17.arg("07:04"), QStringLiteral("lee"), QStringLiteral("A1"), 0),
        shiftRecord(QStringLiteral("failed"), {}, {}, 2, day17.arg("07:05"), {}, {}, 1),
        record(QStringLiteral("found"), {{QStringLiteral("mode"), QStringLiteral("list")}}),
    };
    // The trailing newline makes the report end the way a written file does. feed then drops the
    // empty piece after it.
    return lines.join('\n') + '\n';
}

void feed(ShiftSummary &summary, const QByteArray &report)
{
    const QByteArrayList lines = report.split('\n');
    // The piece after the last newline is no line.
    for (qsizetype i = 0; i < lines.size() - (report.endsWith('\n') ? 1 : 0); ++i)
        summary.addLine(lines[i], i + 1);
}

// This is the sentence every count check compares against. boards() is a call, while the other
// four counts are read as fields.
QString said(const SummaryCounts &counts)
{
    return QStringLiteral("%1 boards, %2 verified, %3 failed, %4 refused, %5 first pass")
        .arg(counts.boards())
        .arg(counts.verified)
        .arg(counts.failed)
        .arg(counts.refused)
        .arg(counts.firstPass);
}

// A row whose group is empty is printed as "(none)", which is how records lacking the grouped
// field show up.
QStringList said(const QList<SummaryRow> &rows)
{
    QStringList lines;
    for (const SummaryRow &row : rows)
        lines.append((row.group ? *row.group : QStringLiteral("(none)")) + QStringLiteral(": ") + said(row.counts));
    return lines;
}

// An empty word leaves the default options, so the summary has no rows and only a total. A word
// parseGrouping rejects stops the whole run with qFatal, so a mistyped grouping cannot pass
// unnoticed.
SummaryOptions groupedBy(const QString &word)
{
    SummaryOptions options;
    if (!word.isEmpty() && !parseGrouping(word, options))
        qFatal("not a grouping: %s", qPrintable(word));
    return options;
}

using testsupport::CapturedConsole;

} // namespace

void tst_Summary::countsEachBoardOnce_data()
{
    QTest::addColumn<QByteArrayList>("records");
    QTest::addColumn<QString>("total");

    const QString verified = QStringLiteral("verified");
    const QString failed = QStringLiteral("failed");
    const QString refused = QStringLiteral("refused");
    const QJsonObject secondAttempt{{QStringLiteral("attempts"), 2}};
    QTest::newRow("failed, then verified: verified, not at its first pass")
        << QByteArrayList{labelled(failed, "B1"), labelled(verified, "B1")}
        << "1 boards, 1 verified, 0 failed, 0 refused, 0 first pass";
    // The verdict comes from the board's last try, but first pass from its first try. A verified
    // first try at attempt 1 therefore still counts as first pass even though the board ends up
    // failed.
    QTest::newRow("verified, then failed: judged by its last try, first pass by its first")
        << QByteArrayList{labelled(verified, "B1"), labelled(failed, "B1")}
        << "1 boards, 0 verified, 1 failed, 0 refused, 1 first pass";
    // Refusals before a try are ignored. The verified record is the board's first try, with
    // attempts 1, so it counts as first pass.
    QTest::newRow("refused, then verified: counted by its try")
        << QByteArrayList{labelled(refused, "B1"), labelled(refused, "B1"), labelled(verified, "B1")}
        << "1 boards, 1 verified, 0 failed, 0 refused, 1 first pass";
    // A refusal after a try leaves the board failed, and refused stays 0.
    QTest::newRow("failed, then refused: the refusal changes nothing")
        << QByteArrayList{labelled(failed, "B1"), labelled(refused, "B1")}
        << "1 boards, 0 verified, 1 failed, 0 refused, 0 first pass";
    // A board that is only ever refused counts once, as refused.
    QTest::newRow("refused twice: one refused board")
        << QByteArrayList{labelled(refused, "B1"), labelled(refused, "B1")}
        << "1 boards, 0 verified, 0 failed, 1 refused, 0 first pass";
    // Without labels the three records are three boards. The verified one, at the default attempt
    // 1, is the single first pass.
    QTest::newRow("without a label, each record is a board")
        << QByteArrayList{record(failed), record(verified), record(refused)}
        << "3 boards, 1 verified, 1 failed, 1 refused, 1 first pass";
    // An empty string and a JSON null are both treated as having no label, so the three records
    // stay three separate boards.
    QTest::newRow("an empty or null label is no label")
        << QByteArrayList{labelled(failed, ""), labelled(verified, ""),
                          record(verified, {{QStringLiteral("board"), QJsonValue::Null}})}
        << "3 boards, 2 verified, 1 failed, 0 refused, 2 first pass";
    // Labels are compared case-sensitively, so B1 and b1 are two boards.
    QTest::newRow("labels tell boards apart")
        << QByteArrayList{labelled(failed, "B1"), labelled(verified, "B2"), labelled(verified, "b1")}
        << "3 boards, 2 verified, 1 failed, 0 refused, 2 first pass";
    // Attempts of 2 rule out first pass, whether or not the record is labelled.
    QTest::newRow("verified at a second attempt: not at its first pass")
        << QByteArrayList{record(verified, secondAttempt), labelled(verified, "B1", secondAttempt)}
        << "2 boards, 2 verified, 0 failed, 0 refused, 0 first pass";
    // already_current with 0 attempts counts as verified and as first pass.
    QTest::newRow("already current: verified at its first pass")
        << QByteArrayList{record(QStringLiteral("already_current"), {{QStringLiteral("attempts"), 0}})}
        << "1 boards, 1 verified, 0 failed, 0 refused, 1 first pass";
    // no_data and interrupted both count as failed. B1's two records make one board, giving 2
    // boards in all.
    QTest::newRow("no data and interrupted: failed")
        << QByteArrayList{record(QStringLiteral("no_data")), labelled(QStringLiteral("no_data"), "B1"),
                          labelled(QStringLiteral("interrupted"), "B1")}
        << "2 boards, 0 verified, 2 failed, 0 refused, 0 first pass";
    // no_device and found records are no boards. The test also checks that they are not counted as
    // lines that are not records.
    QTest::newRow("no device and found: no boards")
        << QByteArrayList{record(QStringLiteral("no_device")), labelled(QStringLiteral("no_device"), "B1"),
                          record(QStringLiteral("found"))}
        << "0 boards, 0 verified, 0 failed, 0 refused, 0 first pass";
}

void tst_Summary::countsEachBoardOnce()
{
    QFETCH(QByteArrayList, records);
    QFETCH(QString, total);

    // Empty options mean no grouping, which is why rows() must be empty here.
    ShiftSummary summary({});
    feed(summary, records.join('\n'));
    QCOMPARE(said(summary.total()), total);
    QCOMPARE(summary.notRecords(), 0);
    QVERIFY(summary.rows().isEmpty());
}

void tst_Summary::groups_data()
{
    QTest::addColumn<QString>("by");
    QTest::addColumn<QStringList>("rows");

    // Without a grouping there are no rows, only the total.
    QTest::newRow("the whole report") << QString() << QStringList{};
    // L-7 holds B001, B002 and B003: 2 verified, 1 refused, and first pass only for B001 because
    // B002's first try failed. L-12 holds B004, two unlabelled records and B005. B004 needed two
    // attempts, so first pass is 2. The final lot-less failure forms "(none)".
    QTest::newRow("by lot") << "lot"
                            << QStringList{
                                   "L-7: 3 boards, 2 verified, 0 failed, 1 refused, 1 first pass",
                                   "L-12: 4 boards, 3 verified, 1 failed, 0 refused, 2 first pass",
                                   "(none): 1 boards, 0 verified, 1 failed, 0 refused, 0 first pass",
                               };
    // B002 is a board on each slot: failed on qnl2, verified at its first
    // try on qnl10.
    QTest::newRow("by slot") << "slot"
                             << QStringList{
                                    "192.168.1.200%qnl2: 5 boards, 2 verified, 3 failed, 0 refused, 2 first pass",
                                    "192.168.1.200%qnl10: 4 boards, 3 verified, 0 failed, 1 refused, 2 first pass",
                                };
    // B002's second try started on the 16th in UTC.
    QTest::newRow("by day") << "day"
                            << QStringList{
                                   "2026-12-16: 3 boards, 2 verified, 0 failed, 1 refused, 1 first pass",
                                   "2026-12-17: 5 boards, 3 verified, 2 failed, 0 refused, 2 first pass",
                               };
    // The first operator has B001, B002's failed try, and the unlabelled verified and no_data
    // records. The second has B002's verified try, B003, B004 and B005. B002 appears in both rows,
    // so the rows sum to 9 boards against a total of 8.
    QTest::newRow("by operator") << "operator"
                                 << QStringList{
                                        "kim: 4 boards, 2 verified, 2 failed, 0 refused, 2 first pass",
                                        "lee: 4 boards, 3 verified, 0 failed, 1 refused, 2 first pass",
                                        "(none): 1 boards, 0 verified, 1 failed, 0 refused, 0 first pass",
                                    };
    // B005 carries fixture A1 under the second operator, so A1 gets 5 boards with 3 first passes.
    // In B2, B002's verified record is that board's first try within the row and counts as first
    // pass. B004, at attempt 2, does not.
    QTest::newRow("by a tag") << "tag:fixture"
                              << QStringList{
                                     "A1: 5 boards, 3 verified, 2 failed, 0 refused, 3 first pass",
                                     "B2: 3 boards, 2 verified, 0 failed, 1 refused, 1 first pass",
                                     "(none): 1 boards, 0 verified, 1 failed, 0 refused, 0 first pass",
                                 };
}

void tst_Summary::groups()
{
    QFETCH(QString, by);
    QFETCH(QStringList, rows);

    ShiftSummary summary(groupedBy(by));
    feed(summary, shiftReport());
    QCOMPARE(said(summary.rows()), rows);
    // Each board once, whatever rows it is in.
    QCOMPARE(said(summary.total()), QStringLiteral("8 boards, 5 verified, 2 failed, 1 refused, 3 first pass"));
    QCOMPARE(summary.notRecords(), 1);
    QCOMPARE(summary.notRecordLines(), QList<qint64>{5});
}

void tst_Summary::linesThatAreNotRecords_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("counted");

    const QString verified = QStringLiteral("verified");
    // counted says whether the line adds to notRecords. false marks lines that are skipped
    // silently.
    QTest::newRow("cut short") << QByteArray(R"({"attempts":1,"result":"verif)") << true;
    QTest::newRow("a JSON array") << QByteArray(R"([{"result":"verified"}])") << true;
    QTest::newRow("a JSON string") << QByteArray(R"("verified")") << true;
    QTest::newRow("text") << QByteArray("Verify successful") << true;
    // A record must carry a result, and the result must be one the summary knows. An unknown word
    // such as passed is rejected.
    QTest::newRow("no result") << QByteArray(R"({"attempts":1,"board":"B9"})") << true;
    QTest::newRow("a result that is none") << record(QStringLiteral("passed")) << true;
    QTest::newRow("a result that is no string") << QByteArray(R"({"attempts":1,"result":0})") << true;
    QTest::newRow("a label that is no string") << record(verified, {{QStringLiteral("board"), 12}}) << true;
    QTest::newRow("a lot that is no string") << record(verified, {{QStringLiteral("lot"), true}}) << true;
    QTest::newRow("a slot that is no string") << record(verified, {{QStringLiteral("slot"), QJsonObject{}}}) << true;
    QTest::newRow("tags that are no object")
        << record(verified, {{QStringLiteral("tags"), QStringLiteral("kim")}}) << true;
    QTest::newRow("a tag that is no string")
        << record(verified, {{QStringLiteral("tags"), QJsonObject{{QStringLiteral("operator"), 7}}}}) << true;
    // Attempts must be a non-negative whole number given as a JSON number. A numeric string is
    // rejected.
    QTest::newRow("attempts below zero") << record(verified, {{QStringLiteral("attempts"), -1}}) << true;
    QTest::newRow("attempts not whole") << record(verified, {{QStringLiteral("attempts"), 1.5}}) << true;
    QTest::newRow("attempts that are no number")
        << record(verified, {{QStringLiteral("attempts"), QStringLiteral("1")}}) << true;
    QTest::newRow("a start that is no time")
        << record(verified, {{QStringLiteral("started"), QStringLiteral("yesterday")}}) << true;
    // A start without a zone offset is rejected, so every accepted start can be placed on a UTC
    // day.
    QTest::newRow("a start without its zone")
        << record(verified, {{QStringLiteral("started"), QStringLiteral("2026-12-16T08:00:00.000")}}) << true;
    // A "record" kind other than those skipped makes the line unacceptable even though it carries
    // a valid result.
    QTest::newRow("another kind of line") << QByteArray(R"({"record":"note","result":"verified"})") << true;
    QTest::newRow("a kind that is no string") << record(verified, {{QStringLiteral("record"), 1}}) << true;
    // Hook outcomes, lot closing lines, empty lines and lines of only blanks are neither records
    // nor counted.
    QTest::newRow("a hook's outcome") << hookLine() << false;
    QTest::newRow("a lot's closing line") << lotLine() << false;
    QTest::newRow("an empty line") << QByteArray() << false;
    QTest::newRow("blanks") << QByteArray(" \t ") << false;
}

void tst_Summary::linesThatAreNotRecords()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, counted);

    // The same lines are records, or not, however the rows are made.
    for (const QString &by : {QString(), QStringLiteral("day"), QStringLiteral("tag:operator")}) {
        ShiftSummary summary(groupedBy(by));
        // The good records on either side show that the middle line adds no board and disturbs
        // neither neighbour's counts.
        summary.addLine(record(QStringLiteral("verified")), 1);
        summary.addLine(line, 2);
        summary.addLine(record(QStringLiteral("failed")), 3);
        QCOMPARE(said(summary.total()), QStringLiteral("2 boards, 1 verified, 1 failed, 0 refused, 1 first pass"));
        QCOMPARE(summary.notRecords(), counted ? 1 : 0);
        QCOMPARE(summary.notRecordLines(), counted ? QList<qint64>{2} : QList<qint64>{});
    }
}

void tst_Summary::namesTheFirstLinesThatAreNotRecords()
{
    ShiftSummary summary({});
    // Only the first five bad line numbers are kept, while the count covers all seven. The table
    // names those five and adds "and 2 more".
    const QList<qint64> bad{2, 3, 5, 8, 13, 21, 34};
    for (qint64 line = 1; line <= 40; ++line)
        summary.addLine(bad.contains(line) ? QByteArray("{") : record(QStringLiteral("verified")), line);
    QCOMPARE(summary.notRecords(), 7);
    QCOMPARE(summary.notRecordLines(), (QList<qint64>{2, 3, 5, 8, 13}));
    QVERIFY2(summary.table().endsWith(QLatin1String("\n7 lines are not records: 2, 3, 5, 8, 13 and 2 more\n")),
             qPrintable(summary.table()));
    // Forty lines minus seven bad ones leave 33 default verified records, each at its first pass.
    QCOMPARE(said(summary.total()), QStringLiteral("33 boards, 33 verified, 0 failed, 0 refused, 33 first pass"));
}

void tst_Summary::table_data()
{
    QTest::addColumn<QString>("by");
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QString>("table");

    // Yields divide by the tried boards, verified plus failed, so refused boards are left out. For
    // L-7 that is 1/2 first pass = 50.0 % and 2/2 final = 100.0 %. For all it is 3/7 = 42.9 % and
    // 5/7 = 71.4 %. The first column is headed by the grouping word.
    QTest::newRow("the shift by lot") << "lot" << shiftReport()
                                      << "lot     boards  verified  failed  refused  first-pass yield  final yield\n"
                                         "L-7          3         2       0        1            50.0 %      100.0 %\n"
                                         "L-12         4         3       1        0            50.0 %       75.0 %\n"
                                         "(none)       1         0       1        0             0.0 %        0.0 %\n"
                                         "all          8         5       2        1            42.9 %       71.4 %\n"
                                         "1 line is not a record: 5\n";
    // With no tried board the yields have no denominator and print "-". With no grouping, the
    // first header cell is blank.
    QTest::newRow("nothing tried") << QString() << QByteArray(record(QStringLiteral("refused")) + '\n')
                                   << "     boards  verified  failed  refused  first-pass yield  final yield\n"
                                      "all       1         0       0        1                 -            -\n";
    // An empty report still prints the header and an all row of zeros. It prints no not-records
    // line, since nothing was counted.
    QTest::newRow("an empty report") << "slot" << QByteArray()
                                     << "slot  boards  verified  failed  refused  first-pass yield  final yield\n"
                                        "all        0         0       0        0                 -            -\n";
    // The escape character in the tag value is written as the four characters \x1b, so the table
    // never passes a raw control character to the terminal. The column width follows the escaped
    // text.
    QTest::newRow("a tag's value with control characters")
        << "tag:fixture"
        << QByteArray(
               record(QStringLiteral("verified"),
                      {{QStringLiteral("tags"), QJsonObject{{QStringLiteral("fixture"), QStringLiteral("A\x1b[2J")}}}})
               + '\n')
        << "fixture   boards  verified  failed  refused  first-pass yield  final yield\n"
           "A\\x1b[2J       1         1       0        0           100.0 %      100.0 %\n"
           "all            1         1       0        0           100.0 %      100.0 %\n";
}

void tst_Summary::table()
{
    QFETCH(QString, by);
    QFETCH(QByteArray, report);
    QFETCH(QString, table);

    ShiftSummary summary(groupedBy(by));
    feed(summary, report);
    QCOMPARE(summary.table(), table);
}

void tst_Summary::yields_data()
{
    QTest::addColumn<int>("firstPass");
    QTest::addColumn<int>("atSecondAttempt");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("yields");

    // Each row supplies boards verified at attempt 1, boards verified at attempt 2 and failed
    // boards. The expected text is the two right-aligned yield cells at the end of the all row.
    QTest::newRow("every board at its first pass") << 4 << 0 << 0 << "100.0 %      100.0 %";
    QTest::newRow("none verified") << 0 << 0 << 3 << "  0.0 %        0.0 %";
    // First pass is 1/3 = 33.3 %, and final is 2/3 = 66.7 %.
    QTest::newRow("two of three, one of three") << 1 << 1 << 1 << " 33.3 %       66.7 %";
    // 1/16 is 6.25, which rounds half up to 6.3.
    QTest::newRow("one of sixteen, half up") << 1 << 0 << 15 << "  6.3 %        6.3 %";
    QTest::newRow("one of eight, exact") << 1 << 2 << 5 << " 12.5 %       37.5 %";
    // 999/1000 is 99.9 %. Rounding never lifts it to 100.0 %.
    QTest::newRow("999 of 1000 is not 100") << 999 << 0 << 1 << " 99.9 %       99.9 %";
}

void tst_Summary::yields()
{
    QFETCH(int, firstPass);
    QFETCH(int, atSecondAttempt);
    QFETCH(int, failed);
    QFETCH(QString, yields);

    ShiftSummary summary({});
    qint64 line = 0;
    for (int i = 0; i < firstPass; ++i)
        summary.addLine(record(QStringLiteral("verified")), ++line);
    for (int i = 0; i < atSecondAttempt; ++i)
        summary.addLine(record(QStringLiteral("verified"), {{QStringLiteral("attempts"), 2}}), ++line);
    for (int i = 0; i < failed; ++i)
        summary.addLine(record(QStringLiteral("failed")), ++line);
    // With no grouping there are no group rows, so lines[1], just below the header, is the all
    // row.
    const QStringList lines = summary.table().split(QLatin1Char('\n'));
    QVERIFY2(lines[1].endsWith(yields), qPrintable(lines[1]));
}

void tst_Summary::json_data()
{
    QTest::addColumn<QString>("by");
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QByteArray>("json");

    // In JSON the yields are numbers rounded to one decimal, such as 42.9, and the lot-less row
    // has a null group. not_records repeats the count and the kept line numbers.
    QTest::newRow("the shift by lot") << "lot" << shiftReport() << QByteArray(R"({"by":"lot","groups":[
            {"group":"L-7","boards":3,"verified":2,"failed":0,"refused":1,"first_pass":1,
             "first_pass_yield":50,"final_yield":100},
            {"group":"L-12","boards":4,"verified":3,"failed":1,"refused":0,"first_pass":2,
             "first_pass_yield":50,"final_yield":75},
            {"group":null,"boards":1,"verified":0,"failed":1,"refused":0,"first_pass":0,
             "first_pass_yield":0,"final_yield":0}],
          "all":{"boards":8,"verified":5,"failed":2,"refused":1,"first_pass":3,
                 "first_pass_yield":42.9,"final_yield":71.4},
          "not_records":{"count":1,"lines":[5]}})");
    QTest::newRow("nothing tried, by a tag")
        << "tag:fixture"
        << QByteArray(
               labelled(QStringLiteral("refused"), "B1",
                        {{QStringLiteral("tags"), QJsonObject{{QStringLiteral("fixture"), QStringLiteral("A1")}}}})
               + "\n{\n")
        << QByteArray(R"({"by":"tag:fixture","groups":[
            {"group":"A1","boards":1,"verified":0,"failed":0,"refused":1,"first_pass":0,
             "first_pass_yield":null,"final_yield":null}],
          "all":{"boards":1,"verified":0,"failed":0,"refused":1,"first_pass":0,
                 "first_pass_yield":null,"final_yield":null},
          "not_records":{"count":1,"lines":[2]}})");
    // Without a grouping, "by" is null and "groups" is an empty array.
    QTest::newRow("the whole report") << QString() << QByteArray(record(QStringLiteral("verified")) + '\n')
                                      << QByteArray(R"({"by":null,"groups":[],
          "all":{"boards":1,"verified":1,"failed":0,"refused":0,"first_pass":1,
                 "first_pass_yield":100,"final_yield":100},
          "not_records":{"count":0,"lines":[]}})");
}

void tst_Summary::json()
{
    QFETCH(QString, by);
    QFETCH(QByteArray, report);
    QFETCH(QByteArray, json);

    ShiftSummary summary(groupedBy(by));
    feed(summary, report);
    const QByteArray written = summary.json();
    // The summary must be written as exactly one line that ends in its newline.
    QVERIFY2(written.endsWith('\n') && written.count('\n') == 1, written.constData());
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(written, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const QJsonDocument expected = QJsonDocument::fromJson(json, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    // The texts are compared as parsed objects, so the key order and layout of the expected text
    // do not matter.
    QCOMPARE(parsed.object(), expected.object());
}

void tst_Summary::readsAFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("total");
    QTest::addColumn<QList<qint64>>("notRecordLines");

    const QString verified = QStringLiteral("verified");
    const QByteArray good = record(verified) + '\n';
    const QByteArray bad = record(QStringLiteral("failed")) + '\n';
    // A record whose tag pads it to length bytes.
    const auto padded = [](qsizetype length) {
        const QByteArray shell = record(QStringLiteral("verified"),
                                        {{QStringLiteral("tags"), QJsonObject{{QStringLiteral("note"), QString()}}}});
        QByteArray line = shell;
        line.insert(line.indexOf(R"("note":"")") + 8, QByteArray(length - shell.size(), 'x'));
        return line;
    };
    const qsizetype limit = ShiftSummary::MaxLineLength;

    // The lines of 100 KiB and 200 KiB must still be read as whole records, so all 4 are boards.
    QTest::newRow("lines across reads") << good + padded(100 * 1024) + '\n' + bad + padded(200 * 1024) + '\n'
                                        << "4 boards, 3 verified, 1 failed, 0 refused, 3 first pass" << QList<qint64>{};
    // A line of exactly MaxLineLength bytes is still a record.
    QTest::newRow("a line as long as the limit")
        << padded(limit) + '\n' + bad << "2 boards, 1 verified, 1 failed, 0 refused, 1 first pass" << QList<qint64>{};
    QTest::newRow("a line a byte over the limit, read past")
        << good + padded(limit + 1) + '\n' + "{\n" + bad << "2 boards, 1 verified, 1 failed, 0 refused, 1 first pass"
        << QList<qint64>{2, 3};
    QTest::newRow("a line many times the limit, last")
        << good + padded(5 * limit) << "1 boards, 1 verified, 0 failed, 0 refused, 1 first pass" << QList<qint64>{2};
    QTest::newRow("a last line without its newline")
        << good + record(QStringLiteral("failed")) << "2 boards, 1 verified, 1 failed, 0 refused, 1 first pass"
        << QList<qint64>{};
    QTest::newRow("a last line cut short")
        << good + R"({"attempts":1,"res)"
        << "1 boards, 1 verified, 0 failed, 0 refused, 1 first pass" << QList<qint64>{2};
    // CRLF endings still yield both records and no bad lines.
    QTest::newRow("carriage returns") << record(verified) + "\r\n" + record(QStringLiteral("failed")) + "\r\n"
                                      << "2 boards, 1 verified, 1 failed, 0 refused, 1 first pass" << QList<qint64>{};
    // The explicit length keeps the NUL inside the byte array. A line containing a NUL is not a
    // record.
    QTest::newRow("a NUL in a line") << good + QByteArray("{\0}\n", 4) + bad
                                     << "2 boards, 1 verified, 1 failed, 0 refused, 1 first pass" << QList<qint64>{2};
    QTest::newRow("empty") << QByteArray() << "0 boards, 0 verified, 0 failed, 0 refused, 0 first pass"
                           << QList<qint64>{};
}

void tst_Summary::readsAFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, total);
    QFETCH(QList<qint64>, notRecordLines);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QFile report(dir.filePath(QStringLiteral("records.jsonl")));
    QVERIFY2(report.open(QIODevice::WriteOnly) && report.write(content) == content.size(),
             qPrintable(report.errorString()));
    report.close();

    // The file read as a whole gives what its lines give one by one.
    ShiftSummary expected({});
    feed(expected, content);
    QCOMPARE(said(expected.total()), total);
    QCOMPARE(expected.notRecordLines(), notRecordLines);

    CapturedConsole captured;
    // With json set, runSummary writes the JSON summary to standard output, writes nothing to
    // standard error and returns 0.
    QCOMPARE(runSummary(report.fileName(), {.by = SummaryGrouping::None, .tagKey = {}, .json = true}, captured.console),
             0);
    QCOMPARE(testsupport::fileText(captured.out), expected.json());
    QCOMPARE(testsupport::fileText(captured.err), QByteArray());

    CapturedConsole table;
    // Default options produce the table. It is decoded from the local 8-bit encoding before
    // comparing.
    QCOMPARE(runSummary(report.fileName(), {}, table.console), 0);
    QCOMPARE(QString::fromLocal8Bit(testsupport::fileText(table.out)), expected.table());
}

void tst_Summary::unreadableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");

    // The expected reasons are the texts the file layer reports for these two cases.
    QTest::newRow("no such file") << "missing.jsonl"
                                  << "No such file or directory";
    QTest::newRow("a folder") << "folder"
                              << "file to open is a directory";
}

void tst_Summary::unreadableFile()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // The folder is made in every row, so the "folder" row finds a directory while the missing
    // file stays absent.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString path = dir.filePath(name);
    CapturedConsole captured;
    // An unreadable report returns 2 and prints nothing to standard output. Standard error names
    // the path and the reason.
    QCOMPARE(runSummary(path, {}, captured.console), 2);
    QCOMPARE(testsupport::fileText(captured.out), QByteArray());
    QCOMPARE(QString::fromLocal8Bit(testsupport::fileText(captured.err)),
             QStringLiteral("quarnel-flash: cannot read %1: %2\n").arg(path, reason));
}

void tst_Summary::lostOutput()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QFile report(dir.filePath(QStringLiteral("records.jsonl")));
    QVERIFY2(report.open(QIODevice::WriteOnly) && report.write(record(QStringLiteral("verified")) + '\n') > 0,
             qPrintable(report.errorString()));
    report.close();

    // On Linux every write to /dev/full fails, so the summary cannot reach standard output.
    std::FILE *full = std::fopen("/dev/full", "w");
    QVERIFY(full);
    std::FILE *err = std::tmpfile();
    int status = -1;
    {
        Console console(full, err);
        status = runSummary(report.fileName(), {}, console);
    }
    std::fclose(full);
    // Standard error is read before fclose because a tmpfile is deleted when it is closed.
    const QByteArray said = testsupport::fileText(err);
    std::fclose(err);
    // Lost output returns 1, which is distinct from the 2 returned for an unreadable report.
    QCOMPARE(status, 1);
    QCOMPARE(said, QByteArray("quarnel-flash: output lost: standard output could not be written\n"));
}

void tst_Summary::groupingWords_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("by");
    QTest::addColumn<QString>("tagKey");

    QTest::newRow("lot") << "lot" << true << int(SummaryGrouping::Lot) << QString();
    QTest::newRow("day") << "day" << true << int(SummaryGrouping::Day) << QString();
    QTest::newRow("operator") << "operator" << true << int(SummaryGrouping::Operator) << QString();
    // A tag key may contain dots and hyphens. Everything after "tag:" becomes the key.
    QTest::newRow("a tag") << "tag:fixture.id-2" << true << int(SummaryGrouping::Tag) << "fixture.id-2";
    QTest::newRow("a tag without its key") << "tag:" << false << int(SummaryGrouping::Slot) << QString();
    // An empty key and a key containing a space are both rejected.
    QTest::newRow("a tag's key with a space") << "tag:fix ture" << false << int(SummaryGrouping::Slot) << QString();
    // Grouping words are case-sensitive.
    QTest::newRow("a word spelt otherwise") << "Lot" << false << int(SummaryGrouping::Slot) << QString();
}

void tst_Summary::groupingWords()
{
    QFETCH(QString, word);
    QFETCH(bool, known);
    QFETCH(int, by);
    QFETCH(QString, tagKey);

    // Options start grouped by slot with an empty key. A rejected word must leave them unchanged,
    // which the Slot and empty tagKey columns check.
    SummaryOptions options{.by = SummaryGrouping::Slot, .tagKey = {}, .json = false};
    QCOMPARE(parseGrouping(word, options), known);
    QCOMPARE(int(options.by), by);
    QCOMPARE(options.tagKey, tagKey);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_Summary)
#include "tst_summary.moc"
