/*
 * Drives every target over one shared UDP transport, each target held as a Unit whose Cycle is
 * rebuilt for each board it meets. arm builds a Cycle that looks for the device; the device's
 * update offer queues found, which checks the lot size and the loader version and calls
 * startUpdate; the run's finished signal queues updateEnded, which either retries or calls done.
 * In a one-shot run done stores the result and quits the event loop when the last unit finishes.
 * In a station done moves the slot to Watching, watchForRemoval probes until silence or an unlink
 * queues gone, and gone arms the slot again. interrupt, stopIfCounted and leave end the slots
 * through m_stopping, waiting only for those still in an update.
 */
#include "cli/session.h"

#include "cli/console.h"
#include "cli/events.h"
#include "cli/terminalview.h"
#include "control/devicecontrol.h"
#include "control/updaterun.h"
#include "link/devicelink.h"
#include "link/udptransport.h"
#include "support/loaderversion.h"

#include <QEventLoop>
#include <QTimer>
#include <QUuid>

#include <optional>

namespace quarnel {

/// Follows a run's pages as the slot's percentage: the write run is the
/// first half of an update, the read run the second.
class FlashSession::Progress : public ControlObserver {
public:
    Progress(FlashSession &session, Unit &unit, bool verifyOnly)
        : m_session(session)
        , m_unit(unit)
        , m_verifyOnly(verifyOnly)
    {
    }
    // Keeps the run's kind and page range so that each later pageDone can be scaled against them;
    // before any run starts the kind is Write.
    void runStarted(RunKind kind, int first, int last) override
    {
        m_kind = kind;
        m_first = first;
        m_last = last;
    }
    void pageDone(int page) override
    {
        const int percent = gaugePercent(page, m_first, m_last);
        // If gaugePercent gives 50, a write run shows 25 and a read run 75, so an update climbs
        // through 0-50 and then 50-100; with verifyOnly the percent is passed on unchanged.
        const int whole = m_verifyOnly ? percent : (m_kind == RunKind::Write ? percent / 2 : 50 + percent / 2);
        // setSlot emits only for a station, and Progress is only made for one.
        m_session.setSlot(m_unit, SlotState::Updating, whole);
    }

private:
    FlashSession &m_session;
    Unit &m_unit;
    bool m_verifyOnly;
    // Page range of the run now going, as handed over by runStarted.
    RunKind m_kind = RunKind::Write;
    int m_first = 0;
    int m_last = 0;
};

/// One device's link on the shared socket, its control, its run and its
/// observers, for one attachment of a board (or one look after it): made
/// anew each time, so that nothing of one board carries over to the next.
struct FlashSession::Cycle {
    Cycle(FlashSession &session, Unit &unit, bool watching);

    // Members are built in declaration order: readBack must exist before run receives *readBack,
    // link before control, and control before run.
    std::unique_ptr<FlashImage> readBack = std::make_unique<FlashImage>();
    DeviceLink link;
    TerminalView view;
    DeviceControl control;
    UpdateRun run;
    std::unique_ptr<EventObserver> events;
    std::unique_ptr<Progress> progress;
};

/// One target: a device of a one-shot run, or a station's slot.
struct FlashSession::Unit {
    enum class Phase {
        Waiting, ///< looked for
        Updating, ///< its update runs
        Watching, ///< a station's board judged: waiting for it to go
        Finished, ///< nothing more happens
    };

    // The device looked for, with the address and interface the Cycle attaches to.
    DeviceTarget target;
    QString name;
    // Position in m_units: the result's place in m_results and this unit's turn in paced probing.
    std::size_t index = 0;
    // -1 until a Cycle's view assigns a line; the Cycle constructor writes the assigned line back
    // so that every later Cycle of this unit reuses the same line.
    int boardLine = -1;
    // Replaced by each arm and watchForRemoval; reset before it is rebuilt, so at most one link
    // per unit is attached at any time.
    std::unique_ptr<Cycle> cycle;
    // Cleared by every arm: one board's verdict; attempts counts the tries of the same board.
    DeviceResult result;
    Phase phase = Phase::Waiting;
    // One-shot only: limits the wait for the device to waitSeconds and then calls giveUp.
    QTimer deadline;
    // Station only: restarted by every frame while watching, and calls gone once it fires.
    QTimer goneTimer;
    /// A port other than the device's that its address was heard from.
    std::optional<quint16> otherPort;
    /// The board last recorded on this slot holds the file: one that comes
    /// back holding it is taken for that board, not written, not recorded.
    bool lastHeldTheFile = false;
    // A station's count of boards begun on this slot; undone when the same board turns up again.
    int sequence = 0;
    // Kept across cycles, unlike result: the tallies of every verdict this slot has given.
    SlotSummary summary;
};

// With watching set, the Cycle only links and probes; otherwise it also wires the observers and
// lets version answers offer the update.
FlashSession::Cycle::Cycle(FlashSession &session, Unit &unit, bool watching)
    : link(*session.m_transport)
    , view(session.m_console, session.m_units.size() > 1 || session.m_options.station ? unit.name : QString(),
           session.m_board.get(), session.m_options.retries, unit.boardLine)
    , control(link, session.timingsFor())
    , run(control, session.m_image, *readBack, [&] {
        // Built inside an immediately called lambda so that run receives its options already
        // complete during member initialisation.
        const FlashOptions &o = session.m_options;
        // Without retries the run is the window's, answer rule included.
        const bool retrying = o.retries > 0;
        // With retries 0 the answer rule is AnyFrame and learnWait stays false; with retries 3 and
        // no fixedTimeout only the page asked for counts, and the wait is learned.
        return RunOptions{.retries = o.retries,
                          .answers = retrying ? AnswerRule::PageAskedFor : AnswerRule::AnyFrame,
                          .learnWait = retrying && !o.fixedTimeout,
                          .verifyOnly = o.verifyOnly,
                          // A station reads every board first: one that holds the
                          // file already is never written again.
                          .skipIfCurrent = o.skipIfCurrent || (o.station && !o.verifyOnly)};
    }())
{
    // view picked its line from unit.boardLine, so the board line stays fixed for the slot from
    // one Cycle to the next.
    unit.boardLine = view.boardLine();
    // Only the device's own address and port speak for it.
    session.m_transport->attach(
        link, UdpEndpoint{unit.target.address, session.m_options.port, unit.target.interfaceIndex, true});
    // A watching Cycle gets no observers and no firmware-ready flag, so its version answers never
    // offer an update.
    if (watching)
        return;
    control.addObserver(view);
    // Events go out only if setEvents was called before this arm.
    if (session.m_events) {
        events = std::make_unique<EventObserver>(*session.m_events, unit.target, unit.result.slot);
        control.addObserver(*events);
    }
    if (session.m_options.station) {
        progress = std::make_unique<Progress>(session, unit, session.m_options.verifyOnly);
        control.addObserver(*progress);
    }
    // Every version answer may offer the update; a file that would not be
    // flashed never got this far.
    control.setFirmwareReady(true);
}

// The transport is only built here with its local address and port; bind starts it.
FlashSession::FlashSession(const FlashOptions &options, const FlashImage &image, Console &console, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_image(image)
    , m_console(console)
    , m_transport(std::make_unique<UdpTransport>(QHostAddress(QHostAddress::AnyIPv4), options.localPort))
{
    // The line board is used only for several targets or a station, and only on an interactive,
    // non-quiet console.
    const bool several = m_options.targets.size() > 1 || m_options.station;
    if (several && m_console.interactive() && m_console.verbosity() != Verbosity::Quiet)
        m_board = std::make_unique<LineBoard>(m_console);
    for (const DeviceTarget &target : m_options.targets) {
        auto unit = std::make_unique<Unit>();
        unit->target = target;
        unit->name = target.name();
        unit->index = m_units.size();
        unit->summary.slot = unit->name;
        unit->deadline.setSingleShot(true);
        unit->goneTimer.setSingleShot(true);
        // The vector holds pointers, so the Unit's address stays fixed while m_units grows, and
        // the timer lambdas may keep it.
        Unit *raw = unit.get();
        connect(&unit->deadline, &QTimer::timeout, this, [this, raw] { giveUp(*raw); });
        connect(&unit->goneTimer, &QTimer::timeout, this, [this, raw] { gone(*raw); });
        m_units.push_back(std::move(unit));
    }
    // Sized up front so that done can store each one-shot result at its unit's index.
    m_results.resize(qsizetype(m_units.size()));

    // A dropped datagram from a unit's address on a port other than the device's is noted, with
    // IPv4-mapped addresses compared as IPv4; giveUp later names the last port seen.
    connect(m_transport.get(), &UdpTransport::strangerDropped, this,
            [this](const QHostAddress &sender, quint16 port, int size) {
                for (auto &unit : m_units) {
                    if (port != m_options.port
                        && sender.isEqual(unit->target.address, QHostAddress::ConvertV4MappedToIPv4))
                        unit->otherPort = port;
                }
                m_console.verbose(QStringLiteral("dropped %1 bytes from %2:%3, not a device of this run")
                                      .arg(size)
                                      .arg(sender.toString())
                                      .arg(port));
            });
    // Send failures are only shown at verbose level; the run goes on.
    connect(m_transport.get(), &UdpTransport::sendFailed, this,
            [this](const QHostAddress &to, quint16 port, const QString &reason) {
                m_console.verbose(
                    QStringLiteral("could not send to %1:%2: %3").arg(to.toString()).arg(port).arg(reason));
            });
}

FlashSession::~FlashSession()
{
    // The cycles' links go before the transport they are attached to.
    for (auto &unit : m_units)
        unit->cycle.reset();
}

// Example: 100 units give a probe interval of 100 × 20 = 2000 ms, unless searchIntervalMs is
// larger; with 64 units or fewer the defaults stay.
Timings FlashSession::timingsFor() const
{
    Timings timings{.replyTimeoutMs = m_options.timeoutMs};
    // A large batch probes its devices in turn, PacedProbeMs apart, until
    // each has answered: the absent ones' probes, which wait in the system
    // while it looks for their hardware address, then cannot crowd out the
    // present ones' frames.
    if (m_units.size() > PacedBatchSize)
        timings.probeIntervalMs = std::max(timings.searchIntervalMs, int(m_units.size()) * PacedProbeMs);
    return timings;
}

// Reports whether the transport started; errorString gives the reason when it did not.
bool FlashSession::bind() { return m_transport->start(); }

QString FlashSession::errorString() const { return m_transport->errorString(); }

QString FlashSession::prefixFor(const Unit &unit) const
{
    // Empty for a single one-shot target, whose lines need no name.
    return m_units.size() > 1 || m_options.station ? unit.name + QStringLiteral(": ") : QString();
}

void FlashSession::setSlot(Unit &unit, SlotState state, int percent)
{
    if (m_options.station)
        emit slotChanged(unit.name, state, percent);
}

// One summary per unit, in target order.
QList<SlotSummary> FlashSession::summaries() const
{
    QList<SlotSummary> all;
    for (const auto &unit : m_units)
        all.append(unit->summary);
    return all;
}

void FlashSession::arm(Unit &unit)
{
    // Dropped before the new Cycle attaches, so the old link is gone first.
    unit.cycle.reset();
    unit.phase = Unit::Phase::Waiting;
    unit.result = DeviceResult{};
    unit.result.target = unit.target;
    unit.result.mode = m_options.mode();
    unit.result.tags = m_options.tags;
    // A target's own tag replaces a session tag with the same key.
    for (auto tag = unit.target.tags.cbegin(); tag != unit.target.tags.cend(); ++tag)
        unit.result.tags.insert(tag.key(), tag.value());
    if (m_options.station)
        unit.result.slot = unit.name;
    unit.result.started = QDateTime::currentDateTimeUtc();
    // Built after result is filled in: the Cycle's event observer takes result.slot.
    unit.cycle = std::make_unique<Cycle>(*this, unit, false);
    Cycle &cycle = *unit.cycle;
    // Connections use the control as context, so they go with the Cycle when it is replaced.
    connect(&cycle.control, &DeviceControl::updateOffered, &cycle.control, [this, &unit](bool offered) {
        if (!offered || unit.phase != Unit::Phase::Waiting)
            return;
        // Not from inside the version answer's handler: that answer must
        // not count as the first page's.
        QMetaObject::invokeMethod(
            this, [this, &unit] { found(unit); }, Qt::QueuedConnection);
    });
    connect(&cycle.run, &UpdateRun::finished, &cycle.control, [this, &unit] {
        // Out of the run's own signal: what follows may end the cycle.
        QMetaObject::invokeMethod(
            this, [this, &unit] { updateEnded(unit); }, Qt::QueuedConnection);
    });
    if (m_board && m_options.station) {
        const SlotSummary &sum = unit.summary;
        // The verified count includes boards that already held the file; failed lumps together
        // failures, no data, refusals and interruptions.
        m_board->setLine(unit.boardLine,
                         QStringLiteral("%1  waiting  (%2 verified, %3 failed)")
                             .arg(unit.name)
                             .arg(sum.verified + sum.alreadyCurrent)
                             .arg(sum.failed + sum.noData + sum.refused + sum.interrupted));
    }
    // Only a one-shot run limits the wait; a station's slot waits for as long as it runs.
    if (!m_options.station)
        unit.deadline.start(int(m_options.waitSeconds * 1000));
    else if (!m_board)
        m_console.info(prefixFor(unit) + QStringLiteral("waiting for a device"));
    setSlot(unit, SlotState::Waiting);
    cycle.control.startDiscovery();
    // Example: the unit at index 3 sends its first paced probe after 60 ms.
    if (m_units.size() > PacedBatchSize) {
        // Its first probe in its turn, then one a round.
        QTimer::singleShot(int(unit.index) * PacedProbeMs, &cycle.control, [&cycle] { cycle.control.tick(); });
    }
}

void FlashSession::found(Unit &unit)
{
    // A queued call may come after the unit moved on, stopped or lost its Cycle; it then does
    // nothing.
    if (unit.phase != Unit::Phase::Waiting || m_stopping || !unit.cycle)
        return;
    // A known lot size: no board is begun beyond it.
    if (m_options.station && m_options.count > 0 && m_started >= m_options.count)
        return;
    unit.deadline.stop();
    const int version = unit.cycle->control.LoaderVersion();
    unit.result.loaderVersion = version;
    // Only the first attempt on a board counts it as begun and sends "found"; a retry's new offer
    // does not.
    if (unit.result.attempts == 0) {
        ++m_started;
        if (m_options.station)
            unit.result.sequence = ++unit.sequence;
        if (m_events) {
            QJsonObject fields{{QStringLiteral("loader_version"), loaderVersionNumber(version)}};
            m_events->write(QStringLiteral("found"), unit.target, unit.result.slot, fields);
        }
    }
    // Listing only records the device as found and closes it; nothing is written.
    if (m_options.list) {
        unit.result.outcome = Outcome::Found;
        m_console.verdict(
            QStringLiteral("%1  %2  %3")
                .arg(unit.target.address.toString(),
                     unit.target.interfaceName.isEmpty() ? QStringLiteral("-") : unit.target.interfaceName,
                     loaderVersionText(version)));
        done(unit);
        return;
    }
    // An empty requireLoader accepts every version; otherwise a version outside the list is
    // refused before any write.
    if (!m_options.requireLoader.isEmpty() && !m_options.requireLoader.contains(loaderVersionNumber(version))) {
        unit.result.outcome = Outcome::Refused;
        unit.result.message
            = QStringLiteral("loader version %1 is not one of %2: nothing was written")
                  .arg(loaderVersionNumber(version), m_options.requireLoader.join(QStringLiteral(", ")));
        m_console.error(prefixFor(unit) + unit.result.message);
        done(unit);
        return;
    }
    startUpdate(unit);
}

void FlashSession::startUpdate(Unit &unit)
{
    // After interrupt no update begins, even when one was offered just before.
    if (unit.phase != Unit::Phase::Waiting || m_interrupted)
        return;
    unit.phase = Unit::Phase::Updating;
    unit.result.runStarted = true;
    // Counted here, so a retry decision in updateEnded sees how many runs were tried.
    ++unit.result.attempts;
    if (!m_board)
        m_console.info(prefixFor(unit) + loaderVersionText(unit.cycle->control.LoaderVersion()));
    setSlot(unit, SlotState::Updating, 0);
    unit.cycle->run.start();
}

void FlashSession::updateEnded(Unit &unit)
{
    // Ignores a queued call that arrives after the unit left Updating or lost its Cycle.
    if (unit.phase != Unit::Phase::Updating || !unit.cycle)
        return;
    const VerifyReport &report = unit.cycle->run.report();
    unit.result.report = report;
    unit.result.outcome = report.outcome();
    // An aborted run ends the unit with whatever outcome the report gives, never retried, and
    // marks the session as cut short.
    if (report.aborted) {
        m_cutShort = true;
        done(unit);
        return;
    }
    // found counted this board as new because arm reset attempts; both counters are taken back,
    // done is skipped, and the slot gets no record and no tally.
    if (m_options.station && report.alreadyCurrent && unit.lastHeldTheFile) {
        // The board just judged, come back (its loader runs at every boot):
        // read, found holding the file, and left alone without a new record.
        --m_started;
        --unit.sequence;
        if (!m_board)
            m_console.info(prefixFor(unit)
                           + QStringLiteral("the same board again, already holding the file: "
                                            "remove the device"));
        if (m_board)
            m_board->setLine(unit.boardLine, unit.name + QStringLiteral("  already holds the file, remove the device"),
                             LineBoard::State::Verified);
        unit.cycle->control.close();
        QMetaObject::invokeMethod(
            this, [this, &unit] { watchForRemoval(unit); }, Qt::QueuedConnection);
        return;
    }
    // Example: with 3 attempts allowed, failures at attempts 1 and 2 go round again, a failure at
    // attempt 3 goes to done; only Failed and NoData are retried.
    const bool again = (unit.result.outcome == Outcome::Failed || unit.result.outcome == Outcome::NoData)
        && unit.result.attempts < m_options.attempts && !m_interrupted;
    if (again) {
        m_console.info(prefixFor(unit)
                       + QStringLiteral("attempt %1 of %2 did not verify: updating again from the start once the "
                                        "device answers")
                             .arg(unit.result.attempts)
                             .arg(m_options.attempts));
        // The Cycle is kept: back in Waiting, the next updateOffered reaches found, which does not
        // count the board again because attempts is above 0.
        unit.phase = Unit::Phase::Waiting;
        if (!m_options.station)
            unit.deadline.start(int(m_options.waitSeconds * 1000));
        // The device may already be answering: its next version answer
        // offers the update again.
        return;
    }
    done(unit);
}

void FlashSession::giveUp(Unit &unit)
{
    // The deadline may fire after the device was found; only a unit still waiting gives up.
    if (unit.phase != Unit::Phase::Waiting)
        return;
    // A device that stayed away after a failed attempt keeps that verdict.
    if (unit.result.runStarted) {
        done(unit);
        return;
    }
    unit.result.outcome = Outcome::NoDevice;
    unit.cycle->view.showNoDevice();
    QString line = prefixFor(unit)
        + QStringLiteral("no device answered at %1:%2 within %3 s")
              .arg(unit.name)
              .arg(m_options.port)
              .arg(m_options.waitSeconds);
    if (unit.otherPort)
        line += QStringLiteral(" (its address answered from port %1, which is not the device's)").arg(*unit.otherPort);
    m_console.error(line);
    done(unit);
}

namespace {

/// What went wrong, in the words a slot's line gives it.
QString failureWords(const DeviceResult &result)
{
    // Failed and every other outcome fall through to the report, which tells an incomplete write
    // run from a failed comparison.
    switch (result.outcome) {
    case Outcome::NoData:
        return QStringLiteral("no data from device");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::Refused:
        return result.message;
    default:
        break;
    }
    return result.report.matchedButWriteIncomplete() ? QStringLiteral("write run incomplete")
                                                     : QStringLiteral("verify failed");
}

} // namespace

void FlashSession::done(Unit &unit)
{
    // Guards against a second verdict for the same board, for example from interrupt racing a
    // queued call.
    if (unit.phase == Unit::Phase::Finished || unit.phase == Unit::Phase::Watching)
        return;
    unit.deadline.stop();
    unit.result.finished = QDateTime::currentDateTimeUtc();
    // A fresh identifier for each verdict, so every record is told apart even on the same slot.
    unit.result.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The device is told goodbye once, whatever became of it.
    if (unit.cycle)
        unit.cycle->control.close();
    if (unit.result.outcome == Outcome::Interrupted)
        sayInterrupted(unit);

    SlotSummary &summary = unit.summary;
    // NoDevice and Found change no tally, so stopIfCounted does not count them.
    switch (unit.result.outcome) {
    case Outcome::Verified:
        ++summary.verified;
        break;
    case Outcome::AlreadyCurrent:
        ++summary.alreadyCurrent;
        break;
    case Outcome::NoData:
        ++summary.noData;
        break;
    case Outcome::Interrupted:
        ++summary.interrupted;
        break;
    case Outcome::Refused:
        ++summary.refused;
        break;
    case Outcome::Failed:
        ++summary.failed;
        break;
    case Outcome::NoDevice:
    case Outcome::Found:
        break;
    }
    const bool good = unit.result.outcome == Outcome::Verified || unit.result.outcome == Outcome::AlreadyCurrent;
    // Read by the next board's updateEnded to tell the same board coming back from a new one.
    unit.lastHeldTheFile = good;
    if (m_events)
        m_events->verdict(unit.result);
    emit deviceDone(unit.result);
    setSlot(unit, good ? SlotState::Verified : SlotState::Failed);

    // One-shot: the unit is finished, its result stored in target order, and the loop quits once
    // the last unit is done.
    if (!m_options.station) {
        unit.phase = Unit::Phase::Finished;
        m_results[qsizetype(unit.index)] = unit.result;
        if (--m_remaining == 0 && m_loop)
            m_loop->quit();
        return;
    }
    const QString verdict = good
        ? (unit.result.outcome == Outcome::AlreadyCurrent ? QStringLiteral("already held the file, remove the device")
                                                          : QStringLiteral("verified, remove the device"))
        : QStringLiteral("FAILED: %1, remove the device").arg(failureWords(unit.result));
    if (m_board)
        m_board->setLine(unit.boardLine,
                         QStringLiteral("%1  %2  (%3 verified, %4 failed)")
                             .arg(unit.name, verdict)
                             .arg(summary.verified + summary.alreadyCurrent)
                             .arg(summary.failed + summary.noData + summary.refused + summary.interrupted),
                         good ? LineBoard::State::Verified : LineBoard::State::Failed);
    else
        m_console.info(prefixFor(unit) + verdict);
    // Once stopping, a slot that just gave its verdict ends instead of watching, and leave may
    // quit the loop.
    if (m_stopping) {
        unit.phase = Unit::Phase::Finished;
        leave();
        return;
    }
    // Set before the queued watchForRemoval, so that leave and interrupt already treat the slot as
    // watching.
    unit.phase = Unit::Phase::Watching;
    QMetaObject::invokeMethod(
        this, [this, &unit] { watchForRemoval(unit); }, Qt::QueuedConnection);
    // Runs after the watch is queued: if it stops the session, watchForRemoval sees m_stopping and
    // ends the slot.
    stopIfCounted();
}

void FlashSession::watchForRemoval(Unit &unit)
{
    // stopIfCounted or interrupt may have stopped the session while this call waited in the queue.
    if (m_stopping) {
        unit.phase = Unit::Phase::Finished;
        leave();
        return;
    }
    // A fresh link that only probes: any answer says the board is still
    // there, silence for --gone-after or an unlink says it went.
    unit.phase = Unit::Phase::Watching;
    unit.cycle.reset();
    unit.cycle = std::make_unique<Cycle>(*this, unit, true);
    DeviceControl &control = unit.cycle->control;
    // Example: goneAfterSeconds 2.5 gives 2500 ms; each answer restarts that wait.
    const int goneAfterMs = int(m_options.goneAfterSeconds * 1000);
    connect(&control, &DeviceControl::frameReceived, &control,
            [&unit, goneAfterMs] { unit.goneTimer.start(goneAfterMs); });
    connect(&control, &DeviceControl::unlinked, &control, [this, &unit] {
        QMetaObject::invokeMethod(
            this, [this, &unit] { gone(unit); }, Qt::QueuedConnection);
    });
    // Started before any answer, so a board that never answers is also taken as gone.
    unit.goneTimer.start(goneAfterMs);
    control.startDiscovery();
}

void FlashSession::gone(Unit &unit)
{
    // Only a watching slot can lose its board; a late timer or unlink after it ended does nothing.
    if (unit.phase != Unit::Phase::Watching)
        return;
    unit.goneTimer.stop();
    if (m_events)
        m_events->write(QStringLiteral("gone"), unit.target, unit.name);
    if (!m_board)
        m_console.info(prefixFor(unit) + QStringLiteral("device removed"));
    setSlot(unit, SlotState::Gone);
    if (m_stopping) {
        unit.phase = Unit::Phase::Finished;
        leave();
        return;
    }
    // The slot goes back to waiting for the next board with a fresh result.
    arm(unit);
}

void FlashSession::stopIfCounted()
{
    // A count of 0 or less means no limit.
    if (m_options.count <= 0)
        return;
    // Verdicts of every slot together: with a count of 5 and two slots, the session stops once
    // their tallies add up to 5.
    int verdicts = 0;
    for (const auto &unit : m_units) {
        const SlotSummary &s = unit->summary;
        verdicts += s.verified + s.alreadyCurrent + s.failed + s.noData + s.interrupted + s.refused;
    }
    if (verdicts < m_options.count)
        return;
    m_stopping = true;
    leave();
}

void FlashSession::leave()
{
    // Every slot that is not in the middle of an update ends now; one that
    // is ends once its verdict is recorded.
    bool busy = false;
    for (auto &unit : m_units) {
        // A slot still updating is left alone: its verdict reaches done, which calls leave again
        // while stopping.
        if (unit->phase == Unit::Phase::Updating) {
            busy = true;
            continue;
        }
        // Watching and waiting slots stop their timers, close the device and finish.
        if (unit->phase != Unit::Phase::Finished) {
            unit->goneTimer.stop();
            if (unit->cycle)
                unit->cycle->control.close();
            unit->phase = Unit::Phase::Finished;
        }
    }
    if (!busy && m_loop)
        m_loop->quit();
}

QList<DeviceResult> FlashSession::run()
{
    // Set before arming, because done lowers it for every unit that finishes.
    m_remaining = int(m_units.size());
    for (auto &unit : m_units) {
        // Interrupted before the run began: each unit is closed as interrupted without looking for
        // the device.
        if (m_interrupted) {
            unit->result.target = unit->target;
            unit->result.outcome = Outcome::Interrupted;
            done(*unit);
        } else {
            arm(*unit);
        }
    }
    // A one-shot run whose units all finished already never enters the loop.
    const bool over = m_options.station ? m_stopping && m_loop : m_remaining == 0;
    if (!over) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    if (m_board)
        m_board->close();
    // A station returns nothing here: its verdicts went out one by one through deviceDone.
    return m_options.station ? QList<DeviceResult>{} : m_results;
}

void FlashSession::sayInterrupted(const Unit &unit) const
{
    const QString who = prefixFor(unit);
    const VerifyReport &report = unit.result.report;
    // Three cases: no update had begun, the write run was cut (unless verifyOnly), or the
    // read-back was cut, where lastPageWritten tells whether anything had been written.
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
                              .arg(m_options.verifyOnly || report.lastPageWritten < 0
                                       ? QStringLiteral("nothing was written")
                                       : QStringLiteral("the firmware was written but not verified")));
    }
}

void FlashSession::interrupt()
{
    // A second call does nothing.
    if (m_interrupted)
        return;
    m_interrupted = true;
    m_stopping = true;
    for (auto &pointer : m_units) {
        Unit &unit = *pointer;
        switch (unit.phase) {
        // done is not called here: the closed control makes the run abort, and updateEnded records
        // the verdict.
        case Unit::Phase::Updating:
            // The run ends at its next step and reports itself aborted.
            m_cutShort = true;
            unit.cycle->control.close();
            break;
        case Unit::Phase::Waiting:
            // A station's waiting slot has no board, so it ends without a record; a one-shot
            // target gets an Interrupted verdict, which also counts it down.
            if (m_options.station) {
                unit.phase = Unit::Phase::Finished;
                if (unit.cycle)
                    unit.cycle->control.close();
            } else {
                unit.result.outcome = Outcome::Interrupted;
                done(unit);
            }
            break;
        case Unit::Phase::Watching:
            unit.goneTimer.stop();
            if (unit.cycle)
                unit.cycle->control.close();
            unit.phase = Unit::Phase::Finished;
            break;
        case Unit::Phase::Finished:
            break;
        }
    }
    // A one-shot run quits through done's countdown; a station needs leave to quit once no slot is
    // updating.
    if (m_options.station)
        leave();
}

} // namespace quarnel
