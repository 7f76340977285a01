/*
 * Tests the Intel HEX reader: ParseHexLine on single lines, and loadHexFile and loadHex on fixture
 * files, pipes, FIFOs, a process and a device that hands out bytes slowly. Other cases check the
 * texts that the window and the command line build from a LoadResult. Images start filled with a
 * known byte, and the expectations assume that once a file opens, the loader sets every entry it
 * does not store to 0xFF. Further cases check the firmware gate's refusals, the warning for pages
 * an update does not write, what scanning past the end record reports, and agreement with objcopy
 * on random files.
 */
#include "app/windowtexts.h"
#include "cli/reporting.h"
#include "image/hexloader.h"
#include "words/hexwords.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnel;

using Stored = QList<QPair<int, QByteArray>>;
// Lets LoadStatus serve as a QTest data column.
Q_DECLARE_METATYPE(LoadStatus)

class tst_HexLoader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void parsesTheExampleLine();
    void parseErrors_data();
    void parseErrors();
    void fixtures_data();
    void fixtures();
    void missingFileLeavesTheImageUntouched();
    void readErrorStopsLoading();
    void reportsWhatTheFileHolds();
    void scanAfterEnd_data();
    void scanAfterEnd();
    void brickRisks_data();
    void brickRisks();
    void beyondUpdateWarning_data();
    void beyondUpdateWarning();
    void readsAPipeToItsEnd_data();
    void readsAPipeToItsEnd();
    void writerPausingMidLine();
    void deviceThatMakesTheReaderWait_data();
    void deviceThatMakesTheReaderWait();
    void matchesObjcopy_data();
    void matchesObjcopy();
};

namespace {

// Builds a path under QUARNEL_TEST_DATA.
QString fixture(const char *name) { return QStringLiteral(QUARNEL_TEST_DATA "/") + QLatin1String(name); }

// The image lives on the heap and is filled with fill; a fill other than 0xFF shows whether the
// loader touched an entry.
std::unique_ptr<FlashImage> newImage(std::uint8_t fill)
{
    auto image = std::make_unique<FlashImage>();
    image->fill(fill);
    return image;
}

// Every entry 0xFF except the runs given.
QString mismatch(const FlashImage &image, const Stored &stored)
{
    // The expected image is 0xFF everywhere, with each run copied in at its offset.
    auto expected = newImage(0xFF);
    for (const auto &[offset, bytes] : stored)
        std::copy(bytes.begin(), bytes.end(), expected->begin() + offset);
    // Reports only the first differing entry, with its index in decimal and its bytes in hex; an
    // empty string means the images match.
    for (int i = 0; i < FlashImageSize; ++i)
        if (image[std::size_t(i)] != (*expected)[std::size_t(i)])
            return QStringLiteral("entry %1 holds %2, expected %3")
                .arg(i)
                .arg(image[std::size_t(i)], 2, 16, QLatin1Char('0'))
                .arg((*expected)[std::size_t(i)], 2, 16, QLatin1Char('0'));
    return {};
}

// Each value is narrowed to one byte.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// The sixteen bytes 0x30..0x3F, which the block_0100 fixtures store at offset 256 (0x0100).
QByteArray block()
{
    QByteArray out;
    for (int v = 0x30; v < 0x40; ++v)
        out.append(char(v));
    return out;
}

} // namespace

void tst_HexLoader::initTestCase()
{
    // A writer whose reader stopped early gets an error, not a signal that
    // ends the test.
    std::signal(SIGPIPE, SIG_IGN);
}

void tst_HexLoader::parsesTheExampleLine()
{
    HexRecord record;
    // Count 03, address 0030, type 00, data 02 33 7A, checksum 1E: the byte sum is 0xE2, and 0xE2
    // + 0x1E = 0x100.
    const ParseResult result = ParseHexLine(":0300300002337A1E", record);
    QCOMPARE(result.status, ParseStatus::Ok);
    // size counts every byte of the record, count and checksum included: 1 + 2 + 1 + 3 + 1 = 8.
    QCOMPARE(record.size, 8);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(record.bytes.data()), record.size),
             QByteArray::fromHex("0300300002337A1E"));
    QCOMPARE(result.K, std::uint8_t(0x1E));
}

void tst_HexLoader::parseErrors_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("badPair"); // as a message shows it
    QTest::addColumn<NotHexReason>("notHex");
    // Pairs are counted from after the colon, so G1 is the fifth pair; messages show a bad pair
    // with a leading $.
    QTest::newRow("not hex") << QByteArray(":03003000G1337A1E") << int(ParseStatus::NotHex) << "$G1"
                             << NotHexReason::NotADigit;
    // Seventeen digits leave a lone F, reported as OddLength.
    QTest::newRow("one character left") << QByteArray(":0300300002337A1EF") << int(ParseStatus::NotHex) << "$F"
                                        << NotHexReason::OddLength;
    QTest::newRow("space in a pair") << QByteArray(":03 0300002337A1E") << int(ParseStatus::NotHex) << "$ 0"
                                     << NotHexReason::NotADigit;
    // The literal is split because a \x escape would otherwise swallow the hex digits after it; in
    // the message the control byte shows as \x01.
    QTest::newRow("control byte in a pair, escaped")
        << QByteArray(":03\x01"
                      "0300002337A1E")
        << int(ParseStatus::NotHex) << "$\\x010" << NotHexReason::NotADigit;
    QTest::newRow("carriage return in a pair, escaped")
        << QByteArray(":0300300002337A1\r") << int(ParseStatus::NotHex) << "$1\\r" << NotHexReason::NotADigit;
    // A non-ASCII byte shows as a lower-case \x escape.
    QTest::newRow("non-ASCII byte in a pair, escaped")
        << QByteArray(":03\xE9"
                      "0300002337A1E")
        << int(ParseStatus::NotHex) << "$\\xe90" << NotHexReason::NotADigit;
    // A literal backslash shows doubled, which keeps it apart from the escapes above.
    QTest::newRow("backslash in a pair, doubled")
        << QByteArray(":03\\x0300002337A1E") << int(ParseStatus::NotHex) << "$\\\\x" << NotHexReason::NotADigit;
    // One pair more than HexRecordSize is refused as TooLong, with no bad pair and no NotHex
    // reason.
    QTest::newRow("longer than a record") << (QByteArray(":") + QByteArray(2 * (HexRecordSize + 1), '0'))
                                          << int(ParseStatus::TooLong) << "" << NotHexReason::None;
}

void tst_HexLoader::parseErrors()
{
    QFETCH(QByteArray, line);
    QFETCH(int, status);
    QFETCH(QString, badPair);
    QFETCH(NotHexReason, notHex);
    HexRecord record;
    const ParseResult result = ParseHexLine(line, record);
    QCOMPARE(int(result.status), status);
    // badPairText runs only on a non-empty pair, so an empty column means there is no pair.
    QCOMPARE(result.badPair.isEmpty() ? QString() : badPairText(result.badPair), badPair);
    QCOMPARE(result.notHex, notHex);
    // Even a failed parse never fills record past HexRecordSize.
    QVERIFY(record.size <= HexRecordSize);
}

void tst_HexLoader::fixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<LoadStatus>("status");
    QTest::addColumn<int>("line"); // where it stopped; only for a load that failed
    QTest::addColumn<QString>("message"); // in the window's box
    QTest::addColumn<QString>("where"); // on a command line
    QTest::addColumn<Stored>("stored");

    const Stored first{{0, bytesOf({1, 2, 3})}};
    const Stored blockAt0100{{256, block()}};
    QTest::newRow("stops at the end-of-file record")
        << fixture("eof_before_last.hex") << LoadStatus::Complete << 0 << ""
        << "" << first;
    QTest::newRow("without end-of-file record reads to the end")
        << fixture("no_eof.hex") << LoadStatus::Complete << 0 << ""
        << "" << Stored{first[0], {0x10, bytesOf({4, 5, 6})}};
    QTest::newRow("only an end-of-file record") << fixture("eof_only.hex") << LoadStatus::Complete << 0 << ""
                                                << "" << Stored{};
    // Segment base 0x1000 times 16, plus record address 0x10, gives 0x10010.
    QTest::newRow("extended segment address") << fixture("segment.hex") << LoadStatus::Complete << 0 << ""
                                              << "" << Stored{{0x1000 * 16 + 0x10, bytesOf({0xA1, 0xA2, 0xA3})}};
    // Linear base 1 shifted up 16 bits gives 65536.
    QTest::newRow("extended linear address") << fixture("linear.hex") << LoadStatus::Complete << 0 << ""
                                             << "" << Stored{{65536, bytesOf({0xB1, 0xB2})}};
    QTest::newRow("16 bytes at 0x0100") << fixture("block_0100.hex") << LoadStatus::Complete << 0 << ""
                                        << "" << blockAt0100;
    QTest::newRow("CR LF line ends load like LF") << fixture("block_0100_crlf.hex") << LoadStatus::Complete << 0 << ""
                                                  << "" << blockAt0100;
    QTest::newRow("CR line ends load like LF") << fixture("block_0100_cr.hex") << LoadStatus::Complete << 0 << ""
                                               << "" << blockAt0100;
    QTest::newRow("lower-case digits") << fixture("lowercase.hex") << LoadStatus::Complete << 0 << ""
                                       << "" << blockAt0100;
    QTest::newRow("another record mark") << fixture("other_mark.hex") << LoadStatus::Complete << 0 << ""
                                         << "" << blockAt0100;
    // A failed load keeps the records before the bad line. The window's text leaves out the line
    // number for checksum and pair errors, while the command-line text always starts with "line
    // N:".
    QTest::newRow("checksum error keeps what came before")
        << fixture("checksum_error.hex") << LoadStatus::ChecksumError << 2 << "Error of Check Sum"
        << "line 2: Error of Check Sum" << first;
    QTest::newRow("count beyond the record's end")
        << fixture("count_too_large.hex") << LoadStatus::ChecksumError << 2 << "Error of Check Sum"
        << "line 2: Error of Check Sum" << first;
    QTest::newRow("pair that is not hex")
        << fixture("bad_pair.hex") << LoadStatus::NotHex << 2 << "'$G1' is not a valid integer value"
        << "line 2: '$G1' is not a valid integer value" << first;
    QTest::newRow("single character at the end of a line")
        << fixture("odd_length.hex") << LoadStatus::NotHex << 2 << "'$E' is not a valid integer value"
        << "line 2: '$E' is not a valid integer value" << first;
    QTest::newRow("tab in a pair shows escaped")
        << fixture("tab_in_pair.hex") << LoadStatus::NotHex << 2 << "'$\\t0' is not a valid integer value"
        << "line 2: '$\\t0' is not a valid integer value" << first;
    QTest::newRow("NUL in a pair shows escaped")
        << fixture("nul_in_pair.hex") << LoadStatus::NotHex << 2 << "'$\\x000' is not a valid integer value"
        << "line 2: '$\\x000' is not a valid integer value" << first;
    QTest::newRow("UTF-8 byte-order mark") << fixture("byte_order_mark.hex") << LoadStatus::ByteOrderMark << 1
                                           << "The file starts with a UTF-8 byte-order mark"
                                           << "line 1: The file starts with a UTF-8 byte-order mark" << Stored{};
    QTest::newRow("segment address record of 3 bytes")
        << fixture("segment_count_3.hex") << LoadStatus::BadAddressRecord << 2
        << "Extended segment address record with 3 data bytes instead of 2 in line 2"
        << "line 2: Extended segment address record with 3 data bytes instead of 2" << first;
    QTest::newRow("linear address record of 1 byte")
        << fixture("linear_count_1.hex") << LoadStatus::BadAddressRecord << 2
        << "Extended linear address record with 1 data byte instead of 2 in line 2"
        << "line 2: Extended linear address record with 1 data byte instead of 2" << first;
    // A blank line between records is refused as too short, not skipped.
    QTest::newRow("blank line") << fixture("blank_line.hex") << LoadStatus::LineTooShort << 2
                                << "Record too short in line 2"
                                << "line 2: Record too short" << first;
    QTest::newRow("short line") << fixture("short_line.hex") << LoadStatus::LineTooShort << 2
                                << "Record too short in line 2"
                                << "line 2: Record too short" << first;
    QTest::newRow("empty file") << fixture("empty.hex") << LoadStatus::LineTooShort << 1 << "Record too short in line 1"
                                << "line 1: Record too short" << Stored{};
    // The two bytes at 0x1DFFF stay stored even though a later line falls out of range.
    QTest::newRow("data beyond the image")
        << fixture("out_of_image.hex") << LoadStatus::OutOfImage << 3 << "Address out of range in line 3"
        << "line 3: Address out of range" << Stored{{0x1DFFF, bytesOf({0xC1, 0xC2})}};
    QTest::newRow("record too long") << fixture("too_long.hex") << LoadStatus::RecordTooLong << 1
                                     << "Record too long in line 1"
                                     << "line 1: Record too long" << Stored{};
}

void tst_HexLoader::fixtures()
{
    QFETCH(QString, file);
    QFETCH(LoadStatus, status);
    QFETCH(int, line);
    QFETCH(QString, message);
    QFETCH(QString, where);
    QFETCH(Stored, stored);

    // The image starts as 0, so every 0xFF the comparison expects must have been written by the
    // loader.
    auto image = newImage(0);
    const LoadResult result = loadHexFile(file, *image);
    QCOMPARE(result.status, status);
    // The line number is only set for a failed load.
    if (status != LoadStatus::Complete)
        QCOMPARE(result.line, line);
    // The loader says values; the window and the command line word them.
    QCOMPARE(loadErrorText(result), message);
    QCOMPARE(hexLoadFailure(result), where);
    QCOMPARE(result.complete(), status == LoadStatus::Complete);
    const QString difference = mismatch(*image, stored);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void tst_HexLoader::missingFileLeavesTheImageUntouched()
{
    auto image = newImage(0x5A);
    const LoadResult result = loadHexFile(fixture("no_such_file.hex"), *image);
    // A file that never opens leaves the image as it was, unlike a failure after opening, which
    // leaves 0xFF outside the stored runs.
    QCOMPARE(result.status, LoadStatus::OpenFailed);
    QVERIFY(result.isError());
    QCOMPARE(result.line, 0);
    QCOMPARE(result.systemError, QStringLiteral("No such file or directory"));
    QCOMPARE(loadErrorText(result), QStringLiteral("No such file or directory"));
    QCOMPARE(hexLoadFailure(result), QStringLiteral("No such file or directory"));
    QVERIFY(std::all_of(image->begin(), image->end(), [](std::uint8_t b) { return b == 0x5A; }));
}

// A file that opens but whose first read fails: memory the process has not
// mapped at offset 0 reads as an input error.
void tst_HexLoader::readErrorStopsLoading()
{
    const QString path = QStringLiteral("/proc/self/mem");
    // Where the file will not open, the test is skipped.
    if (QFile probe(path); !probe.open(QIODevice::ReadOnly))
        QSKIP("/proc/self/mem does not open here");
    auto image = newImage(0);
    const LoadResult result = loadHexFile(path, *image);
    QCOMPARE(result.status, LoadStatus::ReadFailed);
    QVERIFY(result.isError());
    // The failure comes while reading the first line, so the line is 1.
    QCOMPARE(result.line, 1);
    QVERIFY(!result.systemError.isEmpty());
    QCOMPARE(loadErrorText(result), result.systemError);
    QCOMPARE(hexLoadFailure(result), QStringLiteral("line 1: ") + result.systemError);
}

void tst_HexLoader::reportsWhatTheFileHolds()
{
    auto image = newImage(0);
    const LoadResult result = loadHexFile(fixture("no_eof.hex"), *image);
    // no_eof.hex holds just two data records, three bytes at 0 and three at 0x10, so the highest
    // stored offset is 0x10 + 3 - 1 = 0x12.
    QCOMPARE(result.records, 2);
    QCOMPARE(result.dataRecords, 2);
    QCOMPARE(result.lowest, qint64(0));
    QCOMPARE(result.highest, qint64(0x12));
    // Offsets 0 to 0x12 all fall in a single page.
    QCOMPARE(std::count(result.pagesWithData.begin(), result.pagesWithData.end(), true), 1);
    QVERIFY(!result.sawEndOfFile());
    QVERIFY(result.hasUpdateData());
}

void tst_HexLoader::scanAfterEnd_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<LoadStatus>("status");
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("endOfFileLine");
    QTest::addColumn<int>("dataAfterEndLine");

    // A 0 in either line column means there is no such line.
    QTest::newRow("data after the end record")
        << fixture("eof_before_last.hex") << LoadStatus::Complete << "" << 2 << 3;
    QTest::newRow("end record last") << fixture("block_0100_crlf.hex") << LoadStatus::Complete << "" << 2 << 0;
    QTest::newRow("blank lines after the end record")
        << fixture("eof_then_blank.hex") << LoadStatus::Complete << "" << 2 << 0;
    QTest::newRow("broken record after the end record")
        << fixture("eof_then_checksum_error.hex") << LoadStatus::ChecksumError << "line 3: Error of Check Sum" << 2
        << 0;
    QTest::newRow("no end record") << fixture("no_eof.hex") << LoadStatus::Complete << "" << 0 << 0;
}

// Reading on after the end record tells what lies there, and stores none of it.
void tst_HexLoader::scanAfterEnd()
{
    QFETCH(QString, file);
    QFETCH(LoadStatus, status);
    QFETCH(QString, where);
    QFETCH(int, endOfFileLine);
    QFETCH(int, dataAfterEndLine);

    auto scanned = newImage(0);
    // scanAfterEnd keeps reading past the end record to report what follows it.
    const LoadResult result = loadHexFile(file, *scanned, LoadOptions{.scanAfterEnd = true});
    QCOMPARE(result.status, status);
    QCOMPARE(hexLoadFailure(result), where);
    QCOMPARE(result.endOfFileLine, endOfFileLine);
    QCOMPARE(result.sawEndOfFile(), endOfFileLine > 0);
    QCOMPARE(result.dataAfterEndLine, dataAfterEndLine);

    // The window's loading stops at the end record, as before.
    auto windows = newImage(0);
    const LoadResult plain = loadHexFile(file, *windows);
    // Without scanning, loading stops at the end record, so every row completes and reports no
    // data after the end.
    QVERIFY(plain.complete());
    QCOMPARE(plain.endOfFileLine, endOfFileLine);
    QCOMPARE(plain.dataAfterEndLine, 0);
    // Equal record counts, pages and images show that nothing read after the end record is counted
    // or stored.
    QCOMPARE(result.records, plain.records);
    QCOMPARE(result.pagesWithData, plain.pagesWithData);
    QVERIFY(*scanned == *windows);
}

void tst_HexLoader::brickRisks_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("risks");

    const QString noEnd
        = QStringLiteral("the file has no end-of-file record: it may have been cut short, as a truncated download is");
    const QString noData
        = QStringLiteral("no data for pages 0-223, the pages an update writes: the device would get an erased image");
    QTest::newRow("a sound file") << fixture("block_0100.hex") << QStringList{};
    QTest::newRow("no end-of-file record") << fixture("no_eof.hex") << QStringList{noEnd};
    QTest::newRow("data after the end-of-file record")
        << fixture("eof_before_last.hex")
        << QStringList{QStringLiteral("data follows the end-of-file record of line 2 (line 3): an update would "
                                      "write only what comes before that record")};
    // Its data lies only at 65536, which is page 256, outside pages 0-223, so the update's pages
    // would be empty.
    QTest::newRow("data only beyond the update's pages") << fixture("linear.hex") << QStringList{noData};
    QTest::newRow("nothing but an end-of-file record") << fixture("eof_only.hex") << QStringList{noData};
    QTest::newRow("data in and beyond the update's pages") << fixture("beyond_update.hex") << QStringList{};
    // A failed load is refused with the same text as hexLoadFailure gives.
    QTest::newRow("a load that failed is its own reason")
        << fixture("checksum_error.hex") << QStringList{QStringLiteral("line 2: Error of Check Sum")};
}

void tst_HexLoader::brickRisks()
{
    QFETCH(QString, file);
    QFETCH(QStringList, risks);
    // The gate, as the command line and the station ask it.
    const Firmware firmware = readFirmware(file);
    QStringList texts;
    // Each refusal becomes one sentence, and an empty list means the gate passes the file.
    for (const FirmwareRefusal refusal : judgeFirmware(firmware, GatePolicy{}).refusals)
        texts.append(firmwareRefusalText(refusal, firmware));
    QCOMPARE(texts, risks);
}

void tst_HexLoader::beyondUpdateWarning_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QList<int>>("pages");
    QTest::addColumn<QString>("warning");

    QTest::newRow("nothing beyond") << fixture("block_0100.hex") << QList<int>{} << "";
    // 65536 / 256 places linear.hex's data in page 256.
    QTest::newRow("one page") << fixture("linear.hex") << QList<int>{256}
                              << "page 256 holds data that an update does not write (it writes pages 0-223)";
    // Consecutive pages join into a run such as 224-226, and a lone page stays on its own; a
    // single page takes the singular wording.
    QTest::newRow("runs of pages") << fixture("beyond_update.hex") << QList<int>{224, 225, 226, 256}
                                   << "pages 224-226, 256 hold data that an update does not write "
                                      "(it writes pages 0-223)";
}

void tst_HexLoader::beyondUpdateWarning()
{
    QFETCH(QString, file);
    QFETCH(QList<int>, pages);
    QFETCH(QString, warning);
    auto image = newImage(0);
    const LoadResult result = loadHexFile(file, *image);
    QVERIFY(result.complete());
    QCOMPARE(result.pagesBeyondUpdate(), pages);
    // With no pages beyond the update, the warning is an empty string.
    QCOMPARE(quarnel::beyondUpdateWarning(result), warning);
}

namespace {

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    // A file that will not open gives empty bytes, which the callers' later checks catch.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray{};
}

QString sampleFirmware() { return QStringLiteral(QUARNEL_SAMPLE_FIRMWARE); }

/// Writes bytes to a file descriptor from a thread of its own, closing it
/// when done; joined on destruction. A failed write (the reader went away)
/// ends it.
class Writer {
public:
    // midway runs in the writer thread after the first pauseAt bytes; a negative pauseAt sends the
    // whole buffer at once.
    Writer(int fd, QByteArray bytes, std::function<void()> midway = {}, qsizetype pauseAt = -1)
        : m_thread([fd, bytes = std::move(bytes), midway = std::move(midway), pauseAt] {
            const qsizetype split = pauseAt < 0 ? bytes.size() : pauseAt;
            // The rest is written only if the first part went out and midway is set.
            if (writeAll(fd, bytes.first(split)) && midway) {
                midway();
                writeAll(fd, bytes.sliced(split));
            }
            ::close(fd);
        })
    {
    }
    // Joining blocks until every byte is written or a write fails, so the reader must read to the
    // end or close its side first.
    ~Writer() { m_thread.join(); }

private:
    static bool writeAll(int fd, QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            // A write may take only part of the bytes; the loop slices off what went out and
            // writes again.
            const ssize_t n = ::write(fd, bytes.data(), std::size_t(bytes.size()));
            // A write interrupted by a signal is retried.
            if (n < 0 && errno == EINTR)
                continue;
            // A write that returns zero or fails, for example with EPIPE once the read end has
            // closed, ends the writer.
            if (n <= 0)
                return false;
            bytes = bytes.sliced(n);
        }
        return true;
    }

    // The thread starts in the constructor, and its lambda owns its own copy of the bytes.
    std::thread m_thread;
};

} // namespace

void tst_HexLoader::readsAPipeToItsEnd_data()
{
    QTest::addColumn<QString>("through");
    // The sample is larger than a pipe holds, so the writer blocks in between.
    QTest::newRow("a pipe, opened as /dev/fd/N") << "pipe";
    QTest::newRow("a FIFO with a writer") << "fifo";
    QTest::newRow("a process's output") << "process";
}

// What "cat fw.hex | quarnel-flash /dev/stdin" does: the whole file arrives,
// not the first line of it.
void tst_HexLoader::readsAPipeToItsEnd()
{
    QFETCH(QString, through);
    const QByteArray file = contentsOf(sampleFirmware());
    // The sample must exceed 65536 bytes, so that the writer fills the pipe and has to wait.
    QVERIFY(file.size() > 65536);
    auto expected = newImage(0);
    // The sample, read directly as a file, gives the reference image and record count.
    const LoadResult fromFile = loadHexFile(sampleFirmware(), *expected);
    QVERIFY2(fromFile.complete(), qPrintable(hexLoadFailure(fromFile)));

    auto image = newImage(0);
    LoadResult result;
    if (through == QLatin1String("pipe")) {
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        {
            Writer writer(fds[1], file);
            // Opening /dev/fd/N reads the pipe's read end by name, the way /dev/stdin is read from
            // a shell.
            result = loadHexFile(QStringLiteral("/dev/fd/%1").arg(fds[0]), *image);
            ::close(fds[0]); // a writer still at work then stops
        }
    } else if (through == QLatin1String("fifo")) {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("firmware.fifo"));
        // Mode 0600 lets only this user open the FIFO.
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        // The shell opens the FIFO, so that neither side's open waits for the
        // other inside this process.
        QProcess writer;
        // The paths are passed as $1 and $2, with sh as $0, so nothing has to be quoted into the
        // command.
        writer.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), QStringLiteral("exec cat \"$1\" > \"$2\""), QStringLiteral("sh"),
                      sampleFirmware(), fifo});
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
        result = loadHexFile(fifo, *image);
        QVERIFY(writer.waitForFinished());
        // Exit code 0 means cat wrote all its input without the reader closing early.
        QCOMPARE(writer.exitCode(), 0);
    } else {
        QProcess cat;
        cat.start(QStringLiteral("cat"), {sampleFirmware()});
        QVERIFY2(cat.waitForStarted(), qPrintable(cat.errorString()));
        // loadHex reads the QProcess device itself while the output is still arriving.
        result = loadHex(cat, *image);
        QVERIFY(cat.waitForFinished());
    }
    QVERIFY2(result.complete(), qPrintable(hexLoadFailure(result)));
    QCOMPARE(result.records, fromFile.records);
    QCOMPARE(result.endOfFileLine, fromFile.endOfFileLine);
    // Each of the three routes must give the same record count, end line and image as the file.
    QVERIFY(*image == *expected);
}

// The writer stops in the middle of a line until the reader has taken all it
// wrote, then writes the rest: a pause with nothing to read is not the end.
void tst_HexLoader::writerPausingMidLine()
{
    const QByteArray file = contentsOf(fixture("block_0100_crlf.hex"));
    const qsizetype half = file.indexOf('\n') + 8; // inside the end record
    QVERIFY(half < file.size());
    int fds[2];
    QVERIFY(::pipe(fds) == 0);
    std::atomic<bool> drained{false};
    // Runs in the writer thread and checks every millisecond, for at most 10 s, how many bytes
    // still sit in the pipe.
    auto waitUntilDrained = [fd = fds[1], &drained] {
        QDeadlineTimer deadline(10000);
        // Starting at 1 leaves drained false if ioctl fails.
        int queued = 1;
        while (!deadline.hasExpired() && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
            QThread::msleep(1);
        // drained is true only if the pipe emptied before the deadline.
        drained = queued == 0;
    };
    auto image = newImage(0);
    LoadResult result;
    {
        // By then the reader has taken the first half and must keep waiting mid-line for the rest.
        Writer writer(fds[1], file, waitUntilDrained, half);
        result = loadHexFile(QStringLiteral("/dev/fd/%1").arg(fds[0]), *image);
        ::close(fds[0]);
    }
    QVERIFY2(drained, "the reader never took the first half");
    QVERIFY2(result.complete(), qPrintable(hexLoadFailure(result)));
    QCOMPARE(result.endOfFileLine, 2);
    const QString difference = mismatch(*image, {{256, block()}});
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

namespace {

/// A sequential device that hands out its bytes a few at a time, each lot
/// only once the reader waits for it, as a socket or process may: between
/// lots there is nothing to read, yet the input has not ended.
class TricklingDevice : public QIODevice {
public:
    // lot is how many bytes each wait releases; with lot 7, n bytes are all released after n/7
    // waits, rounded up.
    TricklingDevice(QByteArray bytes, qsizetype lot)
        : m_bytes(std::move(bytes))
        , m_lot(lot)
    {
        // Unbuffered, so reads go straight to readData, which sees only what has been released.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    // Released bytes not yet taken, plus whatever the base class still holds.
    qint64 bytesAvailable() const override { return m_released - m_taken + QIODevice::bytesAvailable(); }
    // The timeout is ignored: each call releases the next lot at once and counts one wait. Once
    // everything has been released it returns false, which is how the reader learns the input has
    // ended.
    bool waitForReadyRead(int) override
    {
        if (m_released == m_bytes.size())
            return false;
        ++waits;
        m_released = std::min(m_bytes.size(), m_released + m_lot);
        emit readyRead();
        return true;
    }
    int waits = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // It never hands out more than has been released, so a read between lots returns 0 bytes.
        const qsizetype n = std::min<qsizetype>(qsizetype(maxSize), m_released - m_taken);
        std::copy_n(m_bytes.constData() + m_taken, n, data);
        m_taken += n;
        return n;
    }
    // The device is read-only, so writing fails.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qsizetype m_lot = 1;
    // m_taken <= m_released <= m_bytes.size() holds at all times.
    qsizetype m_released = 0;
    qsizetype m_taken = 0;
};

} // namespace

void tst_HexLoader::deviceThatMakesTheReaderWait_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("lot");
    QTest::newRow("a byte at a time, CR LF") << fixture("block_0100_crlf.hex") << 1;
    QTest::newRow("a byte at a time, CR") << fixture("block_0100_cr.hex") << 1;
    QTest::newRow("seven bytes at a time") << fixture("block_0100_crlf.hex") << 7;
    QTest::newRow("the sample firmware in 1000-byte lots") << sampleFirmware() << 1000;
}

void tst_HexLoader::deviceThatMakesTheReaderWait()
{
    QFETCH(QString, file);
    QFETCH(int, lot);
    const QByteArray bytes = contentsOf(file);
    auto expected = newImage(0);
    QVERIFY(loadHexFile(file, *expected).complete());

    TricklingDevice device(bytes, lot);
    auto image = newImage(0);
    const LoadResult result = loadHex(device, *image);
    QVERIFY2(result.complete(), qPrintable(hexLoadFailure(result)));
    QVERIFY(result.sawEndOfFile());
    QVERIFY(*image == *expected);
    QVERIFY(device.waits > 1); // it did keep the reader waiting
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
    // Runs only where objcopy can be found on the path.
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    if (objcopy.isEmpty())
        QSKIP("objcopy (binutils) is not installed");

    QRandomGenerator random(seed);
    // The same record layout as the cross-check's generator, ending lines with CR LF.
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
    // Closes the file with the end-of-file record.
    file += ":00000001FF\r\n";

    QTemporaryDir dir;
    const QString hexPath = dir.filePath(QStringLiteral("random.hex"));
    const QString binPath = dir.filePath(QStringLiteral("random.bin"));
    QFile out(hexPath);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    QProcess process;
    // The binary output starts at the lowest address, 0 here, fills gaps with 0xFF and ends at the
    // last data byte.
    process.start(objcopy,
                  {QStringLiteral("-I"), QStringLiteral("ihex"), QStringLiteral("-O"), QStringLiteral("binary"),
                   QStringLiteral("--gap-fill"), QStringLiteral("0xFF"), hexPath, binPath});
    QVERIFY(process.waitForFinished());
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    QFile bin(binPath);
    QVERIFY(bin.open(QIODevice::ReadOnly));
    const QByteArray reference = bin.readAll();
    // A size past 0x10000 shows that the areas above 64 KiB reached the output.
    QVERIFY(reference.size() > 0x10000);
    QVERIFY(reference.size() <= FlashImageSize);

    auto image = newImage(0);
    QVERIFY(loadHexFile(hexPath, *image).complete());
    for (int i = 0; i < FlashImageSize; ++i) {
        // Beyond the end of objcopy's output, the loader must hold 0xFF.
        const auto expected = i < reference.size() ? std::uint8_t(reference[i]) : std::uint8_t(0xFF);
        if ((*image)[std::size_t(i)] != expected)
            QFAIL(qPrintable(QStringLiteral("entry %1 differs from objcopy's").arg(i)));
    }
}

QTEST_GUILESS_MAIN(tst_HexLoader)
#include "tst_hexloader.moc"
