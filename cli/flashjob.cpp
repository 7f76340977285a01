#include "cli/flashjob.h"

#include "cli/brokerwords.h"
#include "cli/console.h"
#include "cli/events.h"
#include "cli/reporting.h"
#include "cli/session.h"
#include "link/udptransport.h"
#include "publish/mqttpublisher.h"
#include "quarnel/config.h"
#include "support/hook.h"
#include "support/instancelock.h"
#include "support/pcaptrace.h"
#include "support/termination.h"

#include <QBuffer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QNetworkInterface>
#include <QProcessEnvironment>
#include <QSysInfo>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarnel {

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

/// The address this host sends from to reach remote through interfaceIndex
/// (0: as the routes say). Through a named interface, it is that
/// interface's address on remote's subnet; otherwise the kernel is asked
/// with a UDP socket that is connected, never used.
QHostAddress sourceAddressFor(const QHostAddress &remote, quint16 port, int interfaceIndex)
{
    if (interfaceIndex > 0) {
        QHostAddress first;
        for (const QNetworkAddressEntry &entry :
             QNetworkInterface::interfaceFromIndex(interfaceIndex).addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            if (remote.isInSubnet(entry.ip(), entry.prefixLength()))
                return entry.ip();
            if (first.isNull())
                first = entry.ip();
        }
        if (!first.isNull())
            return first;
    }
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

} // namespace

int finishOutput(Console &console, int status)
{
    console.finish();
    if (!console.outputLost())
        return status;
    console.error(QStringLiteral("quarnel-flash: output lost: %1 could not be written").arg(console.lostStreams()));
    return worseExitStatus(status, ExitFailed);
}

FlashJob::FlashJob(const FlashOptions &options, Console &console)
    : m_options(options)
    , m_console(console)
{
}

FlashJob::~FlashJob() = default;

int FlashJob::fail(const QString &message, int status)
{
    m_console.error(QStringLiteral("quarnel-flash: ") + message);
    m_status = status;
    return status;
}

int FlashJob::refuse(const QString &message, int status)
{
    fail(message, status);
    recordRefusals(message);
    return status;
}

DeviceResult FlashJob::refusedResult(const DeviceTarget &target, const QString &why, int status) const
{
    DeviceResult result;
    result.target = target;
    result.mode = m_options.mode();
    result.tags = m_options.tags;
    for (auto tag = target.tags.cbegin(); tag != target.tags.cend(); ++tag)
        result.tags.insert(tag.key(), tag.value());
    if (m_options.station)
        result.slot = target.name();
    result.started = result.finished = QDateTime::currentDateTimeUtc();
    result.message = why;
    result.refusedStatus = status;
    result.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return result;
}

void FlashJob::recordRefusals(const QString &why, int status)
{
    if (m_options.reportPath.isEmpty())
        return;
    // Appending a line truncates nothing: a refused run may still record.
    if (!m_report.isOpen() && !m_report.open(m_options.reportPath, m_console)) {
        noteOutputFailure(m_options.reportPath, m_report.errorString());
        return;
    }
    for (const DeviceTarget &target : m_options.targets) {
        if (!m_report.write(refusedResult(target, why, status), m_context))
            noteOutputFailure(m_options.reportPath, m_report.errorString());
    }
    if (!m_report.close())
        noteOutputFailure(m_options.reportPath, m_report.errorString());
}

void FlashJob::noteOutputFailure(const QString &what, const QString &reason)
{
    m_console.error(QStringLiteral("quarnel-flash: cannot write %1: %2").arg(what, reason));
    m_outputFailed = true;
}

bool FlashJob::loadFirmware()
{
    // The file, read once: what is flashed, checked and hashed is the same.
    m_context = ReportContext{QSysInfo::machineHostName(), m_options.file, QString(), QStringLiteral(QUARNEL_VERSION),
                              m_options.station ? QUuid::createUuid().toString(QUuid::WithoutBraces) : QString()};
    QString readError;
    if (!readAndLoad(readError)) {
        refuse(QStringLiteral("%1: %2").arg(m_options.file, readError), ExitUsage);
        return false;
    }
    m_context.fileSha256 = fileSha256(m_contents);
    if (!m_loaded.complete()) {
        refuse(QStringLiteral("%1: %2").arg(m_options.file, m_loaded.describe()), ExitUsage);
        return false;
    }
    // A file that would plainly brick a device is not flashed unless asked.
    const QStringList risks = riskTexts(m_loaded);
    if (!risks.isEmpty() && !m_options.force) {
        refuse(QStringLiteral("%1: not flashed, %2 (--force flashes it anyway)")
                   .arg(m_options.file, risks.join(QLatin1String("; "))),
               ExitUsage);
        return false;
    }
    if (const QString beyond = beyondUpdateWarning(m_loaded); !beyond.isEmpty())
        m_console.error(QStringLiteral("quarnel-flash: warning: %1").arg(beyond));
    return true;
}

bool FlashJob::readAndLoad(QString &error)
{
    if (!readWholeFile(m_options.file, m_contents, error))
        return false;
    QBuffer buffer(&m_contents);
    buffer.open(QIODevice::ReadOnly);
    // Lines after the end-of-file record are read too, never stored: data
    // there means the file is not what it seems.
    m_loaded = loadHex(buffer, *m_image, LoadOptions{.scanAfterEnd = true});
    return true;
}

int FlashJob::check()
{
    QString readError;
    if (!readAndLoad(readError))
        return fail(QStringLiteral("%1: %2").arg(m_options.file, readError), ExitUsage);
    for (const QString &line : checkLines(m_options.file, m_loaded))
        m_console.data(line.toLocal8Bit() + '\n');
    if (!m_loaded.complete())
        return fail(m_loaded.describe(), ExitUsage);
    // With --force the risks are warnings: the file would be flashed.
    const QStringList risks = riskTexts(m_loaded);
    for (const QString &risk : risks) {
        m_console.error(m_options.force
                            ? QStringLiteral("quarnel-flash: warning: ") + risk
                            : QStringLiteral("quarnel-flash: would not be flashed without --force: ") + risk);
    }
    return finishOutput(m_console, risks.isEmpty() || m_options.force ? int(ExitVerified) : int(ExitUsage));
}

bool FlashJob::takeLock()
{
    m_lock = std::make_unique<InstanceLock>();
    switch (m_lock->acquire()) {
    case InstanceLock::Result::Acquired:
        return true;
    case InstanceLock::Result::Taken:
        m_console.error(instanceRefusedText());
        m_status = ExitLocked;
        recordRefusals(instanceRefusedText(), ExitLocked);
        return false;
    case InstanceLock::Result::Failed:
        break;
    }
    refuse(QStringLiteral("cannot take the single-instance lock: %1").arg(m_lock->errorString()), ExitUsage);
    return false;
}

bool FlashJob::openOutputs()
{
    // Once the report can be opened, whatever stops the run is recorded.
    if (!m_options.tracePath.isEmpty()) {
        m_trace = std::make_unique<PcapTrace>();
        if (!m_trace->open(m_options.tracePath)) {
            refuse(QStringLiteral("cannot write %1: %2").arg(m_options.tracePath, m_trace->errorString()), ExitUsage);
            return false;
        }
    }
    if (!m_options.reportPath.isEmpty() && !m_report.open(m_options.reportPath, m_console)) {
        fail(QStringLiteral("cannot append to %1: %2").arg(m_options.reportPath, m_report.errorString()), ExitUsage);
        return false;
    }
    if (!m_options.eventsPath.isEmpty()) {
        m_events = std::make_unique<EventStream>();
        // Later lines that cannot be written fail the run as a record would.
        m_events->setOnFailure([this](const QString &reason) { noteOutputFailure(m_options.eventsPath, reason); });
        if (!m_events->open(m_options.eventsPath, m_console)) {
            refuse(QStringLiteral("cannot append to %1: %2").arg(m_options.eventsPath, m_events->errorString()),
                   ExitUsage);
            return false;
        }
    }
    if (!m_options.onResult.isEmpty()) {
        m_hook = std::make_unique<ResultHook>(m_options.onResult, std::chrono::milliseconds(m_options.hookTimeoutMs));
        QString error;
        if (!m_hook->valid(error)) {
            refuse(QStringLiteral("--on-result: %1").arg(error), ExitUsage);
            return false;
        }
        QObject::connect(m_hook.get(), &ResultHook::finished, m_hook.get(),
                         [this](int id, const HookResult &result) { hookEnded(id, result); });
        QObject::connect(m_hook.get(), &ResultHook::output, m_hook.get(), [this](int id, const QString &line) {
            const auto result = m_hooked.constFind(id);
            const QString who = result == m_hooked.constEnd() ? QString() : result->target.name() + QLatin1Char(' ');
            m_console.info(QStringLiteral("hook %1: %2").arg(who.trimmed(), line));
        });
    }
    if (!m_options.mqttUrl.isEmpty()) {
        MqttSettings settings;
        QString error;
        parseMqttUrl(m_options.mqttUrl, settings, error);
        settings.topicPrefix = m_options.mqttTopic.isEmpty() ? defaultMqttTopicPrefix() : m_options.mqttTopic;
        settings.caFile = m_options.mqttCaFile;
        if (!m_options.mqttCredentials.isEmpty()) {
            MqttCredentials credentials;
            if (!readMqttCredentials(m_options.mqttCredentials, credentials, error)) {
                refuse(error, ExitUsage);
                return false;
            }
            if (!credentials.user.isEmpty())
                settings.credentials = credentials;
        }
        m_mqtt = std::make_unique<MqttPublisher>(settings, m_options.reportPath);
        QObject::connect(m_mqtt.get(), &MqttPublisher::status, m_mqtt.get(), [this](const BrokerStatus &status) {
            m_console.error(QStringLiteral("quarnel-flash: ") + brokerStatusWords(m_mqtt->settings(), status));
        });
        if (const PublisherProblem problem = m_mqtt->start()) {
            refuse(QStringLiteral("--mqtt: %1").arg(publisherProblemWords(problem)), ExitUsage);
            return false;
        }
    }
    return true;
}

void FlashJob::connectTrace(FlashSession &session)
{
    if (!m_trace || !m_trace->isOpen())
        return;
    // Every datagram as it was on the wire, with both ends' real addresses.
    UdpTransport &transport = session.transport();
    auto sources = std::make_shared<QHash<QPair<quint32, int>, QHostAddress>>();
    // Each datagram with the interface it went through, so that devices
    // sharing one address on links of their own stay apart in the trace.
    auto record = [this](const QByteArray &datagram, const QHostAddress &from, quint16 fromPort, const QHostAddress &to,
                         quint16 toPort, PcapTrace::Direction direction, int interfaceIndex) {
        if (m_trace->failed())
            return;
        if (!m_trace->write(datagram, from, fromPort, to, toPort, direction, interfaceIndex) && m_trace->failed())
            noteOutputFailure(m_options.tracePath, m_trace->errorString());
    };
    QObject::connect(&transport, &UdpTransport::datagramSent, &transport,
                     [record, sources, &transport](const QByteArray &datagram, const QHostAddress &to, quint16 port,
                                                   int interfaceIndex) {
                         const QPair<quint32, int> key{to.toIPv4Address(), interfaceIndex};
                         auto source = sources->find(key);
                         if (source == sources->end())
                             source = sources->insert(key, sourceAddressFor(to, port, interfaceIndex));
                         record(datagram, *source, transport.localPort(), to, port, PcapTrace::Direction::Sent,
                                interfaceIndex);
                     });
    QObject::connect(&transport, &UdpTransport::datagramReceived, &transport,
                     [record, &transport](const QByteArray &datagram, const QHostAddress &sender, quint16 port,
                                          const QHostAddress &destination, int interfaceIndex) {
                         const QHostAddress local
                             = destination.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : destination;
                         record(datagram, sender, port, local, transport.localPort(), PcapTrace::Direction::Received,
                                interfaceIndex);
                     });
}

bool FlashJob::bindPort()
{
    m_session = std::make_unique<FlashSession>(m_options, *m_image, m_console);
    if (m_session->bind())
        return true;
    refuse(QStringLiteral("cannot use local UDP port %1: %2").arg(m_options.localPort).arg(m_session->errorString()),
           ExitUsage);
    return false;
}

QList<DeviceResult> FlashJob::runTargets()
{
    FlashSession &session = *m_session;
    connectTrace(session);
    session.setEvents(m_events.get());
    QObject::connect(&session, &FlashSession::deviceDone, &session,
                     [this](const DeviceResult &result) { handleResult(result); });
    if (m_mqtt) {
        QObject::connect(
            &session, &FlashSession::slotChanged, &session,
            [this](const QString &slot, SlotState state, int percent) { m_mqtt->publishState(slot, state, percent); });
    }
    onTermination(&session, [&session] { session.interrupt(); });
    const QList<DeviceResult> results = session.run();
    m_interrupted = session.interrupted();
    m_cutShort = session.runCutShort();
    // The last verdicts' hooks finish (each within its time limit) before
    // their records are written.
    if (m_hook && m_hook->running() > 0) {
        QEventLoop loop;
        QObject::connect(m_hook.get(), &ResultHook::idle, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (m_options.station)
        sayStationSummary(session);
    if (m_mqtt) {
        // What the broker has not acknowledged by then waits in the report
        // for the next run.
        if (!m_options.station && !m_mqtt->drain(m_options.mqttWaitSeconds))
            sayUndelivered();
        m_mqtt->stop(m_options.mqttWaitSeconds);
    }
    if (m_report.isOpen() && !m_report.close())
        noteOutputFailure(m_options.reportPath, m_report.errorString());
    return results;
}

void FlashJob::sayUndelivered()
{
    // Said even when the outage was: a broker still being connected to has
    // said nothing yet, and a person should know the run ends with records
    // only in the report.
    QFile report(m_options.reportPath);
    if (!report.open(QIODevice::ReadOnly) || !report.seek(m_mqtt->deliveredOffset()))
        return;
    const qsizetype lines = report.readAll().count('\n') + m_mqtt->setAsideCount();
    if (lines == 0)
        return;
    m_console.error(QStringLiteral("quarnel-flash: ")
                    + undeliveredWords(m_mqtt->settings(), lines, m_options.mqttWaitSeconds));
}

void FlashJob::handleResult(const DeviceResult &result)
{
    if (!m_hook) {
        record(result);
        return;
    }
    // The hook reads the record as the verdict made it; the report's line
    // adds how the hook ended.
    const int id = m_nextHookId++;
    m_hooked.insert(id, result);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUARNEL_RESULT"), outcomeName(result.outcome));
    environment.insert(QStringLiteral("QUARNEL_DEVICE"), result.target.name());
    environment.insert(QStringLiteral("QUARNEL_SLOT"), result.slot.isEmpty() ? result.target.name() : result.slot);
    m_hook->run(recordLine(result, m_context), environment, id);
}

void FlashJob::hookEnded(int id, const HookResult &hookResult)
{
    auto found = m_hooked.find(id);
    if (found == m_hooked.end())
        return;
    DeviceResult result = *found;
    m_hooked.erase(found);
    result.hookStatus = hookResult.status;
    if (!hookResult.ok())
        m_console.error(
            QStringLiteral("quarnel-flash: %1: --on-result: %2").arg(result.target.name(), hookResult.status));
    record(result);
}

void FlashJob::record(const DeviceResult &result)
{
    if (!m_report.isOpen())
        return;
    if (!m_report.write(result, m_context)) {
        noteOutputFailure(m_options.reportPath, m_report.errorString());
        return;
    }
    if (m_mqtt)
        m_mqtt->recordsAppended();
}

void FlashJob::sayStationSummary(const FlashSession &session)
{
    int verified = 0, all = 0;
    for (const SlotSummary &s : session.summaries()) {
        const int judged = s.verified + s.alreadyCurrent + s.failed + s.noData + s.interrupted + s.refused;
        verified += s.verified + s.alreadyCurrent;
        all += judged;
        m_console.verdict(QStringLiteral("%1: %2 verified, %3 already current, %4 failed, %5 no data, %6 "
                                         "interrupted, %7 refused")
                              .arg(s.slot)
                              .arg(s.verified)
                              .arg(s.alreadyCurrent)
                              .arg(s.failed)
                              .arg(s.noData)
                              .arg(s.interrupted)
                              .arg(s.refused));
    }
    m_console.verdict(all == 0 ? QStringLiteral("station: no device was judged")
                               : QStringLiteral("station: %1 of %2 devices verified, yield %3 %")
                                     .arg(verified)
                                     .arg(all)
                                     .arg(100.0 * verified / all, 0, 'f', 1));
}

int FlashJob::summarise(const QList<DeviceResult> &results)
{
    if (m_options.station) {
        int status = m_cutShort ? int(ExitInterrupted) : int(ExitVerified);
        if (m_outputFailed)
            status = worseExitStatus(status, ExitFailed);
        return finishOutput(m_console, status);
    }
    if (results.size() == 1) {
        const DeviceResult &result = results.first();
        if (result.outcome == Outcome::Failed || result.outcome == Outcome::NoData) {
            for (const QString &line : failureDetails(result.report))
                m_console.error(line);
            if (result.report.matchedButWriteIncomplete())
                m_console.error(QStringLiteral("the write run did not complete, although the read-back matched"));
        }
    } else {
        for (const QString &line : batchTable(results))
            m_console.verdict(line);
    }
    int status = m_interrupted ? int(ExitInterrupted) : batchExitStatus(results);
    if (m_outputFailed)
        status = worseExitStatus(status, ExitFailed);
    return finishOutput(m_console, status);
}

int FlashJob::exec()
{
    // The port before the outputs: a run refused for want of it leaves an
    // existing trace as it was.
    if (!loadFirmware() || !takeLock() || !bindPort() || !openOutputs())
        return m_status;
    return summarise(runTargets());
}

} // namespace quarnel
