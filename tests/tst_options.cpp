/*
 * Tests how quarnel-flash's command line is read, and how the three built programs answer help and
 * version requests. `init` builds a fresh temporary folder before every data row. That folder
 * holds a firmware file, a device list, a hard link and two symbolic links, which the parsing rows
 * name through the `%D` placeholder. Most tests turn a line into arguments with `parse` and check
 * that `parseFlashCommand` gives either a run or a usage refusal whose text holds the expected
 * complaint. Two tests call address and target checks directly. `helpAndVersion` starts the real
 * programs with no usable display platform.
 */
#include "cli/options.h"
#include "cli/terminalview.h"
#include "quarnel/config.h"
#include "support/capturedconsole.h"

#include <QFile>
#include <QNetworkAddressEntry>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace quarnel;

// quarnel-flash's command line where it meets files and addresses, and the
// help and version of the three programs as a shell runs them.
class tst_Options : public QObject {
    Q_OBJECT

private slots:
    // Each test slot takes its rows from the `_data` slot of the same name, and QTest calls `init`
    // before every row, so no row sees files left by another.
    void init();
    void deviceList_data();
    void deviceList();
    void notADeviceAddress_data();
    void notADeviceAddress();
    void oneDeviceTwice_data();
    void oneDeviceTwice();
    void filesApart_data();
    void filesApart();
    void helpAndVersion_data();
    void helpAndVersion();
    void verbosityOverTheConfig_data();
    void verbosityOverTheConfig();
    void missingInterfaceNamesItsLine_data();
    void missingInterfaceNamesItsLine();

private:
    // Replaced in every `init`, which destroys the previous temporary folder along with whatever
    // rows wrote into it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

/// The command line, "%D" standing for the test's folder.
ParsedCommand parse(const QString &line, const QString &folder)
{
    // The program name goes first, as in argv. Words are split on single spaces and empty parts
    // are dropped, so no argument can hold a space and doubled spaces left by an empty `%1`
    // vanish.
    QStringList arguments{QStringLiteral("quarnel-flash")};
    for (const QString &word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        arguments.append(QString(word).replace(QLatin1String("%D"), folder));
    return parseFlashCommand(arguments);
}

// Returns true only if the file opened and every byte was written; a short write counts as
// failure.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

void tst_Options::init()
{
    // Each row gets a new folder, so rows that rewrite `list`, `list.txt` or `station.conf` cannot
    // affect later rows.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    const QString d = m_dir->path();
    // A small firmware file that every parsed command line names as its last word.
    QVERIFY(writeFile(d + QStringLiteral("/fw.hex"), ":00000001FF\n"));
    QVERIFY(writeFile(d + QStringLiteral("/list.txt"), "10.0.0.1\n"));
    // A hard link, so `fw-link.hex` is the firmware file under another name. `link` returns 0 on
    // success.
    QCOMPARE(::link(qPrintable(d + QStringLiteral("/fw.hex")), qPrintable(d + QStringLiteral("/fw-link.hex"))), 0);
    // A link to a trace that is not written yet, and a second way into the folder.
    QVERIFY(QFile::link(d + QStringLiteral("/out.pcap"), d + QStringLiteral("/trace-link")));
    // A symbolic link to the folder itself, so `folder-link/new.pcap` and `new.pcap` name one file
    // that does not exist yet.
    QVERIFY(QFile::link(d, d + QStringLiteral("/folder-link")));
}

void tst_Options::deviceList_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QString>("complaint"); // empty: read as targets
    // 65536 bytes, the size named in the over-limit complaint. `#` plus 65535 bytes is a line of
    // exactly 65536 and is accepted; `#` plus 65536 is 65537 and is refused.
    const QByteArray limit(64 * 1024, 'a');
    QTest::newRow("comment longer than a read piece hides no target") << "#" + QByteArray(4094, 'a')
            + "10.0.0.9\n10.0.0.1\n" << QStringList{"10.0.0.1"} << QString();
    QTest::newRow("line numbers count whole lines") << "#" + QByteArray(5000, 'a') + "\nbogus\n"
                                                    << QStringList() << "list, line 2: 'bogus'";
    QTest::newRow("line at the limit, no newline at the end")
        << "10.0.0.1\n#" + limit.left(limit.size() - 1) << QStringList{"10.0.0.1"} << QString();
    QTest::newRow("line over the limit") << "10.0.0.1\n#" + limit + "\n10.0.0.2\n"
                                         << QStringList() << "list, line 2: longer than 65536 bytes";
    // The explicit size keeps the embedded NUL, which a plain C string would cut off: 9 bytes for
    // the first line, 8 for the address, then NUL and newline, 19 in all.
    QTest::newRow("NUL byte") << QByteArray("10.0.0.1\n10.0.0.2\0\n", 19) << QStringList()
                              << "list, line 2: holds a NUL byte";
    // Carriage returns, a blank line, a trailing comment and leading spaces must all drop away,
    // leaving two targets in file order.
    QTest::newRow("CRLF, blank lines and comments")
        << QByteArray("10.0.0.1 # first\r\n\r\n  10.0.0.2\r\n") << QStringList{"10.0.0.1", "10.0.0.2"} << QString();
    QTest::newRow("broadcast in the list")
        << QByteArray("255.255.255.255\n") << QStringList() << "is the broadcast address";
}

void tst_Options::deviceList()
{
    QFETCH(QByteArray, contents);
    QFETCH(QStringList, targets);
    QFETCH(QString, complaint);
    // The row's contents go to `list`, not the `list.txt` written by `init`, and the command line
    // names this file.
    const QString path = m_dir->filePath(QStringLiteral("list"));
    QVERIFY(writeFile(path, contents));
    const ParsedCommand command = parse(QStringLiteral("--devices %D/list %D/fw.hex"), m_dir->path());
    // Only part of the text is compared, since the refusal may also name the file.
    if (!complaint.isEmpty()) {
        QCOMPARE(command.action, ParsedCommand::Action::Usage);
        QVERIFY2(command.text.contains(complaint), qPrintable(command.text));
        return;
    }
    QVERIFY2(command.action == ParsedCommand::Action::Run, qPrintable(command.text));
    QStringList names;
    // Names are compared in order, so targets must keep the order of the file's lines.
    for (const DeviceTarget &target : command.options.targets)
        names.append(target.name());
    QCOMPARE(names, targets);
}

void tst_Options::notADeviceAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("prefix"); // of this host's 192.168.1.10; 0: no such entry
    QTest::addColumn<QString>("broadcast"); // the entry's, set by hand; empty: none, as `ip addr add` leaves it
    QTest::addColumn<QString>("complaint"); // empty: a device's address
    // With prefix 0 the local list stays empty, so only the address class can make a complaint.
    QTest::newRow("limited broadcast") << "255.255.255.255" << 0 << ""
                                       << "the broadcast address";
    QTest::newRow("directed broadcast of a /24") << "192.168.1.255" << 24 << ""
                                                 << "broadcast address of 192.168.1.10/24";
    QTest::newRow("a host of the /24") << "192.168.1.200" << 24 << ""
                                       << "";
    QTest::newRow(".255 inside a /16 is a host") << "192.168.1.255" << 16 << ""
                                                 << "";
    QTest::newRow("directed broadcast of a /16") << "192.168.255.255" << 16 << ""
                                                 << "of 192.168.1.10/16";
    QTest::newRow("a /31 has no broadcast") << "192.168.1.11" << 31 << ""
                                            << "";
    QTest::newRow("broadcast set by hand") << "192.168.1.0" << 24 << "192.168.1.0"
                                           << "of 192.168.1.10/24";
    QTest::newRow("no prefix shows .255 as broadcast") << "10.0.0.255" << 24 << ""
                                                       << "";
    QTest::newRow("multicast, lowest") << "224.0.0.1" << 0 << ""
                                       << "multicast";
    QTest::newRow("multicast, highest") << "239.255.255.255" << 0 << ""
                                        << "multicast";
    QTest::newRow("above multicast") << "240.0.0.1" << 0 << ""
                                     << "";
    QTest::newRow("any address") << "0.0.0.0" << 0 << ""
                                 << "any address";
}

void tst_Options::notADeviceAddress()
{
    QFETCH(QString, address);
    QFETCH(int, prefix);
    QFETCH(QString, broadcast);
    QFETCH(QString, complaint);
    QList<QNetworkAddressEntry> local;
    if (prefix > 0) {
        QNetworkAddressEntry entry;
        entry.setIp(QHostAddress(QStringLiteral("192.168.1.10")));
        entry.setPrefixLength(prefix);
        // An empty string gives a null address, so rows without a hand-set broadcast leave the
        // entry with none. The /24, /16 and /31 rows must then be judged from the prefix.
        entry.setBroadcast(QHostAddress(broadcast));
        local.append(entry);
    }
    // An empty result means the address may be a device's.
    const QString problem = quarnel::notADeviceAddress(QHostAddress(address), local);
    if (complaint.isEmpty())
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    else
        QVERIFY2(problem.contains(complaint), qPrintable(problem));
}

void tst_Options::oneDeviceTwice_data()
{
    QTest::addColumn<QList<DeviceTarget>>("targets");
    QTest::addColumn<QString>("complaint"); // empty: devices of their own
    // Each target pairs an address with an interface name and index. Index 2 with two different
    // names stands for one link under two names.
    const QHostAddress a(QStringLiteral("192.168.1.200")), b(QStringLiteral("192.168.1.201"));
    // eth0 and enp0s3 share index 2, so both targets are one device. The complaint names the first
    // spelling and then the second.
    QTest::newRow("an interface and its altname") << QList<DeviceTarget>{{a, "eth0", 2, {}}, {a, "enp0s3", 2, {}}}
                                                  << "192.168.1.200%eth0 is named twice, also as 192.168.1.200%enp0s3";
    // The repeat is not next to its first occurrence, with b between them, and must still be
    // found.
    QTest::newRow("one name twice") << QList<DeviceTarget>{{a, "eth0", 2, {}}, {b, {}, 0, {}}, {a, "eth0", 2, {}}}
                                    << "192.168.1.200%eth0 is named twice";
    // One address on links 2 and 3 gives two separate devices.
    QTest::newRow("one address, two links") << QList<DeviceTarget>{{a, "eth0", 2, {}}, {a, "eth1", 3, {}}} << "";
    // A target with no interface cannot be told from the other one on the same address, so both
    // must name one.
    QTest::newRow("one address, one link unnamed")
        << QList<DeviceTarget>{{a, {}, 0, {}}, {a, "eth1", 3, {}}} << "need an interface each";
    QTest::newRow("two addresses, one link") << QList<DeviceTarget>{{a, "eth0", 2, {}}, {b, "eth0", 2, {}}} << "";
}

void tst_Options::oneDeviceTwice()
{
    QFETCH(QList<DeviceTarget>, targets);
    QFETCH(QString, complaint);
    const QString problem = ambiguousTargets(targets);
    if (complaint.isEmpty())
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    else
        QVERIFY2(problem.contains(complaint), qPrintable(problem));
}

void tst_Options::filesApart_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("complaint"); // empty: a run
    QTest::newRow("report into the device list") << "--devices %D/list.txt --report %D/list.txt %D/fw.hex"
                                                 << "list.txt is the device list; it cannot also be the report";
    // `%D/./list.txt` is the same file spelt otherwise; names must be compared as files, not as
    // text.
    QTest::newRow("trace over the device list, spelt otherwise")
        << "--devices %D/list.txt --trace %D/./list.txt %D/fw.hex"
        << "it cannot also be the trace";
    QTest::newRow("report hard-linked to the firmware") << "--device 10.0.0.1 --report %D/fw-link.hex %D/fw.hex"
                                                        << "is the firmware file";
    // `trace-link` points at `out.pcap`, which is not created yet, so the link must be followed by
    // name rather than by comparing existing files.
    QTest::newRow("report linked to the trace still to be made")
        << "--device 10.0.0.1 --trace %D/out.pcap --report %D/trace-link %D/fw.hex"
        << "it cannot also be the trace";
    QTest::newRow("a new file through a linked folder")
        << "--device 10.0.0.1 --trace %D/folder-link/new.pcap --report %D/new.pcap %D/fw.hex"
        << "it cannot also be the trace";
    // Standard output carries the verdict, so the trace may not go there.
    QTest::newRow("trace onto the verdict's standard output") << "--device 10.0.0.1 --trace /dev/stdout %D/fw.hex"
                                                              << "is the standard output";
    // Standard error may be the same file as standard output; either is refused.
    QTest::newRow("trace onto standard error") << "--device 10.0.0.1 --trace /proc/self/fd/2 %D/fw.hex"
                                               << "the trace needs a file of its own";
    // Naming one list twice is refused as well.
    QTest::newRow("one device list twice") << "--devices %D/list.txt --devices %D/list.txt %D/fw.hex"
                                           << "it cannot also be the device list";
    QTest::newRow("all apart") << "--devices %D/list.txt --trace %D/t.pcap --report %D/r.jsonl %D/fw.hex"
                               << "";
    // `-` puts the report on standard output, which is allowed while the trace has its own file.
    QTest::newRow("report on standard output, trace in a file")
        << "--device 10.0.0.1 --trace %D/t.pcap --report - %D/fw.hex"
        << "";
}

void tst_Options::filesApart()
{
    QFETCH(QString, line);
    QFETCH(QString, complaint);
    const ParsedCommand command = parse(line, m_dir->path());
    if (complaint.isEmpty()) {
        QVERIFY2(command.action == ParsedCommand::Action::Run, qPrintable(command.text));
        return;
    }
    QCOMPARE(command.action, ParsedCommand::Action::Usage);
    QVERIFY2(command.text.contains(complaint), qPrintable(command.text));
}

void tst_Options::helpAndVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output"); // on standard output, or standard error when status is not 0
    // The program paths and the version come from build-time macros.
    const QString window = QStringLiteral(QUARNEL_WINDOW), flash = QStringLiteral(QUARNEL_FLASH),
                  sim = QStringLiteral(QUARNEL_DEVICESIM);
    const QString version = QStringLiteral(QUARNEL_VERSION);
    QTest::newRow("flash --help") << flash << QStringList{"--help"} << 0 << "--version";
    QTest::newRow("simulator --help") << sim << QStringList{"--help"} << 0 << "--loader-version <BYTE>";
    QTest::newRow("window --help") << window << QStringList{"--help"} << 0 << "--version";
    // Qt's own `-platform` option comes before `-h`, and help must still be printed.
    QTest::newRow("window -h after a Qt option")
        << window << QStringList{"-platform", "xcb", "-h"} << 0 << "print this help";
    // Window and simulator rows include the newline, so the version must end its line. The flash
    // row checks only the text.
    QTest::newRow("window --version") << window << QStringList{"--version"} << 0 << "quarnel " + version + "\n";
    QTest::newRow("flash --version") << flash << QStringList{"--version"} << 0 << "quarnel-flash " + version;
    // Exit status 2 with the unknown option quoted on standard error; the simulator rows expect
    // the same.
    QTest::newRow("flash has no --help-all") << flash << QStringList{"--help-all"} << 2 << "'help-all'";
    QTest::newRow("simulator --version") << sim << QStringList{"--version"} << 0
                                         << "quarnel-devicesim " + version + "\n";
    QTest::newRow("simulator has no --help-all") << sim << QStringList{"--help-all"} << 2 << "'help-all'";
    QTest::newRow("simulator's loader byte is checked")
        << sim << QStringList{"--loader-version", "256"} << 2 << "--loader-version: '256'";
}

void tst_Options::helpAndVersion()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, output);
    QProcess process;
    // A window, or even a QApplication, would need a platform and fail on
    // this one: help and version must come before either.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    // With both display variables gone there is no display to fall back to either.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // Fails after 30 seconds, or at once if the program cannot start, reporting why.
    QVERIFY2(process.waitForFinished(30000), qPrintable(process.errorString()));
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    // An abort, such as one from a failed platform plugin, shows here as a crash, before the exit
    // code is read.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == status, qPrintable(out + err));
    // Checks standard output on success and standard error on refusal.
    QVERIFY2((status == 0 ? out : err).contains(output), qPrintable(out + err));
    // Help must not advertise `--help-all`, which the refusal rows show is not accepted.
    if (status == 0 && arguments.contains(QStringLiteral("--help")))
        QVERIFY2(!out.contains(QStringLiteral("help-all")), qPrintable(out));
}

void tst_Options::verbosityOverTheConfig_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("verbosity"); // -1: refused as a contradiction
    // An empty line leaves two spaces in the command, which `parse` drops.
    QTest::newRow("the config's quiet") << QByteArray("quiet\n") << "" << int(Verbosity::Quiet);
    QTest::newRow("-v over the config's quiet") << QByteArray("quiet\n") << "-v" << int(Verbosity::Verbose);
    QTest::newRow("--quiet over the config's verbose") << QByteArray("verbose\n") << "--quiet" << int(Verbosity::Quiet);
    // Refused even with no flag on the command line, because the config alone contradicts itself.
    QTest::newRow("a config that says both") << QByteArray("quiet\nverbose\n") << "" << -1;
}

void tst_Options::verbosityOverTheConfig()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, line);
    QFETCH(int, verbosity);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("station.conf")), "device = 10.0.0.1\n" + config));
    const ParsedCommand command
        = parse(QStringLiteral("--config %D/station.conf %1 %D/fw.hex").arg(line), m_dir->path());
    if (verbosity < 0) {
        QCOMPARE(command.action, ParsedCommand::Action::Usage);
        // The whole text is compared, not just part of it.
        QCOMPARE(command.text, QStringLiteral("--quiet and --verbose contradict each other"));
        return;
    }
    QVERIFY2(command.action == ParsedCommand::Action::Run, qPrintable(command.text));
    QCOMPARE(int(command.options.verbosity), verbosity);
}

void tst_Options::missingInterfaceNamesItsLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("said"); // of the missing interface: the refusal, or at a station the wait
    const QString refusal
        = QStringLiteral("--device '10.0.0.2%nosuchif0': no network interface named 'nosuchif0' on this host");
    const QString waiting
        = QStringLiteral("10.0.0.2%nosuchif0: interface nosuchif0 is not on this host: waiting for it");
    QTest::newRow("the config's second device") << "DEVICES"
                                                << "%D/station.conf, line 3: " + refusal;
    QTest::newRow("the command line's") << "--device 10.0.0.2%nosuchif0" << refusal;
    QTest::newRow("a device list's") << "--devices %D/list.txt"
                                     << "%D/list.txt, line 2: '10.0.0.2%nosuchif0': no "
                                        "network interface named 'nosuchif0' on this host";
    QTest::newRow("at a station, from the config")
        << "DEVICES --station" << waiting + " (named in %D/station.conf, line 3)";
    QTest::newRow("at a station, from a device list")
        << "--station --devices %D/list.txt" << waiting + " (named in %D/list.txt, line 2)";
    QTest::newRow("at a station, from the command line") << "--station --device 10.0.0.2%nosuchif0" << waiting;
}

// Said where the device was named, as any other bad line of a file is.
void tst_Options::missingInterfaceNamesItsLine()
{
    QFETCH(QString, line);
    QFETCH(QString, said);
    const QString d = m_dir->path();
    // The expected text holds `%D` and needs the row's real folder path.
    said.replace(QLatin1String("%D"), d);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("list.txt")), "10.0.0.1\n10.0.0.2%nosuchif0\n"));
    const bool fromConfig = line.startsWith(QLatin1String("DEVICES"));
    QVERIFY(
        writeFile(m_dir->filePath(QStringLiteral("station.conf")),
                  fromConfig ? "# a line's devices\ndevice = 10.0.0.1\ndevice = 10.0.0.2%nosuchif0\n" : "verbose\n"));
    // The marker is removed before parsing; the spaces it leaves are dropped by `parse`.
    line.replace(QLatin1String("DEVICES"), QString());
    const ParsedCommand command
        = parse(QStringLiteral("--config %D/station.conf %1 %D/fw.hex").arg(line), m_dir->path());
    // Without `--station` a missing interface is refused while parsing, with the exact text. With
    // it the run goes ahead and the terminal reports the wait.
    if (!line.contains(QLatin1String("--station"))) {
        QCOMPARE(command.action, ParsedCommand::Action::Usage);
        QCOMPARE(command.text, said);
        return;
    }
    QVERIFY2(command.action == ParsedCommand::Action::Run, qPrintable(command.text));
    const FlashOptions &options = command.options;
    // Origins run parallel to targets, one for each.
    QCOMPARE(options.targetOrigins.size(), options.targets.size());
    const qsizetype missing = options.targets.size() - 1;
    // Index 0 because no interface of that name was found on this host.
    QCOMPARE(options.targets.at(missing).interfaceIndex, 0);

    // The slot is filled as a run would report it, then handed to the terminal view, which adds
    // where the device was named.
    testsupport::CapturedConsole captured;
    TerminalObserver terminal(captured.console, options.policy, int(options.targets.size()));
    terminal.setOrigins(options.targetOrigins);
    SlotStatus slot;
    slot.index = int(missing);
    slot.target = options.targets.at(missing);
    slot.name = slot.target.name();
    slot.interfaceMissing = true;
    terminal.interfaceMissing(slot, true);
    // Finishing the console flushes its output before standard error is read.
    captured.console.finish();
    // The message must end its line. The command-line row has no origin, so nothing follows the
    // wait.
    QVERIFY2(testsupport::CapturedConsole::text(captured.err).contains(said + u'\n'),
             qPrintable(testsupport::CapturedConsole::text(captured.err)));
}

// Runs the tests under a non-GUI application, which needs no display platform.
QTEST_GUILESS_MAIN(tst_Options)
#include "tst_options.moc"
