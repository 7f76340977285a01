/*
 * Tests the flash command line end to end inside one process. Some tests parse argument lists and
 * compare the refusal text or chosen action. Others run whole sessions against simulated devices
 * on loopback, or call runFlashCommand with temporary files standing in for standard output and
 * error. The rest drive the terminal views, line board and scan reader directly and inspect what
 * they wrote. The helpers in the first anonymous namespace build argument lists, start devices,
 * load the sample image and run one session. Tests share nothing but the sample firmware and test
 * data paths given by build macros.
 */
#include "cli/console.h"
#include "cli/flashcommand.h"
#include "cli/flashjob.h"
#include "cli/options.h"
#include "cli/scanreader.h"
#include "cli/terminalview.h"
#include "image/hexloader.h"
#include "link/udptransport.h"
#include "records/result.h"
#include "sim/simulateddevice.h"
#include "station/station.h"
#include "support/capturedconsole.h"
#include "support/instancelock.h"
#include "support/memorynetwork.h"
#include "support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <memory>

#include <sys/stat.h>

using namespace quarnel;

// The command-line updater in-process: option reading, the session against
// simulated devices on 127.0.0.1, the exit-status rule and the progress line.
class tst_FlashCommand : public QObject {
    Q_OBJECT

private slots:
    // Under QtTest, each slot ending in _data fills the rows that the slot of the same name
    // without the suffix then runs once per row.
    void usageErrorsAreValues_data();
    void usageErrorsAreValues();
    void optionsAsGiven();
    void sessionUpdatesTheDevice();
    void faultyDeviceFailsAlone();
    void batchExitStatus_data();
    void batchExitStatus();
    void progressLineFits_data();
    void progressLineFits();
    void boardFitsTheTerminal_data();
    void boardFitsTheTerminal();
    void linesStandAboveTheBoard();
    void fastRunDrawsAtTheTerminalsPace();
    void boardShowsEveryDevicesLatestPage();
    void pullingPowerIsAskedOnceTheUpdateIsOver();
    void checkStatus_data();
    void checkStatus();
    void checkAsJson_data();
    void checkAsJson();
    void runRefusesAFileThatLooksCutShort();
    void lostOutputOutranksAMissingDevice_data();
    void lostOutputOutranksAMissingDevice();
    void scansShownEscaped_data();
    void scansShownEscaped();
    void secretFiles_data();
    void secretFiles();
};

namespace {

QStringList args(const QString &line)
{
    // The program name is prepended because the parser sees a full argv. The line is split on
    // single spaces with empty parts dropped, so an empty line yields only the program name, and
    // no argument passed this way can contain a space.
    return QStringList{QStringLiteral("quarnel-flash")} + line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

using testsupport::CapturedConsole;

/// A run's progress after page (first - 1: before any), as the engine
/// hands it to its views.
UpdateProgress runAt(RunKind run, int page)
{
    // done counts pages finished, so page first - 1 gives done 0. The percent is forced to 0
    // before the range rather than asking gaugePercent about a page outside it. With the totals
    // the tests below expect (224 pages, and page 150 shown as 151/224), first is 0 and last is
    // 223, so page 99 gives done 100 of 224.
    const int first = FirstUpdatePage, last = LastUpdatePage;
    return UpdateProgress{.run = run,
                          .page = page,
                          .first = first,
                          .last = last,
                          .done = page - first + 1,
                          .total = last - first + 1,
                          .runPercent = page < first ? 0 : gaugePercent(page, first, last)};
}

// Port 0 lets the system pick a free port, so two devices started in a row get different ports and
// never clash with a running service. A device that fails to start comes back as nullptr, which
// callers check before use.
std::unique_ptr<SimulatedDevice> startDevice(DeviceFaults faults = {})
{
    DeviceSettings settings;
    settings.address = QHostAddress::LocalHost;
    settings.port = 0;
    settings.faults = faults;
    auto device = std::make_unique<SimulatedDevice>(settings);
    return device->start() ? std::move(device) : nullptr;
}

// Only an image that loaded completely is returned; a partial load yields nullptr so the caller's
// QVERIFY stops the test instead of flashing half a file.
std::unique_ptr<FlashImage> sampleImage()
{
    auto image = std::make_unique<FlashImage>();
    const LoadResult loaded = loadHexFile(QStringLiteral(QUARNEL_SAMPLE_FIRMWARE), *image);
    return loaded.complete() ? std::move(image) : nullptr;
}

/// One run against device on loopback, seen on console; its results.
QList<DeviceResult> runSession(const SimulatedDevice &device, const FlashImage &image, Console &console)
{
    // One target on loopback with no port of its own; the policy's port is set to the simulated
    // device's chosen port. The local port is 0 and the answer timeout is 300 ms, so a run with
    // lost answers ends quickly.
    FlashOptions options;
    options.targets = {DeviceTarget{QHostAddress::LocalHost, {}, 0, {}}};
    options.policy.port = device.port();
    options.localPort = 0;
    options.policy.timeoutMs = 300;
    UdpTransport transport(QHostAddress::LocalHost, 0);
    // On a bind failure the empty list makes the caller's size check fail, with the reason logged
    // first.
    if (!transport.start()) {
        qWarning("bind: %s", qPrintable(transport.errorString()));
        return {};
    }
    Station station(transport, options.targets, options.policy, image);
    TerminalObserver terminal(console, options.policy, 1);
    station.addObserver(terminal);
    QSignalSpy finished(&station, &Station::finished);
    station.start();
    // The spy records from before start(), but QSignalSpy::wait waits for a new emission. Checking
    // isFinished first keeps a run that ended inside start() from waiting the full 30 seconds. A
    // run still going after 30 s also yields an empty list.
    if (!station.isFinished() && !finished.wait(30000))
        return {};
    return station.results();
}

} // namespace

void tst_FlashCommand::usageErrorsAreValues_data()
{
    // Each row is an argument line that must be refused as a usage error, and a piece of text the
    // refusal must contain; only the piece is checked, so the rest of the wording may change.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("no file") << ""
                             << "no firmware file";
    QTest::newRow("two files") << "a.hex b.hex"
                               << "one firmware file";
    QTest::newRow("wait not a number") << "--wait nan fw.hex"
                                       << "--wait";
    QTest::newRow("wait infinite") << "--wait inf fw.hex"
                                   << "--wait";
    QTest::newRow("timeout zero") << "--timeout 0 fw.hex"
                                  << "--timeout";
    QTest::newRow("device twice") << "--device 10.0.0.1 --device 10.0.0.1 fw.hex"
                                  << "named twice";
    QTest::newRow("own address, same ports") << "--device 127.0.0.1 fw.hex"
                                             << "address of this host";
    QTest::newRow("unknown interface") << "--device 10.0.0.1%nosuchif0 fw.hex"
                                       << "--device";
    QTest::newRow("trace over the firmware") << "--trace fw.hex fw.hex"
                                             << "is the firmware file";
    QTest::newRow("report over the firmware") << "--report ./fw.hex fw.hex"
                                              << "is the firmware file";
    QTest::newRow("trace to standard output") << "--trace - fw.hex"
                                              << "capture file";
    QTest::newRow("quiet and verbose") << "-q -v fw.hex"
                                       << "contradict";
    QTest::newRow("unknown interface, said so") << "--device 10.0.0.1%nosuchif0 fw.hex"
                                                << "no network interface named 'nosuchif0'";
    QTest::newRow("broadcast") << "--device 255.255.255.255 fw.hex"
                               << "broadcast address";
    QTest::newRow("multicast") << "--device 239.1.2.3 fw.hex"
                               << "multicast";
    QTest::newRow("any address") << "--device 0.0.0.0 fw.hex"
                                 << "any address";
    QTest::newRow("check at a station") << "--check --station fw.hex"
                                        << "--check only looks at the file: it goes with neither --station nor --list";
    QTest::newRow("count without a station") << "--count 3 fw.hex"
                                             << "--count is for --station";
    QTest::newRow("lot size and count") << "--station --lot-size 3 --count 2 fw.hex"
                                        << "give one";
    QTest::newRow("scan without its file") << "--station --scan fw.hex"
                                           << "--scan and --scans go together";
    // A name of 65 characters is refused, so the limit lies below that.
    QTest::newRow("a lot name too long") << QStringLiteral("--lot %1 fw.hex").arg(QString(65, QLatin1Char('x')))
                                         << "a lot's name";
    QTest::newRow("a bad scan pattern") << "--station --scan --scans - --scan-pattern ( fw.hex"
                                        << "--scan-pattern";
    QTest::newRow("--by without --summarize") << "--by lot fw.hex"
                                              << "--by goes with --summarize";
    QTest::newRow("no --help-all") << "--help-all fw.hex"
                                   << "'help-all'";
    QTest::newRow("--json without --check or --summarize") << "--json fw.hex"
                                                           << "--json goes with --summarize or --check";
    // Only what was given is named.
    QTest::newRow("--gone-after without --station") << "--gone-after 5 fw.hex"
                                                    << "--gone-after is for --station";
    // The complaint lists the options in its own order, not the order given: --count comes first
    // on this line but is named second.
    QTest::newRow("both without --station") << "--count 3 --gone-after 5 fw.hex"
                                            << "--gone-after and --count are for --station";
    QTest::newRow("three without --station") << "--lot-size 4 --scan --slot-fault-after 2 fw.hex"
                                             << "--lot-size, --scan and --slot-fault-after are for --station";
}

// Usage errors come back as a ParsedCommand value with the action Usage and a text, instead of
// printing or exiting, so they can be checked here directly.
void tst_FlashCommand::usageErrorsAreValues()
{
    QFETCH(QString, line);
    QFETCH(QString, complaint);
    const ParsedCommand command = parseFlashCommand(args(line));
    QCOMPARE(command.action, ParsedCommand::Action::Usage);
    // The full text is printed on failure so a changed wording is visible at once.
    QVERIFY2(command.text.contains(complaint), qPrintable(command.text));
}

void tst_FlashCommand::optionsAsGiven()
{
    // The defaults with only a file given: three retries, a one-second timeout and one built-in
    // target.
    ParsedCommand command = parseFlashCommand(args(QStringLiteral("fw.hex")));
    QCOMPARE(command.action, ParsedCommand::Action::Run);
    QCOMPARE(command.options.policy.retries, 3); // lost answers happen on real networks
    QCOMPARE(command.options.policy.timeoutMs, 1000);
    QCOMPARE(command.options.targets.size(), 1); // the built-in address

    // -h wins even with a firmware file present.
    command = parseFlashCommand(args(QStringLiteral("-h fw.hex")));
    QCOMPARE(command.action, ParsedCommand::Action::Help);
    // --check selects the Check action while the other options still fill the policy. --wait takes
    // a fraction.
    command = parseFlashCommand(args(QStringLiteral("--retries 0 --wait 0.5 --check -q fw.hex")));
    QCOMPARE(command.action, ParsedCommand::Action::Check);
    QCOMPARE(command.options.policy.retries, 0);
    QCOMPARE(command.options.policy.waitSeconds, 0.5);
    QCOMPARE(command.options.verbosity, Verbosity::Quiet);
}

void tst_FlashCommand::sessionUpdatesTheDevice()
{
    // Both devices come from the same loopback address but differ in port, which is what lets them
    // be told apart.
    auto image = sampleImage();
    QVERIFY(image);
    auto first = startDevice();
    auto second = startDevice();
    QVERIFY(first && second);
    QVERIFY(first->port() != second->port());

    // Loopback has one address, so each device gets a session of its own;
    // many devices in one session are the end-to-end tests' part.
    for (SimulatedDevice *device : {first.get(), second.get()}) {
        CapturedConsole captured;
        const QList<DeviceResult> results = runSession(*device, *image, captured.console);
        QCOMPARE(results.size(), 1);
        // The outcome, the loader version the device reported and the flash contents are all
        // checked, so a run that reports success without writing would fail here.
        QCOMPARE(results.first().outcome, Outcome::Verified);
        QCOMPARE(results.first().loaderVersion, std::optional<int>(0x21));
        // Compares the image with the device's flash from the start through the end of the last
        // update page, byte for byte.
        QVERIFY(std::equal(image->begin(), image->begin() + (LastUpdatePage + 1) * PageSize, device->flash().begin()));
        // Standard output holds only the verdict line; the loader banner and progress go to
        // standard error.
        QCOMPARE(CapturedConsole::text(captured.out), QStringLiteral("Verify successful\n"));
        QVERIFY(CapturedConsole::text(captured.err).contains(QStringLiteral("Flash Loader v2.01")));
    }
}

void tst_FlashCommand::faultyDeviceFailsAlone()
{
    auto image = sampleImage();
    QVERIFY(image);
    DeviceFaults corrupt;
    // The simulated device spoils page 100, so the check expects exactly one difference and that
    // it is on page 100, with no other page reported.
    corrupt.corruptPage = 100;
    auto device = startDevice(corrupt);
    QVERIFY(device);
    CapturedConsole captured;
    const QList<DeviceResult> results = runSession(*device, *image, captured.console);
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().outcome, Outcome::Failed);
    // A single failed device gives the failed exit status on its own.
    QCOMPARE(results.first().exitStatus(), int(ExitFailed));
    QCOMPARE(results.first().report.differences.size(), 1);
    QCOMPARE(results.first().report.differences.first().page, 100);
    // A failed verdict goes to standard error only, so standard output stays empty.
    QVERIFY(CapturedConsole::text(captured.out).isEmpty());
    QVERIFY(CapturedConsole::text(captured.err).contains(QStringLiteral("Verify Failed")));
}

void tst_FlashCommand::batchExitStatus_data()
{
    // Outcomes are stored as ints in the row and cast back to Outcome in the test.
    QTest::addColumn<QList<int>>("outcomes");
    QTest::addColumn<int>("status");
    auto o = [](Outcome outcome) { return int(outcome); };
    // The rows trace the ranking: 0 only when every device verified, and a failure (1) beats a
    // missing device (3). A silent device counts as failed. Interrupted (130) beats everything
    // else.
    QTest::newRow("all verified") << QList{o(Outcome::Verified), o(Outcome::Verified)} << 0;
    QTest::newRow("failed before missing") << QList{o(Outcome::NoDevice), o(Outcome::Failed)} << 1;
    QTest::newRow("silent counts as failed") << QList{o(Outcome::Verified), o(Outcome::NoData)} << 1;
    QTest::newRow("missing alone") << QList{o(Outcome::Verified), o(Outcome::NoDevice)} << 3;
    QTest::newRow("interrupted over all") << QList{o(Outcome::Failed), o(Outcome::Interrupted)} << 130;
}

void tst_FlashCommand::batchExitStatus()
{
    QFETCH(QList<int>, outcomes);
    QFETCH(int, status);
    QList<DeviceResult> results;
    for (int outcome : outcomes) {
        DeviceResult result;
        result.outcome = Outcome(outcome);
        results.append(result);
    }
    // The qualification is needed because the slot has the same name and would hide the library
    // function inside this member.
    QCOMPARE(quarnel::batchExitStatus(results), status);
}

void tst_FlashCommand::progressLineFits_data()
{
    QTest::addColumn<int>("width");
    // The widths run from one too narrow for the page count to 103, the width from which the line
    // also shows the time left.
    for (int width : {6, 12, 20, 40, 80, 103, 200})
        QTest::addRow("%d columns", width) << width;
}

void tst_FlashCommand::progressLineFits()
{
    QFETCH(int, width);
    // Each done value is drawn with the percent for page done - 1. With first page 0, done 0 draws
    // page -1 at 0 percent and done 224 draws the last page.
    for (int done : {0, 1, 112, 224}) {
        const QString line = TerminalView::progressLine(QStringLiteral("Write Program Flash ..."), done, 224,
                                                        runAt(RunKind::Write, done - 1).runPercent, 0.5, width);
        // The line must stay strictly shorter than the width, so it never fills the terminal's
        // last column.
        QVERIFY2(line.size() < width, qPrintable(line));
        // The percentage and the pages stay however narrow the terminal.
        QVERIFY2(line.contains(QStringLiteral("%")), qPrintable(line));
        if (width >= 20)
            QVERIFY2(line.contains(QStringLiteral("%1/224").arg(done, 3)), qPrintable(line));
        // Narrower, the pages go whole: a count cut short would read wrong.
        else
            QVERIFY2(!line.contains(QLatin1Char('/')) || line.contains(QStringLiteral("/224")), qPrintable(line));
    }
    // At page 100 of 224 and 44 percent, a wide enough terminal also states the time left.
    if (width >= 103)
        QVERIFY(TerminalView::progressLine(QStringLiteral("Write Program Flash ..."), 100, 224, 44, 1, width)
                    .contains(QStringLiteral("left")));
}

void tst_FlashCommand::checkStatus_data()
{
    // Status 0 means the file would be flashed and 2 that it is refused. The third column is
    // checked on standard error.
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // on standard error; empty: nothing about pages beyond the update
    const QString data = QStringLiteral(QUARNEL_TEST_DATA "/");
    QTest::newRow("flashable as it is") << QStringLiteral("--check " QUARNEL_SAMPLE_FIRMWARE) << 0 << "";
    QTest::newRow("no end-of-file record") << "--check " + data + "no_eof.hex" << 2 << "";
    QTest::newRow("no end-of-file record, forced") << "--check --force " + data + "no_eof.hex" << 0 << "";
    QTest::newRow("checksum error") << "--check " + data + "checksum_error.hex" << 2 << "";
    // --force does not save a file with a checksum error, because that file does not load
    // completely and --force only lifts refusals for files that do.
    QTest::newRow("checksum error, forced") << "--check --force " + data + "checksum_error.hex" << 2 << "";
    // The window's box keeps the loader's text; the command line says what
    // is wrong with the line.
    QTest::newRow("odd number of digits") << "--check " + data + "odd_length.hex" << 2
                                          << "quarnel-flash: line 2: the record has an odd number of hexadecimal "
                                             "digits: one is missing or one too many\n";
    // The run flashes such a file with a warning: the check says the same
    // warning, and the file would be flashed.
    QTest::newRow("one page beyond the update")
        << "--check " + data + "one_page_beyond.hex" << 0
        << "quarnel-flash: warning: page 224 holds data that an update does not write (it writes pages 0-223)";
    // Pages beyond the update are listed with runs joined, as 224-226, and single pages apart, as
    // 256.
    QTest::newRow("pages beyond the update")
        << "--check " + data + "beyond_update.hex" << 0
        << "quarnel-flash: warning: pages 224-226, 256 hold data that an update does not write";
}

void tst_FlashCommand::checkStatus()
{
    // --check answers "would this be flashed?": as it is, or with --force
    // when it loads completely.
    QFETCH(QString, line);
    QFETCH(int, status);
    QFETCH(QString, said);
    // tmpfile streams stand in for standard output and error; each is read back before fclose,
    // since closing deletes it.
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    const int got = runFlashCommand(args(line), out, err);
    const QString all = CapturedConsole::text(out) + CapturedConsole::text(err);
    const QString errors = CapturedConsole::text(err);
    std::fclose(out);
    std::fclose(err);
    // The status and everything said are printed together on failure so a wrong status shows its
    // reason.
    QVERIFY2(got == status, qPrintable(QStringLiteral("status %1: %2").arg(got).arg(all)));
    if (said.isEmpty())
        QVERIFY2(!all.contains(QStringLiteral("does not write")), qPrintable(all));
    else
        QVERIFY2(errors.contains(said), qPrintable(all));
}

void tst_FlashCommand::checkAsJson_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    // Refusal and override reasons are compared as ordered lists of the reason keys.
    QTest::addColumn<QStringList>("refusals"); // their reasons, in order
    QTest::addColumn<QStringList>("overridden");
    QTest::addColumn<QList<int>>("beyond");
    const QString data = QStringLiteral(QUARNEL_TEST_DATA "/");
    QTest::newRow("flashable as it is") << QStringLiteral("--check --json " QUARNEL_SAMPLE_FIRMWARE) << 0
                                        << QStringList{} << QStringList{} << QList<int>{};
    QTest::newRow("no end-of-file record") << "--check --json " + data + "no_eof.hex" << 2
                                           << QStringList{"no_end_of_file"} << QStringList{} << QList<int>{};
    // With --force the missing end-of-file record moves from refusals to overridden and the status
    // becomes 0.
    QTest::newRow("forced") << "--check --json --force " + data + "no_eof.hex" << 0 << QStringList{}
                            << QStringList{"no_end_of_file"} << QList<int>{};
    QTest::newRow("does not load") << "--check --json " + data + "checksum_error.hex" << 2 << QStringList{"incomplete"}
                                   << QStringList{} << QList<int>{};
    QTest::newRow("data beyond the update") << "--check --json " + data + "beyond_update.hex" << 0 << QStringList{}
                                            << QStringList{} << QList<int>{224, 225, 226, 256};
    // A missing file is still answered with a JSON object giving the unreadable reason, not with
    // text alone.
    QTest::newRow("no such file") << "--check --json " + data + "no_such_file.hex" << 2 << QStringList{"unreadable"}
                                  << QStringList{} << QList<int>{};
}

void tst_FlashCommand::checkAsJson()
{
    QFETCH(QString, line);
    QFETCH(int, status);
    QFETCH(QStringList, refusals);
    QFETCH(QStringList, overridden);
    QFETCH(QList<int>, beyond);
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    const int got = runFlashCommand(args(line), out, err);
    // Only standard output is parsed; standard error is closed unread.
    const QByteArray said = testsupport::fileText(out);
    std::fclose(out);
    std::fclose(err);
    QCOMPARE(got, status);
    // One object, alone on standard output, that says what the status says.
    QCOMPARE(said.count('\n'), 1);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(said, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + u' ' + said));
    // would_flash must agree with the exit status: true exactly when it is 0.
    QCOMPARE(object.value(QStringLiteral("would_flash")).toBool(), status == 0);
    // Each reason with the words the text would say for it.
    auto reasons = [&](const char *key) {
        QStringList words;
        for (const QJsonValue item : object.value(QLatin1String(key)).toArray())
            words.append(item[QStringLiteral("message")].toString().isEmpty()
                             ? QString()
                             : item[QStringLiteral("reason")].toString());
        return words;
    };
    QCOMPARE(reasons("refusals"), refusals);
    QCOMPARE(reasons("overridden"), overridden);
    QList<int> pages;
    for (const QJsonValue page : object.value(QStringLiteral("beyond_update")).toArray())
        pages.append(page.toInt());
    QCOMPARE(pages, beyond);
    // The warnings list is non-empty exactly when pages beyond the update are reported.
    QCOMPARE(object.value(QStringLiteral("warnings")).toArray().isEmpty(), beyond.isEmpty());
}

void tst_FlashCommand::runRefusesAFileThatLooksCutShort()
{
    // Refused before the lock or the network: no device needs to be there.
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    // Port 9 on loopback and a local port of 0 are given, but the file is refused before either is
    // used.
    const int got = runFlashCommand(
        args(QStringLiteral("--device 127.0.0.1 --port 9 --local-port 0 " QUARNEL_TEST_DATA "/no_eof.hex")), out, err);
    const QString said = CapturedConsole::text(err);
    std::fclose(out);
    std::fclose(err);
    // A file without an end-of-file record ends the run with the usage status, and the message
    // points at --force as the way to flash it anyway.
    QCOMPARE(got, int(ExitUsage));
    QVERIFY2(said.contains(QStringLiteral("no end-of-file record")) && said.contains(QStringLiteral("--force")),
             qPrintable(said));
}

void tst_FlashCommand::lostOutputOutranksAMissingDevice_data()
{
    // lost makes standard output unwritable; status is what the run would have returned; expected
    // is what finishOutput must return.
    QTest::addColumn<bool>("lost");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("expected");
    // Lost output turns a missing device or a verified run into a failure, but an interruption
    // keeps its own status.
    QTest::newRow("nothing lost") << false << int(ExitNoDevice) << int(ExitNoDevice);
    QTest::newRow("lost, device missing") << true << int(ExitNoDevice) << int(ExitFailed);
    QTest::newRow("lost, verified") << true << int(ExitVerified) << int(ExitFailed);
    QTest::newRow("lost, interrupted") << true << int(ExitInterrupted) << int(ExitInterrupted);
}

void tst_FlashCommand::lostOutputOutranksAMissingDevice()
{
    // 1 comes before 3 by the documented rule, whatever made it 1.
    QFETCH(bool, lost);
    QFETCH(int, status);
    QFETCH(int, expected);
    // Opening /dev/full succeeds, but on Linux every write to it fails, so the verdict is lost
    // when it is written out.
    std::FILE *out = lost ? std::fopen("/dev/full", "w") : std::tmpfile();
    std::FILE *err = std::tmpfile();
    QVERIFY(out && err);
    {
        Console console(out, err);
        console.verdict(QStringLiteral("a line nobody can read"));
        // finishOutput ranks the lost output as a failure above a missing device.
        QCOMPARE(finishOutput(console, status), expected);
    }
    std::fclose(out);
    std::fclose(err);
}

void tst_FlashCommand::scansShownEscaped_data()
{
    // Escaped text shows each byte of the UTF-8 form as \xNN, so the three-byte character U+202E
    // appears as \xe2\x80\xae.
    QTest::addColumn<QString>("line"); ///< a scan, between its line ends
    QTest::addColumn<QString>("shown"); ///< in the journal's line
    QTest::newRow("an escape sequence in a label")
        << QStringLiteral("A1 SN-1\x1b[2J") << QStringLiteral("scan SN-1\\x1b[2J refused: not a label");
    QTest::newRow("a newline in a label") << QStringLiteral("A1 SN-1\nquarnel-flash: A1: board SN-1")
                                          << QStringLiteral("scan SN-1\\x0aquarnel-flash: A1: board SN-1 refused");
    QTest::newRow("an override in a label")
        << QStringLiteral("A1 SN-1\u202e") << QStringLiteral("scan SN-1\\xe2\\x80\\xae refused: not a label");
    // A bad slot name refuses the whole scan, shown quoted, and names the slot with its escape.
    QTest::newRow("a carriage return in a slot's name")
        << QStringLiteral("A\r1 SN-1") << QStringLiteral("scan 'A\\x0d1 SN-1': no slot A\\x0d1");
}

// What a scanner sends reaches the journal escaped: it can neither end the
// line it is said in nor write one of its own.
void tst_FlashCommand::scansShownEscaped()
{
    QFETCH(QString, line);
    QFETCH(QString, shown);
    // An in-memory network: no socket is opened, and the station only needs to exist for the scan
    // reader to check scans against its targets.
    testsupport::MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    policy.scan = true;
    // The single target carries a fixture tag of A1, so A1 is the only slot a scan may name.
    const QList<DeviceTarget> targets{DeviceTarget{testsupport::MemoryNetwork::address(0),
                                                   {},
                                                   0,
                                                   {{QStringLiteral("fixture"), QStringLiteral("A1")}}}};
    Station station(network, targets, policy, testsupport::patternImage());
    CapturedConsole captured;
    ScanReader scans(station, captured.console);
    scans.takeLine(line);
    // finish pushes everything written to the captured streams before they are read.
    captured.console.finish();
    const QString said = CapturedConsole::text(captured.err);
    QVERIFY2(said.contains(shown), qPrintable(said));
    // Exactly one newline, at the end: the scan cannot end the line early or add a line of its
    // own.
    QCOMPARE(said.count(u'\n'), 1);
    QVERIFY2(said.endsWith(u'\n'), qPrintable(said));
    // Every character before the final newline is checked, so no control or format character
    // reaches the journal unescaped.
    QVERIFY2(std::none_of(
                 said.cbegin(), said.cend() - 1,
                 [](QChar c) { return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format; }),
             qPrintable(said));
}

namespace {

/// What stands where a secret file's option points.
enum class SecretKind { File, Fifo, Directory, Link, Missing };

} // namespace

void tst_FlashCommand::secretFiles_data()
{
    // Both options get the same twelve rows. A GOOD row is given a well-formed secret for its
    // option in the test itself.
    QTest::addColumn<QString>("option"); ///< --http-token or --mqtt-credentials
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("contents"); ///< "GOOD": a secret the option takes
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("complaint"); ///< empty: taken
    const QByteArray good = "GOOD";
    // One byte more than 64 KiB.
    const QByteArray huge(64 * 1024 + 1, 'a');
    for (const QString &option : {QStringLiteral("--http-token"), QStringLiteral("--mqtt-credentials")}) {
        const auto row
            = [&option](const char *name) { return &QTest::newRow(qPrintable(option + u' ' + QLatin1String(name))); };
        const int file = int(SecretKind::File);
        *row("owner only") << option << file << good << 0600 << QString();
        *row("owner may only read") << option << file << good << 0400 << QString();
        *row("a link to an owner-only file") << option << int(SecretKind::Link) << good << 0600 << QString();
        // systemd's fallback for a credential that is not set: no secret.
        *row("empty") << option << file << QByteArray() << 0644 << QString();
        *row("the group may read") << option << file << good << 0640 << "can be read by others than";
        *row("all may read") << option << file << good << 0644 << "can be read by others than";
        *row("the group may write") << option << file << good << 0620 << "can be changed by others than";
        *row("others may write") << option << file << good << 0602 << "can be changed by others than";
        // Nobody writes into it: the start must not wait for someone who does.
        *row("a FIFO") << option << int(SecretKind::Fifo) << QByteArray() << 0600 << "not a plain file";
        *row("a directory") << option << int(SecretKind::Directory) << QByteArray() << 0700 << "not a plain file";
        *row("larger than any secret") << option << file << huge << 0600 << "too long for";
        *row("missing") << option << int(SecretKind::Missing) << QByteArray() << 0600 << "cannot read the";
    }
}

// The page's token and the broker's credentials are read by one rule, and
// before the run takes the lock or a port: a file that will not do refuses
// it at once, and holds nothing.
void tst_FlashCommand::secretFiles()
{
    QFETCH(QString, option);
    QFETCH(int, kind);
    QFETCH(QByteArray, contents);
    QFETCH(int, mode);
    QFETCH(QString, complaint);
    // page tells the HTTP token case from the MQTT credentials case; the two take different
    // secrets and command lines.
    const bool page = option == QLatin1String("--http-token");
    if (contents == "GOOD")
        contents = page ? "0123456789abcdef0123456789abcdef\n" : "station\ns3cret\n";
    // The temporary directory and everything made in it are removed when the test ends.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("secret"));
    const QByteArray name = QFile::encodeName(path);
    switch (SecretKind(kind)) {
    case SecretKind::File:
    case SecretKind::Link: {
        // For a link the file is written as target and the link is made at the path the option
        // names, so the mode checked is the target's.
        const QString target = kind == int(SecretKind::Link) ? dir.filePath(QStringLiteral("target")) : path;
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        // The mode is set after writing so the permissions are exactly the row's, not those left
        // by the process umask.
        QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(mode)) == 0);
        if (kind == int(SecretKind::Link))
            QVERIFY(QFile::link(target, path));
        break;
    }
    case SecretKind::Fifo:
        // The FIFO is made with no writer; a reader that opened it for reading would block.
        QVERIFY(::mkfifo(name.constData(), mode_t(mode)) == 0);
        break;
    case SecretKind::Directory:
        // The directory row's mode is not used; the directory keeps the default permissions.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("secret")));
        break;
    case SecretKind::Missing:
        break;
    }
    // The run's UDP port is taken: a run that gets past its secrets stops
    // there, having sent nothing.
    UdpTransport holder(QHostAddress(QHostAddress::AnyIPv4), 0);
    QVERIFY2(holder.start(), qPrintable(holder.errorString()));
    // The HTTP case needs --station; the MQTT case points at port 1 on loopback. --report sends
    // records into the temporary directory.
    const QString line = (page ? QStringLiteral("--station --http 8080 --http-token %1")
                               : QStringLiteral("--mqtt mqtt://127.0.0.1:1 --mqtt-credentials %1"))
                             .arg(path)
        + QStringLiteral(" --report %1 --device 127.0.0.1 --port 9 --local-port %2 ")
              .arg(dir.filePath(QStringLiteral("records.jsonl")))
              .arg(holder.localPort())
        + QStringLiteral(QUARNEL_SAMPLE_FIRMWARE);
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    const int got = runFlashCommand(args(line), out, err);
    const QString said = CapturedConsole::text(err);
    std::fclose(out);
    std::fclose(err);
    // Every row ends with the usage status: refused secrets and a taken port or lock alike.
    QCOMPARE(got, int(ExitUsage));
    // Past its secrets, the run meets the port taken (or the lock, when
    // another test holds it).
    const bool pastSecrets
        = said.contains(QStringLiteral("cannot use local UDP port")) || said.contains(instanceRefusedText());
    // An accepted secret must get as far as the port or lock and say nothing about the secret's
    // path.
    if (complaint.isEmpty()) {
        QVERIFY2(pastSecrets && !said.contains(path), qPrintable(said));
        return;
    }
    // A refused secret names the complaint and the path, stops before the port, and never prints
    // the secret's contents.
    QVERIFY2(said.contains(complaint) && said.contains(path), qPrintable(said));
    QVERIFY2(!pastSecrets, qPrintable(said));
    QVERIFY(!said.contains(QLatin1String("s3cret")) && !said.contains(QLatin1String("0123456789abcdef")));
}

void tst_FlashCommand::boardFitsTheTerminal_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("rows");
    // shown is the number of lines the board returns for the given terminal height.
    QTest::addColumn<int>("shown");
    QTest::newRow("all fit") << 16 << 24 << 16;
    QTest::newRow("one row to spare") << 23 << 24 << 23;
    // With more devices than rows, one row is left unused and the last shown line sums up the
    // rest: 64 devices on 24 rows give 22 device lines and a summary of 42 more.
    QTest::newRow("64 on 24 rows") << 64 << 24 << 23;
    // Two rows leave room only for the summary: all 5 devices, 1 verified and 4 under way.
    QTest::newRow("tiny terminal") << 5 << 2 << 1;
}

void tst_FlashCommand::boardFitsTheTerminal()
{
    QFETCH(int, devices);
    QFETCH(int, rows);
    QFETCH(int, shown);
    CapturedConsole captured;
    LineBoard board(captured.console);
    for (int i = 0; i < devices; ++i)
        board.addLine(QStringLiteral("device %1").arg(i));
    // Marking the last device verified puts it in the summed-up part whenever there is one, so the
    // summary's verified count is checked.
    board.setLine(devices - 1, QStringLiteral("last"), LineBoard::State::Verified);
    const QStringList lines = board.shown(rows);
    QCOMPARE(lines.size(), shown);
    if (devices >= rows) {
        // The rest is summed up, the last device's verdict among it.
        QCOMPARE(lines.last(),
                 QStringLiteral("... %1 more: 1 verified, 0 failed, %2 under way")
                     .arg(devices - shown + 1)
                     .arg(devices - shown));
    }
}

void tst_FlashCommand::linesStandAboveTheBoard()
{
    CapturedConsole captured;
    // Only an interactive console draws the board and erases it; without this the escape sequences
    // would not appear.
    captured.console.setInteractive(true);
    {
        LineBoard board(captured.console);
        board.addLine(QStringLiteral("A  searching"));
        board.addLine(QStringLiteral("B  searching"));
        // Forcing the draw puts the board on screen before the error line, so the erase has
        // something to take off.
        board.redraw(true);
        captured.console.error(QStringLiteral("no device answered at B"));
        board.close();
    }
    captured.console.finish();
    const QString err = CapturedConsole::text(captured.err);
    // Drawn, taken off the screen, the line written, drawn again below it.
    const QString erase = QStringLiteral("\x1b[2A\r\x1b[J");
    const qsizetype firstDraw = err.indexOf(QStringLiteral("A  searching"));
    const qsizetype erased = err.indexOf(erase);
    const qsizetype line = err.indexOf(QStringLiteral("no device answered at B\n"));
    const qsizetype drawnAgain = err.indexOf(QStringLiteral("A  searching"), line);
    // The four positions must rise in that order: first draw, erase, the error line, then the
    // board drawn again below it.
    QVERIFY2(firstDraw >= 0 && erased > firstDraw && line > erased && drawnAgain > line, qPrintable(err));
}

// A device faster than any eye: its progress bar is drawn at its start, at
// its end and at most every tenth of a second between, not on every page.
void tst_FlashCommand::fastRunDrawsAtTheTerminalsPace()
{
    CapturedConsole captured;
    // Interactive so the bar is redrawn in place with carriage returns, which are counted as
    // draws.
    captured.console.setInteractive(true);
    QElapsedTimer clock;
    clock.start();
    {
        TerminalView view(captured.console);
        // The run starts at page first - 1, so the first draw shows 0 pages done.
        view.runStarted(runAt(RunKind::Write, FirstUpdatePage - 1));
        for (int page = FirstUpdatePage; page <= LastUpdatePage; ++page)
            view.progress(runAt(RunKind::Write, page));
        view.runEnded(RunKind::Write);
    }
    const qint64 elapsedMs = clock.elapsed();
    captured.console.finish();
    const QString err = CapturedConsole::text(captured.err);
    QVERIFY2(err.contains(QStringLiteral("  0/224 pages")) && err.contains(QStringLiteral("224/224 pages")),
             qPrintable(err));
    const qsizetype draws = err.count(QLatin1Char('\r'));
    // Allows one draw at the start, one at the end, one per 100 ms of run and one extra; a run of
    // 50 ms may draw at most 3 times.
    QVERIFY2(draws <= 2 + elapsedMs / 100 + 1,
             qPrintable(QStringLiteral("%1 draws in %2 ms").arg(draws).arg(elapsedMs)));
}

// Devices that share the board's pace each show their latest page at every
// draw: none is left at the page it had when it last happened to be due.
void tst_FlashCommand::boardShowsEveryDevicesLatestPage()
{
    CapturedConsole captured;
    captured.console.setInteractive(true);
    LineBoard board(captured.console);
    // Both views draw through one shared board, so their lines come out in a single drawing.
    TerminalView first(captured.console, QStringLiteral("A"), &board);
    TerminalView second(captured.console, QStringLiteral("B"), &board);
    first.runStarted(runAt(RunKind::Write, FirstUpdatePage - 1));
    second.runStarted(runAt(RunKind::Write, FirstUpdatePage - 1));
    for (int page = FirstUpdatePage; page <= 150; ++page) {
        first.progress(runAt(RunKind::Write, page));
        // The second device trails at half the page, reaching page 75 when the first reaches 150.
        second.progress(runAt(RunKind::Write, page / 2));
    }
    // A forced draw after the last progress shows each device at its latest page: 151 and 76 of
    // 224, the second padded to three digits.
    board.redraw(true);
    const QStringList lines = board.shown(24);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].contains(QStringLiteral("151/224 pages")), qPrintable(lines[0]));
    QVERIFY2(lines[1].contains(QStringLiteral(" 76/224 pages")), qPrintable(lines[1]));
    // Closing the board before the views and console go out of scope ends its drawing.
    board.close();
}

// A device silent in the write run is still read back: the command line
// asks for its power to be pulled only once nothing more is read.
void tst_FlashCommand::pullingPowerIsAskedOnceTheUpdateIsOver()
{
    CapturedConsole captured;
    {
        TerminalView view(captured.console);
        // Write run, no data, read run, then a failed outcome with every page unanswered in the
        // read run.
        view.runStarted(runAt(RunKind::Write, FirstUpdatePage - 1));
        view.outcome(Outcome::NoData);
        view.runEnded(RunKind::Write);
        view.runStarted(runAt(RunKind::Read, FirstUpdatePage - 1));
        view.runEnded(RunKind::Read);
        view.outcome(Outcome::Failed);
        VerifyReport report;
        report.lastRun = RunKind::Read;
        for (int page = FirstUpdatePage; page <= LastUpdatePage; ++page)
            report.unansweredPages.append(page);
        // updateFinished receives the report with all update pages unanswered in the last run.
        view.updateFinished(report);
    }
    captured.console.finish();
    const QString err = CapturedConsole::text(captured.err);
    const qsizetype silent = err.indexOf(QStringLiteral("No data from device\n"));
    const qsizetype reading = err.indexOf(QStringLiteral("Verify Program Flash ..."));
    const qsizetype pullPower = err.indexOf(QStringLiteral("Disconnect power and try again"));
    // The no-data line, then the read run's heading, then the power prompt, in that order on
    // standard error.
    QVERIFY2(silent >= 0 && reading > silent && pullPower > reading, qPrintable(err));
    // The prompt appears once only, even though the device was silent in both runs.
    QCOMPARE(err.count(QStringLiteral("Disconnect power")), 1);
}

// Runs the tests with a core application and no GUI, which gives the event loop the signal spy's
// wait needs; the moc include supplies the meta-object code for the Q_OBJECT class declared in
// this file.
QTEST_GUILESS_MAIN(tst_FlashCommand)
#include "tst_flashcommand.moc"
