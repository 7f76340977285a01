#include "image/hexloader.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quarnel;

using Stored = QList<QPair<int, QByteArray>>;
Q_DECLARE_METATYPE(LoadStatus)

class tst_HexLoader : public QObject
{
    Q_OBJECT

private slots:
    void parsesTheExampleLine();
    void parseErrors_data();
    void parseErrors();
    void fixtures_data();
    void fixtures();
    void crlfLoadsLikeLf();
    void missingFileLeavesTheImageUntouched();
    void reportsWhatTheFileHolds();
    void matchesObjcopy_data();
    void matchesObjcopy();
};

namespace {

QString fixture(const char *name) { return QStringLiteral(QUARNEL_TEST_DATA "/") + QLatin1String(name); }

std::unique_ptr<FlashImage> newImage(std::uint8_t fill)
{
    auto image = std::make_unique<FlashImage>();
    image->fill(fill);
    return image;
}

// Every entry 0xFF except the runs given.
QString mismatch(const FlashImage &image, const Stored &stored)
{
    auto expected = newImage(0xFF);
    for (const auto &[offset, bytes] : stored)
        std::copy(bytes.begin(), bytes.end(), expected->begin() + offset);
    for (int i = 0; i < FlashImageSize; ++i)
        if (image[std::size_t(i)] != (*expected)[std::size_t(i)])
            return QStringLiteral("entry %1 holds %2, expected %3")
                .arg(i)
                .arg(image[std::size_t(i)], 2, 16, QLatin1Char('0'))
                .arg((*expected)[std::size_t(i)], 2, 16, QLatin1Char('0'));
    return {};
}

QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

QByteArray block()
{
    QByteArray out;
    for (int v = 0x30; v < 0x40; ++v)
        out.append(char(v));
    return out;
}

} // namespace

void tst_HexLoader::parsesTheExampleLine()
{
    HexRecord record;
    const ParseResult result = ParseHexLine(":0300300002337A1E", record);
    QCOMPARE(result.status, ParseStatus::Ok);
    QCOMPARE(record.size, 8);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(record.bytes.data()), record.size),
             QByteArray::fromHex("0300300002337A1E"));
    QCOMPARE(result.K, std::uint8_t(0x1E));
}

void tst_HexLoader::parseErrors_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("badPair");
    QTest::newRow("not hex") << QByteArray(":03003000G1337A1E") << int(ParseStatus::NotHex) << "$G1";
    QTest::newRow("one character left") << QByteArray(":0300300002337A1EF") << int(ParseStatus::NotHex) << "$F";
    QTest::newRow("space in a pair") << QByteArray(":03 0300002337A1E") << int(ParseStatus::NotHex) << "$ 0";
    QTest::newRow("longer than a record")
        << (QByteArray(":") + QByteArray(2 * (HexRecordSize + 1), '0')) << int(ParseStatus::TooLong) << "";
}

void tst_HexLoader::parseErrors()
{
    QFETCH(QByteArray, line);
    QFETCH(int, status);
    QFETCH(QString, badPair);
    HexRecord record;
    const ParseResult result = ParseHexLine(line, record);
    QCOMPARE(int(result.status), status);
    QCOMPARE(result.badPair, badPair);
    QVERIFY(record.size <= HexRecordSize);
}

void tst_HexLoader::fixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<LoadStatus>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Stored>("stored");

    const Stored first{{0, bytesOf({1, 2, 3})}};
    QTest::newRow("stops at the end-of-file record")
        << fixture("eof_before_last.hex") << LoadStatus::Complete << "" << first;
    QTest::newRow("without end-of-file record reads to the end")
        << fixture("no_eof.hex") << LoadStatus::Complete << "" << Stored{first[0], {0x10, bytesOf({4, 5, 6})}};
    QTest::newRow("extended segment address")
        << fixture("segment.hex") << LoadStatus::Complete << ""
        << Stored{{0x1000 * 16 + 0x10, bytesOf({0xA1, 0xA2, 0xA3})}};
    QTest::newRow("extended linear address")
        << fixture("linear.hex") << LoadStatus::Complete << "" << Stored{{65536, bytesOf({0xB1, 0xB2})}};
    QTest::newRow("16 bytes at 0x0100") << fixture("block_0100.hex") << LoadStatus::Complete << ""
                                        << Stored{{256, block()}};
    QTest::newRow("lower-case digits") << fixture("lowercase.hex") << LoadStatus::Complete << ""
                                       << Stored{{256, block()}};
    QTest::newRow("another record mark") << fixture("other_mark.hex") << LoadStatus::Complete << ""
                                         << Stored{{256, block()}};
    QTest::newRow("checksum error keeps what came before")
        << fixture("checksum_error.hex") << LoadStatus::ChecksumError << "Error of Check Sum" << first;
    QTest::newRow("count beyond the record's end")
        << fixture("count_too_large.hex") << LoadStatus::ChecksumError << "Error of Check Sum" << first;
    QTest::newRow("pair that is not hex")
        << fixture("bad_pair.hex") << LoadStatus::NotHex << "'$G1' is not a valid integer value" << first;
    QTest::newRow("single character at the end of a line")
        << fixture("odd_length.hex") << LoadStatus::NotHex << "'$E' is not a valid integer value" << first;
    QTest::newRow("blank line") << fixture("blank_line.hex") << LoadStatus::LineTooShort
                                << "Record too short in line 2" << first;
    QTest::newRow("short line") << fixture("short_line.hex") << LoadStatus::LineTooShort
                                << "Record too short in line 2" << first;
    QTest::newRow("empty file") << fixture("empty.hex") << LoadStatus::LineTooShort
                                << "Record too short in line 1" << Stored{};
    QTest::newRow("data beyond the image")
        << fixture("out_of_image.hex") << LoadStatus::OutOfImage << "Address out of range in line 3"
        << Stored{{0x1DFFF, bytesOf({0xC1, 0xC2})}};
    QTest::newRow("record too long") << fixture("too_long.hex") << LoadStatus::RecordTooLong
                                     << "Record too long in line 1" << Stored{};
}

void tst_HexLoader::fixtures()
{
    QFETCH(QString, file);
    QFETCH(LoadStatus, status);
    QFETCH(QString, message);
    QFETCH(Stored, stored);

    auto image = newImage(0);
    const LoadResult result = loadHexFile(file, *image);
    QCOMPARE(result.status, status);
    QCOMPARE(result.message, message);
    QCOMPARE(result.complete(), status == LoadStatus::Complete);
    const QString difference = mismatch(*image, stored);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void tst_HexLoader::crlfLoadsLikeLf()
{
    auto lf = newImage(0);
    auto crlf = newImage(0);
    QVERIFY(loadHexFile(fixture("block_0100.hex"), *lf).complete());
    QVERIFY(loadHexFile(fixture("block_0100_crlf.hex"), *crlf).complete());
    QVERIFY(*lf == *crlf);
}

void tst_HexLoader::missingFileLeavesTheImageUntouched()
{
    auto image = newImage(0x5A);
    const LoadResult result = loadHexFile(fixture("no_such_file.hex"), *image);
    QCOMPARE(result.status, LoadStatus::OpenFailed);
    QVERIFY(result.isError());
    QCOMPARE(result.message, QStringLiteral("No such file or directory"));
    QVERIFY(std::all_of(image->begin(), image->end(), [](std::uint8_t b) { return b == 0x5A; }));
}

void tst_HexLoader::reportsWhatTheFileHolds()
{
    auto image = newImage(0);
    const LoadResult result = loadHexFile(fixture("no_eof.hex"), *image);
    QCOMPARE(result.records, 2);
    QCOMPARE(result.dataRecords, 2);
    QCOMPARE(result.lowest, qint64(0));
    QCOMPARE(result.highest, qint64(0x12));
    QCOMPARE(std::count(result.pagesWithData.begin(), result.pagesWithData.end(), true), 1);
}

void tst_HexLoader::matchesObjcopy_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::newRow("seed 1") << 1u;
    QTest::newRow("seed 2") << 2u;
    QTest::newRow("seed 3") << 3u;
}

// An independent reading of the same file: binutils' objcopy, padded with 0xFF.
void tst_HexLoader::matchesObjcopy()
{
    QFETCH(quint32, seed);
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    if (objcopy.isEmpty())
        QSKIP("objcopy (binutils) is not installed");

    QRandomGenerator random(seed);
    auto record = [](int type, int address, const QByteArray &data) {
        QByteArray body = bytesOf({int(data.size()), address >> 8, address & 0xFF, type}) + data;
        int sum = 0;
        for (char c : body)
            sum += std::uint8_t(c);
        body.append(char(-sum & 0xFF));
        return ":" + body.toHex().toUpper() + "\r\n";
    };
    // Data always starts at offset 0, so objcopy's output starts there too.
    QByteArray file = record(0, 0, bytesOf({0x11}));
    const QList<QPair<int, int>> areas{{0x02, 0x0800}, {0x04, 0x0001}, {0x02, 0x1800}, {0x04, 0x0000}};
    for (const auto &[type, value] : areas) {
        // objcopy adds a segment base to a linear one where this loader lets
        // the newer replace the older: zeroing the other kind first makes
        // the two readings agree.
        file += record(type == 0x02 ? 0x04 : 0x02, 0, bytesOf({0, 0}));
        file += record(type, 0, bytesOf({value >> 8, value & 0xFF}));
        // Areas at 0x8000, 0x10000, 0x18000 and 0x6000 never overlap.
        int address = 0x0100 + int(random.bounded(0x100)) + (type == 0x04 && value == 0 ? 0x6000 : 0);
        for (int n = 0; n < 8; ++n) {
            QByteArray data(1 + int(random.bounded(32)), Qt::Uninitialized);
            for (auto &b : data)
                b = char(random.bounded(256));
            file += record(0, address, data);
            address += int(data.size()) + int(random.bounded(40));
        }
    }
    file += ":00000001FF\r\n";

    QTemporaryDir dir;
    const QString hexPath = dir.filePath(QStringLiteral("random.hex"));
    const QString binPath = dir.filePath(QStringLiteral("random.bin"));
    QFile out(hexPath);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    QProcess process;
    process.start(objcopy, {QStringLiteral("-I"), QStringLiteral("ihex"), QStringLiteral("-O"),
                            QStringLiteral("binary"), QStringLiteral("--gap-fill"), QStringLiteral("0xFF"),
                            hexPath, binPath});
    QVERIFY(process.waitForFinished());
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    QFile bin(binPath);
    QVERIFY(bin.open(QIODevice::ReadOnly));
    const QByteArray reference = bin.readAll();
    QVERIFY(reference.size() > 0x10000);
    QVERIFY(reference.size() <= FlashImageSize);

    auto image = newImage(0);
    QVERIFY(loadHexFile(hexPath, *image).complete());
    for (int i = 0; i < FlashImageSize; ++i) {
        const auto expected = i < reference.size() ? std::uint8_t(reference[i]) : std::uint8_t(0xFF);
        if ((*image)[std::size_t(i)] != expected)
            QFAIL(qPrintable(QStringLiteral("entry %1 differs from objcopy's").arg(i)));
    }
}

QTEST_GUILESS_MAIN(tst_HexLoader)
#include "tst_hexloader.moc"
