#include "cli/session.h"

#include "cli/console.h"
#include "cli/terminalview.h"
#include "control/devicecontrol.h"
#include "control/updaterun.h"
#include "link/datagramlink.h"

#include <QEventLoop>
#include <QTimer>

namespace quarnel {

/// Everything of one device: its link on the shared socket, its control,
/// its run, its view and what became of it.
struct FlashSession::Unit {
    Unit(const FlashOptions &options, const DeviceTarget &target, LinkHub &hub, const FlashImage &image,
         Console &console, LineBoard *board, bool named)
        : link(settingsFor(options, target), hub)
        , view(console, named ? target.name() : QString(), board)
        , control(link, view, Timings{.replyTimeoutMs = options.timeoutMs})
        , run(control, image, *readBack, RunOptions{.retries = options.retries, .verifyOnly = options.verifyOnly})
    {
        result.target = target;
        view.setReplyTimeoutMs(options.timeoutMs);
        view.setRetries(options.retries);
        // Every version answer may offer the update; a file that would not
        // be flashed never got this far.
        control.setFirmwareReady(true);
    }

    static LinkSettings settingsFor(const FlashOptions &options, const DeviceTarget &target)
    {
        LinkSettings settings;
        settings.RemoteHost = target.address;
        settings.RemotePort = options.port;
        settings.LocalPort = options.localPort;
        settings.interfaceIndex = target.interfaceIndex;
        return settings;
    }

    std::unique_ptr<FlashImage> readBack = std::make_unique<FlashImage>();
    DatagramLink link;
    TerminalView view;
    DeviceControl control;
    UpdateRun run;
    QTimer deadline;
    DeviceResult result;
    bool finished = false;
};

FlashSession::FlashSession(const FlashOptions &options, const FlashImage &image, Console &console, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_image(image)
    , m_console(console)
    , m_hub(std::make_unique<LinkHub>(QHostAddress(QHostAddress::AnyIPv4), options.localPort))
{
    const bool batch = m_options.targets.size() > 1;
    if (batch && m_console.interactive() && m_console.verbosity() != Verbosity::Quiet)
        m_board = std::make_unique<LineBoard>(m_console);
    for (const DeviceTarget &target : m_options.targets)
        m_units.push_back(std::make_unique<Unit>(m_options, target, *m_hub, m_image, m_console, m_board.get(), batch));

    connect(m_hub.get(), &LinkHub::strangerDropped, this, [this](const QHostAddress &sender, quint16 port, int size) {
        m_console.verbose(QStringLiteral("dropped %1 bytes from %2:%3, not a device of this run")
                              .arg(size)
                              .arg(sender.toString())
                              .arg(port));
    });
}

FlashSession::~FlashSession() = default;

bool FlashSession::bind() { return m_hub->bind(); }

QString FlashSession::errorString() const { return m_hub->errorString(); }

QList<DeviceResult> FlashSession::run()
{
    m_remaining = int(m_units.size());
    for (auto &pointer : m_units) {
        Unit &unit = *pointer;
        unit.result.started = QDateTime::currentDateTimeUtc();
        unit.view.setOnUpdateOffered([this, &unit] {
            unit.deadline.stop();
            // Not from inside the version answer's handler: that answer
            // must not count as the first page's.
            QMetaObject::invokeMethod(
                this, [this, &unit] { startUpdate(unit); }, Qt::QueuedConnection);
        });
        connect(&unit.run, &UpdateRun::finished, this, [this, &unit](const VerifyReport &report) {
            unit.result.report = report;
            unit.result.outcome = outcomeOf(report, m_options.verifyOnly);
            done(unit);
        });
        unit.deadline.setSingleShot(true);
        connect(&unit.deadline, &QTimer::timeout, this, [this, &unit] { giveUp(unit); });
        unit.deadline.start(int(m_options.waitSeconds * 1000));
        if (m_interrupted) {
            unit.result.outcome = DeviceOutcome::Interrupted;
            done(unit);
        } else {
            unit.control.startDiscovery();
        }
    }
    if (m_remaining > 0) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    if (m_board)
        m_board->close();

    QList<DeviceResult> results;
    for (const auto &unit : m_units)
        results.append(unit->result);
    return results;
}

void FlashSession::startUpdate(Unit &unit)
{
    if (unit.finished || unit.run.running() || m_interrupted)
        return;
    unit.deadline.stop();
    unit.result.loaderVersion = unit.control.LoaderVersion();
    unit.result.runStarted = true;
    if (!m_board)
        m_console.info(prefixFor(unit) + loaderVersionText(unit.control.LoaderVersion()));
    unit.run.start();
}

void FlashSession::giveUp(Unit &unit)
{
    if (unit.finished || unit.run.running() || unit.result.runStarted)
        return;
    unit.control.FormCloseQuery();
    unit.result.outcome = DeviceOutcome::NoDevice;
    unit.view.setState(QStringLiteral("no device"));
    m_console.error(QStringLiteral("no device answered at %1:%2 within %3 s")
                        .arg(unit.result.target.name())
                        .arg(m_options.port)
                        .arg(m_options.waitSeconds));
    done(unit);
}

void FlashSession::done(Unit &unit)
{
    if (unit.finished)
        return;
    unit.finished = true;
    unit.deadline.stop();
    unit.result.finished = QDateTime::currentDateTimeUtc();
    // The device is told goodbye once, whatever became of it.
    unit.control.FormCloseQuery();
    if (unit.result.outcome == DeviceOutcome::Interrupted)
        sayInterrupted(unit);
    emit deviceDone(unit.result);
    if (--m_remaining == 0 && m_loop)
        m_loop->quit();
}

QString FlashSession::prefixFor(const Unit &unit) const
{
    return m_units.size() > 1 ? unit.result.target.name() + QStringLiteral(": ") : QString();
}

void FlashSession::sayInterrupted(const Unit &unit) const
{
    const QString who = prefixFor(unit);
    const VerifyReport &report = unit.result.report;
    if (!unit.result.runStarted) {
        m_console.error(who + QStringLiteral("interrupted before the update began: nothing was written"));
    } else if (report.lastRun == RunKind::Write && !m_options.verifyOnly) {
        m_console.error(who
                        + QStringLiteral("interrupted in the write run after page %1 of 0-223: the device's "
                                         "firmware is now incomplete")
                              .arg(report.lastPageDone));
    } else {
        m_console.error(who
                        + QStringLiteral("interrupted in the read-back after page %1 of 0-223: %2")
                              .arg(report.lastPageDone)
                              .arg(m_options.verifyOnly ? QStringLiteral("nothing was written")
                                                        : QStringLiteral("the firmware was written but not verified")));
    }
}

void FlashSession::interrupt()
{
    if (m_interrupted)
        return;
    m_interrupted = true;
    for (auto &pointer : m_units) {
        Unit &unit = *pointer;
        if (unit.finished)
            continue;
        // A run ends at its next step and reports itself aborted; a device
        // not yet found ends here.
        unit.control.FormCloseQuery();
        if (!unit.run.running()) {
            unit.result.outcome = DeviceOutcome::Interrupted;
            done(unit);
        }
    }
}

} // namespace quarnel
