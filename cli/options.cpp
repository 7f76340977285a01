/*
 * Turns quarnel-flash's argument list into a ParsedCommand. One table of options holds each
 * option's names, help text, configuration-file rule and number range, and it feeds both
 * QCommandLineParser and the configuration-file reader. CommandLine first parses the command line
 * alone to find --config, then parses again with the file's arguments placed before the command
 * line's, so the command line's values win. parseFlashCommand settles help, version and
 * --summarize first, then reads every number, then runs the concern readers (station, gates,
 * outputs, broker, page) in order, then the conflicts between concerns, and last the targets. Each
 * step gives back its first problem as text, and that text becomes a Usage command.
 */
#include "cli/options.h"

#include "cli/reporting.h"
#include "cli/summary.h"
#include "link/udptransport.h"
#include "publish/mqttsettings.h"
#include "quarnel/config.h"
#include "release/releasecheck.h"
#include "support/arguments.h"
#include "support/configfile.h"
#include "support/hook.h"
#include "support/loaderversion.h"
#include "web/pagesettings.h"

#include <QCommandLineParser>
#include <QFile>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <algorithm>

namespace quarnel {

// Splits at the first '=', so a value may hold '=' itself: "fixture=A=1" gives key "fixture" and
// value "A=1". An empty value such as "line=" is accepted. Inserting into the QMap replaces an
// earlier value, so a repeated key keeps its last value.
bool parseTag(const QString &text, QMap<QString, QString> &tags, QString &error)
{
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    const QString key = equals < 0 ? text : text.left(equals);
    if (equals < 0 || !isTagKey(key)) {
        error = QStringLiteral("'%1' is not a tag (expected KEY=VALUE, the key of letters, digits, '_', '.' or '-')")
                    .arg(text);
        return false;
    }
    tags.insert(key, text.mid(equals + 1));
    return true;
}

bool parseDeviceTarget(const QString &text, DeviceTarget &target, QString &error, bool interfaceMayBeMissing)
{
    const qsizetype zone = text.indexOf(QLatin1Char('%'));
    const QString address = zone < 0 ? text : text.left(zone);
    const auto parsed = parseIPv4(address);
    if (!parsed) {
        error = QStringLiteral("'%1' is not an IPv4 address (expected ADDRESS or ADDRESS%INTERFACE)").arg(text);
        return false;
    }
    // Every field other than the address is reset here, so a target the caller reuses keeps
    // nothing from an earlier parse.
    target = DeviceTarget{*parsed, {}, 0, {}};
    if (zone < 0)
        return true;
    target.interfaceName = text.mid(zone + 1);
    // interfaceIndexFromName gives 0 for a name this host does not have. That 0 is the value
    // ambiguousTargets later reads as "interface not there yet".
    target.interfaceIndex
        = target.interfaceName.isEmpty() ? 0 : QNetworkInterface::interfaceIndexFromName(target.interfaceName);
    if (target.interfaceName.isEmpty() || (target.interfaceIndex <= 0 && !interfaceMayBeMissing)) {
        error = QStringLiteral("'%1': no network interface named '%2' on this host").arg(text, target.interfaceName);
        return false;
    }
    return true;
}

// Appended to the --help description. The numbers here must match the statuses the run actually
// returns.
QString exitStatusHelp()
{
    return QStringLiteral("Exit status:\n"
                          "  0    every device verified (\"Verify successful\"); with --check, the file\n"
                          "       would be flashed as it is (with --check --force: it loads completely)\n"
                          "  1    a verify failed, a device fell silent during its run, a write run did\n"
                          "       not complete, or the output could not be written\n"
                          "  2    bad usage, a file that would not be flashed, or a local port or lock\n"
                          "       that could not be had; nothing was sent\n"
                          "  3    a device was never found within --wait\n"
                          "  4    another copy, the window, or the sensor program holds the lock\n"
                          "  130  interrupted (SIGINT, SIGTERM, SIGHUP)\n"
                          "With several devices the worst status counts: 130, then 1, then 3.\n"
                          "With --station: 0 once stopped with no run cut short, 130 when one was.\n"
                          "With --list: 0 when every device answered, 3 otherwise.");
}

// Gives the reason an address cannot be one device's own, or empty when it can. The checks are the
// any address, a multicast address, the limited broadcast, and the directed broadcast of any IPv4
// prefix on this host.
QString notADeviceAddress(const QHostAddress &address, const QList<QNetworkAddressEntry> &local)
{
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return QStringLiteral("%1 is no device's address (it means any address)").arg(address.toString());
    if (address.isMulticast())
        return QStringLiteral("%1 is a multicast address; a device has an address of its own").arg(address.toString());
    if (address == QHostAddress(QHostAddress::Broadcast))
        return QStringLiteral("%1 is the broadcast address; a device has an address of its own")
            .arg(address.toString());
    // Non-IPv4 entries are skipped, because the bit arithmetic below works on IPv4 addresses only.
    for (const QNetworkAddressEntry &entry : local) {
        if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        // `ip addr add A/N` sets no broadcast address, yet the prefix has
        // one; a /31 or /32 has none.
        const int prefix = entry.prefixLength();
        // Only prefixes 1 to 30 have host bits here. For /24, ~0 >> 24 gives 0xFF, while /0, /31
        // and /32 give 0 and so derive no broadcast.
        const quint32 hostBits = prefix >= 1 && prefix <= 30 ? ~quint32(0) >> prefix : 0;
        const bool ofPrefix = hostBits != 0 && (entry.ip().toIPv4Address() | hostBits) == address.toIPv4Address();
        // The interface's recorded broadcast is checked as well. This catches a broadcast that is
        // set explicitly and does not follow from the prefix.
        if (ofPrefix || (!entry.broadcast().isNull() && entry.broadcast() == address))
            return QStringLiteral("%1 is the broadcast address of %2/%3 on this host; a device has an address "
                                  "of its own")
                .arg(address.toString(), entry.ip().toString())
                .arg(entry.prefixLength());
    }
    return {};
}

// Compares each pair once (j > i) and returns the first problem, or empty. A target counts as
// "missing" when it names an interface whose index is 0, which only station mode lets through.
// Such a pair is judged by interface name; every other pair is judged by interface index.
QString ambiguousTargets(const QList<DeviceTarget> &targets)
{
    for (qsizetype i = 0; i < targets.size(); ++i) {
        for (qsizetype j = i + 1; j < targets.size(); ++j) {
            const DeviceTarget &a = targets[i], &b = targets[j];
            // A station's interface not there yet is known by its name alone.
            const bool aMissing = !a.interfaceName.isEmpty() && a.interfaceIndex == 0;
            const bool bMissing = !b.interfaceName.isEmpty() && b.interfaceIndex == 0;
            // Two different missing names carry the same index, 0, so the index cannot tell them
            // apart. Only the names are compared, and two distinct names pass on through the
            // continue.
            if (aMissing || bMissing) {
                if (a.address == b.address && a.interfaceName == b.interfaceName)
                    return QStringLiteral("device %1 is named twice").arg(a.name());
                if (a.address == b.address && (a.interfaceName.isEmpty() || b.interfaceName.isEmpty()))
                    return QStringLiteral("%1 and %2: devices that share an address need an interface each "
                                          "(ADDRESS%INTERFACE)")
                        .arg(a.name(), b.name());
                continue;
            }
            // An interface answers to its index under every name it has
            // (altnames), so the index, not the name, says which link.
            if (a.address == b.address && a.interfaceIndex == b.interfaceIndex) {
                if (a.name() == b.name())
                    return QStringLiteral("device %1 is named twice").arg(a.name());
                return QStringLiteral("device %1 is named twice, also as %2 (one interface, two names)")
                    .arg(a.name(), b.name());
            }
            // One side names an interface and the other does not, so the bare one could be reached
            // on either link.
            if (a.address == b.address && (a.interfaceIndex == 0 || b.interfaceIndex == 0))
                return QStringLiteral("%1 and %2: devices that share an address need an interface each "
                                      "(ADDRESS%INTERFACE)")
                    .arg(a.name(), b.name());
        }
    }
    return {};
}

namespace {

/// quarnel-flash's options, each by its name in the code, in the order its
/// --help lists them.
enum class Opt {
    // The order of these enumerators must match the entries of makeOptionTable. optionTable
    // asserts that entry i has id Opt(i), and entryOf indexes the table by this value.
    Device,
    Devices,
    Port,
    LocalPort,
    Wait,
    Retries,
    Timeout,
    FixedTimeout,
    VerifyOnly,
    Force,
    Check,
    Trace,
    Report,
    Quiet,
    Verbose,
    Firmware,
    Tag,
    List,
    RequireLoader,
    RequireSignature,
    Signature,
    FirmwareSha256,
    SkipIfCurrent,
    Attempts,
    OnResult,
    HookTimeout,
    Events,
    Station,
    GoneAfter,
    Count,
    Lot,
    LotSize,
    Scan,
    Scans,
    ScanPattern,
    BoardAttempts,
    SlotFaultAfter,
    BeforeWrite,
    Mqtt,
    MqttTopic,
    MqttCredentials,
    MqttCaFile,
    MqttWait,
    Http,
    HttpToken,
    Summarize,
    By,
    Json,
    Config,
};

/// How a configuration file may set an option.
enum class InConfig {
    // Every entry that states no rule gets this one, flags included.
    Once, ///< on one line at most
    Repeatable, ///< on any number of lines, each adding a value
    // These names go into ConfigSyntax.commands, so readConfigArguments splits their value as a
    // command line.
    Command, ///< once, its value a command, split as the hook splits it
};

/// How a number's value is read: a whole number from min to max, or a
/// number above 0 up to max; its value when not given; what a bad one is
/// said to be instead (empty: "a whole number from MIN to MAX").
struct NumberRule {
    // None marks an option that is not a number, and readNumbers leaves its slot at 0. Whole is
    // read as an integer between min and max, cast to qint64. Positive ignores min: only max,
    // fallback and expected are passed on.
    enum class Kind { None, Whole, Positive };
    Kind kind = Kind::None;
    double min = 0;
    double max = 0;
    double fallback = 0;
    QString expected{};
};

/// One option: its names, what --help says of it, the name of its value
/// (none for a flag), how a configuration file may set it, and for a
/// number how its value is read.
struct OptionEntry {
    // Must equal the entry's position in the table.
    Opt id = Opt::Device;
    // Every parser lookup goes through this name, by way of nameOf. So an option given by its
    // letter is still found under its long name.
    const char *name = ""; ///< the long name, as the parser knows it
    const char *letter = nullptr; ///< the one-letter name, when it has one
    QString help{};
    QString valueName{}; ///< empty: a flag
    InConfig inConfig = InConfig::Once;
    NumberRule number{};

    // The letter, when there is one, comes first in the names list. An empty valueName makes a
    // flag. A fresh QCommandLineOption is built on each call. Its names() are also what ties a
    // configuration file's entries back to this option in CommandLine::at and placeOfValue.
    QCommandLineOption commandLineOption() const
    {
        QStringList names{QLatin1String(name)};
        if (letter)
            names.prepend(QLatin1String(letter));
        return valueName.isEmpty() ? QCommandLineOption(names, help) : QCommandLineOption(names, help, valueName);
    }
};

// Builds the table in Opt's order with designated initializers. Defaults come from a
// default-constructed FlashOptions and from the device link settings, so the help text and the
// fallback for an unset option always show the same value.
QList<OptionEntry> makeOptionTable()
{
    const LinkSettings link = deviceLinkSettings();
    // Every default as the values the options fill hold it: written once,
    // there, and read here for the help and for an option not given.
    const FlashOptions given;
    const StationPolicy &policy = given.policy;
    // duration_cast to seconds truncates, so a default of 2500 ms would show as 2 in the help and
    // be used as a 2-second fallback.
    const auto hookSeconds = std::chrono::duration_cast<std::chrono::seconds>(given.hookTimeout).count();
    const auto maxHookSeconds = std::chrono::duration_cast<std::chrono::seconds>(MaxHookTimeout).count();
    const QString file = QStringLiteral("FILE"), n = QStringLiteral("N"), seconds = QStringLiteral("SECONDS");
    // The ranges live in each entry's NumberRule. Port starts at 1 and local-port at 0. Wait,
    // gone-after and hook-timeout are Positive, so they must be above 0 up to their max. Retries,
    // attempts, count, lot-size, board-attempts, slot-fault-after and mqtt-wait have no expected
    // text, so a bad value is reported in the reader's default wording.
    return {
        {.id = Opt::Device,
         .name = "device",
         .help = QStringLiteral("a device to update, ADDRESS or ADDRESS%INTERFACE; repeatable (default %1)")
                     .arg(link.RemoteHost.toString()),
         .valueName = QStringLiteral("ADDRESS[%INTERFACE]"),
         .inConfig = InConfig::Repeatable},
        {.id = Opt::Devices,
         .name = "devices",
         .help = QStringLiteral("read devices from FILE, one a line; # starts a comment"),
         .valueName = file,
         .inConfig = InConfig::Repeatable},
        {.id = Opt::Port,
         .name = "port",
         .help = QStringLiteral("devices' UDP port (default %1)").arg(policy.port),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole,
                    .min = 1,
                    .max = 65535,
                    .fallback = double(policy.port),
                    .expected = QStringLiteral("a port from 1 to 65535")}},
        {.id = Opt::LocalPort,
         .name = "local-port",
         .help = QStringLiteral("local UDP port (default %1)").arg(given.localPort),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole,
                    .min = 0,
                    .max = 65535,
                    .fallback = double(given.localPort),
                    .expected = QStringLiteral("a port from 0 to 65535")}},
        {.id = Opt::Wait,
         .name = "wait",
         .help = QStringLiteral("seconds to look for each device (default %1)").arg(policy.waitSeconds),
         .valueName = seconds,
         .number = {.kind = NumberRule::Kind::Positive,
                    .min = 0,
                    .max = 86400,
                    .fallback = policy.waitSeconds,
                    .expected = QStringLiteral("seconds, more than 0")}},
        {.id = Opt::Retries,
         .name = "retries",
         .help = QStringLiteral("send a page again up to N times when its answer is missing (default %1; "
                                "0 is the window's exact run)")
                     .arg(policy.retries),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole, .min = 0, .max = 100, .fallback = double(policy.retries)}},
        {.id = Opt::Timeout,
         .name = "timeout",
         .help = QStringLiteral("the longest wait for an answer, in milliseconds (default %1); with retries the "
                                "wait learns each device's pace below it")
                     .arg(policy.timeoutMs),
         .valueName = QStringLiteral("MS"),
         .number = {.kind = NumberRule::Kind::Whole,
                    .min = 1,
                    .max = 60000,
                    .fallback = double(policy.timeoutMs),
                    .expected = QStringLiteral("milliseconds from 1 to 60000")}},
        {.id = Opt::FixedTimeout,
         .name = "fixed-timeout",
         .help = QStringLiteral("wait the whole --timeout for every answer instead of learning each device's pace")},
        {.id = Opt::VerifyOnly, .name = "verify-only", .help = QStringLiteral("read back and compare without writing")},
        {.id = Opt::Force,
         .name = "force",
         .help = QStringLiteral("flash a file that looks truncated or empty (no end-of-file record, data after "
                                "it, or no data in pages %1)")
                     .arg(updatePageRange(policy.geometry))},
        {.id = Opt::Check,
         .name = "check",
         .help = QStringLiteral("only load FILE and report what it holds; no network traffic")},
        {.id = Opt::Trace,
         .name = "trace",
         .help = QStringLiteral("write every datagram sent and received to FILE (pcap)"),
         .valueName = file},
        {.id = Opt::Report,
         .name = "report",
         .help = QStringLiteral("append one JSON line per device to FILE; - for standard output"),
         .valueName = file},
        {.id = Opt::Quiet, .name = "quiet", .letter = "q", .help = QStringLiteral("only the verdict and errors")},
        {.id = Opt::Verbose,
         .name = "verbose",
         .letter = "v",
         .help = QStringLiteral("also each resend, reply time-out and stranger's datagram, with times")},
        {.id = Opt::Firmware,
         .name = "firmware",
         .help = QStringLiteral("the firmware file, instead of the FILE argument (for --config)"),
         .valueName = file},
        {.id = Opt::Tag,
         .name = "tag",
         .help = QStringLiteral("KEY=VALUE for every record (fixture, line, operator ...); repeatable"),
         .valueName = QStringLiteral("KEY=VALUE"),
         .inConfig = InConfig::Repeatable},
        {.id = Opt::List,
         .name = "list",
         .help = QStringLiteral("only find each device and print its address, interface and loader version; no page "
                                "is sent")},
        {.id = Opt::RequireLoader,
         .name = "require-loader",
         .help = QStringLiteral("refuse, before any page is sent, a device whose loader version is none of these "
                                "(e.g. 2.01); --force does not override it"),
         .valueName = QStringLiteral("VERSION[,VERSION...]"),
         .inConfig = InConfig::Repeatable},
        {.id = Opt::RequireSignature,
         .name = "require-signature",
         .help = QStringLiteral("flash only a file signed with minisign by KEY (a public key file, or the key "
                                "itself); repeatable: any one of them; --force does not override it"),
         .valueName = QStringLiteral("KEY"),
         .inConfig = InConfig::Repeatable},
        {.id = Opt::Signature,
         .name = "signature",
         .help = QStringLiteral("the firmware's minisign signature (default FILE.minisig)"),
         .valueName = QStringLiteral("SIGFILE")},
        {.id = Opt::FirmwareSha256,
         .name = "firmware-sha256",
         .help = QStringLiteral("flash only a file whose SHA-256 is HEX; repeatable: any one of them"),
         .valueName = QStringLiteral("HEX"),
         .inConfig = InConfig::Repeatable},
        {.id = Opt::SkipIfCurrent,
         .name = "skip-if-current",
         .help = QStringLiteral("read the device first, and write nothing when it already holds the file")},
        {.id = Opt::Attempts,
         .name = "attempts",
         .help = QStringLiteral("update a device that failed or fell silent again from the start, up to N times in "
                                "all (default %1)")
                     .arg(policy.attempts),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole, .min = 1, .max = 100, .fallback = double(policy.attempts)}},
        {.id = Opt::OnResult,
         .name = "on-result",
         .help = QStringLiteral("run COMMAND after each device's verdict, with the record on its standard input "
                                "(never through a shell)"),
         .valueName = QStringLiteral("COMMAND"),
         .inConfig = InConfig::Command},
        {.id = Opt::HookTimeout,
         .name = "hook-timeout",
         .help = QStringLiteral("seconds --on-result may take before it is stopped (default %1, at most %2)")
                     .arg(hookSeconds)
                     .arg(maxHookSeconds),
         .valueName = seconds,
         // Within what the station's unit waits for at a stop.
         .number = {.kind = NumberRule::Kind::Positive,
                    .min = 0,
                    .max = double(maxHookSeconds),
                    .fallback = double(hookSeconds),
                    .expected = QStringLiteral("seconds, more than 0 and at most %1").arg(maxHookSeconds)}},
        {.id = Opt::Events,
         .name = "events",
         .help = QStringLiteral("write live events (found, run started, progress, resend, verdict) to FILE as JSON "
                                "lines; - for standard output"),
         .valueName = file},
        {.id = Opt::Station,
         .name = "station",
         .help = QStringLiteral("stay up: each device is a slot, updated each time a board is attached, until "
                                "stopped")},
        {.id = Opt::GoneAfter,
         .name = "gone-after",
         .help = QStringLiteral("with --station: seconds without an answer after which a board counts as removed "
                                "(default %1)")
                     .arg(policy.goneAfterSeconds),
         .valueName = seconds,
         .number = {.kind = NumberRule::Kind::Positive,
                    .min = 0,
                    .max = 3600,
                    .fallback = policy.goneAfterSeconds,
                    .expected = QStringLiteral("seconds, more than 0")}},
        {.id = Opt::Count,
         .name = "count",
         .help = QStringLiteral("with --station: begin N boards, and stop once each has its verdict"),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole, .min = 1, .max = 100000000, .fallback = double(policy.count)}},
        {.id = Opt::Lot,
         .name = "lot",
         .help = QStringLiteral("the lot every record belongs to"),
         .valueName = QStringLiteral("ID")},
        {.id = Opt::LotSize,
         .name = "lot-size",
         .help = QStringLiteral("with --station: end the lot after N boards begun: once their verdicts are in, the "
                                "lot's record is written and the station stops"),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole, .min = 1, .max = 100000000, .fallback = double(policy.lotSize)}},
        {.id = Opt::Scan,
         .name = "scan",
         .help = QStringLiteral("with --station: each board waits for its label (--scans) before any page frame")},
        {.id = Opt::Scans,
         .name = "scans",
         .help = QStringLiteral("read labels from FILE (a FIFO, a scanner's device, - for standard input), a line "
                                "'SLOT CODE' each, or 'CODE' with one slot"),
         .valueName = file},
        {.id = Opt::ScanPattern,
         .name = "scan-pattern",
         .help = QStringLiteral("a label must match this regular expression"),
         .valueName = QStringLiteral("REGEX")},
        {.id = Opt::BoardAttempts,
         .name = "board-attempts",
         .help = QStringLiteral("refuse a labelled board tried N times in the report already (retest limit)"),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole, .min = 1, .max = 1000, .fallback = double(policy.boardAttempts)}},
        {.id = Opt::SlotFaultAfter,
         .name = "slot-fault-after",
         .help = QStringLiteral("with --station: N boards failed in a row put a slot at fault; it takes no board "
                                "until cleared (SIGUSR1)"),
         .valueName = n,
         .number = {.kind = NumberRule::Kind::Whole, .min = 1, .max = 1000, .fallback = double(policy.slotFaultAfter)}},
        {.id = Opt::BeforeWrite,
         .name = "before-write",
         .help = QStringLiteral("run COMMAND once a board answered, before any page frame, with the pending record on "
                                "its standard input; a status other than 0 refuses the board"),
         .valueName = QStringLiteral("COMMAND"),
         .inConfig = InConfig::Command},
        {.id = Opt::Mqtt,
         .name = "mqtt",
         .help = QStringLiteral("publish every record and the slots' states to this MQTT broker (mqtt://HOST[:PORT], "
                                "mqtts://HOST[:PORT] for TLS); needs --report, which is its spool"),
         .valueName = QStringLiteral("URL")},
        {.id = Opt::MqttTopic,
         .name = "mqtt-topic",
         .help = QStringLiteral("the topics' prefix (default quarnel/HOSTNAME)"),
         .valueName = QStringLiteral("PREFIX")},
        {.id = Opt::MqttCredentials,
         .name = "mqtt-credentials",
         .help = QStringLiteral("the broker's user and password, a line each, in FILE that neither its group nor "
                                "others may read or write (under systemd, a credential's name)"),
         .valueName = file},
        {.id = Opt::MqttCaFile,
         .name = "mqtt-cafile",
         .help = QStringLiteral("the CA certificates that the broker's TLS certificate is verified against (default "
                                "the system's)"),
         .valueName = file},
        {.id = Opt::MqttWait,
         .name = "mqtt-wait",
         .help = QStringLiteral("seconds a run waits at its end for the broker to acknowledge the records (default %1)")
                     .arg(given.mqttWaitSeconds),
         .valueName = seconds,
         .number = {.kind = NumberRule::Kind::Whole, .min = 0, .max = 3600, .fallback = double(given.mqttWaitSeconds)}},
        {.id = Opt::Http,
         .name = "http",
         .help = QStringLiteral("with --station: serve the station's page, every slot live in a browser, on "
                                "[ADDRESS:]PORT (%1 when no address is given)")
                     .arg(PageSettings{}.address.toString()),
         .valueName = QStringLiteral("[ADDRESS:]PORT")},
        {.id = Opt::HttpToken,
         .name = "http-token",
         .help = QStringLiteral("the operator's token that lets the page pause and resume slots and clear their "
                                "faults, in FILE that neither its group nor others may read or write (under "
                                "systemd, a credential's name); without it the page takes no action"),
         .valueName = file},
        {.id = Opt::Summarize,
         .name = "summarize",
         .help = QStringLiteral("print a shift's boards, verified, failed and yields from the report FILE, sending "
                                "nothing"),
         .valueName = file},
        {.id = Opt::By,
         .name = "by",
         .help = QStringLiteral("with --summarize: a row per lot, slot, day, operator or tag:KEY"),
         .valueName = QStringLiteral("GROUP")},
        {.id = Opt::Json,
         .name = "json",
         .help = QStringLiteral("with --summarize or --check: as JSON on standard output (for --check, one object: "
                                "what the file holds, whether it would be flashed and why not)")},
        {.id = Opt::Config,
         .name = ConfigOptionName,
         .help = QStringLiteral("read options from FILE, one 'option = value' a line; the command line's come after "
                                "and win"),
         .valueName = file},
    };
}

/// Every option, in Opt's order.
const QList<OptionEntry> &optionTable()
{
    // The table is built once, on first use; C++ guarantees that initialisation of a local static
    // runs once, even across threads. Q_ASSERT checks the order only in builds where Qt's
    // assertions are enabled.
    static const QList<OptionEntry> table = [] {
        const QList<OptionEntry> made = makeOptionTable();
        for (qsizetype i = 0; i < made.size(); ++i)
            Q_ASSERT(made[i].id == Opt(i));
        return made;
    }();
    return table;
}

// Indexes the table by the enumerator's value, which is valid only because optionTable keeps Opt's
// order.
const OptionEntry &entryOf(Opt id) { return optionTable()[qsizetype(id)]; }
QString nameOf(Opt id) { return QLatin1String(entryOf(id).name); }

// Both of CommandLine's parsers are set up the same way, so the command line alone and the merged
// line accept the same options. The page range in the description comes from a default
// FlashOptions' geometry.
void setUpParser(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Writes an Intel HEX firmware file to the flash of one or more devices\n"
                       "(pages %1), reads it back and verifies it.\n\n")
            .arg(updatePageRange(FlashOptions{}.policy.geometry))
        + exitStatusHelp());
    addHelpAndVersionOptions(parser);
    parser.addOptions(flashCommandOptions());
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("the firmware file (Intel HEX)"));
}

/// The command line as given and as it stands with the configuration file
/// it names: the file's options first, then the command line's own.
/// Options are asked for by their Opt.
class CommandLine {
public:
    // One number slot per option, all 0 until readNumbers fills those that have a rule.
    CommandLine()
        : m_numbers(optionTable().size(), 0)
    {
        setUpParser(m_commandLine);
        setUpParser(m_parser);
    }

    /// Reads arguments (the program's name first) and the configuration file
    /// they name. False with error when either cannot be read.
    bool read(const QStringList &arguments, QString &error)
    {
        // The command line alone first: it may name a configuration file,
        // whose options then come before its own.
        if (!m_commandLine.parse(arguments)) {
            // Unknown options or missing values on the command line itself fail here, before any
            // configuration file is opened.
            error = m_commandLine.errorText();
            return false;
        }
        // Without --config, the second parse sees exactly the arguments as given.
        QStringList merged = arguments;
        // With --help or --version the configuration file is never read, so a broken file cannot
        // hide the help text.
        const bool helpAsked
            = m_commandLine.isSet(QStringLiteral("help")) || m_commandLine.isSet(QStringLiteral("version"));
        if (m_commandLine.isSet(nameOf(Opt::Config)) && !helpAsked) {
            // QCommandLineParser::values counts each occurrence, so "--config a --config b" is
            // refused.
            if (m_commandLine.values(nameOf(Opt::Config)).size() > 1) {
                error = QStringLiteral("one --config at a time");
                return false;
            }
            // Options that are neither Repeatable nor Command stay out of both lists, so the file
            // may set them at most once.
            ConfigSyntax syntax{.options = flashCommandOptions(), .repeatable = {}, .commands = {}};
            for (const OptionEntry &o : optionTable()) {
                if (o.inConfig == InConfig::Repeatable)
                    syntax.repeatable.append(QLatin1String(o.name));
                else if (o.inConfig == InConfig::Command)
                    syntax.commands.append(QLatin1String(o.name));
            }
            if (!readConfigArguments(m_commandLine.value(nameOf(Opt::Config)), syntax, m_config, error))
                return false;
            // QCommandLineParser::value returns the last occurrence, so with the file's options
            // placed first the command line's own value wins.
            merged = m_config.insertedInto(arguments);
        }
        // Whatever the first parse accepted can fail here only through what the file added.
        if (!m_parser.parse(merged)) {
            error = m_parser.errorText();
            return false;
        }
        return true;
    }

    const QCommandLineParser &parser() const { return m_parser; }
    bool helpAsked() const { return m_parser.isSet(QStringLiteral("help")); }
    bool versionAsked() const { return m_parser.isSet(QStringLiteral("version")); }
    QString helpText() const { return m_parser.helpText(); }
    QString configPath() const { return m_config.path; }
    QStringList positionalArguments() const { return m_parser.positionalArguments(); }

    // True when either the command line or the configuration file set id.
    bool isSet(Opt id) const { return m_parser.isSet(nameOf(id)); }
    /// The value in effect: the command line's, else the configuration file's last.
    QString value(Opt id) const { return m_parser.value(nameOf(id)); }
    QStringList values(Opt id) const { return m_parser.values(nameOf(id)); }
    /// Whether the command line itself gives id, whatever the file says.
    bool onCommandLine(Opt id) const { return m_commandLine.isSet(nameOf(id)); }

    /// what, after the place of the configuration file's line that set the
    /// value in effect; as it is when the command line set it.
    QString at(Opt id, const QString &what) const
    {
        // A value from the command line gets no place prefix.
        if (onCommandLine(id))
            return what;
        // lastSetting matches the file's entries by the option's names, long or letter. With no
        // entry, the message goes out bare.
        const ConfigArgument *entry = m_config.lastSetting(entryOf(id).commandLineOption());
        return entry ? m_config.at(*entry, what) : what;
    }
    /// "PATH, line N" of the configuration file's line that gave the
    /// index-th of a repeatable option's values (the file's come first, in
    /// its order); empty when the command line gave it.
    QString placeOfValue(Opt id, qsizetype index) const
    {
        const QStringList names = entryOf(id).commandLineOption().names();
        qsizetype seen = 0;
        for (const ConfigArgument &entry : m_config.entries) {
            if (names.contains(entry.option) && seen++ == index)
                return QStringLiteral("%1, line %2").arg(m_config.path).arg(entry.line);
        }
        return {};
    }
    /// what after that place, as a configuration file's errors are said.
    QString atValue(Opt id, qsizetype index, const QString &what) const
    {
        const QString place = placeOfValue(id, index);
        return place.isEmpty() ? what : place + QStringLiteral(": ") + what;
    }
    /// Reads every number as its rule says, in the table's order; the
    /// first bad one, with its place, or empty.
    QString readNumbers()
    {
        // Every rule-bearing option is read, even after one fails. The option that OptionValues
        // reports as failed is then matched back to its entry, so at() can prefix the file's place
        // when the file set it. If no entry matches, the bare error is returned.
        OptionValues values(m_parser);
        for (const OptionEntry &o : optionTable()) {
            const NumberRule &rule = o.number;
            double &number = m_numbers[qsizetype(o.id)];
            // The double bounds of a Whole rule are cast to qint64 for the integer reader. The
            // result is stored back as a double and cast to its field's type by the readers below.
            if (rule.kind == NumberRule::Kind::Whole)
                number = double(
                    values.integer(o.name, qint64(rule.min), qint64(rule.max), qint64(rule.fallback), rule.expected));
            else if (rule.kind == NumberRule::Kind::Positive)
                number = values.positiveNumber(o.name, rule.max, rule.fallback, rule.expected);
        }
        if (values.ok())
            return {};
        for (const OptionEntry &o : optionTable()) {
            if (QLatin1String(o.name) == values.failedOption())
                return at(o.id, values.error());
        }
        return values.error();
    }
    /// A number's value once read: as given, or its fallback.
    double number(Opt id) const { return m_numbers[qsizetype(id)]; }

private:
    // The command line alone. It serves onCommandLine and the search for --config.
    QCommandLineParser m_commandLine;
    // The merged line, the configuration file's options followed by the command line's. Every
    // value the readers take comes from here.
    QCommandLineParser m_parser;
    // The configuration file's arguments, each with the line it came from. at and placeOfValue use
    // them for messages.
    ConfigArguments m_config;
    QList<double> m_numbers; ///< by Opt
};

// Each concern of the command line reads its options into FlashOptions and
// says the first problem it finds; empty when there is none. They run in
// this order, each after those it depends on.

/// What the station does with each device (its StationPolicy): ports,
/// waits, retries, the mode, the attempts, the loaders allowed, the tags,
/// the lot and the labels, and staying up as a station; and which of them
/// contradict one another.
QString readStation(const CommandLine &line, FlashOptions &options)
{
    StationPolicy &policy = options.policy;
    // readNumbers has already held Port to 1..65535 and LocalPort to 0..65535, so these casts to
    // quint16 cannot wrap.
    policy.port = quint16(line.number(Opt::Port));
    options.localPort = quint16(line.number(Opt::LocalPort));
    policy.waitSeconds = line.number(Opt::Wait);
    policy.retries = int(line.number(Opt::Retries));
    policy.timeoutMs = int(line.number(Opt::Timeout));
    policy.attempts = int(line.number(Opt::Attempts));
    policy.goneAfterSeconds = line.number(Opt::GoneAfter);
    policy.count = int(line.number(Opt::Count));
    policy.lotSize = int(line.number(Opt::LotSize));
    policy.boardAttempts = int(line.number(Opt::BoardAttempts));
    policy.slotFaultAfter = int(line.number(Opt::SlotFaultAfter));
    policy.fixedTimeout = line.isSet(Opt::FixedTimeout);
    const bool verifyOnly = line.isSet(Opt::VerifyOnly);
    const bool list = line.isSet(Opt::List);
    // --list takes precedence over --verify-only in choosing the mode. Giving both is refused a
    // few lines below, so the precedence only decides which mode holds until then.
    policy.mode = list ? RunMode::List : verifyOnly ? RunMode::Verify : RunMode::Update;
    policy.skipIfCurrent = line.isSet(Opt::SkipIfCurrent);
    policy.station = line.isSet(Opt::Station);
    policy.lot = line.value(Opt::Lot);
    policy.scan = line.isSet(Opt::Scan);
    options.scansPath = line.value(Opt::Scans);
    policy.scanPattern = line.value(Opt::ScanPattern);
    // all_of is true for an empty lot, so the empty case is caught by isEmpty below. Size counts
    // QChar (UTF-16) units.
    const bool printableLot = std::all_of(policy.lot.cbegin(), policy.lot.cend(), [](QChar c) { return c.isPrint(); });
    // Checked only when --lot was given. An unset lot stays empty and is accepted.
    if (line.isSet(Opt::Lot) && (policy.lot.isEmpty() || policy.lot.size() > 64 || !printableLot))
        return line.at(
            Opt::Lot,
            badValueText(nameOf(Opt::Lot), policy.lot, QStringLiteral("a lot's name, 1 to 64 printable characters")));
    // An empty pattern is not compiled. A bad one is refused now, before any station starts.
    if (!policy.scanPattern.isEmpty() && !QRegularExpression(policy.scanPattern).isValid())
        return line.at(
            Opt::ScanPattern,
            badValueText(nameOf(Opt::ScanPattern), policy.scanPattern, QStringLiteral("a regular expression")));
    // Each --tag is parsed into the policy's tags, and a repeated key keeps its last value. The
    // first bad tag ends the read.
    for (const QString &tag : line.values(Opt::Tag)) {
        QString error;
        if (!parseTag(tag, policy.tags, error))
            return line.at(Opt::Tag, QStringLiteral("--tag ") + error);
    }
    for (const QString &given : line.values(Opt::RequireLoader)) {
        // Compiled once, as a function-local static. It takes digits, a dot and exactly two
        // digits: "2.01" passes, "2.1" and "v2.01" fail.
        static const QRegularExpression version(QStringLiteral("^[0-9]+\\.[0-9][0-9]$"));
        // Empty words are skipped and each word is trimmed, so "2.01, 2.02" and "2.01,,2.02" both
        // give two versions.
        for (const QString &word : given.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!version.match(word.trimmed()).hasMatch())
                return line.at(Opt::RequireLoader,
                               badValueText(nameOf(Opt::RequireLoader), given,
                                            QStringLiteral("loader versions such as 2.01, separated by commas")));
            policy.requireLoader.append(word.trimmed());
        }
    }
    // What the station does with each device is one choice.
    if (list && (verifyOnly || policy.station || policy.skipIfCurrent))
        return QStringLiteral("--list only finds devices: it goes with neither --verify-only, --station nor "
                              "--skip-if-current");
    if (verifyOnly && policy.skipIfCurrent)
        return QStringLiteral("--verify-only writes nothing anyway: --skip-if-current does not go with it");
    // Named as given: only those.
    QStringList stationOnly;
    // Only the options actually set are named, in this order. For example, --count and --http
    // without --station give "--count and --http are for --station". With three, the message reads
    // "--gone-after, --count and --http are for --station".
    for (const Opt id : {Opt::GoneAfter, Opt::Count, Opt::LotSize, Opt::Scan, Opt::SlotFaultAfter, Opt::Http}) {
        if (line.isSet(id))
            stationOnly.append(QStringLiteral("--") + nameOf(id));
    }
    if (!policy.station && !stationOnly.isEmpty()) {
        const QString last = stationOnly.takeLast();
        return stationOnly.isEmpty()
            ? QStringLiteral("%1 is for --station").arg(last)
            : QStringLiteral("%1 and %2 are for --station").arg(stationOnly.join(QLatin1String(", ")), last);
    }
    // A given --lot-size is at least 1 by its rule, so giving both options is always refused here.
    if (policy.lotSize > 0 && line.isSet(Opt::Count))
        return QStringLiteral("--lot-size and --count both say when to stop: give one");
    // Compares two booleans, so exactly one of them alone fails: --scan without --scans, or
    // --scans without --scan.
    if (policy.scan != !options.scansPath.isEmpty())
        return QStringLiteral("--scan and --scans go together: the labels come from the --scans file");
    if ((policy.boardAttempts > 0 || !policy.scanPattern.isEmpty()) && !policy.scan)
        return QStringLiteral("--board-attempts and --scan-pattern are about scanned labels: they need --scan");
    return {};
}

/// The firmware file, and what it must be to be flashed: signed, pinned,
/// or forced.
QString readGates(const CommandLine &line, FlashOptions &options)
{
    options.requireSignature = line.values(Opt::RequireSignature);
    options.signaturePath = line.value(Opt::Signature);
    // A signature path with no key to check it against is refused, whether it came from the file
    // or from the command line.
    if (line.isSet(Opt::Signature) && options.requireSignature.isEmpty())
        return line.at(Opt::Signature,
                       QStringLiteral("--signature goes with --require-signature, which says whose it must be"));
    for (const QString &given : line.values(Opt::FirmwareSha256)) {
        // The value is trimmed, so spaces around it in a configuration line do not fail the pin.
        const std::optional<QByteArray> pin = parseSha256Hex(given.trimmed());
        if (!pin)
            return line.at(
                Opt::FirmwareSha256,
                badValueText(nameOf(Opt::FirmwareSha256), given, QStringLiteral("a SHA-256 of 64 hex digits")));
        options.firmwareSha256.append(*pin);
    }
    options.force = line.isSet(Opt::Force);
    options.beforeWrite = line.value(Opt::BeforeWrite);

    // From the merged parse. A configuration file supplies its firmware only through --firmware,
    // never as a positional argument.
    QStringList files = line.positionalArguments();
    // The command line's FILE wins over a configuration file's firmware.
    if (line.isSet(Opt::Firmware) && files.isEmpty())
        files.append(line.value(Opt::Firmware));
    // An inventory of a line needs no firmware: a file named is not read.
    if (files.isEmpty() && !options.listing())
        return QStringLiteral("no firmware file given (see --help)");
    // Counts positional arguments only, because --firmware is added just when none were given.
    if (files.size() > 1)
        return QStringLiteral("one firmware file at a time, not %1").arg(files.size());
    // Under --list a named file is left out of the options, so it is never opened.
    if (!options.listing())
        options.file = files.first();
    return {};
}

/// What is written besides the verdict: the trace, the report, the events,
/// the hook, and how much the terminal is told.
QString readOutputs(const CommandLine &line, FlashOptions &options)
{
    // Seconds become whole milliseconds, truncated by the int cast: 1.5 gives 1500 ms. The rule's
    // maximum keeps the product within int.
    options.hookTimeout = std::chrono::milliseconds(int(1000 * line.number(Opt::HookTimeout)));
    options.onResult = line.value(Opt::OnResult);

    // The command line's choice of how much to say replaces the config's.
    const bool chosenHere = line.onCommandLine(Opt::Quiet) || line.onCommandLine(Opt::Verbose);
    const bool quiet = chosenHere ? line.onCommandLine(Opt::Quiet) : line.isSet(Opt::Quiet);
    const bool verbose = chosenHere ? line.onCommandLine(Opt::Verbose) : line.isSet(Opt::Verbose);
    if (quiet && verbose)
        return QStringLiteral("--quiet and --verbose contradict each other");
    options.verbosity = quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;

    options.tracePath = line.value(Opt::Trace);
    options.reportPath = line.value(Opt::Report);
    options.eventsPath = line.value(Opt::Events);
    // Catches an option that is set but has an empty value, as "--trace=" gives.
    if (line.isSet(Opt::Trace) && options.tracePath.isEmpty())
        return QStringLiteral("--trace needs a file name");
    if (line.isSet(Opt::Report) && options.reportPath.isEmpty())
        return QStringLiteral("--report needs a file name, or - for standard output");
    if (line.isSet(Opt::Events) && options.eventsPath.isEmpty())
        return QStringLiteral("--events needs a file name, or - for standard output");
    // Only one of them may write its lines to standard output.
    if (options.eventsPath == QLatin1String("-") && options.reportPath == QLatin1String("-"))
        return QStringLiteral("--events - and --report - cannot both take standard output");
    if (options.tracePath == QLatin1String("-"))
        return QStringLiteral("--trace writes a capture file, not standard output");
    return {};
}

/// The broker the records and the slots' states go to: parsed here once,
/// its credentials read only once the run goes ahead.
QString readBroker(const CommandLine &line, FlashOptions &options)
{
    options.mqttWaitSeconds = int(line.number(Opt::MqttWait));
    const QString url = line.value(Opt::Mqtt);
    // With no broker, its sub-options must be empty. This checks their values, so an option given
    // with an empty value passes.
    if (url.isEmpty()) {
        if (!line.value(Opt::MqttTopic).isEmpty() || !line.value(Opt::MqttCredentials).isEmpty()
            || !line.value(Opt::MqttCaFile).isEmpty())
            return QStringLiteral("--mqtt-topic, --mqtt-credentials and --mqtt-cafile go with --mqtt");
        return {};
    }
    MqttSettings mqtt;
    QString error;
    if (!parseMqttUrl(url, mqtt, error))
        return line.at(Opt::Mqtt, QStringLiteral("--mqtt: ") + error);
    mqtt.topicPrefix = line.value(Opt::MqttTopic);
    // Only a prefix the user gave is checked. The default from defaultMqttTopicPrefix is taken as
    // it is.
    if (!mqtt.topicPrefix.isEmpty() && !checkMqttTopicPrefix(mqtt.topicPrefix, error))
        return line.at(Opt::MqttTopic, QStringLiteral("--mqtt-topic: ") + error);
    if (mqtt.topicPrefix.isEmpty())
        mqtt.topicPrefix = defaultMqttTopicPrefix();
    mqtt.caFile = line.value(Opt::MqttCaFile);
    options.mqtt = mqtt;
    // Only the path is kept here. FlashJob::readSecrets reads the file later, before the lock or
    // any port is taken.
    options.mqttCredentials = line.value(Opt::MqttCredentials);
    return {};
}

/// The station's page: where it listens, and the file of its operator's
/// token, read only once the station starts.
QString readPage(const CommandLine &line, FlashOptions &options)
{
    options.httpToken = line.value(Opt::HttpToken);
    // The token is refused without --http, even when no station is asked for.
    if (line.isSet(Opt::HttpToken) && !line.isSet(Opt::Http))
        return QStringLiteral("--http-token goes with --http");
    if (line.isSet(Opt::HttpToken) && options.httpToken.isEmpty())
        return QStringLiteral("--http-token needs a file name, or a credential's");
    if (!line.isSet(Opt::Http))
        return {};
    PageSettings page;
    QString error;
    // The address and port are parsed only when --http is set; otherwise options.page stays unset.
    if (!parseListenAddress(line.value(Opt::Http), page.address, page.port, error))
        return line.at(Opt::Http, QStringLiteral("--http: ") + error);
    options.page = page;
    return {};
}

/// Options of different concerns, each right alone, that do not go together.
QString checkConflicts(const CommandLine &line, const FlashOptions &options)
{
    // Pins and signatures judge a firmware file, and --list leaves the file empty.
    if (options.listing() && (!options.requireSignature.isEmpty() || !options.firmwareSha256.isEmpty()))
        return QStringLiteral("--list sends no firmware: --require-signature and --firmware-sha256 do not go "
                              "with it");
    // Refused only when --check was actually given. The place prefix points at the configuration
    // line that set it, if that is where it came from.
    if (line.isSet(Opt::Check) && (options.policy.station || options.listing()))
        return line.at(Opt::Check,
                       QStringLiteral("--check only looks at the file: it goes with neither --station nor --list"));
    // Nothing is lost only because the report keeps every record until the
    // broker has it.
    if (options.mqtt && (options.reportPath.isEmpty() || options.reportPath == QLatin1String("-")))
        return QStringLiteral("--mqtt needs --report FILE: the report keeps the records until the broker has "
                              "them");
    // Every file read or written, before any is: an output over an input
    // destroys it, two outputs over one another break both.
    QList<NamedFile> named{{QStringLiteral("firmware file"), options.file}};
    for (const QString &path : line.values(Opt::Devices))
        named.append({QStringLiteral("device list"), path});
    named.append({QStringLiteral("report"), options.reportPath});
    named.append({QStringLiteral("trace"), options.tracePath});
    named.append({QStringLiteral("events file"), options.eventsPath});
    named.append({QStringLiteral("signature file"), options.signaturePath});
    // A scans file of "-" means standard input, not a path, so it is left out as an empty name.
    named.append(
        {QStringLiteral("scans file"), options.scansPath == QLatin1String("-") ? QString() : options.scansPath});
    named.append({QStringLiteral("configuration file"), options.configPath});
    if (const QString problem = sameFileProblem(named); !problem.isEmpty())
        return problem;
    // A capture with text between its records is no capture.
    if (!options.tracePath.isEmpty() && isOpenAs(options.tracePath, 1))
        return QStringLiteral("%1 is the standard output, which carries the verdict; the trace needs a file of "
                              "its own")
            .arg(options.tracePath);
    if (!options.tracePath.isEmpty() && isOpenAs(options.tracePath, 2))
        return QStringLiteral("%1 is the standard error, which carries the messages; the trace needs a file of "
                              "its own")
            .arg(options.tracePath);
    return {};
}

/// Longest line of a --devices file, comments included.
constexpr qsizetype MaxDeviceLineBytes = 64 * 1024;

/// Reads a --devices file: one target a line, blank lines and # comments.
bool readDeviceList(const QString &path, QList<DeviceTarget> &targets, QStringList &origins, QString &error,
                    bool interfaceMayBeMissing)
{
    // Appends each target to targets and its "PATH, line N" to origins, keeping the two lists
    // parallel. On failure, the targets already appended stay in the list.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (true) {
        // One byte more than a line may hold, so that a longer one shows.
        QByteArray raw = file.readLine(MaxDeviceLineBytes + 2);
        // A blank line still returns "\n", so only the end of the file, or a read error, returns
        // empty. A read error is told apart after the loop.
        if (raw.isEmpty())
            break;
        ++lineNumber;
        // A CRLF line keeps its '\r' here; trimmed() below removes it.
        if (raw.endsWith('\n'))
            raw.chop(1);
        if (raw.size() > MaxDeviceLineBytes) {
            error
                = QStringLiteral("%1, line %2: longer than %3 bytes").arg(path).arg(lineNumber).arg(MaxDeviceLineBytes);
            return false;
        }
        if (raw.contains('\0')) {
            error = QStringLiteral("%1, line %2: holds a NUL byte; a device list is text").arg(path).arg(lineNumber);
            return false;
        }
        QString line = QString::fromUtf8(raw);
        // A '#' anywhere ends the line, even inside a tag's value.
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // The target, then its tags: "192.168.1.200%eth1 fixture=A1 line=3".
        const QStringList words = line.split(QRegularExpression(QStringLiteral("[ \t]+")), Qt::SkipEmptyParts);
        DeviceTarget target;
        QString why;
        if (!parseDeviceTarget(words.first(), target, why, interfaceMayBeMissing)) {
            error = QStringLiteral("%1, line %2: %3").arg(path).arg(lineNumber).arg(why);
            return false;
        }
        for (qsizetype i = 1; i < words.size(); ++i) {
            if (!parseTag(words[i], target.tags, why)) {
                error = QStringLiteral("%1, line %2: %3").arg(path).arg(lineNumber).arg(why);
                return false;
            }
        }
        targets.append(target);
        origins.append(QStringLiteral("%1, line %2").arg(path).arg(lineNumber));
    }
    // A read error partway through fails the whole list, with the device's error text.
    if (file.error() != QFile::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// True for any loopback address, or for any address of this host. ConvertV4MappedToIPv4 makes an
// IPv4-mapped IPv6 address compare equal to its IPv4 form.
bool isOwnAddress(const QHostAddress &address)
{
    if (address.isLoopback())
        return true;
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return std::any_of(own.begin(), own.end(),
                       [&](const QHostAddress &a) { return a.isEqual(address, QHostAddress::ConvertV4MappedToIPv4); });
}

/// Every address of every interface of this host, with its prefix.
QList<QNetworkAddressEntry> hostAddressEntries()
{
    QList<QNetworkAddressEntry> entries;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
        entries += interface.addressEntries();
    return entries;
}

/// The devices: --device and --devices, or the built-in address; each a
/// device's own address, each named once. Reads the device lists.
QString readTargets(const CommandLine &line, FlashOptions &options)
{
    // Targets come from --device first, then from each --devices file in order. Each target gets
    // an origin string, which is empty when it came from the command line.
    const QStringList devices = line.values(Opt::Device);
    for (qsizetype i = 0; i < devices.size(); ++i) {
        DeviceTarget target;
        QString error;
        // Station mode lets a device name an interface that is not present yet.
        if (!parseDeviceTarget(devices[i], target, error, options.policy.station))
            return line.atValue(Opt::Device, i, QStringLiteral("--device %1").arg(error));
        options.targets.append(target);
        // The place of the index-th value, empty when the command line gave it, kept beside the
        // target.
        options.targetOrigins.append(line.placeOfValue(Opt::Device, i));
    }
    for (const QString &path : line.values(Opt::Devices)) {
        QString error;
        if (!readDeviceList(path, options.targets, options.targetOrigins, error, options.policy.station))
            return error;
    }
    // Refused only when no target came from anywhere. A --device given alongside an empty list
    // passes. With several lists, the message names the last one.
    if (line.isSet(Opt::Devices) && options.targets.isEmpty())
        return QStringLiteral("no devices listed in %1").arg(line.value(Opt::Devices));
    // With no device named, the single built-in address is the target, with no interface and an
    // empty origin.
    if (options.targets.isEmpty()) {
        options.targets.append(DeviceTarget{deviceLinkSettings().RemoteHost, {}, 0, {}});
        options.targetOrigins.append(QString());
    }
    // The host's address entries are read once and shared by every target's check.
    const QList<QNetworkAddressEntry> local = hostAddressEntries();
    for (const DeviceTarget &target : options.targets) {
        if (const QString problem = notADeviceAddress(target.address, local); !problem.isEmpty())
            return problem;
    }
    if (const QString problem = ambiguousTargets(options.targets); !problem.isEmpty())
        return problem;
    for (const DeviceTarget &target : options.targets) {
        // The program would hear its own probes and "find" itself.
        if (options.policy.port == options.localPort && isOwnAddress(target.address))
            return QStringLiteral("%1 is an address of this host: with --port equal to --local-port the program "
                                  "would talk to itself")
                .arg(target.address.toString());
    }
    return {};
}

// Wraps a message as a Usage command, which every refusal in parsing returns.
ParsedCommand usage(const QString &text)
{
    ParsedCommand command;
    command.action = ParsedCommand::Action::Usage;
    command.text = text;
    return command;
}

/// --summarize: the report and how its boards are grouped; no firmware.
ParsedCommand readSummary(const CommandLine &line)
{
    ParsedCommand command;
    command.summaryPath = line.value(Opt::Summarize);
    // Also catches a --summarize given with an empty value.
    if (command.summaryPath.isEmpty())
        return usage(QStringLiteral("--summarize needs a report file"));
    if (line.isSet(Opt::By) && !parseGrouping(line.value(Opt::By), command.summary))
        return usage(
            badValueText(nameOf(Opt::By), line.value(Opt::By), QStringLiteral("lot, slot, day, operator or tag:KEY")));
    // --json needs no --check here: with --summarize, it shapes the summary's output.
    command.summary.json = line.isSet(Opt::Json);
    // Positional arguments come from the merged parse, so a FILE on the command line is refused
    // here.
    if (!line.positionalArguments().isEmpty())
        return usage(QStringLiteral("--summarize reads its report alone: no firmware file goes with it"));
    command.action = ParsedCommand::Action::Summarize;
    return command;
}

} // namespace

// Table order. Both the parsers and the configuration file's syntax use this list, so they always
// know the same options.
QList<QCommandLineOption> flashCommandOptions()
{
    QList<QCommandLineOption> options;
    for (const OptionEntry &o : optionTable())
        options.append(o.commandLineOption());
    return options;
}

ParsedCommand parseFlashCommand(const QStringList &arguments)
{
    CommandLine line;
    // Covers a bad command line, a second --config, and an unreadable or malformed configuration
    // file.
    if (QString error; !line.read(arguments, error))
        return usage(error);

    ParsedCommand command;
    // Asking for help or the version never reaches the network, whatever
    // else the line holds.
    if (line.helpAsked()) {
        command.action = ParsedCommand::Action::Help;
        command.text = line.helpText();
        return command;
    }
    if (line.versionAsked()) {
        command.action = ParsedCommand::Action::Version;
        command.text = QStringLiteral("quarnel-flash " QUARNEL_VERSION);
#ifdef QUARNEL_TEST_BLIND_COMPARE
        command.text += QStringLiteral(" (blind-compare test build: its verify lies)");
#endif
        return command;
    }

    // A summary reads a report and nothing else.
    if (line.isSet(Opt::Summarize))
        return readSummary(line);
    // --by outside a summary would otherwise be ignored without a word.
    if (line.isSet(Opt::By))
        return usage(QStringLiteral("--by goes with --summarize"));
    if (line.isSet(Opt::Json) && !line.isSet(Opt::Check))
        return usage(QStringLiteral("--json goes with --summarize or --check"));

    // Every number first, each as the table says.
    if (const QString problem = line.readNumbers(); !problem.isEmpty())
        return usage(problem);
    FlashOptions &options = command.options;
    options.configPath = line.configPath();
    // Order matters. readGates relies on the mode readStation set. checkConflicts relies on the
    // paths and the broker that readOutputs and readBroker filled. The first problem stops the
    // parse.
    for (const auto read : {readStation, readGates, readOutputs, readBroker, readPage}) {
        if (const QString problem = read(line, options); !problem.isEmpty())
            return usage(problem);
    }
    if (const QString problem = checkConflicts(line, options); !problem.isEmpty())
        return usage(problem);
    // The targets last: their lists are the only files read here.
    if (const QString problem = readTargets(line, options); !problem.isEmpty())
        return usage(problem);
    // Reaching here means --json came with --check, or was not given at all.
    options.json = line.isSet(Opt::Json);
    // Every option has been read and checked by now.
    command.action = line.isSet(Opt::Check) ? ParsedCommand::Action::Check : ParsedCommand::Action::Run;
    return command;
}

} // namespace quarnel
