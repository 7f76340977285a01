/*
 * FlashJob runs one invocation. check() only judges a firmware file. exec() runs loadFirmware,
 * readSecrets, takeLock, bindPort and openOutputs in turn, stopping at the first that returns
 * false; runTargets then drives a Station in an event loop, and summarise turns the results into
 * an exit status. m_status holds the status of any refusal and is what exec returns on failure;
 * refuse also appends one refused record per target to the report. Failures to write the trace,
 * report or events set m_outputFailed, which makes the final status worse, and finishOutput drains
 * the shared Console at the end.
 */
#include "cli/flashjob.h"

#include "cli/brokerstates.h"
#include "cli/brokerwords.h"
#include "cli/console.h"
#include "cli/events.h"
#include "cli/reporting.h"
#include "cli/scanreader.h"
#include "cli/terminalview.h"
#include "link/udptransport.h"
#include "publish/mqttpublisher.h"
#include "quarnel/config.h"
#include "records/boardhistory.h"
#include "records/recordpipeline.h"
#include "station/boardgate.h"
#include "station/station.h"
#include "support/hook.h"
#include "support/instancelock.h"
#include "support/pcaptrace.h"
#include "support/printable.h"
#include "support/termination.h"
#include "web/stationpage.h"

#include <QEventLoop>

#include <QFile>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>
#include <csignal>

namespace quarnel {

/// Every datagram as it was on the wire, with both ends' real addresses
/// and the interface it went through, so that devices sharing one address
/// on links of their own stay apart in the trace.
class FlashJob::TraceTap : public TransportTap {
public:
    // Keeps a reference to the job. runTargets installs it only while the trace is open and
    // removes it before it goes out of scope.
    TraceTap(FlashJob &job)
        : m_job(job)
    {
    }
    void datagram(const TappedDatagram &d) override
    {
        PcapTrace &trace = *m_job.m_trace;
        // Once the trace has failed, later datagrams are not written and no further failure is
        // reported for them.
        if (trace.failed())
            return;
        const auto direction = d.direction == TappedDatagram::Direction::Sent ? PcapTrace::Direction::Sent
                                                                              : PcapTrace::Direction::Received;
        // A false write is reported only when it leaves the trace failed.
        if (!trace.write(d.bytes, d.from, d.fromPort, d.to, d.toPort, direction, d.interfaceIndex) && trace.failed())
            m_job.noteOutputFailure(m_job.m_options.tracePath, trace.errorString());
    }

private:
    FlashJob &m_job;
};

namespace {

/// The station's page (--http), listening, or why not.
std::unique_ptr<StationPage> openStationPage(Station &station, const FlashOptions &options,
                                             const ReportContext &context, const QByteArray &token, QString &error)
{
    // The settings are copied so the token, context and report path can be set without touching
    // the options.
    PageSettings settings = *options.page;
    settings.token = token;
    settings.context = context;
    // A report on standard output ("-") is not passed to the page, since there is no file for it
    // to read.
    if (options.reportPath != QLatin1String("-"))
        settings.reportPath = options.reportPath;
    auto page = std::make_unique<StationPage>(station, settings);
    // On failure, listen fills error, and the null page tells the caller to refuse.
    if (!page->listen(error))
        return nullptr;
    return page;
}

} // namespace

FlashJob::FlashJob(const FlashOptions &options, Console &console)
    : m_options(options)
    , m_console(console)
{
}

FlashJob::~FlashJob() = default;

// Reports the error and records the status; unlike refuse, it appends nothing to the report.
int FlashJob::fail(const QString &message, int status)
{
    m_console.error(QStringLiteral("quarnel-flash: ") + message);
    m_status = status;
    return status;
}

// Used where the run stops before any device is touched, so each target gets a refused record in
// the report.
int FlashJob::refuse(const QString &message, int status)
{
    fail(message, status);
    recordRefusals(message);
    return status;
}

// Builds the record of a target that was never run. Both times are now, the refusal text is the
// message, and each call draws a new record id.
DeviceResult FlashJob::refusedResult(const DeviceTarget &target, const QString &why, int status) const
{
    DeviceResult result;
    result.target = target;
    result.mode = m_options.policy.mode;
    result.tags = m_options.policy.tags;
    // Target tags are laid over the policy's tags. With policy {line: A} and target {line: B}, the
    // record has line: B.
    for (auto tag = target.tags.cbegin(); tag != target.tags.cend(); ++tag)
        result.tags.insert(tag.key(), tag.value());
    if (m_options.policy.station)
        result.slot = target.name();
    result.started = result.finished = QDateTime::currentDateTimeUtc();
    result.message = why;
    result.refusedStatus = status;
    result.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return result;
}

void FlashJob::recordRefusals(const QString &why, int status)
{
    // Without a report path there is nowhere to record refusals.
    if (m_options.reportPath.isEmpty())
        return;
    // Appending a line truncates nothing: a refused run may still record.
    if (!m_report.isOpen() && !m_report.open(m_options.reportPath, m_console.dataWriter())) {
        // A report already open, as after a refusal in openOutputs, is reused. One that will not
        // open is only noted.
        noteOutputFailure(m_options.reportPath, m_report.errorString());
        return;
    }
    // One record per target, with each failure noted separately, so a failing report may be named
    // several times.
    for (const DeviceTarget &target : m_options.targets) {
        if (!m_report.write(refusedResult(target, why, status), m_context))
            noteOutputFailure(m_options.reportPath, m_report.errorString());
    }
    // Closed at once, as the run is stopping.
    if (!m_report.close())
        noteOutputFailure(m_options.reportPath, m_report.errorString());
}

// Does not stop the run; m_outputFailed only makes the final exit status worse.
void FlashJob::noteOutputFailure(const QString &what, const QString &reason)
{
    m_console.error(QStringLiteral("quarnel-flash: cannot write %1: %2").arg(what, reason));
    m_outputFailed = true;
}

bool FlashJob::gatePolicy(GatePolicy &policy, QString &error) const
{
    policy.force = m_options.force;
    // The first key that cannot be read stops the policy, and the error names that key.
    for (const QString &key : m_options.requireSignature) {
        const Parsed<MinisignPublicKey> parsed = readMinisignPublicKey(key);
        if (!parsed.value) {
            error = QStringLiteral("--require-signature: ") + releaseRefusalText(parsed.refusal, {}, key);
            return false;
        }
        policy.release.keys.append(*parsed.value);
    }
    policy.release.pinnedSha256 = m_options.firmwareSha256;
    policy.signaturePath = signaturePathFor(m_options.file, m_options.signaturePath);
    return true;
}

QString FlashJob::signedText(const GateVerdict &verdict)
{
    // Empty unless the release check succeeded with a key id; callers print it only when it is
    // non-empty.
    if (!verdict.release || !verdict.release->ok() || verdict.release->keyId.isEmpty())
        return {};
    return QStringLiteral("signed by key %1, trusted comment: %2")
        .arg(verdict.release->keyId, printable(verdict.release->trustedComment));
}

void FlashJob::setUpContext()
{
    // Reset on each call. A station run gets a fresh run id; any other run gets none.
    m_context = ReportContext{};
    m_context.host = QSysInfo::machineHostName();
    m_context.file = m_options.file;
    m_context.quarnelVersion = QStringLiteral(QUARNEL_VERSION);
    if (m_options.policy.station)
        m_context.stationRun = QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool FlashJob::loadFirmware()
{
    // The file, read once: what is flashed, checked and hashed is the same.
    setUpContext();
    GatePolicy policy;
    QString error;
    if (!gatePolicy(policy, error)) {
        refuse(error, ExitUsage);
        return false;
    }
    m_firmware = readFirmware(m_options.file);
    // The context's hash is the hash of this single read.
    m_context.fileSha256 = m_firmware.sha256;
    const GateVerdict verdict = judgeFirmware(m_firmware, policy);
    if (!verdict.passes()) {
        // Only the first refusal decides here. If --force cannot override it, it alone is named.
        const FirmwareRefusal first = verdict.refusals.first();
        if (!forceOverrides(first)) {
            refuse(QStringLiteral("%1: %2").arg(m_options.file, firmwareRefusalText(first, m_firmware, verdict)),
                   ExitUsage);
            return false;
        }
        // A file that would plainly brick a device is not flashed unless asked.
        QStringList risks;
        // The first refusal is one --force overrides, so every refusal is listed as a risk.
        for (const FirmwareRefusal refusal : verdict.refusals)
            risks.append(firmwareRefusalText(refusal, m_firmware, verdict));
        refuse(QStringLiteral("%1: not flashed, %2 (--force flashes it anyway)")
                   .arg(m_options.file, risks.join(QLatin1String("; "))),
               ExitUsage);
        return false;
    }
    // This is the same test signedText makes, so the info line below is never empty.
    if (verdict.release && verdict.release->ok() && !verdict.release->keyId.isEmpty()) {
        m_context.signatureKeyId = verdict.release->keyId;
        m_context.trustedComment = verdict.release->trustedComment;
        m_context.signatureAlgorithm = verdict.release->algorithm;
        m_console.info(QStringLiteral("%1: %2").arg(m_options.file, signedText(verdict)));
    }
    // The warning does not stop the run.
    if (const QString beyond = beyondUpdateWarning(m_firmware.loaded); !beyond.isEmpty())
        m_console.error(QStringLiteral("quarnel-flash: warning: %1").arg(beyond));
    return true;
}

// Judges the file only: no lock, port or output file is taken.
int FlashJob::check()
{
    GatePolicy policy;
    QString error;
    if (!gatePolicy(policy, error))
        return fail(error, ExitUsage);
    m_firmware = readFirmware(m_options.file);
    const GateVerdict verdict = judgeFirmware(m_firmware, policy);
    // Standard output holds the object alone; standard error says what it
    // says without --json.
    if (m_options.json)
        m_console.data(QJsonDocument(checkObject(m_firmware, verdict)).toJson(QJsonDocument::Compact) + '\n');
    // With --json, the object was already written before this test, so standard output holds it
    // even for a file that could not be read. fail returns without finishOutput, and the Console's
    // destructor drains what it kept.
    if (!m_firmware.read) {
        return fail(QStringLiteral("%1: %2").arg(m_options.file,
                                                 firmwareRefusalText(verdict.refusals.first(), m_firmware, verdict)),
                    ExitUsage);
    }
    // Without --json, the check's lines and the signer go to standard output as plain text.
    if (!m_options.json) {
        for (const QString &line : checkLines(m_options.file, m_firmware.loaded))
            m_console.data(line.toLocal8Bit() + '\n');
        if (const QString signer = signedText(verdict); !signer.isEmpty())
            m_console.data(signer.toLocal8Bit() + '\n');
    }
    // A file that loads only in part fails the check.
    if (!m_firmware.loaded.complete())
        return fail(loadFailureText(m_firmware.loaded), ExitUsage);
    // The run flashes such a file and warns; so the check warns, and passes.
    if (const QString beyond = beyondUpdateWarning(m_firmware.loaded); !beyond.isEmpty())
        m_console.error(QStringLiteral("quarnel-flash: warning: %1").arg(beyond));
    // With --force the risks are warnings: the file would be flashed.
    for (const FirmwareRefusal risk : verdict.overridden)
        m_console.error(QStringLiteral("quarnel-flash: warning: ") + firmwareRefusalText(risk, m_firmware, verdict));
    for (const FirmwareRefusal risk : verdict.refusals) {
        // Each refusal is reported, marked by whether --force would override it.
        if (forceOverrides(risk))
            m_console.error(QStringLiteral("quarnel-flash: would not be flashed without --force: ")
                            + firmwareRefusalText(risk, m_firmware, verdict));
        else
            m_console.error(QStringLiteral("quarnel-flash: would not be flashed: ")
                            + firmwareRefusalText(risk, m_firmware, verdict));
    }
    // Passes only if the verdict passes; finishOutput may still make the status worse when output
    // was lost.
    return finishOutput(m_console, verdict.passes() ? int(ExitVerified) : int(ExitUsage));
}

bool FlashJob::readSecrets()
{
    // Read at once, whatever the file is (a FIFO does not hold the start),
    // and before the lock and the ports are taken: a file that will not do
    // leaves nothing held.
    QString error;
    // The token is read only when there is a page and a token path.
    if (m_options.page && !m_options.httpToken.isEmpty() && !readPageToken(m_options.httpToken, m_pageToken, error)) {
        refuse(error, ExitUsage);
        return false;
    }
    if (m_options.mqtt && !m_options.mqttCredentials.isEmpty()) {
        MqttCredentials credentials;
        if (!readMqttCredentials(m_options.mqttCredentials, credentials, error)) {
            refuse(error, ExitUsage);
            return false;
        }
        // Credentials without a user are dropped, leaving m_mqttCredentials as it was.
        if (!credentials.user.isEmpty())
            m_mqttCredentials = credentials;
    }
    return true;
}

bool FlashJob::takeLock()
{
    // The lock is a member, held as long as the job lives.
    m_lock = std::make_unique<InstanceLock>();
    switch (m_lock->acquire()) {
    case InstanceLock::Result::Acquired:
        return true;
    // Another instance holds the lock. The status is ExitLocked, and the refusal is recorded with
    // that status, not ExitUsage.
    case InstanceLock::Result::Taken:
        m_console.error(QStringLiteral("quarnel-flash: ") + instanceRefusedText());
        // No file to look for: the holder is found by its socket.
        m_console.error(QStringLiteral("quarnel-flash: the lock is the %1, not a file; to see who holds it: "
                                       "ss -xap | grep @%2 (as root for other users' processes)")
                            .arg(InstanceLock::lockDescription(), QLatin1String(InstanceLockName)));
        m_status = ExitLocked;
        recordRefusals(instanceRefusedText(), ExitLocked);
        return false;
    case InstanceLock::Result::Failed:
        break;
    }
    // Reached only for Result::Failed.
    refuse(QStringLiteral("cannot take the single-instance lock: %1").arg(m_lock->errorString()), ExitUsage);
    return false;
}

bool FlashJob::openOutputs()
{
    // Once the report can be opened, whatever stops the run is recorded.
    if (!m_options.tracePath.isEmpty()) {
        // The trace comes first; if it cannot be opened, nothing after it is opened.
        m_trace = std::make_unique<PcapTrace>();
        if (!m_trace->open(m_options.tracePath)) {
            refuse(QStringLiteral("cannot write %1: %2").arg(m_options.tracePath, m_trace->errorString()), ExitUsage);
            return false;
        }
    }
    // This uses fail, not refuse, because a report that will not open cannot take refused records.
    if (!m_options.reportPath.isEmpty() && !m_report.open(m_options.reportPath, m_console.dataWriter())) {
        fail(QStringLiteral("cannot append to %1: %2").arg(m_options.reportPath, m_report.errorString()), ExitUsage);
        return false;
    }
    if (!m_options.eventsPath.isEmpty()) {
        m_events = std::make_unique<EventStream>();
        // Later lines that cannot be written fail the run as a record would.
        m_events->setOnFailure([this](const QString &reason) { noteOutputFailure(m_options.eventsPath, reason); });
        // The report, if one was asked for, is open by now, so refuse records into it.
        if (!m_events->open(m_options.eventsPath, m_console)) {
            refuse(QStringLiteral("cannot append to %1: %2").arg(m_options.eventsPath, m_events->errorString()),
                   ExitUsage);
            return false;
        }
    }
    if (!m_options.onResult.isEmpty()) {
        m_hook = std::make_unique<ResultHook>(m_options.onResult, m_options.hookTimeout);
        QString error;
        // Hooks are checked here so that a bad command refuses the run before any device is
        // touched.
        if (!m_hook->valid(error)) {
            refuse(QStringLiteral("--on-result: %1").arg(error), ExitUsage);
            return false;
        }
    }
    if (!m_options.beforeWrite.isEmpty()) {
        m_gateHook = std::make_unique<ResultHook>(m_options.beforeWrite, m_options.hookTimeout);
        QString error;
        if (!m_gateHook->valid(error)) {
            refuse(QStringLiteral("--before-write: %1").arg(error), ExitUsage);
            return false;
        }
    }
    if (m_options.mqtt) {
        MqttSettings settings = *m_options.mqtt;
        settings.credentials = m_mqttCredentials;
        m_mqtt = std::make_unique<MqttPublisher>(settings, m_options.reportPath);
        // The publisher is the connection's context, so the connection goes away with it.
        QObject::connect(m_mqtt.get(), &MqttPublisher::status, m_mqtt.get(), [this](const BrokerStatus &status) {
            m_console.error(QStringLiteral("quarnel-flash: ") + brokerStatusWords(m_mqtt->settings(), status));
        });
        // Any problem reported by start refuses the run, using the problem's own words.
        if (const PublisherProblem problem = m_mqtt->start()) {
            refuse(QStringLiteral("--mqtt: %1").arg(publisherProblemWords(problem)), ExitUsage);
            return false;
        }
    }
    return true;
}

bool FlashJob::bindPort()
{
    // Bound on every IPv4 address at the chosen local port; a failure names the port and the
    // reason.
    m_transport = std::make_unique<UdpTransport>(QHostAddress(QHostAddress::AnyIPv4), m_options.localPort);
    if (m_transport->start())
        return true;
    refuse(QStringLiteral("cannot use local UDP port %1: %2").arg(m_options.localPort).arg(m_transport->errorString()),
           ExitUsage);
    return false;
}

// Builds the run's pipeline, station, and optional gate, history, scans, page and observers as
// locals. It then runs the station in its own event loop, waits for the last hooks and closes the
// report. Most of these objects are destroyed when it returns, which also removes their Qt
// connections.
QList<DeviceResult> FlashJob::runTargets()
{
    const StationPolicy &policy = m_options.policy;
    // tap dies with this frame, so every return below first clears it from the transport.
    TraceTap tap(*this);
    if (m_trace && m_trace->isOpen())
        m_transport->setTap(&tap);
    // The pipeline gets the report only when it is open; at a station, unwritten records are held.
    RecordPipeline pipeline(m_report.isOpen() ? &m_report : nullptr, m_hook.get(),
                            RecordPipeline::Settings{.context = m_context, .holdUnwritten = policy.station});
    // These connections use the pipeline as context, so they end when it does.
    QObject::connect(&pipeline, &RecordPipeline::writeFailed, &pipeline,
                     [this](const QString &reason) { noteOutputFailure(m_options.reportPath, reason); });
    QObject::connect(
        &pipeline, &RecordPipeline::hookEnded, &pipeline,
        [this](const DeviceResult &result, const HookResult &hookResult) {
            // Only a hook that did not end well is reported.
            if (!hookResult.ok())
                m_console.error(
                    QStringLiteral("quarnel-flash: %1: --on-result: %2").arg(result.target.name(), hookResult.status));
        });
    QObject::connect(&pipeline, &RecordPipeline::hookOutput, &pipeline,
                     [this](const DeviceResult &result, const QString &line) {
                         m_console.info(QStringLiteral("hook %1: %2").arg(result.target.name(), line));
                     });
    if (m_mqtt)
        QObject::connect(&pipeline, &RecordPipeline::appended, m_mqtt.get(), &MqttPublisher::recordsAppended);

    Station station(*m_transport, m_options.targets, policy, *m_firmware.image);
    station.setRecordKeeper(&pipeline);
    std::unique_ptr<CommandGate> gate;
    // A gate is set only when a before-write hook was given.
    if (m_gateHook) {
        gate = std::make_unique<CommandGate>(*m_gateHook, m_context);
        station.setBoardGate(gate.get());
    }
    // A board's tries before this run, for the retest limit: read while
    // the slots serve boards, a labelled board waiting for it.
    std::unique_ptr<BoardHistory> history;
    // History is read only when boards have a try limit and the report is a file to read back. The
    // station is told to wait for it before it starts.
    if (policy.boardAttempts > 0 && !m_options.reportPath.isEmpty() && m_options.reportPath != QLatin1String("-")) {
        history = std::make_unique<BoardHistory>(m_options.reportPath);
        station.awaitBoardHistory();
        QObject::connect(history.get(), &BoardHistory::ready, &station,
                         [&station](const BoardTries &tries) { station.setBoardHistory(tries); });
        QObject::connect(history.get(), &BoardHistory::problem, history.get(),
                         [this](BoardHistory::Problem problem, const QString &detail) {
                             m_console.error(QStringLiteral("quarnel-flash: ")
                                             + boardHistoryWords(problem, m_options.reportPath, detail));
                         });
        history->start();
    }
    // A board left attached over a restart, its slot's last record saying
    // it holds this file, is that board: not recorded again.
    if (policy.station && !m_options.reportPath.isEmpty() && m_options.reportPath != QLatin1String("-")) {
        // Uses a separate read-only handle; a report that cannot be opened simply leaves no last
        // verdicts.
        QFile report(m_options.reportPath);
        if (report.open(QIODevice::ReadOnly))
            station.setLastVerdicts(lastVerdictsBySlot(report, m_context.fileSha256));
    }
    std::unique_ptr<ScanReader> scans;
    if (policy.scan) {
        scans = std::make_unique<ScanReader>(station, m_console);
        // A scans source that will not open refuses the run before the station starts.
        if (!scans->open(m_options.scansPath)) {
            m_transport->setTap(nullptr);
            refuse(QStringLiteral("cannot read scans from %1: %2").arg(m_options.scansPath, scans->errorString()),
                   ExitUsage);
            return {};
        }
    }
    // The page listens before the station starts: a port that cannot be
    // had refuses the station, and nothing is sent.
    std::unique_ptr<StationPage> page;
    if (m_options.page) {
        QString error;
        page = openStationPage(station, m_options, m_context, m_pageToken, error);
        // A refusal here sets m_status, which exec checks so that it skips the summary.
        if (!page) {
            m_transport->setTap(nullptr);
            refuse(error, ExitUsage);
            return {};
        }
        QObject::connect(page.get(), &StationPage::actionAsked, page.get(), [this](const PageAction &action) {
            m_console.error(QStringLiteral("quarnel-flash: page: ") + describeAction(action));
        });
        QObject::connect(
            page.get(), &StationPage::clientRefused, page.get(), [this](const QHostAddress &peer, const QString &why) {
                m_console.info(
                    QStringLiteral("quarnel-flash: page: closed %1's connection: %2").arg(peer.toString(), why));
            });
        if (m_mqtt && m_options.mqtt) {
            page->setBroker(mqttUrl(*m_options.mqtt));
            // The lambda holds raw pointers and is connected with the page as context, so it stops
            // when the page goes. It is called once right away so the broker's state shows from
            // the start.
            auto news = [mqtt = m_mqtt.get(), shown = page.get()] {
                shown->brokerChanged(mqtt->isConnected(), mqtt->deliveredOffset());
            };
            QObject::connect(m_mqtt.get(), &MqttPublisher::connectedChanged, page.get(), news);
            QObject::connect(m_mqtt.get(), &MqttPublisher::delivered, page.get(), news);
            QObject::connect(&pipeline, &RecordPipeline::appended, page.get(), news);
            news();
        }
        m_console.info(QStringLiteral("quarnel-flash: the station's page is on %1").arg(page->url()));
    }
    // The terminal observer is always added; the events, broker and page observers only when they
    // were set up.
    TerminalObserver terminal(m_console, policy, int(m_options.targets.size()));
    terminal.setOrigins(m_options.targetOrigins);
    station.addObserver(terminal);
    std::unique_ptr<EventObserver> events;
    if (m_events) {
        events = std::make_unique<EventObserver>(*m_events, policy.station);
        station.addObserver(*events);
    }
    std::unique_ptr<BrokerStates> states;
    if (m_mqtt && policy.station) {
        states = std::make_unique<BrokerStates>(*m_mqtt);
        station.addObserver(*states);
    }
    if (page)
        station.addObserver(*page);
    // SIGHUP at a station is a rotation: the report and events files are
    // opened again at their paths, and the broker's spool follows.
    // SIGUSR1 clears every slot's fault.
    onTermination(
        &station,
        [this, &station, &history](int signal) {
            // SIGUSR1 clears faults, and SIGHUP at a station reopens the outputs. Any other signal
            // handed here, including SIGHUP outside a station, interrupts the station.
            if (signal == SIGUSR1) {
                station.clearFaults();
            } else if (signal == SIGHUP && m_options.policy.station) {
                reopenOutputs();
                // The history is told the report was replaced, along with the tries the station
                // already knows.
                if (history)
                    history->reportReopened(station.boardTries());
            } else {
                station.interrupt();
            }
        },
        policy.station);
    QEventLoop loop;
    // Connected before start(). If the station has already finished by the time start() returns,
    // the loop is not entered at all.
    QObject::connect(&station, &Station::finished, &loop, &QEventLoop::quit);
    station.start();
    if (!station.isFinished())
        loop.exec();
    // Read after the loop ends and before waiting for the hooks.
    m_interrupted = station.interrupted();
    m_cutShort = station.runCutShort();
    const QList<DeviceResult> results = station.results();
    // The last verdicts' hooks finish, each within its time limit; their
    // records are in the report already.
    if (m_hook && m_hook->running() > 0) {
        // Waits until the hook runner is idle; each hook runs within its own time limit.
        QEventLoop hooks;
        QObject::connect(m_hook.get(), &ResultHook::idle, &hooks, &QEventLoop::quit);
        hooks.exec();
    }
    // Cleared before tap goes out of scope.
    m_transport->setTap(nullptr);
    if (policy.station)
        sayStationSummary(station);
    if (m_mqtt) {
        // What the broker has not acknowledged by then waits in the report
        // for the next run.
        if (!policy.station && !m_mqtt->drain(m_options.mqttWaitSeconds))
            sayUndelivered();
        // The publisher is stopped in both cases, waiting up to the configured MQTT wait.
        m_mqtt->stop(m_options.mqttWaitSeconds);
    }
    // A close that fails counts as one more output failure.
    if (m_report.isOpen() && !m_report.close())
        noteOutputFailure(m_options.reportPath, m_report.errorString());
    return results;
}

void FlashJob::reopenOutputs()
{
    // Only open outputs are reopened; a failure is noted and the station carries on.
    if (m_report.isOpen() && !m_report.reopen())
        noteOutputFailure(m_options.reportPath, m_report.errorString());
    if (m_events && m_events->isOpen() && !m_events->reopen())
        noteOutputFailure(m_options.eventsPath, m_events->errorString());
    if (m_mqtt)
        m_mqtt->reportRotated();
    m_console.info(QStringLiteral("quarnel-flash: the report and events files opened again (SIGHUP)"));
}

void FlashJob::sayUndelivered()
{
    // Said even when the outage was: a broker still being connected to has
    // said nothing yet, and a person should know the run ends with records
    // only in the report.
    QFile report(m_options.reportPath);
    // The report is read from the broker's delivered offset. If it cannot be opened or seeked to,
    // nothing is said.
    if (!report.open(QIODevice::ReadOnly) || !report.seek(m_mqtt->deliveredOffset()))
        return;
    // Example: three newlines after the offset plus one set-aside record give 4.
    const qsizetype lines = report.readAll().count('\n') + m_mqtt->setAsideCount();
    if (lines == 0)
        return;
    m_console.error(QStringLiteral("quarnel-flash: ")
                    + undeliveredWords(m_mqtt->settings(), lines, m_options.mqttWaitSeconds));
}

void FlashJob::sayStationSummary(const Station &station)
{
    int verified = 0, all = 0;
    // One verdict line per slot with its counts, while the totals across slots are summed.
    for (const SlotSummary &s : station.summaries()) {
        const OutcomeCounts &c = s.counts;
        verified += c.good();
        all += c.judged();
        m_console.verdict(QStringLiteral("%1: %2 verified, %3 already current, %4 failed, %5 no data, %6 "
                                         "interrupted, %7 refused")
                              .arg(s.slot)
                              .arg(c[Outcome::Verified])
                              .arg(c[Outcome::AlreadyCurrent])
                              .arg(c[Outcome::Failed])
                              .arg(c[Outcome::NoData])
                              .arg(c[Outcome::Interrupted])
                              .arg(c[Outcome::Refused]));
    }
    // Yield is verified over judged, so 47 of 50 gives 94.0 %. With nothing judged the ratio is
    // never computed, which avoids dividing by zero.
    m_console.verdict(all == 0 ? QStringLiteral("station: no device was judged")
                               : QStringLiteral("station: %1 of %2 devices verified, yield %3 %")
                                     .arg(verified)
                                     .arg(all)
                                     .arg(100.0 * verified / all, 0, 'f', 1));
    int unrecorded = 0;
    // Verdicts still held when the station stopped, summed over every slot.
    for (int i = 0; i < station.slotCount(); ++i)
        unrecorded += station.slot(i).unrecorded;
    if (unrecorded > 0)
        m_console.verdict(QStringLiteral("station: %1 verdict%2 held at the stop, in no report: test %3 again")
                              .arg(unrecorded)
                              .arg(unrecorded == 1 ? QString() : QStringLiteral("s"))
                              .arg(unrecorded == 1 ? QStringLiteral("that board") : QStringLiteral("those boards")));
}

int FlashJob::summarise(const QList<DeviceResult> &results)
{
    // A station's status comes from whether it was cut short, not from its results.
    if (m_options.policy.station) {
        int status = m_cutShort ? int(ExitInterrupted) : int(ExitVerified);
        if (m_outputFailed)
            status = worseExitStatus(status, ExitFailed);
        return finishOutput(m_console, status);
    }
    if (results.size() == 1) {
        const DeviceResult &result = results.first();
        // A single failed or no-data device gets its failure details on standard error.
        if (result.outcome == Outcome::Failed || result.outcome == Outcome::NoData) {
            for (const QString &line : failureDetails(result.report))
                m_console.error(line);
            if (result.report.matchedButWriteIncomplete())
                m_console.error(QStringLiteral("the write run did not complete, although the read-back matched"));
        }
    } else if (!m_options.listing()) {
        // A list's lines are its table already.
        for (const QString &line : batchTable(results))
            m_console.verdict(line);
    }
    // An interrupted run exits as interrupted, whatever its results.
    int status = m_interrupted ? int(ExitInterrupted) : batchExitStatus(results);
    if (m_outputFailed)
        status = worseExitStatus(status, ExitFailed);
    return finishOutput(m_console, status);
}

int FlashJob::exec()
{
    // The port before the outputs: a run refused for want of it leaves an
    // existing trace as it was. A list reads no firmware.
    const bool loaded = m_options.listing() ? (setUpContext(), true) : loadFirmware();
    // Short-circuit: a failing step sets m_status and returns false, so later steps never run.
    // Returning without finishOutput leaves draining to the Console's destructor.
    if (!loaded || !readSecrets() || !takeLock() || !bindPort() || !openOutputs())
        return m_status;
    const QList<DeviceResult> results = runTargets();
    // A step that refused once the station was made (its scans file, its
    // page's port): nothing was sent.
    if (m_status != ExitVerified)
        return finishOutput(m_console, m_status);
    // Reached only when no step refused.
    return summarise(results);
}

} // namespace quarnel
