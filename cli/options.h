#pragma once

// What quarnel-flash was asked to do, read and checked from its command line
// before anything touches a file or the network.

#include "cli/choices.h"
#include "link/defaults.h"
#include "publish/mqttsettings.h"
#include "records/result.h"
#include "records/target.h"
#include "station/policy.h"
#include "support/hook.h"
#include "web/pagesettings.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class QCommandLineOption;
class QNetworkAddressEntry;

namespace quarnel {

/// Reads "ADDRESS[%INTERFACE]". The interface must exist on this host,
/// unless interfaceMayBeMissing (a station's slot waits for it): its index
/// is then 0 until it is there. False with error set when the text is not
/// such a target.
bool parseDeviceTarget(const QString &text, DeviceTarget &target, QString &error, bool interfaceMayBeMissing = false);

/// Why address cannot be a device's own address: broadcast (the limited
/// one, or a directed one of a prefix in local), multicast, or 0.0.0.0.
/// Empty when it can be.
QString notADeviceAddress(const QHostAddress &address, const QList<QNetworkAddressEntry> &local);

/// Two targets that are one device (the same address on the same link, by
/// whatever interface name), or that the sender address alone cannot tell
/// apart. Empty when every target is a device of its own.
QString ambiguousTargets(const QList<DeviceTarget> &targets);

/// Reads "KEY=VALUE" into tags; false with error when it is not one.
bool parseTag(const QString &text, QMap<QString, QString> &tags, QString &error);

struct FlashOptions {
    /// What the station does with the targets: the mode, the protocol's
    /// knobs, what each device gets and how a station's slots go round,
    /// with the policy's own defaults.
    StationPolicy policy;
    QList<DeviceTarget> targets; ///< at least one once parsed
    /// Where each target was named, in the same order: "PATH, line N" of
    /// the configuration file or device list; empty for the command line.
    QStringList targetOrigins;
    quint16 localPort = defaults::LocalPort;
    bool force = false;
    Verbosity verbosity = Verbosity::Normal;
    QString tracePath;
    QString reportPath; ///< "-": standard output
    QString eventsPath; ///< "-": standard output
    QString file;
    bool json = false; ///< --check says it as one JSON object

    /// Public keys (a key file, or the key itself) one of which must have
    /// signed the firmware; empty: no signature is asked for.
    QStringList requireSignature;
    /// The signature file; empty: FILE.minisig.
    QString signaturePath;
    /// SHA-256 values (32 bytes each) one of which the firmware must have.
    QList<QByteArray> firmwareSha256;
    QString onResult; ///< the command run after each verdict
    QString beforeWrite; ///< the command that may refuse a board before its write
    /// How long either command may take.
    std::chrono::milliseconds hookTimeout = DefaultHookTimeout;

    QString configPath;
    /// Where a station's labels come from (a FIFO, a scanner's device, "-").
    QString scansPath;

    /// The broker the records and the slots' states go to, its topics'
    /// prefix and its TLS trust, as the command line gives them; none
    /// without --mqtt. The credentials are read once the run goes ahead,
    /// before it takes the lock.
    std::optional<MqttSettings> mqtt;
    QString mqttCredentials; ///< where the broker's user and password are; empty: none
    int mqttWaitSeconds = defaults::MqttWaitSeconds;

    /// A station's page (--http): where it listens; none without --http.
    /// Its token, context and report are filled in when it opens.
    std::optional<PageSettings> page;
    QString httpToken; ///< the operator's token's file or credential; empty: no actions

    bool listing() const { return policy.mode == RunMode::List; }
};

/// The outcome of reading the command line: a job, or something to print.
struct ParsedCommand {
    enum class Action { Run, Check, Summarize, Help, Version, Usage };
    Action action = Action::Usage;
    FlashOptions options;
    /// Summarize: the report, and how its boards are grouped.
    QString summaryPath;
    SummaryOptions summary;
    /// Help or version text to print (Help, Version), or what is wrong (Usage).
    QString text;
};

/// Every option of quarnel-flash, as the parser and configuration files know them.
QList<QCommandLineOption> flashCommandOptions();

/// Reads arguments (the program's name first). Files named by --devices are
/// read here; nothing else outside the process is touched.
ParsedCommand parseFlashCommand(const QStringList &arguments);

/// The exit-status rule, as written in --help and the README.
QString exitStatusHelp();

} // namespace quarnel
