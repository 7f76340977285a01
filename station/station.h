#pragma once

#include "image/flashimage.h"
#include "records/boardtally.h"
#include "records/recordkeeper.h"
#include "records/result.h"
#include "records/target.h"
#include "station/policy.h"
#include "station/stationobserver.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace quarnel {

class Transport;

/// Asked before the first page frame of each board whether it may be
/// written (a line's own check: its route, its test station's verdict).
class BoardGate {
public:
    virtual ~BoardGate() = default;
    /// pending is the board's record as it would be now. decide() is called
    /// once, later, with a reason to refuse it or with none.
    virtual void admit(const DeviceResult &pending, std::function<void(std::optional<QString> refusal)> decide) = 0;
};

/// The devices of one run on one transport: each device is looked for,
/// updated as soon as it is found, read back and judged on its own, with
/// the same steps as the window's update.
///
/// A station (StationPolicy::station) keeps going: each target is a slot
/// whose board is updated when it is attached; after its verdict the slot
/// waits for the board to go, then for the next. Every board is read before
/// it is written: one that already holds the file is never written, and
/// one that comes back holding it after a good verdict on the same slot is
/// taken for that board and not recorded again.
///
/// It reports everything to its observers and decides nothing about
/// words; start() returns at once, and finished() follows once every
/// device is done (a one-shot run) or the station was stopped.
class Station : public QObject {
    Q_OBJECT

public:
    /// transport must be started, and outlive the station.
    Station(Transport &transport, const QList<DeviceTarget> &targets, StationPolicy policy, const FlashImage &image,
            QObject *parent = nullptr);
    ~Station() override;

    /// Hears every event from now on, in the order observers were added.
    void addObserver(StationObserver &observer);
    /// Keeps the records; none: verdicts are not recorded.
    void setRecordKeeper(RecordKeeper *keeper) { m_keeper = keeper; }
    /// Asked before each board's first page frame; none: every board is.
    void setBoardGate(BoardGate *gate) { m_gate = gate; }
    /// The retest limit's history is being read: a labelled board waits
    /// for setBoardHistory() before it is judged by the limit; every other
    /// board is served meanwhile.
    void awaitBoardHistory() { m_historyPending = true; }
    /// How often each labelled board was tried before this run (from the
    /// report), for the retest limit; the boards that waited for it go on.
    void setBoardHistory(const QHash<QString, int> &tries);
    /// Every labelled board's tries known so far, this run's included.
    const QHash<QString, int> &boardTries() const { return m_tries; }
    /// Whether each slot's (by name) last record, before this run, said its
    /// board held the file: a board found there at the start holding it is
    /// that board, left alone and not recorded again. Before start().
    void setLastVerdicts(const QHash<QString, bool> &heldTheFile);

    /// What became of a label scanned for a slot.
    enum class ScanOutcome {
        Taken, ///< the slot's board waited for it: its update goes on
        NoBoard, ///< no board answers on the slot
        AlreadyScanned, ///< the slot's board has its label already
        OnAnotherSlot, ///< the label is the board's on another slot (slotWithLabel())
        Invalid, ///< not printable, too long, or not what StationPolicy::scanPattern asks
        UnknownSlot,
    };
    /// Longest label taken.
    static constexpr int MaxLabelLength = 128;
    ScanOutcome scan(int slot, const QString &label);
    /// The labels' source (a scanner, a FIFO) cannot be read (lost), or can
    /// again: every slot's status says so, and the slots waiting for a
    /// label are told (StationObserver::scannerLost).
    void setScannerLost(bool lost);
    /// The slot of that name (a target's name), or -1.
    int slotIndex(const QString &name) const;
    /// The slot whose board has that label while it is on it (being
    /// admitted, updated, or judged and not yet gone), or -1.
    int slotWithLabel(const QString &label) const;
    /// A slot at fault takes boards again.
    bool clearFault(int slot);
    void clearFaults();

    /// Looks for every device; returns at once.
    void start();
    /// Stops everything: each device is told goodbye at once, and each run
    /// ends at its next step. Safe to call more than once.
    void interrupt();

    /// Pauses a station's slot: it sends no frame from now on, or from its
    /// verdict on when it is updating; its board waits. Resuming looks for
    /// a board again. False for no such slot, or not a station.
    bool setPaused(int slot, bool paused);

    bool isFinished() const { return m_finished; }
    /// A signal stopped it.
    bool interrupted() const { return m_interrupted; }
    /// A run was cut short by it.
    bool runCutShort() const { return m_cutShort; }
    const StationPolicy &policy() const { return m_policy; }
    /// One-shot: each device's final result, in the targets' order.
    QList<DeviceResult> results() const;
    int slotCount() const { return int(m_slots.size()); }
    const SlotStatus &slot(int index) const;
    QList<SlotSummary> summaries() const;

signals:
    void finished();

private:
    struct Slot;
    struct Cycle;
    class Relay;

    template <typename Event> void notify(Event &&event)
    {
        for (StationObserver *observer : m_observers)
            event(*observer);
    }
    void arm(Slot &slot);
    void found(Slot &slot);
    void startUpdate(Slot &slot);
    void updateEnded(Slot &slot);
    void giveUp(Slot &slot);
    void judge(Slot &slot);
    void announce(Slot &slot);
    void keepHeldRecords();
    void watchForRemoval(Slot &slot);
    void gone(Slot &slot);
    void stopIfCounted();
    void leave();
    void finishSlot(Slot &slot);
    /// A paused slot stops here: its cycle goes, nothing more is sent.
    bool parkIfPaused(Slot &slot);
    /// A board past its loader check: its label, the retest limit, the
    /// gate, then its update.
    void admitBoard(Slot &slot);
    void afterLabel(Slot &slot);
    void refuseBoard(Slot &slot, const DeviceRefusal &refusal);
    void countForLot(const DeviceResult &result);
    LotSummary lotSummary() const;
    int boardLimit() const { return m_policy.lotSize > 0 ? m_policy.lotSize : m_policy.count; }
    /// Looks the slot's interface up again (re-plugged, it has a new index);
    /// true when it is there.
    bool resolveInterface(Slot &slot);
    void frameFrom(Slot &slot);
    /// Sets the slot's state and tells it, with its reason, when either
    /// changed (or, restart: an update begins from 0 again).
    void setState(Slot &slot, SlotState state, int percent = 0, bool restart = false);
    /// Tells the slot's state again when its reason changed.
    void tellState(Slot &slot, bool restart = false);
    SlotReason reasonOf(const Slot &slot) const;
    void sendFailed(const Endpoint &endpoint, const QString &reason);
    void strangerDropped(const QHostAddress &sender, quint16 port, int size);
    DeviceResult freshResult(const Slot &slot) const;

    /// How long a judged board may stay silent before it counts as gone:
    /// the gone-after time, but never less than two missed probes.
    int goneAfterMs() const;
    /// Batches larger than this probe their silent targets from one queue,
    /// at most SilentProbesOut unanswered at a time; a probe unanswered for
    /// SilentProbeHoldMs counts no longer (the system has given up looking
    /// for its hardware address by then, and freed it).
    static constexpr std::size_t PacedBatchSize = 64;
    static constexpr int SilentProbesOut = 128;
    static constexpr int SilentProbeHoldMs = 3000;
    /// A judged board of a large batch is watched at N x this pace.
    static constexpr int PacedProbeMs = 20;
    bool pacedBatch() const { return m_slots.size() > PacedBatchSize; }
    /// Whether the slot's device is looked for and has not answered.
    static bool silent(const Slot &slot);
    /// Whether a probe to the slot's target is out and unanswered.
    bool probeOut(const Slot &slot) const;
    /// Puts the slot at the end of the queue of silent targets.
    void queueProbe(Slot &slot);
    /// Probes the queue's first targets, as many as may be unanswered.
    void probeSilent();

    Transport &m_transport;
    StationPolicy m_policy;
    const FlashImage &m_image;
    std::vector<std::unique_ptr<Slot>> m_slots;
    QList<StationObserver *> m_observers;
    RecordKeeper *m_keeper = nullptr;
    BoardGate *m_gate = nullptr;
    bool m_scannerLost = false;
    QHash<QString, int> m_tries; ///< a label's tries, this report's before too
    BoardTally m_lotTally; ///< the lot's boards, for its record
    bool m_historyPending = false; ///< m_tries lacks the tries before this run
    QDateTime m_lotFirst;
    /// A large batch's silent targets, in the order of their next probe,
    /// and the probes out, unanswered, with how long each still counts.
    QList<Slot *> m_silent;
    struct ProbeOut {
        Slot *slot = nullptr;
        QDeadlineTimer counts;
    };
    QList<ProbeOut> m_probesOut;
    QTimer *m_probeTimer = nullptr;
    /// Verdicts whose records wait for room, oldest first.
    QList<Slot *> m_held;
    QTimer *m_holdTimer = nullptr;
    int m_remaining = 0;
    int m_begun = 0; ///< a station's boards begun
    bool m_started = false;
    bool m_interrupted = false;
    bool m_cutShort = false;
    bool m_stopping = false;
    bool m_finished = false;
};

} // namespace quarnel
