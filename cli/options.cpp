#include "cli/options.h"

#include "link/udptransport.h"
#include "publish/mqttsettings.h"
#include "quarnel/config.h"
#include "release/releasecheck.h"
#include "support/arguments.h"
#include "support/configfile.h"
#include "support/hook.h"
#include "support/loaderversion.h"

#include <QCommandLineParser>
#include <QFile>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <algorithm>

namespace quarnel {

StationPolicy FlashOptions::policy() const
{
    return StationPolicy{.mode = mode(),
                         .station = station,
                         .port = port,
                         .retries = retries,
                         .timeoutMs = timeoutMs,
                         .fixedTimeout = fixedTimeout,
                         .waitSeconds = waitSeconds,
                         .skipIfCurrent = skipIfCurrent,
                         .attempts = attempts,
                         .requireLoader = requireLoader,
                         .tags = tags,
                         .goneAfterSeconds = goneAfterSeconds,
                         .count = count,
                         .lot = lot,
                         .lotSize = lotSize,
                         .scan = scan,
                         .scanPattern = scanPattern,
                         .boardAttempts = boardAttempts,
                         .slotFaultAfter = slotFaultAfter};
}

bool isTagKey(const QString &text)
{
    static const QRegularExpression key(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return key.match(text).hasMatch();
}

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
    target = DeviceTarget{*parsed, {}, 0, {}};
    if (zone < 0)
        return true;
    target.interfaceName = text.mid(zone + 1);
    target.interfaceIndex
        = target.interfaceName.isEmpty() ? 0 : QNetworkInterface::interfaceIndexFromName(target.interfaceName);
    if (target.interfaceName.isEmpty() || (target.interfaceIndex <= 0 && !interfaceMayBeMissing)) {
        error = QStringLiteral("'%1': no network interface named '%2' on this host").arg(text, target.interfaceName);
        return false;
    }
    return true;
}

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

QString notADeviceAddress(const QHostAddress &address, const QList<QNetworkAddressEntry> &local)
{
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return QStringLiteral("%1 is no device's address (it means any address)").arg(address.toString());
    if (address.isMulticast())
        return QStringLiteral("%1 is a multicast address; a device has an address of its own").arg(address.toString());
    if (address == QHostAddress(QHostAddress::Broadcast))
        return QStringLiteral("%1 is the broadcast address; a device has an address of its own")
            .arg(address.toString());
    for (const QNetworkAddressEntry &entry : local) {
        if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        // `ip addr add A/N` sets no broadcast address, yet the prefix has
        // one; a /31 or /32 has none.
        const int prefix = entry.prefixLength();
        const quint32 hostBits = prefix >= 1 && prefix <= 30 ? ~quint32(0) >> prefix : 0;
        const bool ofPrefix = hostBits != 0 && (entry.ip().toIPv4Address() | hostBits) == address.toIPv4Address();
        if (ofPrefix || (!entry.broadcast().isNull() && entry.broadcast() == address))
            return QStringLiteral("%1 is the broadcast address of %2/%3 on this host; a device has an address "
                                  "of its own")
                .arg(address.toString(), entry.ip().toString())
                .arg(entry.prefixLength());
    }
    return {};
}

QString ambiguousTargets(const QList<DeviceTarget> &targets)
{
    for (qsizetype i = 0; i < targets.size(); ++i) {
        for (qsizetype j = i + 1; j < targets.size(); ++j) {
            const DeviceTarget &a = targets[i], &b = targets[j];
            // A station's interface not there yet is known by its name alone.
            const bool aMissing = !a.interfaceName.isEmpty() && a.interfaceIndex == 0;
            const bool bMissing = !b.interfaceName.isEmpty() && b.interfaceIndex == 0;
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
            if (a.address == b.address && (a.interfaceIndex == 0 || b.interfaceIndex == 0))
                return QStringLiteral("%1 and %2: devices that share an address need an interface each "
                                      "(ADDRESS%INTERFACE)")
                    .arg(a.name(), b.name());
        }
    }
    return {};
}

namespace {

ParsedCommand usage(const QString &text)
{
    ParsedCommand command;
    command.action = ParsedCommand::Action::Usage;
    command.text = text;
    return command;
}

/// Longest line of a --devices file, comments included.
constexpr qsizetype MaxDeviceLineBytes = 64 * 1024;

/// Reads a --devices file: one target a line, blank lines and # comments.
bool readDeviceList(const QString &path, QList<DeviceTarget> &targets, QString &error, bool interfaceMayBeMissing)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (true) {
        // One byte more than a line may hold, so that a longer one shows.
        QByteArray raw = file.readLine(MaxDeviceLineBytes + 2);
        if (raw.isEmpty())
            break;
        ++lineNumber;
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
    }
    if (file.error() != QFile::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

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

} // namespace

QList<QCommandLineOption> flashCommandOptions()
{
    const LinkSettings link = deviceLinkSettings();
    return {

        {QStringLiteral("device"),
         QStringLiteral("a device to update, ADDRESS or ADDRESS%INTERFACE; repeatable (default %1)")
             .arg(link.RemoteHost.toString()),
         QStringLiteral("ADDRESS")},
        {QStringLiteral("devices"), QStringLiteral("read devices from FILE, one a line; # starts a comment"),
         QStringLiteral("FILE")},
        {QStringLiteral("port"), QStringLiteral("devices' UDP port (default %1)").arg(defaults::DevicePort),
         QStringLiteral("N")},
        {QStringLiteral("local-port"), QStringLiteral("local UDP port (default %1)").arg(defaults::LocalPort),
         QStringLiteral("N")},
        {QStringLiteral("wait"),
         QStringLiteral("seconds to look for each device (default %1)").arg(defaults::WaitSeconds),
         QStringLiteral("SECONDS")},
        {QStringLiteral("retries"),
         QStringLiteral("send a page again up to N times when its answer is missing (default %1; "
                        "0 is the window's exact run)")
             .arg(defaults::Retries),
         QStringLiteral("N")},
        {QStringLiteral("timeout"),
         QStringLiteral("the longest wait for an answer, in milliseconds (default %1); with retries the "
                        "wait learns each device's pace below it")
             .arg(defaults::ReplyTimeoutMs),
         QStringLiteral("MS")},
        {QStringLiteral("fixed-timeout"),
         QStringLiteral("wait the whole --timeout for every answer instead of learning each device's pace")},
        {QStringLiteral("verify-only"), QStringLiteral("read back and compare without writing")},
        {QStringLiteral("force"),
         QStringLiteral("flash a file that looks truncated or empty (no end-of-file record, data after "
                        "it, or no data in pages 0-223)")},
        {QStringLiteral("check"), QStringLiteral("only load FILE and report what it holds; no network traffic")},
        {QStringLiteral("trace"), QStringLiteral("write every datagram sent and received to FILE (pcap)"),
         QStringLiteral("FILE")},
        {QStringLiteral("report"), QStringLiteral("append one JSON line per device to FILE; - for standard output"),
         QStringLiteral("FILE")},
        {{QStringLiteral("q"), QStringLiteral("quiet")}, QStringLiteral("only the verdict and errors")},
        {{QStringLiteral("v"), QStringLiteral("verbose")},
         QStringLiteral("also each resend, reply time-out and stranger's datagram, with times")},
        {QStringLiteral("firmware"), QStringLiteral("the firmware file, instead of the FILE argument (for --config)"),
         QStringLiteral("FILE")},
        {QStringLiteral("tag"), QStringLiteral("KEY=VALUE for every record (fixture, line, operator ...); repeatable"),
         QStringLiteral("KEY=VALUE")},
        {QStringLiteral("list"),
         QStringLiteral("only find each device and print its address, interface and loader version; no page "
                        "is sent")},
        {QStringLiteral("require-loader"),
         QStringLiteral("refuse, before any page is sent, a device whose loader version is none of these "
                        "(e.g. 2.01); --force does not override it"),
         QStringLiteral("VERSION[,VERSION...]")},
        {QStringLiteral("require-signature"),
         QStringLiteral("flash only a file signed with minisign by KEY (a public key file, or the key "
                        "itself); repeatable: any one of them; --force does not override it"),
         QStringLiteral("KEY")},
        {QStringLiteral("signature"), QStringLiteral("the firmware's minisign signature (default FILE.minisig)"),
         QStringLiteral("SIGFILE")},
        {QStringLiteral("firmware-sha256"),
         QStringLiteral("flash only a file whose SHA-256 is HEX; repeatable: any one of them"), QStringLiteral("HEX")},
        {QStringLiteral("skip-if-current"),
         QStringLiteral("read the device first, and write nothing when it already holds the file")},
        {QStringLiteral("attempts"),
         QStringLiteral("update a device that failed or fell silent again from the start, up to N times in "
                        "all (default 1)"),
         QStringLiteral("N")},
        {QStringLiteral("on-result"),
         QStringLiteral("run COMMAND after each device's verdict, with the record on its standard input "
                        "(never through a shell)"),
         QStringLiteral("COMMAND")},
        {QStringLiteral("hook-timeout"),
         QStringLiteral("seconds --on-result may take before it is stopped (default %1, at most %2)")
             .arg(defaults::HookTimeoutSeconds)
             .arg(std::chrono::duration_cast<std::chrono::seconds>(MaxHookTimeout).count()),
         QStringLiteral("SECONDS")},
        {QStringLiteral("events"),
         QStringLiteral("write live events (found, run started, progress, resend, verdict) to FILE as JSON "
                        "lines; - for standard output"),
         QStringLiteral("FILE")},
        {QStringLiteral("station"),
         QStringLiteral("stay up: each device is a slot, updated each time a board is attached, until stopped")},
        {QStringLiteral("gone-after"),
         QStringLiteral("with --station: seconds without an answer after which a board counts as removed "
                        "(default %1)")
             .arg(defaults::GoneAfterSeconds),
         QStringLiteral("SECONDS")},
        {QStringLiteral("count"), QStringLiteral("with --station: begin N boards, and stop once each has its verdict"),
         QStringLiteral("N")},
        {QStringLiteral("lot"), QStringLiteral("the lot every record belongs to"), QStringLiteral("ID")},
        {QStringLiteral("lot-size"),
         QStringLiteral("with --station: end the lot after N boards begun: once their verdicts are in, the "
                        "lot's record is written and the station stops"),
         QStringLiteral("N")},
        {QStringLiteral("scan"),
         QStringLiteral("with --station: each board waits for its label (--scans) before any page frame")},
        {QStringLiteral("scans"),
         QStringLiteral("read labels from FILE (a FIFO, a scanner's device, - for standard input), a line "
                        "'SLOT CODE' each, or 'CODE' with one slot"),
         QStringLiteral("FILE")},
        {QStringLiteral("scan-pattern"), QStringLiteral("a label must match this regular expression"),
         QStringLiteral("REGEX")},
        {QStringLiteral("board-attempts"),
         QStringLiteral("refuse a labelled board tried N times in the report already (retest limit)"),
         QStringLiteral("N")},
        {QStringLiteral("slot-fault-after"),
         QStringLiteral("with --station: N boards failed in a row put a slot at fault; it takes no board until "
                        "cleared (SIGUSR1)"),
         QStringLiteral("N")},
        {QStringLiteral("before-write"),
         QStringLiteral("run COMMAND once a board answered, before any page frame, with the pending record on its "
                        "standard input; a status other than 0 refuses the board"),
         QStringLiteral("COMMAND")},
        {QStringLiteral("mqtt"),
         QStringLiteral("publish every record and the slots' states to this MQTT broker (mqtt://HOST[:PORT], "
                        "mqtts://HOST[:PORT] for TLS); needs --report, which is its spool"),
         QStringLiteral("URL")},
        {QStringLiteral("mqtt-topic"), QStringLiteral("the topics' prefix (default quarnel/HOSTNAME)"),
         QStringLiteral("PREFIX")},
        {QStringLiteral("mqtt-credentials"),
         QStringLiteral("the broker's user and password, a line each, in FILE readable by its owner alone "
                        "(under systemd, a credential's name)"),
         QStringLiteral("FILE")},
        {QStringLiteral("mqtt-cafile"),
         QStringLiteral("the CA certificates that the broker's TLS certificate is verified against (default "
                        "the system's)"),
         QStringLiteral("FILE")},
        {QStringLiteral("mqtt-wait"),
         QStringLiteral("seconds a run waits at its end for the broker to acknowledge the records (default %1)")
             .arg(defaults::MqttWaitSeconds),
         QStringLiteral("SECONDS")},
        {QStringLiteral("summarize"),
         QStringLiteral("print a shift's boards, verified, failed and yields from the report FILE, sending "
                        "nothing"),
         QStringLiteral("FILE")},
        {QStringLiteral("by"), QStringLiteral("with --summarize: a row per lot, slot, day, operator or tag:KEY"),
         QStringLiteral("GROUP")},
        {QStringLiteral("json"), QStringLiteral("with --summarize: as JSON")},
        {QStringLiteral("config"),
         QStringLiteral("read options from FILE, one 'option = value' a line; the command line's come after "
                        "and win"),
         QStringLiteral("FILE")},
    };
}

namespace {

void setUpParser(QCommandLineParser &parser, const QList<QCommandLineOption> &options)
{
    parser.setApplicationDescription(
        QStringLiteral("Writes an Intel HEX firmware file to the flash of one or more devices\n"
                       "(pages 0-223), reads it back and verifies it.\n\n")
        + exitStatusHelp());
    addHelpAndVersionOptions(parser);
    parser.addOptions(options);
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("the firmware file (Intel HEX)"));
}

} // namespace

ParsedCommand parseFlashCommand(const QStringList &commandLine)
{
    const QList<QCommandLineOption> optionList = flashCommandOptions();
    // The command line alone first: it may name a configuration file, whose
    // options then come before its own.
    QCommandLineParser first;
    setUpParser(first, optionList);
    if (!first.parse(commandLine))
        return usage(first.errorText());
    ConfigArguments config;
    QStringList arguments = commandLine;
    const bool helpAsked = first.isSet(QStringLiteral("help")) || first.isSet(QStringLiteral("version"));
    if (first.isSet(QStringLiteral("config")) && !helpAsked) {
        if (first.values(QStringLiteral("config")).size() > 1)
            return usage(QStringLiteral("one --config at a time"));
        QString error;
        const ConfigSyntax syntax{.options = optionList,
                                  .repeatable
                                  = {QStringLiteral("device"), QStringLiteral("devices"), QStringLiteral("tag"),
                                     QStringLiteral("require-loader"), QStringLiteral("require-signature"),
                                     QStringLiteral("firmware-sha256")},
                                  .commands = {QStringLiteral("on-result")}};
        if (!readConfigArguments(first.value(QStringLiteral("config")), syntax, config, error))
            return usage(error);
        arguments = config.insertedInto(commandLine);
    }
    // A problem with a value the file set (and the command line did not)
    // names the file's line.
    auto at = [&](const QString &option, const QString &what) {
        for (const QCommandLineOption &o : optionList) {
            if (!o.names().contains(option) || first.isSet(option))
                continue;
            if (const ConfigArgument *entry = config.lastSetting(o))
                return config.at(*entry, what);
        }
        return what;
    };

    QCommandLineParser parser;
    setUpParser(parser, optionList);
    const LinkSettings link = deviceLinkSettings();
    if (!parser.parse(arguments))
        return usage(parser.errorText());

    ParsedCommand command;
    // Asking for help or the version never reaches the network, whatever
    // else the line holds.
    if (parser.isSet(QStringLiteral("help"))) {
        command.action = ParsedCommand::Action::Help;
        command.text = parser.helpText();
        return command;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        command.action = ParsedCommand::Action::Version;
        command.text = QStringLiteral("quarnel-flash " QUARNEL_VERSION);
#ifdef QUARNEL_TEST_BLIND_COMPARE
        command.text += QStringLiteral(" (blind-compare test build: its verify lies)");
#endif
        return command;
    }

    // A summary reads a report and nothing else.
    if (parser.isSet(QStringLiteral("summarize"))) {
        command.summaryPath = parser.value(QStringLiteral("summarize"));
        if (command.summaryPath.isEmpty())
            return usage(QStringLiteral("--summarize needs a report file"));
        if (parser.isSet(QStringLiteral("by")) && !parseGrouping(parser.value(QStringLiteral("by")), command.summary))
            return usage(badValueText(QStringLiteral("by"), parser.value(QStringLiteral("by")),
                                      QStringLiteral("lot, slot, day, operator or tag:KEY")));
        command.summary.json = parser.isSet(QStringLiteral("json"));
        if (!parser.positionalArguments().isEmpty())
            return usage(QStringLiteral("--summarize reads its report alone: no firmware file goes with it"));
        command.action = ParsedCommand::Action::Summarize;
        return command;
    }
    if (parser.isSet(QStringLiteral("by")) || parser.isSet(QStringLiteral("json")))
        return usage(QStringLiteral("--by and --json go with --summarize"));

    FlashOptions &options = command.options;
    OptionValues values(parser);
    options.port
        = quint16(values.integer("port", 1, 65535, defaults::DevicePort, QStringLiteral("a port from 1 to 65535")));
    options.localPort = quint16(
        values.integer("local-port", 0, 65535, defaults::LocalPort, QStringLiteral("a port from 0 to 65535")));
    options.waitSeconds
        = values.positiveNumber("wait", 86400, defaults::WaitSeconds, QStringLiteral("seconds, more than 0"));
    options.retries = int(values.integer("retries", 0, 100, defaults::Retries));
    options.timeoutMs = int(
        values.integer("timeout", 1, 60000, defaults::ReplyTimeoutMs, QStringLiteral("milliseconds from 1 to 60000")));
    options.attempts = int(values.integer("attempts", 1, 100, 1));
    // A hook's limit stays within what the station's unit waits for at a stop.
    constexpr int maxHookSeconds = int(std::chrono::duration_cast<std::chrono::seconds>(MaxHookTimeout).count());
    options.hookTimeoutMs
        = int(1000
              * values.positiveNumber("hook-timeout", maxHookSeconds, defaults::HookTimeoutSeconds,
                                      QStringLiteral("seconds, more than 0 and at most %1").arg(maxHookSeconds)));
    options.goneAfterSeconds
        = values.positiveNumber("gone-after", 3600, defaults::GoneAfterSeconds, QStringLiteral("seconds, more than 0"));
    options.count = int(values.integer("count", 1, 100000000, 0));
    options.lotSize = int(values.integer("lot-size", 1, 100000000, 0));
    options.boardAttempts = int(values.integer("board-attempts", 1, 1000, 0));
    options.slotFaultAfter = int(values.integer("slot-fault-after", 1, 1000, 0));
    options.mqttWaitSeconds = int(values.integer("mqtt-wait", 0, 3600, defaults::MqttWaitSeconds));
    if (!values.ok())
        return usage(at(values.failedOption(), values.error()));
    options.configPath = config.path;
    options.list = parser.isSet(QStringLiteral("list"));
    options.skipIfCurrent = parser.isSet(QStringLiteral("skip-if-current"));
    options.station = parser.isSet(QStringLiteral("station"));
    options.onResult = parser.value(QStringLiteral("on-result"));
    options.beforeWrite = parser.value(QStringLiteral("before-write"));
    options.lot = parser.value(QStringLiteral("lot"));
    options.scan = parser.isSet(QStringLiteral("scan"));
    options.scansPath = parser.value(QStringLiteral("scans"));
    options.scanPattern = parser.value(QStringLiteral("scan-pattern"));
    {
        const bool printableLot
            = std::all_of(options.lot.cbegin(), options.lot.cend(), [](QChar c) { return c.isPrint(); });
        if (parser.isSet(QStringLiteral("lot")) && (options.lot.isEmpty() || options.lot.size() > 64 || !printableLot))
            return usage(at(QStringLiteral("lot"),
                            badValueText(QStringLiteral("lot"), options.lot,
                                         QStringLiteral("a lot's name, 1 to 64 printable characters"))));
        if (!options.scanPattern.isEmpty() && !QRegularExpression(options.scanPattern).isValid())
            return usage(at(QStringLiteral("scan-pattern"),
                            badValueText(QStringLiteral("scan-pattern"), options.scanPattern,
                                         QStringLiteral("a regular expression"))));
        const QStringList stationOnly{QStringLiteral("lot-size"), QStringLiteral("scan"),
                                      QStringLiteral("slot-fault-after")};
        for (const QString &name : stationOnly) {
            if (parser.isSet(name) && !parser.isSet(QStringLiteral("station")))
                return usage(QStringLiteral("--%1 is for --station").arg(name));
        }
        if (options.lotSize > 0 && parser.isSet(QStringLiteral("count")))
            return usage(QStringLiteral("--lot-size and --count both say when to stop: give one"));
        if (options.scan != !options.scansPath.isEmpty())
            return usage(QStringLiteral("--scan and --scans go together: the labels come from the --scans file"));
        if ((options.boardAttempts > 0 || !options.scanPattern.isEmpty()) && !options.scan)
            return usage(
                QStringLiteral("--board-attempts and --scan-pattern are about scanned labels: they need --scan"));
    }
    options.eventsPath = parser.value(QStringLiteral("events"));
    for (const QString &tag : parser.values(QStringLiteral("tag"))) {
        QString error;
        if (!parseTag(tag, options.tags, error))
            return usage(at(QStringLiteral("tag"), QStringLiteral("--tag ") + error));
    }
    for (const QString &given : parser.values(QStringLiteral("require-loader"))) {
        static const QRegularExpression version(QStringLiteral("^[0-9]+\\.[0-9][0-9]$"));
        for (const QString &word : given.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!version.match(word.trimmed()).hasMatch())
                return usage(at(QStringLiteral("require-loader"),
                                badValueText(QStringLiteral("require-loader"), given,
                                             QStringLiteral("loader versions such as 2.01, separated by commas"))));
            options.requireLoader.append(word.trimmed());
        }
    }
    options.requireSignature = parser.values(QStringLiteral("require-signature"));
    options.signaturePath = parser.value(QStringLiteral("signature"));
    if (parser.isSet(QStringLiteral("signature")) && options.requireSignature.isEmpty())
        return usage(at(QStringLiteral("signature"),
                        QStringLiteral("--signature goes with --require-signature, which says whose it must be")));
    for (const QString &given : parser.values(QStringLiteral("firmware-sha256"))) {
        const std::optional<QByteArray> pin = parseSha256Hex(given.trimmed());
        if (!pin)
            return usage(at(
                QStringLiteral("firmware-sha256"),
                badValueText(QStringLiteral("firmware-sha256"), given, QStringLiteral("a SHA-256 of 64 hex digits"))));
        options.firmwareSha256.append(*pin);
    }
    options.verifyOnly = parser.isSet(QStringLiteral("verify-only"));
    if (options.list && (options.verifyOnly || options.station || options.skipIfCurrent))
        return usage(QStringLiteral("--list only finds devices: it goes with neither --verify-only, --station nor "
                                    "--skip-if-current"));
    if (options.verifyOnly && options.skipIfCurrent)
        return usage(QStringLiteral("--verify-only writes nothing anyway: --skip-if-current does not go with it"));
    for (const char *name : {"gone-after", "count"}) {
        if (!options.station && parser.isSet(QLatin1String(name)))
            return usage(QStringLiteral("--%1 is for --station").arg(QLatin1String(name)));
    }
    options.fixedTimeout = parser.isSet(QStringLiteral("fixed-timeout"));
    options.force = parser.isSet(QStringLiteral("force"));
    // The command line's choice of how much to say replaces the config's.
    const QCommandLineParser &chosen
        = first.isSet(QStringLiteral("quiet")) || first.isSet(QStringLiteral("verbose")) ? first : parser;
    if (chosen.isSet(QStringLiteral("quiet")) && chosen.isSet(QStringLiteral("verbose")))
        return usage(QStringLiteral("--quiet and --verbose contradict each other"));
    options.verbosity = chosen.isSet(QStringLiteral("quiet")) ? Verbosity::Quiet
        : chosen.isSet(QStringLiteral("verbose"))             ? Verbosity::Verbose
                                                              : Verbosity::Normal;

    QStringList files = parser.positionalArguments();
    if (parser.isSet(QStringLiteral("firmware"))) {
        // The command line's FILE wins over a configuration file's firmware.
        if (files.isEmpty())
            files.append(parser.value(QStringLiteral("firmware")));
    }
    // An inventory of a line needs no firmware: a file named is not read.
    if (files.isEmpty() && !options.list)
        return usage(QStringLiteral("no firmware file given (see --help)"));
    if (files.size() > 1)
        return usage(QStringLiteral("one firmware file at a time, not %1").arg(files.size()));
    if (!options.list)
        options.file = files.first();
    if (options.list && (!options.requireSignature.isEmpty() || !options.firmwareSha256.isEmpty()))
        return usage(QStringLiteral("--list sends no firmware: --require-signature and --firmware-sha256 do not go "
                                    "with it"));
    if (parser.isSet(QStringLiteral("check")) && (options.station || options.list))
        return usage(at(QStringLiteral("check"),
                        QStringLiteral("--check only looks at the file: it goes with neither --station nor --list")));

    options.tracePath = parser.value(QStringLiteral("trace"));
    options.reportPath = parser.value(QStringLiteral("report"));
    if (parser.isSet(QStringLiteral("trace")) && options.tracePath.isEmpty())
        return usage(QStringLiteral("--trace needs a file name"));
    if (parser.isSet(QStringLiteral("report")) && options.reportPath.isEmpty())
        return usage(QStringLiteral("--report needs a file name, or - for standard output"));
    if (parser.isSet(QStringLiteral("events")) && options.eventsPath.isEmpty())
        return usage(QStringLiteral("--events needs a file name, or - for standard output"));
    options.mqttUrl = parser.value(QStringLiteral("mqtt"));
    options.mqttTopic = parser.value(QStringLiteral("mqtt-topic"));
    options.mqttCredentials = parser.value(QStringLiteral("mqtt-credentials"));
    options.mqttCaFile = parser.value(QStringLiteral("mqtt-cafile"));
    if (!options.mqttUrl.isEmpty()) {
        MqttSettings mqtt;
        QString error;
        if (!parseMqttUrl(options.mqttUrl, mqtt, error))
            return usage(at(QStringLiteral("mqtt"), QStringLiteral("--mqtt: ") + error));
        if (!options.mqttTopic.isEmpty() && !checkMqttTopicPrefix(options.mqttTopic, error))
            return usage(at(QStringLiteral("mqtt-topic"), QStringLiteral("--mqtt-topic: ") + error));
        // Nothing is lost only because the report keeps every record until
        // the broker has it.
        if (options.reportPath.isEmpty() || options.reportPath == QLatin1String("-"))
            return usage(QStringLiteral("--mqtt needs --report FILE: the report keeps the records until the "
                                        "broker has them"));
    } else if (!options.mqttTopic.isEmpty() || !options.mqttCredentials.isEmpty() || !options.mqttCaFile.isEmpty()) {
        return usage(QStringLiteral("--mqtt-topic, --mqtt-credentials and --mqtt-cafile go with --mqtt"));
    }
    if (options.eventsPath == QLatin1String("-") && options.reportPath == QLatin1String("-"))
        return usage(QStringLiteral("--events - and --report - cannot both take standard output"));
    if (options.tracePath == QLatin1String("-"))
        return usage(QStringLiteral("--trace writes a capture file, not standard output"));
    // Every file read or written, before any is: an output over an input
    // destroys it, two outputs over one another break both.
    QList<NamedFile> named{{QStringLiteral("firmware file"), options.file}};
    for (const QString &path : parser.values(QStringLiteral("devices")))
        named.append({QStringLiteral("device list"), path});
    named.append({QStringLiteral("report"), options.reportPath});
    named.append({QStringLiteral("trace"), options.tracePath});
    named.append({QStringLiteral("events file"), options.eventsPath});
    named.append({QStringLiteral("signature file"), options.signaturePath});
    named.append(
        {QStringLiteral("scans file"), options.scansPath == QLatin1String("-") ? QString() : options.scansPath});
    named.append({QStringLiteral("configuration file"), options.configPath});
    if (const QString problem = sameFileProblem(named); !problem.isEmpty())
        return usage(problem);
    // A capture with text between its records is no capture.
    if (!options.tracePath.isEmpty() && isOpenAs(options.tracePath, 1))
        return usage(QStringLiteral("%1 is the standard output, which carries the verdict; the trace needs a "
                                    "file of its own")
                         .arg(options.tracePath));
    if (!options.tracePath.isEmpty() && isOpenAs(options.tracePath, 2))
        return usage(QStringLiteral("%1 is the standard error, which carries the messages; the trace needs a "
                                    "file of its own")
                         .arg(options.tracePath));

    for (const QString &text : parser.values(QStringLiteral("device"))) {
        DeviceTarget target;
        QString error;
        if (!parseDeviceTarget(text, target, error, options.station))
            return usage(QStringLiteral("--device %1").arg(error));
        options.targets.append(target);
    }
    for (const QString &path : parser.values(QStringLiteral("devices"))) {
        QString error;
        if (!readDeviceList(path, options.targets, error, options.station))
            return usage(error);
    }
    if (parser.isSet(QStringLiteral("devices")) && options.targets.isEmpty())
        return usage(QStringLiteral("no devices listed in %1").arg(parser.value(QStringLiteral("devices"))));
    if (options.targets.isEmpty())
        options.targets.append(DeviceTarget{link.RemoteHost, {}, 0, {}});
    const QList<QNetworkAddressEntry> local = hostAddressEntries();
    for (const DeviceTarget &target : options.targets) {
        if (const QString problem = notADeviceAddress(target.address, local); !problem.isEmpty())
            return usage(problem);
    }
    if (const QString problem = ambiguousTargets(options.targets); !problem.isEmpty())
        return usage(problem);
    for (const DeviceTarget &target : options.targets) {
        // The program would hear its own probes and "find" itself.
        if (options.port == options.localPort && isOwnAddress(target.address))
            return usage(QStringLiteral("%1 is an address of this host: with --port equal to --local-port "
                                        "the program would talk to itself")
                             .arg(target.address.toString()));
    }

    command.action = parser.isSet(QStringLiteral("check")) ? ParsedCommand::Action::Check : ParsedCommand::Action::Run;
    return command;
}

} // namespace quarnel
