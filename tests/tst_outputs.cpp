// quarnel-flash's outputs when their readers fall behind or their disks
// fill up: the console never waits and never loses a verdict, a report
// line is in the file whole or not at all.

#include "cli/console.h"
#include "cli/events.h"
#include "cli/terminalview.h"
#include "records/reportwriter.h"
#include "station/station.h"
#include "support/capturedconsole.h"
#include "support/filesizelimit.h"
#include "support/memorynetwork.h"
#include "support/testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace quarnel;
using testsupport::fileText;

namespace {

/// A stream whose reader does not read until told to: the writing end as a
/// FILE for the console, the reading end for the test.
struct StalledStream {
    // The console's end of the stream, owned here: the destructor closes it unless a test has
    // closed it first and set it back to null, which every test that closes it early does to keep
    // it from being closed twice.
    std::FILE *writer = nullptr;
    // The test's end as a raw descriptor, -1 while there is none; reads on it block until data,
    // end of file or an error.
    int reader = -1;
    // A no-op by default, since a pipe or socket drains as soon as someone reads; only the stopped
    // terminal sets one, which lets output flow again.
    std::function<void()> resume = [] {};

    // Closes whichever ends are still held; closing the writer is what lets a blocked readAll on
    // another thread return.
    ~StalledStream()
    {
        if (writer)
            std::fclose(writer);
        if (reader >= 0)
            ::close(reader);
    }
    /// Everything the reader gets until the writing end is closed.
    QByteArray readAll() const
    {
        // Reads until end of file or a real error, retrying only on EINTR, so a signal during the
        // wait does not cut the capture short; it blocks, which is why the tests call it on a
        // thread of its own while the console drains.
        QByteArray all;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0)
                all.append(buffer, qsizetype(n));
            else if (n == 0 || errno != EINTR)
                return all; // a terminal's reading end says EIO once the other end is closed
        }
    }
};

// Three ways for a reader to fall behind, each set up so the writing end is full after a few
// kilobytes.
enum class Kind { Pipe, StoppedTerminal, Socket };

// Builds a stream of the given kind with the console's end already wrapped in a FILE; returns null
// if any step fails, which each test checks before using it.
std::unique_ptr<StalledStream> stalledStream(Kind kind)
{
    auto stream = std::make_unique<StalledStream>();
    int writer = -1;
    switch (kind) {
    case Kind::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return nullptr;
        // The smallest pipe there is: full after a page.
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        // Pipe ends: [0] is for reading and goes to the test, [1] is for writing and goes to the
        // console.
        stream->reader = ends[0];
        writer = ends[1];
        break;
    }
    case Kind::StoppedTerminal: {
        // A terminal on which the user pressed Ctrl-S: output is suspended.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // A pseudo-terminal is usable only once granted and unlocked; the master side is what the
        // test reads.
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return nullptr;
        stream->reader = master;
        // The console writes to the slave side, opened by the name the master reports, just as a
        // program writes to its terminal.
        writer = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (writer < 0)
            return nullptr;
        // Raw mode keeps the line discipline from changing bytes, such as turning "\n" into
        // "\r\n", so what the reader gets can be compared byte for byte; TCOOFF then suspends
        // output as Ctrl-S would.
        termios mode{};
        ::tcgetattr(writer, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(writer, TCSANOW, &mode);
        ::tcflow(writer, TCOOFF);
        // The lambda captures the descriptor by value, since the local goes out of scope; TCOON
        // restarts the suspended output.
        stream->resume = [writer] { ::tcflow(writer, TCOON); };
        break;
    }
    case Kind::Socket: {
        int ends[2];
        // A connected pair of stream sockets; both buffers are shrunk so the sender fills quickly,
        // though the kernel treats the sizes only as requests.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return nullptr;
        const int small = 4096;
        ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        stream->reader = ends[0];
        writer = ends[1];
        break;
    }
    }
    // From here the FILE owns the write descriptor, and closing the FILE closes it.
    stream->writer = ::fdopen(writer, "w");
    // std::move is needed because a conditional expression is not implicitly moved from, and a
    // unique_ptr cannot be copied.
    return stream->writer ? std::move(stream) : nullptr;
}

// A failed open yields a marker rather than an empty array, so a file that cannot be read never
// compares equal to an expected empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// True only if the open succeeded and every byte went out; with empty contents this leaves an
// empty file behind.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

// Every field is fixed, the start time and the 4500 ms run included, so two calls give records
// with the same content and recordLine can predict what the writer appends.
DeviceResult sampleResult()
{
    DeviceResult result;
    result.target.address = QHostAddress(QStringLiteral("192.168.1.200"));
    result.outcome = Outcome::Verified;
    result.runStarted = true;
    result.started = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    result.finished = result.started.addMSecs(4500);
    return result;
}

// One fixed context, shared by every write and by recordLine, so the expected bytes and the
// written bytes come from the same input.
const ReportContext Context{QStringLiteral("station-3"),
                            QStringLiteral("fw.hex"),
                            QString(64, QLatin1Char('a')),
                            QStringLiteral("3.0.0"),
                            {},
                            {},
                            {}};

// The exact bytes a report write is expected to append: compact JSON and one newline; its size
// sets the room in the "one byte short" row.
QByteArray recordLine()
{
    return QJsonDocument(reportRecord(sampleResult(), Context)).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

// Lets Kind be used as a QTest data column and fetched with QFETCH.
Q_DECLARE_METATYPE(Kind)

class tst_Outputs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void slowReaderNeverBlocks_data();
    void slowReaderNeverBlocks();
    void keptLinesGoOutAsTheStreamDrains();
    void finishWaitsNoLongerThanItsLimit();
    void sharedStreamKeepsTheOrder();
    void failedWriteIsLostOutput_data();
    void failedWriteIsLostOutput();

    void reportLineWholeOrNotAtAll_data();
    void reportLineWholeOrNotAtAll();
    void reportOnAFullDevice();
    void eventsGoOnAfterAFullDisk();
    void verdictToldOnceRecorded_data();
    void verdictToldOnceRecorded();
    void boardShowsAPausedSlot();

private:
    // Removed together with its files when the test object is destroyed; the report and event
    // files of every test live here.
    QTemporaryDir m_dir;
};

void tst_Outputs::initTestCase()
{
    // As in the program: a reader that left fails a write, ends nothing.
    std::signal(SIGPIPE, SIG_IGN);
    // Report and event paths all come from this directory, so nothing can run without it.
    QVERIFY(m_dir.isValid());
}

void tst_Outputs::slowReaderNeverBlocks_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("pipe") << Kind::Pipe;
    QTest::newRow("terminal stopped with Ctrl-S") << Kind::StoppedTerminal;
    QTest::newRow("socket") << Kind::Socket;
}

// Standard error here is the stalled stream, and setVerdictToErr sends the verdict there too, so
// the verdict has to come through a stream that is not being read.
void tst_Outputs::slowReaderNeverBlocks()
{
    QFETCH(Kind, kind);
    const auto stalled = stalledStream(kind);
    QVERIFY(stalled);
    std::FILE *out = std::tmpfile();
    // The first stream is standard output and the second standard error, as
    // failedWriteIsLostOutput shows by which name it reports.
    auto console = std::make_unique<Console>(out, stalled->writer);
    // Verbose, so that the info lines are printed at all and can fill the stream.
    console->setVerbosity(Verbosity::Verbose);
    console->setVerdictToErr(true);

    // Far more than the stream holds. Each call returns: nothing waits.
    constexpr int Lines = 3000;
    QByteArrayList kept;
    for (int i = 0; i < Lines; ++i) {
        console->info(QStringLiteral("page %1 of the write run, a line long enough to fill a buffer").arg(i));
        if (i % 300 == 0) {
            console->error(QStringLiteral("error after line %1").arg(i));
            kept.append("error after line " + QByteArray::number(i));
        }
    }
    console->verdict(QStringLiteral("Verify successful"));
    kept.append("Verify successful");
    // Read before the reader comes back; zero would mean nothing overflowed and the test would
    // prove nothing.
    const qint64 dropped = console->droppedLines();
    QVERIFY2(dropped > 0, "the stream took everything: the test shows nothing");

    // The reader comes back; what was kept arrives, in order, and no line
    // is cut.
    stalled->resume();
    QByteArray received;
    // finish waits for the stream to drain, and it drains only while someone reads, so the reading
    // has to start on another thread before finish is called.
    std::thread reader([&] { received = stalled->readAll(); });
    console->finish();
    // Taken before reset, because outputLost cannot be asked once the console is destroyed.
    const bool lost = console->outputLost();
    console.reset();
    // Only once the writer is closed does readAll see end of file, or EIO on the terminal, and
    // return, so the join comes after.
    std::fclose(stalled->writer);
    stalled->writer = nullptr;
    reader.join();
    std::fclose(out);

    QVERIFY(!lost);
    QVERIFY(received.endsWith('\n'));
    // chopped(1) drops the final newline, so split gives no empty last element.
    const QByteArrayList lines = received.chopped(1).split('\n');
    qsizetype next = 0;
    int infoLines = 0;
    // kept lines are matched in order through next; a kept line that arrives out of order is
    // matched as nothing and fails, unless it happens to be the last line.
    for (const QByteArray &line : lines) {
        if (next < kept.size() && line == kept[next])
            ++next;
        else if (line.startsWith("page ") && line.endsWith(" of the write run, a line long enough to fill a buffer"))
            ++infoLines;
        else if (line != lines.last())
            QFAIL(qPrintable(QStringLiteral("a line cut or out of order: \"%1\"").arg(QString::fromLocal8Bit(line))));
    }
    QCOMPARE(next, kept.size());
    // Every info line either arrives whole or is counted as dropped: with 3000 written and, say,
    // 2900 dropped, exactly 100 must arrive.
    QCOMPARE(infoLines, Lines - dropped);
    // The last line tells how many lines were lost and why.
    QCOMPARE(lines.last(),
             QByteArray("quarnel-flash: " + QByteArray::number(dropped)
                        + " progress lines dropped: standard error was not read fast enough"));
}

// No finish is called here: the kept lines must go out on their own while the event loop runs.
void tst_Outputs::keptLinesGoOutAsTheStreamDrains()
{
    // While the event loop runs (the devices' runs), not only at the end.
    const auto stalled = stalledStream(Kind::Pipe);
    QVERIFY(stalled);
    std::FILE *out = std::tmpfile();
    auto console = std::make_unique<Console>(out, stalled->writer);
    // Some 200 lines of about 45 bytes, about 9 KB, more than twice what the pipe holds.
    for (int i = 0; i < 200; ++i)
        console->error(QStringLiteral("an error line kept for later, number %1").arg(i));

    // received is filled by the reader thread and checked from the main thread, so every touch of
    // it takes the lock.
    std::mutex guard;
    QByteArray received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(stalled->reader, buffer, sizeof buffer)) > 0) {
            const std::lock_guard lock(guard);
            received.append(buffer, qsizetype(n));
        }
    });
    const auto arrived = [&] {
        const std::lock_guard lock(guard);
        return received.endsWith("number 199\n");
    };
    // qWaitFor spins the event loop, five seconds at most by default, which is when the console
    // gets its chance to send the rest.
    const bool ok = QTest::qWaitFor(arrived);
    console.reset();
    std::fclose(stalled->writer);
    stalled->writer = nullptr;
    reader.join();
    std::fclose(out);
    QVERIFY2(ok, "the kept lines waited for another write");
    // Exactly 200 newlines: no kept line dropped, none sent twice.
    QCOMPARE(received.count('\n'), 200);
}

void tst_Outputs::finishWaitsNoLongerThanItsLimit()
{
    const auto stalled = stalledStream(Kind::Pipe);
    QVERIFY(stalled);
    std::FILE *out = std::tmpfile();
    {
        // The console is scoped so that it is destroyed before the file is read and everything it
        // writes is in the file.
        Console console(out, stalled->writer);
        // With no reader at all, finish gives up after 50 ms, which the lost-output notice shows
        // as "0.05 s".
        console.setDrainLimit(std::chrono::milliseconds(50));
        for (int i = 0; i < 1000; ++i)
            console.error(QStringLiteral("an error line that nobody reads, number %1").arg(i));
        console.verdict(QStringLiteral("Verify successful"));
        console.finish();
        // The verdict went to standard output, which takes it; only standard error is reported as
        // lost.
        QVERIFY(console.outputLost());
        QCOMPARE(console.lostStreams(), QStringLiteral("standard error"));
    }
    // Said where it can be read.
    QCOMPARE(fileText(out),
             QByteArray("Verify successful\n"
                        "quarnel-flash: output lost: standard error was not read within 0.05 s\n"));
    std::fclose(out);
}

void tst_Outputs::sharedStreamKeepsTheOrder()
{
    // quarnel-flash 2>&1 | slow-reader: both streams on one pipe.
    const auto stalled = stalledStream(Kind::Pipe);
    QVERIFY(stalled);
    // A second FILE on a duplicate of the same descriptor, so both of the console's streams feed
    // one pipe, as with 2>&1.
    std::FILE *err = ::fdopen(::dup(::fileno(stalled->writer)), "w");
    QVERIFY(err);
    auto console = std::make_unique<Console>(stalled->writer, err);
    const QByteArray filler(5000, 'x');
    // 5000 bytes are more than the 4096-byte pipe holds, so this line is still waiting when the
    // next ones come.
    console->error(QString::fromLatin1(filler)); // fills the pipe and more
    console->error(QStringLiteral("first"));
    // The verdict goes through the other FILE, and must still come out after "first" and before
    // "third".
    console->verdict(QStringLiteral("second"));
    console->error(QStringLiteral("third"));

    QByteArray received;
    std::thread reader([&] { received = stalled->readAll(); });
    console->finish();
    console.reset();
    // err owns the duplicate descriptor; the reader sees end of file only once both FILEs are
    // closed.
    std::fclose(err);
    std::fclose(stalled->writer);
    stalled->writer = nullptr;
    reader.join();
    // Nothing overtakes the filler, though it waited longest.
    QCOMPARE(received, filler + "\nfirst\nsecond\nthird\n");
}

void tst_Outputs::failedWriteIsLostOutput_data()
{
    QTest::addColumn<bool>("fullDevice");
    // /dev/full takes the open but fails every write with ENOSPC.
    QTest::newRow("/dev/full") << true;
    // With the read end closed, a write fails with EPIPE; SIGPIPE is ignored in initTestCase, so
    // the process goes on.
    QTest::newRow("pipe whose reader left") << false;
}

void tst_Outputs::failedWriteIsLostOutput()
{
    QFETCH(bool, fullDevice);
    std::FILE *out = nullptr;
    if (fullDevice) {
        // In glibc, the "e" in the mode opens the file close-on-exec.
        out = std::fopen("/dev/full", "we");
    } else {
        int ends[2];
        QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
        ::close(ends[0]);
        out = ::fdopen(ends[1], "w");
    }
    QVERIFY(out);
    std::FILE *err = std::tmpfile();
    {
        Console console(out, err);
        console.verdict(QStringLiteral("Verify successful"));
        console.error(QStringLiteral("on standard error"));
        console.finish();
        QVERIFY(console.outputLost());
        QCOMPARE(console.lostStreams(), QStringLiteral("standard output"));
    }
    // The failure of standard output leaves standard error whole.
    QCOMPARE(fileText(err), QByteArray("on standard error\n"));
    std::fclose(err);
    std::fclose(out);
}

void tst_Outputs::reportLineWholeOrNotAtAll_data()
{
    QTest::addColumn<QByteArray>("before");
    // Bytes the disk takes after them; -1 means no limit.
    QTest::addColumn<int>("room"); ///< bytes the disk takes after them; -1: any
    QTest::addColumn<bool>("written");
    const QByteArray earlier = R"({"result":"verified"})"
                               "\n";
    // An older version on a full disk left half a record.
    const QByteArray partial = R"({"result":"verified","start)";

    QTest::newRow("empty file") << QByteArray() << -1 << true;
    QTest::newRow("after whole lines") << earlier << -1 << true;
    // The writer ends the old half record with a newline before its own, so the new record starts
    // on a line of its own.
    QTest::newRow("after a partial line") << QByteArray(earlier + partial) << -1 << true;
    // With earlier 22 bytes long, the file may grow to 62 bytes, enough to cut the record partway
    // through.
    QTest::newRow("disk full inside the line") << earlier << 40 << false;
    QTest::newRow("disk full at once") << earlier << 0 << false;
    // Only the mending newline would fit; the expected file is unchanged, so that newline must not
    // be left behind either.
    QTest::newRow("disk full after the mending newline") << QByteArray(earlier + partial) << 1 << false;
    QTest::newRow("disk full one byte short") << earlier << int(recordLine().size() - 1) << false;
}

void tst_Outputs::reportLineWholeOrNotAtAll()
{
    QFETCH(QByteArray, before);
    QFETCH(int, room);
    QFETCH(bool, written);
    // One file per data row, named after its tag, so the rows do not see one another's lines.
    const QString path = m_dir.filePath(QStringLiteral("%1.jsonl").arg(QTest::currentDataTag()));
    QVERIFY(writeFile(path, before));
    const QByteArray line = recordLine();
    // A newline is added only to nonempty content that lacks one: earlier + partial ends in
    // "start" and gets one, and earlier is left as it is.
    const QByteArray mended = before.isEmpty() || before.endsWith('\n') ? before : before + '\n';

    std::FILE *out = std::tmpfile();
    // Both streams on one temporary file; the writer only needs the console's dataWriter.
    Console console(out, out);
    ReportWriter report;
    QVERIFY2(report.open(path, console.dataWriter()), qPrintable(report.errorString()));
    bool ok = false;
    {
        // The limit counts from the file's start, so it is the old size plus room; it is lifted at
        // the end of the block, before the write is tried again.
        testsupport::FileSizeLimit limit(room < 0 ? RLIM_INFINITY : rlim_t(before.size() + room));
        QVERIFY(limit.ok());
        ok = report.write(sampleResult(), Context);
    }
    QCOMPARE(ok, written);
    if (written) {
        QCOMPARE(readFile(path), mended + line);
    } else {
        // "File too large" is the text for EFBIG, which is what a write past the file size limit
        // gets.
        QVERIFY2(report.errorString().contains(QLatin1String("File too large")), qPrintable(report.errorString()));
        QCOMPARE(readFile(path), before);
        // With room again, the next line is whole, on a line of its own.
        QVERIFY2(report.write(sampleResult(), Context), qPrintable(report.errorString()));
        QCOMPARE(readFile(path), mended + line);
    }
    QVERIFY(report.close());
    // What a reader of the file sees: every line but an old partial one is
    // a record.
    const QByteArrayList lines = readFile(path).split('\n');
    // An empty last piece means the file ends in a newline.
    QCOMPARE(lines.last(), QByteArray());
    QJsonParseError error{};
    // The last full line must parse as a JSON object, the record just written.
    QVERIFY(QJsonDocument::fromJson(lines[lines.size() - 2], &error).isObject());
    std::fclose(out);
}

void tst_Outputs::reportOnAFullDevice()
{
    std::FILE *out = std::tmpfile();
    Console console(out, out);
    ReportWriter report;
    // Opening /dev/full succeeds, so the failure has to show at the write.
    QVERIFY2(report.open(QStringLiteral("/dev/full"), console.dataWriter()), qPrintable(report.errorString()));
    QVERIFY(!report.write(sampleResult(), Context));
    // The text for ENOSPC, a different error from the size limit's EFBIG.
    QVERIFY2(report.errorString().contains(QLatin1String("No space left")), qPrintable(report.errorString()));
    std::fclose(out);
}

// A disk that was full for a while costs the events of that while, said
// once, and told in the stream once it has room again; the stream goes on.
void tst_Outputs::eventsGoOnAfterAFullDisk()
{
    const QString path = m_dir.filePath(QStringLiteral("events.jsonl"));
    std::FILE *out = std::tmpfile();
    Console console(out, out);
    EventStream events;
    int failures = 0;
    // Counts each time the stream reports a failure, which must happen only once for the whole
    // full spell.
    events.setOnFailure([&failures](const QString &) { ++failures; });
    QVERIFY(events.open(path, console));
    const DeviceTarget device{QHostAddress(QStringLiteral("192.168.1.200")), {}, 0, {}};
    QVERIFY(events.write(QStringLiteral("gone"), device, QStringLiteral("s")));
    // The file size after one event, which becomes the limit, so not one more byte fits.
    const qint64 before = QFileInfo(path).size();
    {
        testsupport::FileSizeLimit limit{rlim_t(before)};
        QVERIFY(limit.ok());
        // Two events are lost while the limit holds, and the "lost" record must count both.
        QVERIFY(!events.write(QStringLiteral("gone"), device, QStringLiteral("s")));
        QVERIFY(!events.write(QStringLiteral("gone"), device, QStringLiteral("s")));
    }
    QCOMPARE(failures, 1);
    // The first write with room again puts the "lost" record in first, then this event.
    QVERIFY(events.write(QStringLiteral("gone"), device, QStringLiteral("s")));
    const QByteArrayList lines = readFile(path).split('\n');
    // "gone", "lost", "gone" and the empty piece after the last newline.
    QCOMPARE(lines.size(), 4); // two events, the loss, and the empty end
    const QJsonObject lost = QJsonDocument::fromJson(lines[1]).object();
    QCOMPARE(lost.value(QStringLiteral("event")).toString(), QStringLiteral("lost"));
    QCOMPARE(lost.value(QStringLiteral("count")).toInt(), 2);
    QCOMPARE(QJsonDocument::fromJson(lines[2]).object().value(QStringLiteral("event")).toString(),
             QStringLiteral("gone"));
    std::fclose(out);
}

namespace {

/// A report on a disk that is full for the first refusals, and what the
/// station said of holding.
struct FullDisk : RecordKeeper, StationObserver {
    // Refuses the first refuse results with the reason a full disk gives and keeps every one
    // after, so a test chooses how long the disk stays full.
    bool keep(DeviceResult &result, QString &reason) override
    {
        if (refuse > 0) {
            --refuse;
            reason = QStringLiteral("No space left on device");
            return false;
        }
        kept.append(result);
        return true;
    }
    // Counts what the station reports as held: a verdict whose record could not be kept.
    void recordHeld(const SlotStatus &, const QString &) override { ++held; }
    int refuse = 0;
    int held = 0;
    QList<DeviceResult> kept;
};

} // namespace

void tst_Outputs::verdictToldOnceRecorded_data()
{
    QTest::addColumn<bool>("room"); ///< room comes back before the stop
    QTest::newRow("room again") << true;
    QTest::newRow("stopped while held") << false;
}

// A verdict whose record waits for room is told nowhere, standard output
// included, until the record is kept; stopped first, it is told as held,
// never as the verdict it would have been.
void tst_Outputs::verdictToldOnceRecorded()
{
    QFETCH(bool, room);
    // The file name holds the row's flag, so the two rows write separate event files.
    const QString eventsPath = m_dir.filePath(QStringLiteral("held-%1.jsonl").arg(room));
    testsupport::CapturedConsole captured;
    testsupport::MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    // Short intervals and timeouts keep the station's cycle, and the test, fast.
    policy.searchIntervalMs = 10;
    policy.timeoutMs = 50;
    policy.goneAfterSeconds = 0.1;
    Station station(network, {DeviceTarget{testsupport::MemoryNetwork::address(0), {}, 0, {}}}, policy,
                    testsupport::patternImage());
    FullDisk disk;
    // Two refusals, then room; or 1000, more than can come before the stop, so the record is never
    // kept.
    disk.refuse = room ? 2 : 1000;
    EventStream events;
    QVERIFY(events.open(eventsPath, captured.console));
    TerminalObserver terminal(captured.console, policy, 1);
    EventObserver eventObserver(events, true);
    station.setRecordKeeper(&disk);
    // The disk is both the record keeper and an observer, since recordHeld arrives through the
    // observers.
    station.addObserver(disk);
    station.addObserver(terminal);
    station.addObserver(eventObserver);
    network.attachBoard(0);
    station.start();
    // Waits for the first hold, after which the verdict must still be untold.
    QTRY_COMPARE(disk.held, 1);
    // Read beside the stream, which the console goes on writing.
    auto stdoutText = [&] {
        std::fflush(captured.out);
        QByteArray all;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::pread(fileno(captured.out), buffer, sizeof buffer, off_t(all.size()))) > 0)
            all.append(buffer, qsizetype(n));
        return QString::fromLocal8Bit(all);
    };
    QVERIFY2(!stdoutText().contains(QStringLiteral("Verify successful")), qPrintable(stdoutText()));
    QVERIFY2(!readFile(eventsPath).contains("\"verdict\""), readFile(eventsPath).constData());
    if (room) {
        // Room came back after two refusals; the kept record's id must then be in the event
        // stream.
        QTRY_COMPARE(disk.kept.size(), 1);
        QVERIFY2(stdoutText().contains(QStringLiteral("Verify successful")), qPrintable(stdoutText()));
        QVERIFY(readFile(eventsPath).contains(disk.kept.first().recordId.toUtf8()));
    }
    // Stops the station; in the held row the verdict is still unrecorded at that point.
    station.interrupt();
    QTRY_VERIFY(station.isFinished());
    captured.console.finish();
    const QString out = stdoutText();
    const QByteArray told = readFile(eventsPath);
    if (room) {
        // Told exactly once, though it was held first.
        QCOMPARE(out.count(QStringLiteral("Verify successful")), 1);
        QVERIFY2(!told.contains("verdict_held"), told.constData());
        QCOMPARE(station.slot(0).unrecorded, 0);
    } else {
        QVERIFY2(!out.contains(QStringLiteral("Verify successful")) && !out.contains(QStringLiteral("verified")),
                 qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("10.0.0.1: Verdict held, not recorded: No space left on device")),
                 qPrintable(out));
        QVERIFY2(!told.contains("\"verdict\"") && told.contains("\"event\":\"verdict_held\""), told.constData());
        // The held verdict is counted as unrecorded and not as judged.
        QCOMPARE(station.slot(0).unrecorded, 1);
        QCOMPARE(station.slot(0).summary.counts.judged(), 0);
    }
}

// A slot paused between boards says so on the terminal's board, as the
// station tells it.
void tst_Outputs::boardShowsAPausedSlot()
{
    testsupport::CapturedConsole captured;
    // Interactive, so the terminal observer draws its board on standard error.
    captured.console.setInteractive(true);
    testsupport::MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    policy.searchIntervalMs = 10;
    Station station(network, {DeviceTarget{testsupport::MemoryNetwork::address(0), {}, 0, {}}}, policy,
                    testsupport::patternImage());
    {
        TerminalObserver terminal(captured.console, policy, 1);
        station.addObserver(terminal);
        station.start();
        // Pausing slot 0 must be accepted while the station runs.
        QVERIFY(station.setPaused(0, true));
        station.interrupt();
        QTRY_VERIFY(station.isFinished());
    }
    captured.console.finish();
    const QString err = testsupport::CapturedConsole::text(captured.err);
    QVERIFY2(err.contains(QStringLiteral("10.0.0.1  paused  (0 verified, 0 failed)")), qPrintable(err));
}

// A QCoreApplication without a GUI, enough for the event loop that qWaitFor and the QTRY macros
// run.
QTEST_GUILESS_MAIN(tst_Outputs)
#include "tst_outputs.moc"
