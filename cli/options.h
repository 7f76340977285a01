#pragma once

// What quarnel-flash was asked to do, read and checked from its command line
// before anything touches a file or the network.

#include "cli/summary.h"
#include "link/defaults.h"
#include "publish/mqttsettings.h"
#include "station/policy.h"
#include "station/result.h"
#include "station/target.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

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

/// How much is said on the terminal.
enum class Verbosity { Quiet, Normal, Verbose };

/// Whether text is a tag's key: [A-Za-z0-9_.-]+.
bool isTagKey(const QString &text);
/// Reads "KEY=VALUE" into tags; false with error when it is not one.
bool parseTag(const QString &text, QMap<QString, QString> &tags, QString &error);

struct FlashOptions {
    QList<DeviceTarget> targets; ///< at least one once parsed
    quint16 port = defaults::DevicePort; ///< the devices' UDP port
    quint16 localPort = defaults::LocalPort;
    double waitSeconds = defaults::WaitSeconds;
    int retries = defaults::Retries;
    int timeoutMs = defaults::ReplyTimeoutMs; ///< the longest reply wait
    bool fixedTimeout = false; ///< every wait is timeoutMs, none learnt
    bool verifyOnly = false;
    bool force = false;
    Verbosity verbosity = Verbosity::Normal;
    QString tracePath;
    QString reportPath; ///< "-": standard output
    QString eventsPath; ///< "-": standard output
    QString file;
    bool json = false; ///< --check says it as one JSON object

    /// Tags of every record (--tag); a target's own tags win over them.
    QMap<QString, QString> tags;
    bool list = false;
    /// Loader versions a device may have ("2.01"); empty: any.
    QStringList requireLoader;
    bool skipIfCurrent = false;
    /// Public keys (a key file, or the key itself) one of which must have
    /// signed the firmware; empty: no signature is asked for.
    QStringList requireSignature;
    /// The signature file; empty: FILE.minisig.
    QString signaturePath;
    /// SHA-256 values (32 bytes each) one of which the firmware must have.
    QList<QByteArray> firmwareSha256;
    /// Whole updates a device that failed or fell silent gets, in all.
    int attempts = 1;
    QString onResult; ///< the command run after each verdict
    int hookTimeoutMs = defaults::HookTimeoutSeconds * 1000;

    /// Each target a slot, updated board after board until stopped.
    bool station = false;
    double goneAfterSeconds = defaults::GoneAfterSeconds;
    int count = 0; ///< verdicts after which a station stops; 0: never
    QString configPath;

    /// The lot every record belongs to, and its size in boards begun.
    QString lot;
    int lotSize = 0;
    /// Each board waits for its label before any page frame; where the
    /// labels come from (a FIFO, a scanner's device, "-").
    bool scan = false;
    QString scansPath;
    QString scanPattern;
    int boardAttempts = 0; ///< tries of a labelled board before it is refused; 0: any
    int slotFaultAfter = 0; ///< failed boards in a row that put a slot at fault; 0: never
    QString beforeWrite; ///< the command that may refuse a board before its write

    /// The broker the records and the slots' states go to, its topics'
    /// prefix and its TLS trust, as the command line gives them; none
    /// without --mqtt. The credentials are read once the run goes ahead,
    /// before it takes the lock.
    std::optional<MqttSettings> mqtt;
    QString mqttCredentials; ///< where the broker's user and password are; empty: none
    int mqttWaitSeconds = defaults::MqttWaitSeconds;

    /// A station's page (--http): where it listens; port 0: no page.
    QHostAddress httpAddress;
    quint16 httpPort = 0;
    QString httpToken; ///< the operator's token's file or credential; empty: no actions

    RunMode mode() const { return list ? RunMode::List : verifyOnly ? RunMode::Verify : RunMode::Update; }
    /// What the station does with the targets, as these options ask.
    StationPolicy policy() const;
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
