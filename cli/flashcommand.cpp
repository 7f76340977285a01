#include "cli/flashcommand.h"

#include "cli/console.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/reporting.h"
#include "cli/result.h"
#include "cli/session.h"
#include "image/hexloader.h"
#include "link/datagramlink.h"
#include "quarnel/config.h"
#include "support/instancelock.h"
#include "support/pcaptrace.h"
#include "support/termination.h"

#include <QBuffer>
#include <QFile>
#include <QHash>
#include <QSysInfo>

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarnel {

int reserveStandardDescriptors()
{
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        // Output to a closed stream must fail, as it would have: /dev/full
        // refuses every write, so the loss is noticed and told.
        const int opened = fd == 0 ? ::open("/dev/null", O_RDONLY) : ::open("/dev/full", O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
        if (fd > 0)
            closed |= 1 << fd;
    }
    return closed;
}

namespace {

/// No firmware for this device comes near this; a larger file is a mistake.
constexpr qint64 MaxFirmwareFileSize = 64 * 1024 * 1024;

/// Reads the whole file, from a pipe or FIFO too: until a read returns
/// nothing, not until nothing happens to be buffered.
bool readWholeFile(const QString &path, QByteArray &contents, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    while (true) {
        const QByteArray chunk = file.read(1 << 16);
        if (chunk.isEmpty())
            break;
        contents += chunk;
        if (contents.size() > MaxFirmwareFileSize) {
            error = QStringLiteral("larger than %1 MiB: not a firmware file for this device")
                        .arg(MaxFirmwareFileSize >> 20);
            return false;
        }
    }
    if (file.error() != QFileDevice::NoError) {
        error = file.errorString();
        return false;
    }
    return true;
}

/// The address this host sends from to reach remote: what the routes say,
/// asked of the kernel with a UDP socket that is connected, never used.
QHostAddress sourceAddressFor(const QHostAddress &remote, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QHostAddress(QHostAddress::AnyIPv4);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(remote.toIPv4Address());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    QHostAddress found(QHostAddress::AnyIPv4);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
        found = QHostAddress(ntohl(local.sin_addr.s_addr));
    ::close(fd);
    return found;
}

/// The exit status, once the output is flushed: output that could not be
/// written is said, and a success that nobody could read is not one.
int finish(Console &console, int status)
{
    console.finish();
    if (!console.outputLost())
        return status;
    console.error(QStringLiteral("quarnel-flash: output lost: %1 could not be written").arg(console.lostStreams()));
    return status == ExitVerified ? int(ExitFailed) : status;
}

int complain(Console &console, const QString &message, int status)
{
    console.error(QStringLiteral("quarnel-flash: ") + message);
    return status;
}

} // namespace

int runFlashCommand(const QStringList &arguments, std::FILE *out, std::FILE *err)
{
    Console console(out, err);
    const ParsedCommand command = parseFlashCommand(arguments);
    switch (command.action) {
    case ParsedCommand::Action::Help:
    case ParsedCommand::Action::Version:
        console.data(command.text.toLocal8Bit() + (command.text.endsWith(QLatin1Char('\n')) ? "" : "\n"));
        return finish(console, ExitVerified);
    case ParsedCommand::Action::Usage:
        return complain(console, command.text, ExitUsage);
    case ParsedCommand::Action::Run:
    case ParsedCommand::Action::Check:
        break;
    }
    const FlashOptions &options = command.options;
    console.setVerbosity(options.verbosity);
    console.setVerdictToErr(options.reportPath == QLatin1String("-"));

    // The file, read once: what is flashed, checked and hashed is the same.
    QByteArray contents;
    QString readError;
    if (!readWholeFile(options.file, contents, readError))
        return complain(console, QStringLiteral("%1: %2").arg(options.file, readError), ExitUsage);
    auto fileImage = std::make_unique<FlashImage>();
    QBuffer buffer(&contents);
    buffer.open(QIODevice::ReadOnly);
    // Lines after the end-of-file record are read too, never stored: data
    // there means the file is not what it seems.
    const LoadResult loaded = loadHex(buffer, *fileImage, LoadOptions{.scanAfterEnd = true});
    // A file that would plainly brick a device is not flashed unless asked.
    const QStringList risks = brickRisks(loaded);
    const QString beyond = beyondUpdateWarning(loaded);

    if (command.action == ParsedCommand::Action::Check) {
        for (const QString &line : checkLines(options.file, loaded))
            console.data(line.toLocal8Bit() + '\n');
        if (!loaded.complete())
            return complain(console, loaded.describe(), ExitUsage);
        for (const QString &risk : risks)
            console.error(QStringLiteral("quarnel-flash: would not be flashed without --force: ") + risk);
        return finish(console, risks.isEmpty() ? ExitVerified : ExitUsage);
    }
    if (!loaded.complete())
        return complain(console, QStringLiteral("%1: %2").arg(options.file, loaded.describe()), ExitUsage);
    if (!risks.isEmpty() && !options.force)
        return complain(console,
                        QStringLiteral("%1: not flashed, %2 (--force flashes it anyway)")
                            .arg(options.file, risks.join(QLatin1String("; "))),
                        ExitUsage);
    if (!beyond.isEmpty())
        console.error(QStringLiteral("quarnel-flash: warning: %1").arg(beyond));

    // The window and this program bind the same port: one of them at a time.
    InstanceLock lock;
    switch (lock.acquire()) {
    case InstanceLock::Result::Acquired:
        break;
    case InstanceLock::Result::Taken:
        console.error(instanceRefusedText());
        return ExitLocked;
    case InstanceLock::Result::Failed:
        return complain(console, QStringLiteral("cannot take the single-instance lock: %1").arg(lock.errorString()),
                        ExitUsage);
    }

    // Outputs are opened only now: a refused run leaves every file as it was.
    PcapTrace trace;
    if (!options.tracePath.isEmpty() && !trace.open(options.tracePath))
        return complain(console, QStringLiteral("cannot write %1: %2").arg(options.tracePath, trace.errorString()),
                        ExitUsage);
    ReportWriter report;
    if (!options.reportPath.isEmpty() && !report.open(options.reportPath, console))
        return complain(console,
                        QStringLiteral("cannot append to %1: %2").arg(options.reportPath, report.errorString()),
                        ExitUsage);
    const ReportContext context{QSysInfo::machineHostName(), options.file, fileSha256(contents),
                                QStringLiteral(QUARNEL_VERSION)};

    FlashSession session(options, *fileImage, console);
    if (!session.bind()) {
        const QString why
            = QStringLiteral("cannot use local UDP port %1: %2").arg(options.localPort).arg(session.errorString());
        for (const DeviceTarget &target : options.targets) {
            DeviceResult refused;
            refused.target = target;
            refused.started = refused.finished = QDateTime::currentDateTimeUtc();
            refused.message = why;
            report.write(refused, context);
        }
        return complain(console, why, ExitUsage);
    }
    QHash<quint32, QHostAddress> sources;
    if (trace.isOpen()) {
        // Every datagram as it was on the wire, with both ends' addresses.
        LinkHub &hub = session.hub();
        QObject::connect(&hub, &LinkHub::datagramSent, &hub,
                         [&trace, &sources, &hub](const QByteArray &datagram, const QHostAddress &to, quint16 port) {
                             auto source = sources.find(to.toIPv4Address());
                             if (source == sources.end())
                                 source = sources.insert(to.toIPv4Address(), sourceAddressFor(to, port));
                             trace.write(datagram, *source, hub.localPort(), to, port);
                         });
        QObject::connect(&hub, &LinkHub::datagramReceived, &hub,
                         [&trace, &hub](const QByteArray &datagram, const QHostAddress &sender, quint16 port,
                                        const QHostAddress &destination, int) {
                             const QHostAddress local
                                 = destination.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : destination;
                             trace.write(datagram, sender, port, local, hub.localPort());
                         });
    }
    if (report.isOpen()) {
        QObject::connect(&session, &FlashSession::deviceDone, &session, [&](const DeviceResult &result) {
            if (!report.write(result, context))
                console.error(QStringLiteral("quarnel-flash: cannot write the report: %1").arg(report.errorString()));
        });
    }
    onTermination(&session, [&session] { session.interrupt(); });

    const QList<DeviceResult> results = session.run();
    report.close();

    if (results.size() == 1) {
        const DeviceResult &result = results.first();
        if (result.outcome == DeviceOutcome::Failed || result.outcome == DeviceOutcome::NoData) {
            for (const QString &line : failureDetails(result.report))
                console.error(line);
            if (result.report.successful && !result.report.writeComplete)
                console.error(QStringLiteral("the write run did not complete, although the read-back matched"));
        }
    } else {
        for (const QString &line : batchTable(results))
            console.verdict(line);
    }

    return finish(console, session.interrupted() ? int(ExitInterrupted) : batchExitStatus(results));
}

} // namespace quarnel
