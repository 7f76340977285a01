#include "station/station.h"

#include "control/devicecontrol.h"
#include "control/updaterun.h"
#include "link/devicelink.h"
#include "link/transport.h"
#include "support/loaderversion.h"

#include <QCryptographicHash>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <optional>
#include <utility>

namespace quarnel {

/// Hands one cycle's control and run events to the station's observers,
/// with the slot they are about, and follows the pages as the update's
/// progress: computed here once for every view.
class Station::Relay : public ControlObserver {
public:
    Relay(Station &station, Slot &slot)
        : m_station(station)
        , m_slot(slot)
    {
    }
    void runStarted(RunKind kind, int first, int last) override;
    void pageDone(int page) override;
    void runEnded(RunKind kind) override;
    void outcome(Outcome outcome) override;
    void updateFinished(const VerifyReport &report) override;
    void replyTimedOut(RunKind kind, int page, int waitedMs) override;
    void pageResent(RunKind kind, int page, int attempt) override;

private:
    Station &m_station;
    Slot &m_slot;
    UpdateProgress m_progress;
    bool m_written = false; ///< a write run began in this update
};

/// One device's link on the shared transport, its control, its run and
/// its relay, for one attachment of a board (or one look after it): made
/// anew each time, so that nothing of one board carries over to the next.
struct Station::Cycle {
    Cycle(Station &station, Slot &slot, bool watching);

    std::unique_ptr<FlashImage> readBack = std::make_unique<FlashImage>();
    DeviceLink link;
    DeviceControl control;
    UpdateRun run;
    Relay relay;
};

/// One target: a device of a one-shot run, or a station's slot.
struct Station::Slot {
    enum class Phase {
        Waiting, ///< looked for
        Updating, ///< its update runs
        Held, ///< judged, its record waits for room
        Parked, ///< paused, or at fault: no cycle, nothing sent
        Labelling, ///< found: its label is awaited before any page frame
        Gating, ///< found: the gate (or the history the limit needs) decides whether it is written
        Watching, ///< a station's board judged: waiting for it to go
        Finished, ///< nothing more happens
    };

    SlotStatus status;
    std::unique_ptr<Cycle> cycle;
    DeviceResult result;
    Phase phase = Phase::Waiting;
    QTimer deadline;
    QTimer goneTimer;
    /// A port other than the device's that its address was heard from.
    std::optional<quint16> otherPort;
    /// The board last recorded on this slot holds the file: one that comes
    /// back holding it is taken for that board, not written, not recorded.
    bool lastHeldTheFile = false;
    /// What the board last failed on this slot held when it was judged: one
    /// that comes back holding just that is the same board, not written
    /// again, not recorded again, until a good board has been on the slot.
    QByteArray lastFailedImage;
    /// Probes sent to the board watched since its last answer: a gap means
    /// it may not be the same board.
    int probesUnanswered = 0;
    int gateTicket = 0; ///< which admission a gate's answer is for
    bool awaitingHistory = false; ///< Gating: for the retest limit's history, not the gate
    bool toldNotBegun = false; ///< this cycle's board was said not to be begun
    StationObserver::NotBegun notBegun = StationObserver::NotBegun::LotComplete; ///< and why
    /// The state and reason last told to the observers (none before the first).
    std::optional<std::pair<SlotState, SlotReason>> told;
    QTimer interfaceTimer;
    int sequence = 0;
};

namespace {

Timings timingsFor(const StationPolicy &policy, std::size_t devices, bool paced, bool watching, int pacedProbeMs)
{
    Timings timings{.searchIntervalMs = policy.searchIntervalMs, .replyTimeoutMs = policy.timeoutMs};
    // In a large batch the probes to absent targets, which wait in the
    // system while it looks for their hardware address, must not crowd out
    // the present ones' frames: the station probes its silent targets
    // itself, a bounded number at a time, and a judged board that stays
    // silent is probed in turn, pacedProbeMs apart.
    if (paced)
        timings.probeIntervalMs = watching ? std::max(timings.searchIntervalMs, int(devices) * pacedProbeMs) : -1;
    return timings;
}

/// What a board holds in the pages an update writes, as a digest.
QByteArray imageDigest(const FlashImage &image, const DeviceGeometry &geometry)
{
    const auto begin = std::size_t(geometry.firstUpdatePage) * std::size_t(PageSize);
    const auto size = std::size_t(geometry.updatePages()) * std::size_t(PageSize);
    return QCryptographicHash::hash(QByteArrayView(image.data() + begin, qsizetype(size)), QCryptographicHash::Sha256);
}

/// The run a board gets; failedImage: what the board last failed on the
/// slot held, which is not written over again.
RunOptions runOptionsFor(const StationPolicy &policy, const QByteArray &failedImage)
{
    // Without retries the run is the window's, answer rule included.
    const bool retrying = policy.retries > 0;
    const bool verifyOnly = policy.mode == RunMode::Verify;
    return RunOptions{.retries = policy.retries,
                      .answers = retrying ? AnswerRule::PageAskedFor : AnswerRule::AnyFrame,
                      .learnWait = retrying && !policy.fixedTimeout,
                      .verifyOnly = verifyOnly,
                      // A station reads every board first: one that holds the
                      // file already is never written again.
                      .skipIfCurrent = policy.skipIfCurrent || (policy.station && !verifyOnly),
                      .geometry = policy.geometry,
                      .writeAllowed = failedImage.isEmpty()
                          ? std::function<bool(const FlashImage &)>()
                          : [failedImage, geometry = policy.geometry](const FlashImage &found) {
                                return imageDigest(found, geometry) != failedImage;
                            }};
}

} // namespace

Station::Cycle::Cycle(Station &station, Slot &slot, bool watching)
    : link(station.m_transport)
    , control(link, timingsFor(station.m_policy, station.m_slots.size(), station.pacedBatch(), watching, PacedProbeMs))
    , run(control, station.m_image, *readBack, runOptionsFor(station.m_policy, slot.lastFailedImage))
    , relay(station, slot)
{
    station.m_transport.attach(link, slot.status.target.endpoint(station.m_policy.port));
    connect(&control, &DeviceControl::frameReceived, &control, [&station, &slot] { station.frameFrom(slot); });
    connect(&control, &DeviceControl::probeWanted, &control, [&station, &slot] { station.queueProbe(slot); });
    if (watching)
        return;

    control.addObserver(relay);
    // Every version answer may offer the update; a file that would not be
    // flashed never got this far.
    control.setFirmwareReady(true);
}

void Station::Relay::runStarted(RunKind kind, int first, int last)
{
    if (kind == RunKind::Write)
        m_written = true;
    // The read before any write, of what the board holds, is a look, not
    // the read-back.
    const StationPolicy &policy = m_station.m_policy;
    const bool looksFirst = policy.mode == RunMode::Update && (policy.skipIfCurrent || policy.station);
    m_progress = UpdateProgress{.run = kind,
                                .page = first - 1,
                                .first = first,
                                .last = last,
                                .done = 0,
                                .total = last - first + 1,
                                .runPercent = 0,
                                .percent = m_progress.percent,
                                .checking = kind == RunKind::Read && !m_written && looksFirst};
    m_station.notify([&](StationObserver &o) { o.runStarted(m_slot.status, m_progress); });
}

void Station::Relay::pageDone(int page)
{
    UpdateProgress &p = m_progress;
    p.page = page;
    p.done = page - p.first + 1;
    p.runPercent = gaugePercent(page, p.first, p.last);
    const bool verifyOnly = m_station.m_policy.mode == RunMode::Verify;
    // The look before the write is not the update's progress yet.
    p.percent = p.checking ? 0
        : verifyOnly       ? p.runPercent
                           : (p.run == RunKind::Write ? p.runPercent / 2 : 50 + p.runPercent / 2);
    m_station.setState(m_slot, SlotState::Updating, p.percent);
    m_station.notify([&](StationObserver &o) { o.progress(m_slot.status, p); });
}

void Station::Relay::runEnded(RunKind kind)
{
    m_station.notify([&](StationObserver &o) { o.runEnded(m_slot.status, kind); });
}

void Station::Relay::outcome(Outcome outcome)
{
    if (outcome == Outcome::NoData)
        m_station.notify([&](StationObserver &o) { o.deviceSilent(m_slot.status); });
}

void Station::Relay::updateFinished(const VerifyReport &report)
{
    m_station.notify([&](StationObserver &o) { o.updateEnded(m_slot.status, report); });
}

void Station::Relay::replyTimedOut(RunKind kind, int page, int waitedMs)
{
    m_station.notify([&](StationObserver &o) { o.replyTimedOut(m_slot.status, kind, page, waitedMs); });
}

void Station::Relay::pageResent(RunKind kind, int page, int attempt)
{
    const int retries = m_station.m_policy.retries;
    m_station.notify([&](StationObserver &o) { o.pageResent(m_slot.status, kind, page, attempt, retries); });
}

Station::Station(Transport &transport, const QList<DeviceTarget> &targets, StationPolicy policy,
                 const FlashImage &image, QObject *parent)
    : QObject(parent)
    , m_transport(transport)
    , m_policy(std::move(policy))
    , m_image(image)
    , m_probeTimer(new QTimer(this))
    , m_holdTimer(new QTimer(this))
{
    m_probeTimer->setSingleShot(true);
    connect(m_probeTimer, &QTimer::timeout, this, &Station::probeSilent);
    for (const DeviceTarget &target : targets) {
        auto slot = std::make_unique<Slot>();
        slot->status.index = int(m_slots.size());
        slot->status.target = target;
        slot->status.name = target.name();
        slot->status.summary.slot = slot->status.name;
        slot->deadline.setSingleShot(true);
        slot->goneTimer.setSingleShot(true);
        slot->interfaceTimer.setInterval(1000);
        Slot *raw = slot.get();
        connect(&slot->interfaceTimer, &QTimer::timeout, this, [this, raw] {
            if (raw->phase == Slot::Phase::Waiting && !raw->cycle && resolveInterface(*raw))
                arm(*raw);
        });
        connect(&slot->deadline, &QTimer::timeout, this, [this, raw] { giveUp(*raw); });
        connect(&slot->goneTimer, &QTimer::timeout, this, [this, raw] { gone(*raw); });
        m_slots.push_back(std::move(slot));
    }
    m_holdTimer->setInterval(1000);
    connect(m_holdTimer, &QTimer::timeout, this, &Station::keepHeldRecords);
    connect(&m_transport, &Transport::strangerDropped, this, &Station::strangerDropped);
    connect(&m_transport, &Transport::sendFailed, this, &Station::sendFailed);
}

Station::~Station()
{
    // The cycles' links go before the transport they are attached to.
    for (auto &slot : m_slots)
        slot->cycle.reset();
}

void Station::addObserver(StationObserver &observer) { m_observers.append(&observer); }

void Station::setLastVerdicts(const QHash<QString, bool> &heldTheFile)
{
    for (auto &slot : m_slots)
        slot->lastHeldTheFile = heldTheFile.value(slot->status.name, false);
}

const SlotStatus &Station::slot(int index) const { return m_slots.at(std::size_t(index))->status; }

QList<SlotSummary> Station::summaries() const
{
    QList<SlotSummary> all;
    for (const auto &slot : m_slots)
        all.append(slot->status.summary);
    return all;
}

QList<DeviceResult> Station::results() const
{
    QList<DeviceResult> all;
    if (m_policy.station)
        return all;
    for (const auto &slot : m_slots)
        all.append(slot->result);
    return all;
}

void Station::setState(Slot &slot, SlotState state, int percent, bool restart)
{
    slot.status.state = state;
    slot.status.percent = percent;
    tellState(slot, restart);
}

SlotReason Station::reasonOf(const Slot &slot) const
{
    if (std::find(m_held.cbegin(), m_held.cend(), &slot) != m_held.cend())
        return SlotReason::RecordHeld;
    if (slot.status.state == SlotState::Paused)
        return SlotReason::Paused;
    if (slot.status.state == SlotState::Fault)
        return SlotReason::Fault;
    if (slot.status.interfaceMissing)
        return SlotReason::InterfaceMissing;
    if (!slot.status.sendError.isEmpty())
        return SlotReason::CannotSend;
    if (slot.phase == Slot::Phase::Labelling)
        return SlotReason::Scan;
    if (slot.phase == Slot::Phase::Gating)
        return slot.awaitingHistory ? SlotReason::HistoryUnread : SlotReason::Gate;
    if (slot.toldNotBegun)
        return slot.notBegun == StationObserver::NotBegun::LotComplete ? SlotReason::LotComplete
                                                                       : SlotReason::RoomWanted;
    return SlotReason::None;
}

void Station::tellState(Slot &slot, bool restart)
{
    slot.status.reason = reasonOf(slot);
    const std::pair now{slot.status.state, slot.status.reason};
    if (!restart && slot.told == now)
        return;
    slot.told = now;
    notify([&](StationObserver &o) { o.stateChanged(slot.status); });
}

void Station::strangerDropped(const QHostAddress &sender, quint16 port, int size)
{
    for (auto &slot : m_slots) {
        if (port != m_policy.port && sender.isEqual(slot->status.target.address, QHostAddress::ConvertV4MappedToIPv4))
            slot->otherPort = port;
    }
    notify([&](StationObserver &o) { o.strangerDropped(sender, port, size); });
}

void Station::sendFailed(const Endpoint &endpoint, const QString &reason)
{
    for (auto &pointer : m_slots) {
        Slot &slot = *pointer;
        const DeviceTarget &target = slot.status.target;
        if (target.address != endpoint.address || target.interfaceIndex != endpoint.interfaceIndex)
            continue;
        const bool first = slot.status.sendError.isEmpty();
        slot.status.sendError = reason;
        if (first) {
            tellState(slot);
            notify([&](StationObserver &o) { o.sendFailed(slot.status, reason); });
        }
        // An adapter plugged out and in again keeps its name, not its index.
        const int before = target.interfaceIndex;
        if (!target.interfaceName.isEmpty() && resolveInterface(slot) && slot.status.target.interfaceIndex != before
            && slot.cycle)
            m_transport.attach(slot.cycle->link, slot.status.target.endpoint(m_policy.port));
    }
}

bool Station::resolveInterface(Slot &slot)
{
    DeviceTarget &target = slot.status.target;
    if (target.interfaceName.isEmpty())
        return true;
    const int index = QNetworkInterface::interfaceIndexFromName(target.interfaceName);
    const bool missing = index <= 0;
    if (!missing)
        target.interfaceIndex = index;
    if (missing != slot.status.interfaceMissing) {
        slot.status.interfaceMissing = missing;
        tellState(slot);
        notify([&](StationObserver &o) { o.interfaceMissing(slot.status, missing); });
    }
    return !missing;
}

bool Station::silent(const Slot &slot)
{
    return slot.phase == Slot::Phase::Waiting && slot.cycle && slot.cycle->control.discovering()
        && !slot.cycle->control.Connected();
}

bool Station::probeOut(const Slot &slot) const
{
    return std::any_of(m_probesOut.cbegin(), m_probesOut.cend(),
                       [&slot](const ProbeOut &out) { return out.slot == &slot; });
}

void Station::queueProbe(Slot &slot)
{
    if (m_silent.contains(&slot) || probeOut(slot))
        return;
    m_silent.append(&slot);
    // The first probes go out at the usual time after the start.
    if (!m_probeTimer->isActive())
        m_probeTimer->start(m_policy.searchIntervalMs);
}

void Station::probeSilent()
{
    // A probe answered, or whose target is no longer looked for, is out no
    // longer; one unanswered past its hold puts its target back in line.
    for (auto out = m_probesOut.begin(); out != m_probesOut.end();) {
        if (!silent(*out->slot)) {
            out = m_probesOut.erase(out);
        } else if (out->counts.hasExpired()) {
            m_silent.append(out->slot);
            out = m_probesOut.erase(out);
        } else {
            ++out;
        }
    }
    while (m_probesOut.size() < SilentProbesOut && !m_silent.isEmpty()) {
        Slot *slot = m_silent.takeFirst();
        if (!silent(*slot) || probeOut(*slot))
            continue;
        m_probesOut.append({slot, QDeadlineTimer(SilentProbeHoldMs)});
        slot->cycle->control.tick();
    }
    // Next when the oldest probe out stops counting; an answer comes sooner.
    if (!m_probesOut.isEmpty())
        m_probeTimer->start(int(std::max<qint64>(1, m_probesOut.first().counts.remainingTime())));
}

void Station::frameFrom(Slot &slot)
{
    // An answer to a silent target's probe makes room for the next one, once
    // this answer has been handled.
    if (pacedBatch() && probeOut(slot))
        m_probeTimer->start(0);
    if (!slot.status.sendError.isEmpty()) {
        slot.status.sendError.clear();
        tellState(slot);
        notify([&](StationObserver &o) { o.sendFailed(slot.status, QString()); });
    }
}

int Station::goneAfterMs() const
{
    const int interval = m_policy.searchIntervalMs;
    return std::max(int(m_policy.goneAfterSeconds * 1000), 2 * interval + interval / 2);
}

DeviceResult Station::freshResult(const Slot &slot) const
{
    DeviceResult result;
    result.target = slot.status.target;
    result.mode = m_policy.mode;
    result.tags = m_policy.tags;
    for (auto tag = result.target.tags.cbegin(); tag != result.target.tags.cend(); ++tag)
        result.tags.insert(tag.key(), tag.value());
    if (m_policy.station)
        result.slot = slot.status.name;
    result.lot = m_policy.lot;
    result.started = QDateTime::currentDateTimeUtc();
    return result;
}

void Station::start()
{
    if (m_started)
        return;
    m_started = true;
    m_remaining = int(m_slots.size());
    for (auto &slot : m_slots) {
        if (m_interrupted) {
            slot->result = freshResult(*slot);
            slot->result.outcome = Outcome::Interrupted;
            judge(*slot);
        } else {
            arm(*slot);
        }
    }
    if (m_slots.empty() || (m_policy.station && m_stopping))
        leave();
}

bool Station::setPaused(int index, bool paused)
{
    if (!m_policy.station || index < 0 || index >= slotCount() || m_finished)
        return false;
    Slot &slot = *m_slots[std::size_t(index)];
    if (slot.status.paused == paused)
        return true;
    slot.status.paused = paused;
    if (paused) {
        // Between boards at once; an update in progress runs to its verdict.
        if (slot.phase == Slot::Phase::Waiting && slot.result.attempts == 0)
            parkIfPaused(slot);
        else if (slot.phase == Slot::Phase::Watching)
            parkIfPaused(slot);
    } else if (slot.phase == Slot::Phase::Parked && !slot.status.fault) {
        if (m_stopping) {
            finishSlot(slot);
        } else {
            arm(slot);
        }
    }
    notify([&](StationObserver &o) { o.paused(slot.status, paused); });
    return true;
}

bool Station::parkIfPaused(Slot &slot)
{
    if (!slot.status.paused)
        return false;
    slot.goneTimer.stop();
    slot.deadline.stop();
    slot.cycle.reset();
    slot.phase = Slot::Phase::Parked;
    setState(slot, SlotState::Paused);
    return true;
}

void Station::arm(Slot &slot)
{
    slot.cycle.reset();
    slot.phase = Slot::Phase::Waiting;
    slot.result = freshResult(slot);
    slot.toldNotBegun = false;
    slot.awaitingHistory = false;
    // A slot whose interface is not there waits for it, sending nothing:
    // without it, frames would go out wherever the routes say.
    if (!resolveInterface(slot)) {
        setState(slot, SlotState::Waiting);
        if (!slot.interfaceTimer.isActive())
            slot.interfaceTimer.start();
        return;
    }
    slot.interfaceTimer.stop();
    slot.cycle = std::make_unique<Cycle>(*this, slot, false);
    Cycle &cycle = *slot.cycle;
    connect(&cycle.control, &DeviceControl::updateOffered, &cycle.control, [this, &slot](bool offered) {
        if (!offered || slot.phase != Slot::Phase::Waiting)
            return;
        // Not from inside the version answer's handler: that answer must
        // not count as the first page's.
        QMetaObject::invokeMethod(
            this, [this, &slot] { found(slot); }, Qt::QueuedConnection);
    });
    connect(&cycle.run, &UpdateRun::finished, &cycle.control, [this, &slot] {
        // Out of the run's own signal: what follows may end the cycle.
        QMetaObject::invokeMethod(
            this, [this, &slot] { updateEnded(slot); }, Qt::QueuedConnection);
    });
    if (!m_policy.station)
        slot.deadline.start(int(m_policy.waitSeconds * 1000));
    setState(slot, SlotState::Waiting);
    notify([&](StationObserver &o) { o.slotWaiting(slot.status); });
    cycle.control.startDiscovery();
}

void Station::found(Slot &slot)
{
    if (slot.phase != Slot::Phase::Waiting || m_stopping || !slot.cycle)
        return;
    const bool newBoard = slot.result.attempts == 0;
    if (newBoard && m_policy.station) {
        // A known lot size: no board is begun beyond it. A board already
        // begun still gets its retries.
        const bool complete = boardLimit() > 0 && m_begun >= boardLimit();
        // While a verdict's record waits for room, no new board is begun.
        if (complete || !m_held.isEmpty()) {
            if (!slot.toldNotBegun) {
                slot.toldNotBegun = true;
                const auto why
                    = complete ? StationObserver::NotBegun::LotComplete : StationObserver::NotBegun::RecordHeld;
                slot.notBegun = why;
                tellState(slot);
                notify([&](StationObserver &o) { o.boardNotBegun(slot.status, why); });
            }
            return;
        }
    }
    slot.deadline.stop();
    const int version = slot.cycle->control.LoaderVersion();
    slot.result.loaderVersion = version;
    if (newBoard) {
        // Begun now: no longer waiting for room or for the lot.
        slot.toldNotBegun = false;
        ++m_begun;
        if (m_policy.station)
            slot.result.sequence = ++slot.sequence;
    }
    notify([&](StationObserver &o) { o.deviceFound(slot.status, version, newBoard); });
    if (m_policy.mode == RunMode::List) {
        slot.result.outcome = Outcome::Found;
        judge(slot);
        return;
    }
    if (!m_policy.requireLoader.isEmpty()) {
        if (!m_policy.requireLoader.contains(loaderVersionNumber(version))) {
            slot.result.outcome = Outcome::Refused;
            slot.result.refusal = DeviceRefusal{.kind = DeviceRefusal::Kind::LoaderVersion,
                                                .loaderVersion = version,
                                                .allowed = m_policy.requireLoader};
            judge(slot);
            return;
        }
    }
    if (newBoard)
        admitBoard(slot);
    else
        startUpdate(slot);
}

void Station::admitBoard(Slot &slot)
{
    if (m_policy.scan && slot.result.board.isEmpty()) {
        slot.phase = Slot::Phase::Labelling;
        tellState(slot);
        notify([&](StationObserver &o) { o.labelWanted(slot.status); });
        return;
    }
    afterLabel(slot);
}

void Station::afterLabel(Slot &slot)
{
    const QString &board = slot.result.board;
    if (m_policy.boardAttempts > 0 && !board.isEmpty() && m_historyPending) {
        slot.phase = Slot::Phase::Gating;
        slot.awaitingHistory = true;
        ++slot.gateTicket;
        tellState(slot);
        notify([&](StationObserver &o) { o.boardNotBegun(slot.status, StationObserver::NotBegun::HistoryUnread); });
        return;
    }
    if (m_policy.boardAttempts > 0 && !board.isEmpty() && m_tries.value(board) >= m_policy.boardAttempts) {
        refuseBoard(slot, DeviceRefusal{.kind = DeviceRefusal::Kind::RetestLimit, .tries = m_tries.value(board)});
        return;
    }
    if (!m_gate) {
        slot.phase = Slot::Phase::Waiting;
        startUpdate(slot);
        return;
    }
    slot.phase = Slot::Phase::Gating;
    tellState(slot);
    const int ticket = ++slot.gateTicket;
    m_gate->admit(slot.result, [this, &slot, ticket](std::optional<QString> refusal) {
        if (slot.phase != Slot::Phase::Gating || slot.gateTicket != ticket)
            return;
        if (refusal) {
            refuseBoard(slot, DeviceRefusal{.kind = DeviceRefusal::Kind::Gate, .reason = *refusal});
            return;
        }
        slot.phase = Slot::Phase::Waiting;
        startUpdate(slot);
    });
}

void Station::refuseBoard(Slot &slot, const DeviceRefusal &refusal)
{
    slot.phase = Slot::Phase::Waiting;
    slot.result.outcome = Outcome::Refused;
    slot.result.refusal = refusal;
    judge(slot);
}

void Station::setBoardHistory(const QHash<QString, int> &tries)
{
    for (auto it = tries.cbegin(); it != tries.cend(); ++it)
        m_tries[it.key()] += it.value();
    m_historyPending = false;
    for (const auto &slot : m_slots) {
        if (slot->phase != Slot::Phase::Gating || !slot->awaitingHistory)
            continue;
        slot->awaitingHistory = false;
        if (!m_stopping)
            afterLabel(*slot);
    }
}

int Station::slotWithLabel(const QString &label) const
{
    for (const auto &slot : m_slots) {
        if (slot->result.board != label)
            continue;
        switch (slot->phase) {
        case Slot::Phase::Updating:
        case Slot::Phase::Held:
        case Slot::Phase::Gating:
        case Slot::Phase::Watching:
            return slot->status.index;
        case Slot::Phase::Waiting:
            // Between two attempts of its board.
            if (slot->result.attempts > 0)
                return slot->status.index;
            break;
        case Slot::Phase::Labelling:
        case Slot::Phase::Parked:
        case Slot::Phase::Finished:
            break;
        }
    }
    return -1;
}

int Station::slotIndex(const QString &name) const
{
    for (const auto &slot : m_slots) {
        if (slot->status.name == name)
            return slot->status.index;
    }
    return -1;
}

Station::ScanOutcome Station::scan(int index, const QString &label)
{
    if (index < 0 || index >= slotCount())
        return ScanOutcome::UnknownSlot;
    Slot &slot = *m_slots[std::size_t(index)];
    const bool printable = std::all_of(label.cbegin(), label.cend(), [](QChar c) { return c.isPrint(); });
    if (label.isEmpty() || label.size() > MaxLabelLength || !printable)
        return ScanOutcome::Invalid;
    if (!m_policy.scanPattern.isEmpty()) {
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(m_policy.scanPattern));
        if (!pattern.match(label).hasMatch())
            return ScanOutcome::Invalid;
    }
    if (slot.phase != Slot::Phase::Labelling)
        return slot.result.board.isEmpty() ? ScanOutcome::NoBoard : ScanOutcome::AlreadyScanned;
    // One label is one board: the same label on two boards at once would
    // write and record both as one.
    if (slotWithLabel(label) >= 0)
        return ScanOutcome::OnAnotherSlot;
    slot.result.board = label;
    afterLabel(slot);
    return ScanOutcome::Taken;
}

void Station::setScannerLost(bool lost)
{
    if (lost == m_scannerLost)
        return;
    m_scannerLost = lost;
    for (auto &slot : m_slots) {
        slot->status.scannerLost = lost;
        if (slot->phase == Slot::Phase::Labelling)
            notify([&](StationObserver &o) { o.scannerLost(slot->status, lost); });
    }
}

bool Station::clearFault(int index)
{
    if (index < 0 || index >= slotCount())
        return false;
    Slot &slot = *m_slots[std::size_t(index)];
    if (!slot.status.fault)
        return true;
    slot.status.fault = false;
    slot.status.failedInARow = 0;
    notify([&](StationObserver &o) { o.slotFault(slot.status, false); });
    if (slot.phase == Slot::Phase::Parked && !slot.status.paused && !m_stopping)
        arm(slot);
    else if (slot.phase == Slot::Phase::Parked && slot.status.paused)
        setState(slot, SlotState::Paused); // no longer at fault, still paused
    return true;
}

void Station::clearFaults()
{
    for (int i = 0; i < slotCount(); ++i)
        clearFault(i);
}

void Station::countForLot(const DeviceResult &result)
{
    // Without a lot there is no lot record to count for: nothing is kept
    // per board, however long the station runs.
    if (m_policy.lotSize <= 0)
        return;
    if (!m_lotFirst.isValid() || result.started < m_lotFirst)
        m_lotFirst = result.started;
    m_lotTally.add(result);
}

LotSummary Station::lotSummary() const
{
    const BoardCounts counts = m_lotTally.counts();
    LotSummary lot{.lot = m_policy.lot,
                   .boards = int(counts.boards()),
                   .verified = int(counts.verified),
                   .failed = int(counts.failed),
                   .refused = int(counts.refused),
                   .firstPass = int(counts.firstPass),
                   .first = m_lotFirst,
                   .last = QDateTime::currentDateTimeUtc()};
    lot.perSlot = summaries();
    return lot;
}

void Station::startUpdate(Slot &slot)
{
    if (slot.phase != Slot::Phase::Waiting || m_interrupted)
        return;
    slot.phase = Slot::Phase::Updating;
    slot.result.runStarted = true;
    ++slot.result.attempts;
    setState(slot, SlotState::Updating, 0, true);
    const int attempt = slot.result.attempts;
    const int version = slot.cycle->control.LoaderVersion();
    notify([&](StationObserver &o) { o.updateStarted(slot.status, attempt, version); });
    slot.cycle->run.start();
}

void Station::updateEnded(Slot &slot)
{
    if (slot.phase != Slot::Phase::Updating || !slot.cycle)
        return;
    const VerifyReport &report = slot.cycle->run.report();
    slot.result.report = report;
    slot.result.outcome = report.outcome();
    if (report.aborted) {
        m_cutShort = true;
        judge(slot);
        return;
    }
    if (m_policy.station && report.alreadyCurrent && slot.lastHeldTheFile) {
        // The board just judged, come back (its loader runs at every boot):
        // read, found holding the file, and left alone without a new record.
        --m_begun;
        --slot.sequence;
        slot.phase = Slot::Phase::Watching;
        setState(slot, SlotState::Verified);
        notify([&](StationObserver &o) { o.sameBoardBack(slot.status); });
        slot.cycle->control.close();
        QMetaObject::invokeMethod(
            this, [this, &slot] { watchForRemoval(slot); }, Qt::QueuedConnection);
        return;
    }
    if (report.heldBack) {
        // The board that failed here, back as it was: not written in a loop.
        --m_begun;
        --slot.sequence;
        slot.phase = Slot::Phase::Watching;
        setState(slot, SlotState::Failed);
        notify([&](StationObserver &o) { o.failedBoardBack(slot.status); });
        slot.cycle->control.close();
        QMetaObject::invokeMethod(
            this, [this, &slot] { watchForRemoval(slot); }, Qt::QueuedConnection);
        return;
    }
    const bool again = (slot.result.outcome == Outcome::Failed || slot.result.outcome == Outcome::NoData)
        && slot.result.attempts < m_policy.attempts && !m_interrupted;
    if (again) {
        slot.phase = Slot::Phase::Waiting;
        const int attempt = slot.result.attempts;
        notify([&](StationObserver &o) { o.retrying(slot.status, attempt, m_policy.attempts); });
        if (!m_policy.station)
            slot.deadline.start(int(m_policy.waitSeconds * 1000));
        // The device may already be answering: its next version answer
        // offers the update again.
        return;
    }
    judge(slot);
}

void Station::giveUp(Slot &slot)
{
    if (slot.phase != Slot::Phase::Waiting)
        return;
    // A device that stayed away after a failed attempt keeps that verdict.
    if (slot.result.runStarted) {
        judge(slot);
        return;
    }
    slot.result.outcome = Outcome::NoDevice;
    const double waited = m_policy.waitSeconds;
    notify([&](StationObserver &o) { o.noDevice(slot.status, waited, slot.otherPort); });
    judge(slot);
}

void Station::judge(Slot &slot)
{
    if (slot.phase == Slot::Phase::Finished || slot.phase == Slot::Phase::Watching || slot.phase == Slot::Phase::Held)
        return;
    slot.deadline.stop();
    slot.result.finished = QDateTime::currentDateTimeUtc();
    slot.result.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The device is told goodbye once, whatever became of it.
    if (slot.cycle)
        slot.cycle->control.close();
    // The record first: nothing is shown or handed on that is not in it.
    QString reason;
    if (m_keeper && !m_keeper->keep(slot.result, reason) && m_policy.station) {
        slot.phase = Slot::Phase::Held;
        m_held.append(&slot);
        tellState(slot);
        notify([&](StationObserver &o) { o.recordHeld(slot.status, reason); });
        if (!m_holdTimer->isActive())
            m_holdTimer->start();
        return;
    }
    announce(slot);
}

void Station::keepHeldRecords()
{
    // In order: a later verdict's record never passes an earlier one's.
    while (!m_held.isEmpty()) {
        Slot &slot = *m_held.first();
        QString reason;
        if (!m_keeper->keep(slot.result, reason)) {
            if (m_stopping) {
                // Stopped with no room: each verdict is said as held, in no
                // report, never as the verdict it would have been.
                m_held.removeFirst();
                ++slot.status.unrecorded;
                slot.phase = Slot::Phase::Finished;
                notify([&](StationObserver &o) { o.heldAtStop(slot.status, slot.result, reason); });
                leave();
                continue;
            }
            return;
        }
        m_held.removeFirst();
        announce(slot);
    }
    m_holdTimer->stop();
}

void Station::announce(Slot &slot)
{
    slot.status.summary.counts.add(slot.result.outcome);
    slot.lastHeldTheFile = slot.result.good();
    if (m_policy.station) {
        if (!slot.result.board.isEmpty() && slot.result.outcome != Outcome::Refused)
            ++m_tries[slot.result.board];
        countForLot(slot.result);
        if (slot.result.good())
            slot.status.failedInARow = 0;
        else if (slot.result.outcome == Outcome::Failed || slot.result.outcome == Outcome::NoData)
            ++slot.status.failedInARow;
    }
    if (slot.result.good())
        slot.lastFailedImage.clear();
    else if (m_policy.station && slot.result.outcome == Outcome::Failed && slot.result.report.unansweredPages.isEmpty()
             && slot.cycle)
        slot.lastFailedImage = imageDigest(*slot.cycle->readBack, m_policy.geometry);
    setState(slot, slot.result.good() ? SlotState::Verified : SlotState::Failed);
    notify([&](StationObserver &o) { o.verdict(slot.status, slot.result); });

    if (!m_policy.station) {
        slot.phase = Slot::Phase::Finished;
        if (--m_remaining == 0)
            leave();
        return;
    }
    if (m_stopping) {
        slot.phase = Slot::Phase::Finished;
        leave();
        return;
    }
    slot.phase = Slot::Phase::Watching;
    if (m_policy.slotFaultAfter > 0 && slot.status.failedInARow >= m_policy.slotFaultAfter && !slot.status.fault) {
        // A fixture that fails board after board stops failing good ones.
        slot.status.fault = true;
        slot.goneTimer.stop();
        slot.cycle.reset();
        slot.phase = Slot::Phase::Parked;
        setState(slot, SlotState::Fault);
        notify([&](StationObserver &o) { o.slotFault(slot.status, true); });
        stopIfCounted();
        return;
    }
    if (parkIfPaused(slot)) {
        notify([&](StationObserver &o) { o.paused(slot.status, true); });
        stopIfCounted();
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, &slot] { watchForRemoval(slot); }, Qt::QueuedConnection);
    stopIfCounted();
}

void Station::watchForRemoval(Slot &slot)
{
    if (slot.phase != Slot::Phase::Watching)
        return;
    if (m_stopping) {
        finishSlot(slot);
        leave();
        return;
    }
    // A fresh link that only probes: any answer says the board is still
    // there, silence for the gone-after time or an unlink says it went.
    slot.phase = Slot::Phase::Watching;
    slot.cycle.reset();
    slot.cycle = std::make_unique<Cycle>(*this, slot, true);
    DeviceControl &control = slot.cycle->control;
    const int goneAfter = goneAfterMs();
    // Two probes missed and then an answer: the board may have been swapped
    // meanwhile, however long --gone-after is. It is judged again by what
    // it holds (the same board is not written or recorded again). Counted
    // in probes, not in time: a host too busy to read an answer in time is
    // too busy to send the next probe too.
    slot.probesUnanswered = 0;
    connect(&control.TimerSearchDevice(), &QTimer::timeout, &control, [&slot] { ++slot.probesUnanswered; });
    connect(&control, &DeviceControl::frameReceived, &control, [this, &slot, goneAfter] {
        if (slot.probesUnanswered >= 3) {
            QMetaObject::invokeMethod(
                this, [this, &slot] { gone(slot); }, Qt::QueuedConnection);
            return;
        }
        slot.probesUnanswered = 0;
        slot.goneTimer.start(goneAfter);
    });
    slot.goneTimer.start(goneAfter);
    control.startDiscovery();
}

void Station::gone(Slot &slot)
{
    if (slot.phase != Slot::Phase::Watching)
        return;
    slot.goneTimer.stop();
    setState(slot, SlotState::Gone);
    notify([&](StationObserver &o) { o.gone(slot.status); });
    if (m_stopping) {
        finishSlot(slot);
        leave();
        return;
    }
    arm(slot);
}

void Station::stopIfCounted()
{
    if (boardLimit() <= 0 || m_begun < boardLimit() || m_stopping)
        return;
    // Every board begun has its verdict: none waits, none is updating, none
    // is between attempts.
    for (const auto &slot : m_slots) {
        const Slot::Phase phase = slot->phase;
        if (phase == Slot::Phase::Updating || phase == Slot::Phase::Held || phase == Slot::Phase::Labelling
            || phase == Slot::Phase::Gating || (phase == Slot::Phase::Waiting && slot->result.attempts > 0))
            return;
    }
    if (m_policy.lotSize > 0) {
        const LotSummary lot = lotSummary();
        QString reason;
        if (m_keeper)
            m_keeper->keepLot(lot, reason);
        notify([&](StationObserver &o) { o.lotEnded(lot); });
    }
    m_stopping = true;
    leave();
}

void Station::finishSlot(Slot &slot)
{
    if (slot.phase == Slot::Phase::Finished)
        return;
    slot.goneTimer.stop();
    slot.deadline.stop();
    if (slot.cycle)
        slot.cycle->control.close();
    slot.phase = Slot::Phase::Finished;
}

void Station::leave()
{
    if (m_finished)
        return;
    if (m_policy.station) {
        // Every slot that is not in the middle of an update (or between
        // attempts of a board begun) ends now; one that is ends once its
        // verdict is recorded.
        bool busy = false;
        for (auto &slot : m_slots) {
            const bool begun = slot->phase == Slot::Phase::Waiting && slot->result.attempts > 0 && !m_interrupted;
            if (slot->phase == Slot::Phase::Updating || slot->phase == Slot::Phase::Held || begun) {
                busy = true;
                continue;
            }
            finishSlot(*slot);
        }
        if (busy)
            return;
    } else if (m_remaining > 0) {
        return;
    }
    m_finished = true;
    m_holdTimer->stop();
    notify([](StationObserver &o) { o.stopped(); });
    emit finished();
}

void Station::interrupt()
{
    if (m_interrupted)
        return;
    m_interrupted = true;
    m_stopping = true;
    if (!m_started)
        return;
    for (auto &pointer : m_slots) {
        Slot &slot = *pointer;
        switch (slot.phase) {
        case Slot::Phase::Updating:
            // The run ends at its next step and reports itself aborted.
            m_cutShort = true;
            slot.cycle->control.close();
            break;
        case Slot::Phase::Waiting:
            if (m_policy.station) {
                finishSlot(slot);
            } else {
                slot.result.outcome = Outcome::Interrupted;
                judge(slot);
            }
            break;
        case Slot::Phase::Held:
            break;
        case Slot::Phase::Labelling:
        case Slot::Phase::Gating:
            if (m_policy.station) {
                finishSlot(slot);
            } else {
                slot.phase = Slot::Phase::Waiting;
                slot.result.outcome = Outcome::Interrupted;
                judge(slot);
            }
            break;
        case Slot::Phase::Parked:
        case Slot::Phase::Watching:
            finishSlot(slot);
            break;
        case Slot::Phase::Finished:
            break;
        }
    }
    if (!m_held.isEmpty())
        keepHeldRecords();
    if (m_policy.station)
        leave();
}

} // namespace quarnel
