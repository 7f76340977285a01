/*
 * Table-driven tests of the command-line value checks: parseIPv4 for dotted IPv4 addresses,
 * parseInteger and parseNumber within given limits, and sameFileProblem, which complains when two
 * named paths lead to one file. Each _data function lists rows of input and expected result. The
 * matching test fetches a row, calls the check once and compares the result. Rows at the limits (1
 * and 65535 for integers, 100 for numbers) are expected to be accepted, and a refused numeric
 * value is written as -1.
 */
#include "support/arguments.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace quarnel;

// The command-line tools' value checks: what they let through reaches the
// network, so the edges matter.
class tst_Arguments : public QObject {
    Q_OBJECT

private slots:
    void addresses_data();
    void addresses();
    void integers_data();
    void integers();
    void numbers_data();
    void numbers();
    void sameFile_data();
    void sameFile();
};

void tst_Arguments::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("device") << "192.168.1.200" << true;
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("three parts") << "192.168.1" << false;
    QTest::newRow("octet too big") << "192.168.1.256" << false;
    QTest::newRow("leading zero") << "192.168.01.1" << false;
    QTest::newRow("host name") << "example.com" << false;
    QTest::newRow("IPv6") << "::1" << false;
    QTest::newRow("trailing dot") << "10.0.0.1." << false;
    QTest::newRow("empty") << "" << false;
}

void tst_Arguments::addresses()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const auto address = parseIPv4(text);
    QCOMPARE(address.has_value(), valid);
    // An accepted address must convert back to exactly the text it came from.
    if (valid)
        QCOMPARE(address->toString(), text);
}

void tst_Arguments::integers_data()
{
    QTest::addColumn<QString>("text");
    // -1 can mark a refusal because the accepted range starts at 1, so value_or(-1) never collides
    // with a value that was let through.
    QTest::addColumn<qint64>("expected"); // -1: refused
    QTest::newRow("decimal") << "3000" << qint64(3000);
    QTest::newRow("hexadecimal") << "0x21" << qint64(0x21);
    QTest::newRow("lowest") << "1" << qint64(1);
    QTest::newRow("highest") << "65535" << qint64(65535);
    QTest::newRow("below") << "0" << qint64(-1);
    QTest::newRow("above") << "65536" << qint64(-1);
    QTest::newRow("negative") << "-5" << qint64(-1);
    QTest::newRow("words") << "many" << qint64(-1);
    QTest::newRow("fraction") << "1.5" << qint64(-1);
}

void tst_Arguments::integers()
{
    QFETCH(QString, text);
    QFETCH(qint64, expected);
    const auto value = parseInteger(text, 1, 65535);
    QCOMPARE(value.value_or(-1), expected);
}

void tst_Arguments::numbers_data()
{
    QTest::addColumn<QString>("text");
    // -1 lies below the range 0..100, so it can never be an accepted result.
    QTest::addColumn<double>("expected"); // -1: refused
    QTest::newRow("whole") << "10" << 10.0;
    QTest::newRow("fraction") << "0.5" << 0.5;
    QTest::newRow("upper edge") << "100" << 100.0;
    QTest::newRow("above") << "100.01" << -1.0;
    QTest::newRow("negative") << "-1" << -1.0;
    // A NaN compares unequal to everything. If NaN were returned as a value, the compare against
    // -1 would fail, so these rows check that it is refused outright.
    QTest::newRow("not a number") << "nan" << -1.0;
    QTest::newRow("NaN spelled otherwise") << "NaN" << -1.0;
    QTest::newRow("infinity") << "inf" << -1.0;
    QTest::newRow("negative infinity") << "-inf" << -1.0;
    QTest::newRow("words") << "ten" << -1.0;
    QTest::newRow("empty") << "" << -1.0;
}

void tst_Arguments::numbers()
{
    // Every number option goes through this: seconds to wait, percentages.
    QFETCH(QString, text);
    QFETCH(double, expected);
    QCOMPARE(parseNumber(text, 0, 100).value_or(-1.0), expected);
}

void tst_Arguments::sameFile_data()
{
    // Paths in a fresh folder where only "file" exists; %D is the folder.
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("complaint"); // empty: all apart
    // %N is the folder's own name, so %D/../%N/file leaves the folder and comes back into it: the
    // same file spelt two ways.
    QTest::newRow("one file, two spellings") << QStringList{"%D/file", "%D/../%N/file"} << "is the first";
    // The folder "new" does not exist, yet %D/new/../out must still be matched with %D/out. The
    // expected text names both spellings and the roles in order.
    QTest::newRow("a new file through a missing folder")
        << QStringList{"%D/new/../out", "%D/out"}
        << "%D/out is the first (%D/new/../out); it cannot also be the second";
    // "-" and empty paths are skipped by the check, so repeating them raises nothing.
    QTest::newRow("standard streams and empty paths are no files") << QStringList{"-", "", "-", ""} << "";
    // The check compares more than neighbours: the third path is matched against the first.
    QTest::newRow("the third against the first")
        << QStringList{"%D/file", "%D/other", "%D/./file"} << "is the first (%D/file); it cannot also be the third";
}

void tst_Arguments::sameFile()
{
    QFETCH(QStringList, paths);
    QFETCH(QString, complaint);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QFile file(dir.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The text is taken by value because QString::replace changes the string it is called on.
    // Expected complaints go through the same expansion.
    auto expand = [&](QString text) {
        return text.replace(QLatin1String("%D"), dir.path()).replace(QLatin1String("%N"), QDir(dir.path()).dirName());
    };
    // Roles are given by position, so a row may hold at most four paths.
    const QStringList roles{"first", "second", "third", "fourth"};
    QList<NamedFile> files;
    for (qsizetype i = 0; i < paths.size(); ++i)
        files.append({roles[i], expand(paths[i])});
    const QString problem = sameFileProblem(files);
    // An empty complaint means no problem may be reported. Otherwise the expected text need only
    // be contained in the problem, not match it whole.
    if (complaint.isEmpty())
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    else
        QVERIFY2(problem.contains(expand(complaint)), qPrintable(problem));
}

QTEST_GUILESS_MAIN(tst_Arguments)
#include "tst_arguments.moc"
