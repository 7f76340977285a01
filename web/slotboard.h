#pragma once

// What the station page shows, kept from the station's events: a small
// model of each slot and of the shift. It never holds a slot: it only
// listens, and every value it keeps is a copy.

#include "records/boardtally.h"
#include "records/record.h"
#include "station/stationobserver.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace quarnel {

/// A slot as the page shows it: finer than SlotState, since a tile says
/// what became of the last board and why.
enum class TileState {
    Waiting, ///< looking for a board
    Updating, ///< its update runs (or waits for the next attempt)
    Verified, ///< the board verified; it is still attached
    AlreadyCurrent, ///< the board held the file already
    Failed, ///< verify failed, no data, or cut short
    Refused, ///< the station would not update the board (its loader)
    NoDevice, ///< nothing answered within the wait
    Found, ///< the board answered; it was only looked for
    Paused, ///< an operator paused it: it sends nothing
    CannotSend, ///< the system refuses its frames (a link down), or its interface is missing
    RecordHeld, ///< its verdict's record waits for room on the disk
    Fault, ///< boards failed on it one after another: it takes none until cleared
    LabelWanted, ///< a board answered and waits for its label to be scanned
};

/// "waiting", "updating", "verified", "already_current", "failed",
/// "refused", "no_device", "found", "paused", "cannot_send", "record_held",
/// "fault", "label_wanted".
QString tileStateName(TileState state);

struct SlotView {
    int index = 0;
    QString name;
    DeviceTarget target;
    TileState state = TileState::Waiting;
    QDateTime since; ///< when it came to this state, UTC
    bool paused = false; ///< asked to pause (it may still be updating)
    int percent = 0; ///< of the update, while updating
    std::optional<RunKind> run;
    int attempt = 0;
    std::optional<int> loaderVersion; ///< of the board on it now
    OutcomeCounts counts;
    /// The last verdict's record, as the report holds it; empty before any.
    QJsonObject lastRecord;
    std::optional<Outcome> lastOutcome; ///< the last verdict's
    std::optional<DeviceRefusal> lastRefusal; ///< the last verdict's refusal, when the station made one
    QDateTime lastBoard; ///< the last verdict, UTC
    QString heldReason;
    QString sendFailure; ///< the system's reason while its frames are refused
    bool interfaceMissing = false;
    bool scannerLost = false;
    /// Why a board that answers is not begun (the lot is complete, a record
    /// waits for room); empty while boards are begun.
    QString notBegun;
    int failedInARow = 0;
    bool sameBoardBack = false; ///< the board judged came back, left alone
    bool failedBoardBack = false; ///< the board that failed came back unchanged
    quint64 revision = 0; ///< the board's change counter when it last changed
    quint64 recordRevision = 0; ///< the same, when lastRecord last changed
};

/// Boards judged in one ten-minute stretch of the shift.
struct ShiftBucket {
    QDateTime start; ///< UTC, on a multiple of ten minutes
    int good = 0;
    int bad = 0;
};

/// Every slot as the page shows it, updated from the station's events.
/// Each change raises the slot's revision and calls the change callback.
class SlotBoard : public StationObserver {
public:
    static constexpr int BucketSeconds = 600;
    /// A day of buckets at most.
    static constexpr std::size_t MaxBuckets = 144;

    SlotBoard(const QList<SlotStatus> &statuses, ReportContext context);

    /// Called with a slot's index after it changed; -1 for the totals.
    void setOnChange(std::function<void(int slot)> onChange) { m_onChange = std::move(onChange); }

    const SlotView &view(int index) const { return m_slots.at(std::size_t(index)); }
    int slotCount() const { return int(m_slots.size()); }
    /// Index of the slot of that name or that index ("3"); -1 for none.
    int find(const QString &slot) const;
    const OutcomeCounts &totals() const { return m_totals; }
    const ReportContext &context() const { return m_context; }
    QDateTime started() const { return m_started; }
    bool stationStopped() const { return m_stopped; }
    quint64 revision() const { return m_revision; }

    /// The slot as the API gives it; without its last record when
    /// withRecord is false (the live updates send it once, as it changes).
    QJsonObject slotJson(int index, bool withRecord = true) const;
    /// Boards judged per ten minutes, from the first to now; only the
    /// latest stretch when latestOnly.
    QJsonObject shiftJson(const QDateTime &now, bool latestOnly = false) const;
    QJsonObject totalsJson() const;
    /// The last lot that ended, as its record says it; empty before any.
    const QJsonObject &lastLot() const { return m_lastLot; }

    void stateChanged(const SlotStatus &slot) override;
    void slotWaiting(const SlotStatus &slot) override;
    void deviceFound(const SlotStatus &slot, int loaderVersion, bool newBoard) override;
    void updateStarted(const SlotStatus &slot, int attempt, int loaderVersion) override;
    void runStarted(const SlotStatus &slot, const UpdateProgress &progress) override;
    void progress(const SlotStatus &slot, const UpdateProgress &progress) override;
    void retrying(const SlotStatus &slot, int attempt, int attempts) override;
    void verdict(const SlotStatus &slot, const DeviceResult &result) override;
    void sameBoardBack(const SlotStatus &slot) override;
    void failedBoardBack(const SlotStatus &slot) override;
    void interfaceMissing(const SlotStatus &slot, bool missing) override;
    void gone(const SlotStatus &slot) override;
    void noDevice(const SlotStatus &slot, double waitedSeconds, std::optional<quint16> otherPort) override;
    void recordHeld(const SlotStatus &slot, const QString &reason) override;
    void sendFailed(const SlotStatus &slot, const QString &reason) override;
    void paused(const SlotStatus &slot, bool paused) override;
    void boardNotBegun(const SlotStatus &slot, NotBegun why) override;
    void labelWanted(const SlotStatus &slot) override;
    void scannerLost(const SlotStatus &slot, bool lost) override;
    void slotFault(const SlotStatus &slot, bool fault) override;
    void lotEnded(const LotSummary &lot) override;
    void stopped() override;

private:
    SlotView &at(const SlotStatus &slot) { return m_slots.at(std::size_t(slot.index)); }
    /// The tile's state from the engine's state and reason, and the last
    /// verdict; then the change is told.
    void settle(const SlotStatus &slot, SlotView &view);
    static TileState tileFor(const SlotStatus &slot, const SlotView &view);
    /// A slot's progress starts over: waiting again, or a new attempt.
    static void beginAttempt(SlotView &view, int attempt, std::optional<int> loaderVersion);
    void changed(SlotView &view);
    void countInShift(const DeviceResult &result);

    std::vector<SlotView> m_slots;
    ReportContext m_context;
    OutcomeCounts m_totals;
    BoardTally m_boards; ///< the shift's boards, for its yield
    std::deque<ShiftBucket> m_shift;
    QDateTime m_started;
    QJsonObject m_lastLot;
    bool m_stopped = false;
    quint64 m_revision = 0;
    std::function<void(int)> m_onChange;
};

} // namespace quarnel
