#pragma once

#include "control/controlobserver.h"
#include "records/result.h"
#include "support/slotstate.h"

#include <QHostAddress>
#include <QString>

#include <optional>

namespace quarnel {

/// How far an update has come, computed once for every view: the run and
/// its page, the run's share done, and the whole update's (a write run is
/// its first half, the read-back its second; with nothing written, the
/// read-back is all of it).
struct UpdateProgress {
    RunKind run = RunKind::Write;
    int page = -1; ///< the last page answered; first - 1 before any
    int first = 0;
    int last = 0;
    int done = 0; ///< pages answered in this run
    int total = 0; ///< pages of this run
    int runPercent = 0; ///< the run's gauge, truncated
    int percent = 0; ///< the whole update's
    /// The read before any write, of what the device holds (a station's
    /// look, or --skip-if-current), not the read-back.
    bool checking = false;
};

/// Why a slot is where it is, where its state alone does not say it: the
/// engine's reason beside SlotState, told with it (StationObserver::
/// stateChanged), so that no view works it out again from other events.
enum class SlotReason {
    None,
    Paused, ///< an operator paused it (SlotState::Paused)
    Fault, ///< failed boards in a row put it at fault (SlotState::Fault)
    RecordHeld, ///< its verdict's record waits for room
    RoomWanted, ///< its board is not begun while a verdict's record waits for room
    LotComplete, ///< its board is not begun: the count or lot size was reached
    InterfaceMissing, ///< its interface is not on this host: it waits for it
    CannotSend, ///< the system refuses its frames (SlotStatus::sendError)
    Scan, ///< its board waits for its label
    Gate, ///< the check before the write decides on its board
    HistoryUnread, ///< its labelled board waits for the retest limit's history
};

/// One slot of a station (one device of a one-shot run) as its views see
/// it.
struct SlotStatus {
    int index = 0; ///< in the targets' order
    DeviceTarget target;
    QString name; ///< target.name()
    SlotState state = SlotState::Waiting;
    SlotReason reason = SlotReason::None; ///< why, beside the state
    int percent = 0; ///< of the update, while Updating
    SlotSummary summary;
    bool paused = false; ///< asked to pause: it sends no frame once its update (if any) is over
    /// Why the slot's frames cannot be sent (the system's words); empty
    /// while they can.
    QString sendError;
    /// Its interface (target.interfaceName) is not on this host: the slot
    /// waits for it.
    bool interfaceMissing = false;
    bool fault = false; ///< at fault: it takes no board until cleared
    /// Failed boards on it since the last good one.
    int failedInARow = 0;
    /// The scanner cannot be read: a board waiting for its label waits
    /// until it is back.
    bool scannerLost = false;
    /// Verdicts still held when the station stopped: in no report.
    int unrecorded = 0;
};

/// What a station reports as it goes, for every view: the terminal, the
/// events file, the broker's slot states, a page or a window. Each picks
/// its own words; observers are added from outside, and every event has an
/// empty default.
class StationObserver {
public:
    virtual ~StationObserver() = default;

    /// The slot's state or its reason changed (slot.state, slot.reason;
    /// slot.percent when updating), or an update begins again from 0.
    /// Told before the event that caused it, if any.
    virtual void stateChanged(const SlotStatus &slot) { (void)slot; }
    /// The slot looks for a device (at the start, after a board went, or
    /// again after a failed attempt).
    virtual void slotWaiting(const SlotStatus &slot) { (void)slot; }
    /// A device answered with its loader version; newBoard: the first
    /// answer of this board (not a retry's).
    virtual void deviceFound(const SlotStatus &slot, int loaderVersion, bool newBoard)
    {
        (void)slot;
        (void)loaderVersion;
        (void)newBoard;
    }
    /// An update begins: its attempt, from 1.
    virtual void updateStarted(const SlotStatus &slot, int attempt, int loaderVersion)
    {
        (void)slot;
        (void)attempt;
        (void)loaderVersion;
    }
    virtual void runStarted(const SlotStatus &slot, const UpdateProgress &progress)
    {
        (void)slot;
        (void)progress;
    }
    /// A page was answered.
    virtual void progress(const SlotStatus &slot, const UpdateProgress &progress)
    {
        (void)slot;
        (void)progress;
    }
    virtual void runEnded(const SlotStatus &slot, RunKind run)
    {
        (void)slot;
        (void)run;
    }
    /// A run fell silent: no data from the device.
    virtual void deviceSilent(const SlotStatus &slot) { (void)slot; }
    virtual void replyTimedOut(const SlotStatus &slot, RunKind run, int page, int waitedMs)
    {
        (void)slot;
        (void)run;
        (void)page;
        (void)waitedMs;
    }
    virtual void pageResent(const SlotStatus &slot, RunKind run, int page, int attempt, int retries)
    {
        (void)slot;
        (void)run;
        (void)page;
        (void)attempt;
        (void)retries;
    }
    /// An update is over; report says how (a retry may follow).
    virtual void updateEnded(const SlotStatus &slot, const VerifyReport &report)
    {
        (void)slot;
        (void)report;
    }
    /// The attempt did not verify: the device is updated again from the
    /// start once it answers.
    virtual void retrying(const SlotStatus &slot, int attempt, int attempts)
    {
        (void)slot;
        (void)attempt;
        (void)attempts;
    }
    /// A device's final result, its record already kept.
    virtual void verdict(const SlotStatus &slot, const DeviceResult &result)
    {
        (void)slot;
        (void)result;
    }
    /// The board just judged came back holding the file: left alone, not
    /// recorded again.
    virtual void sameBoardBack(const SlotStatus &slot) { (void)slot; }
    /// The board that failed on this slot came back unchanged (it reset,
    /// or was left on): left alone, not written again, not recorded again.
    virtual void failedBoardBack(const SlotStatus &slot) { (void)slot; }
    /// The slot's interface is not on this host (missing true), or is
    /// again (false).
    virtual void interfaceMissing(const SlotStatus &slot, bool missing)
    {
        (void)slot;
        (void)missing;
    }
    /// The judged board went.
    virtual void gone(const SlotStatus &slot) { (void)slot; }
    /// No device answered within the wait; otherPort: a port other than
    /// the device's that its address was heard from.
    virtual void noDevice(const SlotStatus &slot, double waitedSeconds, std::optional<quint16> otherPort)
    {
        (void)slot;
        (void)waitedSeconds;
        (void)otherPort;
    }
    /// A verdict's record could not be kept: the station takes no new
    /// board until it is. Its verdict is told once it is kept.
    virtual void recordHeld(const SlotStatus &slot, const QString &reason)
    {
        (void)slot;
        (void)reason;
    }
    /// The station stopped while a verdict's record was still held: that
    /// verdict is in no report and is never told as one. result is the
    /// board's as far as it went (its outcome unrecorded).
    virtual void heldAtStop(const SlotStatus &slot, const DeviceResult &result, const QString &reason)
    {
        (void)slot;
        (void)result;
        (void)reason;
    }
    /// A frame for the slot's device was refused by the system
    /// (SlotStatus::sendError says why), or, with an empty reason, frames
    /// go out again.
    virtual void sendFailed(const SlotStatus &slot, const QString &reason)
    {
        (void)slot;
        (void)reason;
    }
    /// Something arrived from no device of the station.
    virtual void strangerDropped(const QHostAddress &sender, quint16 port, int size)
    {
        (void)sender;
        (void)port;
        (void)size;
    }
    /// An operator paused the slot (it sends no frame from now on, or from
    /// its verdict on when it was updating), or resumed it.
    virtual void paused(const SlotStatus &slot, bool paused)
    {
        (void)slot;
        (void)paused;
    }
    /// Why a board that answers is not begun.
    enum class NotBegun {
        LotComplete, ///< the count or lot size was reached
        RecordHeld, ///< a verdict's record waits for room
        /// A labelled board waits for the retest limit's history (the
        /// report's earlier tries) to be read.
        HistoryUnread,
    };
    /// A board answers but is not begun, for now (RecordHeld,
    /// HistoryUnread) or at all.
    virtual void boardNotBegun(const SlotStatus &slot, NotBegun why)
    {
        (void)slot;
        (void)why;
    }
    /// The board answered and waits for its label before any page frame
    /// (SlotStatus::scannerLost: one that cannot come for now).
    virtual void labelWanted(const SlotStatus &slot) { (void)slot; }
    /// While the slot waits for a label, the scanner was lost (true) or is
    /// back (false).
    virtual void scannerLost(const SlotStatus &slot, bool lost)
    {
        (void)slot;
        (void)lost;
    }
    /// Failed boards one after another put the slot at fault (true), or
    /// it was cleared (false).
    virtual void slotFault(const SlotStatus &slot, bool fault)
    {
        (void)slot;
        (void)fault;
    }
    /// The lot reached its size and every board of it has its verdict.
    virtual void lotEnded(const LotSummary &lot) { (void)lot; }
    /// The station has stopped: every slot is done.
    virtual void stopped() { }
};

} // namespace quarnel
