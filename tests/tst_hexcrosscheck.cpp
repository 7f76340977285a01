// Every fixture, the sample firmware and some generated files, read by this
// loader and by python-intelhex: the same bytes over the whole image, or both
// refuse at the same line, except where the table below says why not.

#include "image/hexloader.h"
#include "words/hexwords.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quarnel;

// Runs each hex file through loadHexFile and through a Python helper built on intelhex. It then
// compares the two outcomes and, where both load, every entry of the image.
class tst_HexCrossCheck : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sameReading_data();
    void sameReading();

private:
    // The interpreter that ran import intelhex in initTestCase; sameReading starts the helper
    // script with it.
    QString m_python;
    // Holds the generated random files and the helper's output for the life of the test object, so
    // files written in sameReading_data still exist when sameReading runs.
    QTemporaryDir m_dir;
};

namespace {

// Takes the hex file, FlashImageSize and an output path. Exit code 0 means it wrote the image; 1
// or 2 means it refused, with the reason on standard output.
const QString script = QStringLiteral(QUARNEL_TEST_SOURCE "/support/intelhex_image.py");

/// Files the two readings take differently on purpose, and why this loader's
/// way is the one wanted here.
struct Difference {
    // Whether this loader completes the file; intelhex must then do the opposite.
    bool oursLoads = false;
    const char *why = "";
};

// Built once, on the first call, and keyed by bare file name, so the generated random-N.hex files
// never match an entry.
const QHash<QString, Difference> &differences()
{
    static const QHash<QString, Difference> table{
        {QStringLiteral("other_mark.hex"),
         {true,
          "the loader never examines the record mark, as the window always has; files with another "
          "mark load there"}},
        {QStringLiteral("blank_line.hex"),
         {false,
          "intelhex skips blank lines; a blank line between records means the file was altered or "
          "cut, and it is refused"}},
        {QStringLiteral("empty.hex"),
         {false, "intelhex reads an empty file as no data; an empty file holds no firmware"}},
    };
    return table;
}

// Builds one record line: count, address high and low bytes, type, data, then the two's complement
// of the byte sum. For the end record the sum is 0x01, which gives the checksum 0xFF.
QByteArray record(int type, int address, const QByteArray &data)
{
    QByteArray body;
    body.append(char(data.size())).append(char(address >> 8)).append(char(address & 0xFF)).append(char(type));
    body += data;
    int sum = 0;
    for (const char c : body)
        sum += std::uint8_t(c);
    // -sum & 0xFF makes all the bytes, checksum included, add up to a multiple of 256.
    body.append(char(-sum & 0xFF));
    return ":" + body.toHex().toUpper() + "\n";
}

/// Segment and linear bases in turn, each followed by records at rising
/// addresses; the areas never overlap, which intelhex refuses.
QByteArray randomFile(quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray file;
    // Linear base 0, segment 0x0800 (0x8000), linear 1 (0x10000) and segment 0x1A00 (0x1A000).
    // Each area ends under 255 + 12 × (32 + 299) = 4227 bytes past its base, far short of the next
    // base.
    const QList<QPair<int, int>> bases{{0x04, 0x0000}, {0x02, 0x0800}, {0x04, 0x0001}, {0x02, 0x1A00}};
    for (const auto &[type, value] : bases) {
        file += record(type, 0, QByteArray{char(value >> 8), char(value & 0xFF)});
        int address = int(random.bounded(0x100));
        for (int n = 0; n < 12; ++n) {
            QByteArray data(1 + int(random.bounded(32)), Qt::Uninitialized);
            for (auto &b : data)
                b = char(random.bounded(256));
            file += record(0, address, data);
            address += int(data.size()) + int(random.bounded(300));
        }
    }
    // Closes the file with the end-of-file record.
    return file + ":00000001FF\n";
}

} // namespace

void tst_HexCrossCheck::initTestCase()
{
    // The temporary directory must exist before sameReading_data writes into it.
    QVERIFY(m_dir.isValid());
    // Debian's interpreter first: the module is a Debian package.
    for (const QString &python :
         {QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")}),
          QStandardPaths::findExecutable(QStringLiteral("python3"))}) {
        // A lookup that found nothing gives an empty path.
        if (python.isEmpty())
            continue;
        QProcess probe;
        probe.start(python, {QStringLiteral("-c"), QStringLiteral("import intelhex")});
        // An interpreter is kept only if it runs import intelhex, exits normally and returns code
        // 0.
        if (probe.waitForFinished() && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) {
            m_python = python;
            return;
        }
    }
    // Skipping in initTestCase skips every row of the class.
    QSKIP("python3 with intelhex (Debian's python3-intelhex) is not installed");
}

void tst_HexCrossCheck::sameReading_data()
{
    QTest::addColumn<QString>("file");
    const QDir data(QStringLiteral(QUARNEL_TEST_SOURCE "/data"));
    const QStringList fixtures = data.entryList({QStringLiteral("*.hex")}, QDir::Files, QDir::Name);
    // Requiring more than 20 fixtures catches a wrong data path that would otherwise leave only a
    // few rows.
    QVERIFY(fixtures.size() > 20);
    for (const QString &name : fixtures)
        QTest::newRow(qPrintable(name)) << data.filePath(name);
    QTest::newRow("sample firmware") << QStringLiteral(QUARNEL_SAMPLE_FIRMWARE);
    for (quint32 seed : {1u, 2u, 3u}) {
        const QString path = m_dir.filePath(QStringLiteral("random-%1.hex").arg(seed));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(randomFile(seed));
        QTest::newRow(qPrintable(QStringLiteral("generated, seed %1").arg(seed))) << path;
    }
}

void tst_HexCrossCheck::sameReading()
{
    QFETCH(QString, file);
    auto ours = std::make_unique<FlashImage>();
    const LoadResult result = loadHexFile(file, *ours);

    const QString binary = m_dir.filePath(QStringLiteral("theirs.bin"));
    // Removing the previous row's output keeps a stale image from being read as this row's.
    QFile::remove(binary);
    QProcess python;
    python.start(m_python, {script, file, QString::number(FlashImageSize), binary});
    QVERIFY(python.waitForFinished());
    // An exit code above 2 or a crash means the helper itself failed, and its standard error
    // becomes the failure message.
    QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() <= 2,
             python.readAllStandardError().constData());
    const bool theirsLoads = python.exitCode() == 0;
    const QString theirs = QString::fromUtf8(python.readAllStandardOutput()).trimmed();

    const auto known = differences().constFind(QFileInfo(file).fileName());
    if (known != differences().constEnd()) {
        // A listed file must still differ in exactly the listed direction, so an entry that no
        // longer applies fails.
        QCOMPARE(result.complete(), known->oursLoads);
        QCOMPARE(theirsLoads, !known->oursLoads);
        qInfo("known difference: %s", known->why);
        return;
    }

    // Otherwise both readers must load the file, or both must refuse it.
    QVERIFY2(result.complete() == theirsLoads,
             qPrintable(QStringLiteral("ours: %1; intelhex: %2")
                            .arg(result.complete() ? QStringLiteral("loads") : hexLoadFailure(result),
                                 theirsLoads ? QStringLiteral("loads") : theirs)));
    if (!theirsLoads) {
        // Both refuse: at the same line.
        QVERIFY2(theirs.startsWith(QStringLiteral("refused at line %1:").arg(result.line)),
                 qPrintable(QStringLiteral("ours: %1; intelhex: %2").arg(hexLoadFailure(result), theirs)));
        return;
    }
    QFile bin(binary);
    QVERIFY(bin.open(QIODevice::ReadOnly));
    const QByteArray reference = bin.readAll();
    // The helper writes the whole image, FlashImageSize bytes.
    QCOMPARE(reference.size(), qsizetype(FlashImageSize));
    // QFAIL returns at the first differing entry and reports its index and both bytes in hex.
    for (int i = 0; i < FlashImageSize; ++i)
        if ((*ours)[std::size_t(i)] != std::uint8_t(reference[i]))
            QFAIL(qPrintable(QStringLiteral("entry 0x%1: ours %2, intelhex %3")
                                 .arg(i, 5, 16, QLatin1Char('0'))
                                 .arg((*ours)[std::size_t(i)], 2, 16, QLatin1Char('0'))
                                 .arg(std::uint8_t(reference[i]), 2, 16, QLatin1Char('0'))));
}

QTEST_GUILESS_MAIN(tst_HexCrossCheck)
#include "tst_hexcrosscheck.moc"
