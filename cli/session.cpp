#include "cli/session.h"

#include "cli/console.h"
#include "cli/terminalview.h"
#include "control/devicecontrol.h"
#include "control/updaterun.h"
#include "link/devicelink.h"
#include "link/udptransport.h"
#include "support/loaderversion.h"

#include <QEventLoop>
#include <QTimer>

#include <optional>

namespace quarnel {

/// Everything of one device: its link on the shared socket, its control,
/// its run, its view and what became of it.
struct FlashSession::Unit {
    Unit(const FlashOptions &options, const DeviceTarget &target, UdpTransport &transport, const FlashImage &image,
         Console &console, LineBoard *board, bool named)
        : link(transport)
        , view(console, named ? target.name() : QString(), board, options.retries)
        , control(link, Timings{.replyTimeoutMs = options.timeoutMs})
        , run(control, image, *readBack, runOptionsFor(options))
    {
        result.target = target;
        // Only the device's own address and port speak for it.
        transport.attach(link, UdpEndpoint{target.address, options.port, target.interfaceIndex, true});
        control.addObserver(view);
        // Every version answer may offer the update; a file that would not
        // be flashed never got this far.
        control.setFirmwareReady(true);
    }

    static RunOptions runOptionsFor(const FlashOptions &options)
    {
        // Without retries the run is the window's, answer rule included.
        const bool retrying = options.retries > 0;
        return RunOptions{.retries = options.retries,
                          .answers = retrying ? AnswerRule::PageAskedFor : AnswerRule::AnyFrame,
                          .learnWait = retrying && !options.fixedTimeout,
                          .verifyOnly = options.verifyOnly};
    }

    std::unique_ptr<FlashImage> readBack = std::make_unique<FlashImage>();
    DeviceLink link;
    TerminalView view;
    DeviceControl control;
    UpdateRun run;
    QTimer deadline;
    DeviceResult result;
    /// A port other than the device's that its address was heard from.
    std::optional<quint16> otherPort;
    bool finished = false;
};

FlashSession::FlashSession(const FlashOptions &options, const FlashImage &image, Console &console, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_image(image)
    , m_console(console)
    , m_transport(std::make_unique<UdpTransport>(QHostAddress(QHostAddress::AnyIPv4), options.localPort))
{
    const bool batch = m_options.targets.size() > 1;
    if (batch && m_console.interactive() && m_console.verbosity() != Verbosity::Quiet)
        m_board = std::make_unique<LineBoard>(m_console);
    for (const DeviceTarget &target : m_options.targets)
        m_units.push_back(
            std::make_unique<Unit>(m_options, target, *m_transport, m_image, m_console, m_board.get(), batch));

    connect(m_transport.get(), &UdpTransport::strangerDropped, this,
            [this](const QHostAddress &sender, quint16 port, int size) {
                for (auto &unit : m_units) {
                    if (port != m_options.port
                        && sender.isEqual(unit->result.target.address, QHostAddress::ConvertV4MappedToIPv4))
                        unit->otherPort = port;
                }
                m_console.verbose(QStringLiteral("dropped %1 bytes from %2:%3, not a device of this run")
                                      .arg(size)
                                      .arg(sender.toString())
                                      .arg(port));
            });
    connect(m_transport.get(), &UdpTransport::sendFailed, this,
            [this](const QHostAddress &to, quint16 port, const QString &reason) {
                m_console.verbose(
                    QStringLiteral("could not send to %1:%2: %3").arg(to.toString()).arg(port).arg(reason));
            });
}

FlashSession::~FlashSession() = default;

bool FlashSession::bind() { return m_transport->start(); }

QString FlashSession::errorString() const { return m_transport->errorString(); }

QList<DeviceResult> FlashSession::run()
{
    m_remaining = int(m_units.size());
    for (auto &pointer : m_units) {
        Unit &unit = *pointer;
        unit.result.started = QDateTime::currentDateTimeUtc();
        connect(&unit.control, &DeviceControl::updateOffered, this, [this, &unit](bool offered) {
            if (!offered || unit.result.runStarted)
                return;
            unit.deadline.stop();
            // Not from inside the version answer's handler: that answer
            // must not count as the first page's.
            QMetaObject::invokeMethod(
                this, [this, &unit] { startUpdate(unit); }, Qt::QueuedConnection);
        });
        connect(&unit.run, &UpdateRun::finished, this, [this, &unit](const VerifyReport &report) {
            unit.result.report = report;
            unit.result.outcome = report.outcome();
            done(unit);
        });
        unit.deadline.setSingleShot(true);
        connect(&unit.deadline, &QTimer::timeout, this, [this, &unit] { giveUp(unit); });
        unit.deadline.start(int(m_options.waitSeconds * 1000));
        if (m_interrupted) {
            unit.result.outcome = Outcome::Interrupted;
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
    unit.control.close();
    unit.result.outcome = Outcome::NoDevice;
    unit.view.showNoDevice();
    QString line = prefixFor(unit)
        + QStringLiteral("no device answered at %1:%2 within %3 s")
              .arg(unit.result.target.name())
              .arg(m_options.port)
              .arg(m_options.waitSeconds);
    if (unit.otherPort)
        line += QStringLiteral(" (its address answered from port %1, which is not the device's)").arg(*unit.otherPort);
    m_console.error(line);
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
    unit.control.close();
    if (unit.result.outcome == Outcome::Interrupted)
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
        unit.control.close();
        if (!unit.run.running()) {
            unit.result.outcome = Outcome::Interrupted;
            done(unit);
        }
    }
}

} // namespace quarnel
