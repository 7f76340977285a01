/*
 * Keeps the page's view of each slot and of the shift, built from the station's events, and
 * renders it as JSON. Each event finds its SlotView, updates the fields that event carries, and
 * most then call settle. settle recomputes the tile with tileFor, moves since only when the tile
 * changed, and marks the view changed. changed gives the view the next value of one board-wide
 * revision counter and tells m_onChange the slot's index. Verdicts, lot ends and stopping also
 * call m_onChange with -1 for the summary. slotJson, totalsJson and shiftJson read that state back
 * for the page.
 */
#include "web/slotboard.h"

#include "support/loaderversion.h"

#include <QJsonArray>

namespace quarnel {

namespace {

QString timestamp(const QDateTime &time)
{
    // An invalid time gives an empty string; a valid one is always written in UTC with
    // milliseconds.
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Here an invalid time becomes JSON null instead of an empty string.
QJsonValue timestampOrNull(const QDateTime &time)
{
    return time.isValid() ? QJsonValue(timestamp(time)) : QJsonValue();
}

QJsonObject tagsJson(const QMap<QString, QString> &tags)
{
    QJsonObject json;
    for (auto tag = tags.cbegin(); tag != tags.cend(); ++tag)
        json.insert(tag.key(), tag.value());
    return json;
}

// The outcomes in this list are the ones countsJson writes. Each of them gets a key, even at zero.
constexpr Outcome AllOutcomes[] = {Outcome::Verified,    Outcome::AlreadyCurrent, Outcome::Failed,   Outcome::NoData,
                                   Outcome::Interrupted, Outcome::Refused,        Outcome::NoDevice, Outcome::Found};

// Besides one key per outcome name, the judged, good and bad totals come from OutcomeCounts
// itself.
QJsonObject countsJson(const OutcomeCounts &counts)
{
    QJsonObject json;
    for (const Outcome outcome : AllOutcomes)
        json.insert(outcomeName(outcome), counts[outcome]);
    json.insert(QStringLiteral("judged"), counts.judged());
    json.insert(QStringLiteral("good"), counts.good());
    json.insert(QStringLiteral("bad"), counts.bad());
    return json;
}

// Rounds down to the start of a bucket. For example, with BucketSeconds at 900, 10:17:42 UTC gives
// 10:15:00 UTC.
QDateTime bucketStart(const QDateTime &time)
{
    const qint64 seconds = time.toSecsSinceEpoch();
    return QDateTime::fromSecsSinceEpoch(seconds - seconds % SlotBoard::BucketSeconds, Qt::UTC);
}

} // namespace

// These are the names the page sees as a slot's "state". A value outside the enum gives an empty
// string.
QString tileStateName(TileState state)
{
    switch (state) {
    case TileState::Waiting:
        return QStringLiteral("waiting");
    case TileState::Updating:
        return QStringLiteral("updating");
    case TileState::Verified:
        return QStringLiteral("verified");
    case TileState::AlreadyCurrent:
        return QStringLiteral("already_current");
    case TileState::Failed:
        return QStringLiteral("failed");
    case TileState::Refused:
        return QStringLiteral("refused");
    case TileState::NoDevice:
        return QStringLiteral("no_device");
    case TileState::Found:
        return QStringLiteral("found");
    case TileState::Paused:
        return QStringLiteral("paused");
    case TileState::CannotSend:
        return QStringLiteral("cannot_send");
    case TileState::RecordHeld:
        return QStringLiteral("record_held");
    case TileState::Fault:
        return QStringLiteral("fault");
    case TileState::LabelWanted:
        return QStringLiteral("label_wanted");
    }
    return QString();
}

// Views are stored in the order of statuses, and slotJson looks a view up by index as a position
// in m_slots. So the statuses come in index order. Every tile's since starts at the board's
// creation time.
SlotBoard::SlotBoard(const QList<SlotStatus> &statuses, ReportContext context)
    : m_context(std::move(context))
    , m_started(QDateTime::currentDateTimeUtc())
{
    for (const SlotStatus &slot : statuses) {
        SlotView view;
        view.index = slot.index;
        view.name = slot.name;
        view.target = slot.target;
        view.since = m_started;
        view.paused = slot.paused;
        view.counts = slot.summary.counts;
        m_slots.push_back(view);
    }
}

// A slot name is looked for first, then a number. With four slots, "2" gives 2 unless a slot is
// named "2"; "4" and "-1" give -1.
int SlotBoard::find(const QString &slot) const
{
    for (const SlotView &view : m_slots) {
        if (view.name == slot)
            return view.index;
    }
    bool isNumber = false;
    const int index = slot.toInt(&isNumber);
    return isNumber && index >= 0 && index < slotCount() ? index : -1;
}

// The revision is shared by all slots, so a view's revision says where its last change falls among
// every slot's changes.
void SlotBoard::changed(SlotView &view)
{
    view.revision = ++m_revision;
    if (m_onChange)
        m_onChange(view.index);
}

// A change is told even when the tile stays the same, since the copied flags or other fields may
// have moved. Only since waits for the tile itself to change.
void SlotBoard::settle(const SlotStatus &slot, SlotView &view)
{
    view.paused = slot.paused;
    view.sendFailure = slot.sendError;
    view.interfaceMissing = slot.interfaceMissing;
    view.scannerLost = slot.scannerLost;
    view.failedInARow = slot.failedInARow;
    const TileState state = tileFor(slot, view);
    if (view.state != state)
        view.since = QDateTime::currentDateTimeUtc();
    view.state = state;
    changed(view);
}

// The engine's state picks the tile; for a verdict, the last outcome refines it. Failed with
// lastOutcome Refused shows Refused, and Verified with no outcome yet shows Verified. After that,
// RecordHeld overrides every tile, but CannotSend replaces only Waiting. So an Updating slot that
// cannot send stays Updating.
TileState SlotBoard::tileFor(const SlotStatus &slot, const SlotView &view)
{
    TileState state = TileState::Waiting;
    switch (slot.state) {
    case SlotState::Paused:
        state = TileState::Paused;
        break;
    case SlotState::Fault:
        state = TileState::Fault;
        break;
    case SlotState::Updating:
        state = TileState::Updating;
        break;
    case SlotState::Waiting:
    case SlotState::Gone:
        // A slot waiting for a scan, or gone while one is awaited, asks for a label instead of
        // showing plain Waiting.
        state = slot.reason == SlotReason::Scan ? TileState::LabelWanted : TileState::Waiting;
        break;
    case SlotState::Verified:
    case SlotState::Failed: {
        // What the last verdict was: the engine's two states tell six apart.
        state = slot.state == SlotState::Verified ? TileState::Verified : TileState::Failed;
        switch (view.lastOutcome.value_or(Outcome::Verified)) {
        case Outcome::AlreadyCurrent:
            state = TileState::AlreadyCurrent;
            break;
        case Outcome::Refused:
            state = TileState::Refused;
            break;
        case Outcome::NoDevice:
            state = TileState::NoDevice;
            break;
        case Outcome::Found:
            state = TileState::Found;
            break;
        case Outcome::Verified:
        case Outcome::Failed:
        case Outcome::NoData:
        case Outcome::Interrupted:
            break;
        }
        break;
    }
    }
    // A slot that cannot reach its board, or whose verdict waits for room,
    // says so over what it would be doing: the engine's reason says which.
    if (slot.reason == SlotReason::RecordHeld)
        state = TileState::RecordHeld;
    else if (state == TileState::Waiting
             && (slot.reason == SlotReason::InterfaceMissing || slot.reason == SlotReason::CannotSend))
        state = TileState::CannotSend;
    return state;
}

// A state change that leaves the tile as it is bumps no revision and sends nothing.
void SlotBoard::stateChanged(const SlotStatus &slot)
{
    // Most changes come with an event of their own, which settles the tile
    // with what it brings; one that moves the tile is shown at once. A
    // verdict's tile waits for the verdict, which says which one it is.
    if (slot.state == SlotState::Verified || slot.state == SlotState::Failed)
        return;
    SlotView &view = at(slot);
    if (tileFor(slot, view) != view.state)
        settle(slot, view);
}

// Clears what belonged to the previous attempt, so its percent, run kind and not-begun reason do
// not show on the new one.
void SlotBoard::beginAttempt(SlotView &view, int attempt, std::optional<int> loaderVersion)
{
    view.percent = 0;
    view.run.reset();
    view.attempt = attempt;
    view.loaderVersion = loaderVersion;
    view.notBegun.clear();
}

// Attempt 0 and no loader version mean no board is being handled. The board-back flags are cleared
// here and in gone.
void SlotBoard::slotWaiting(const SlotStatus &slot)
{
    SlotView &view = at(slot);
    beginAttempt(view, 0, std::nullopt);
    view.sameBoardBack = false;
    view.failedBoardBack = false;
    settle(slot, view);
}

void SlotBoard::deviceFound(const SlotStatus &slot, int loaderVersion, bool)
{
    SlotView &view = at(slot);
    view.loaderVersion = loaderVersion;
    settle(slot, view);
}

void SlotBoard::updateStarted(const SlotStatus &slot, int attempt, int loaderVersion)
{
    SlotView &view = at(slot);
    beginAttempt(view, attempt, loaderVersion);
    settle(slot, view);
}

// The percent comes from the slot's status, not from progress. The tile is not recomputed, because
// a run's start does not move it.
void SlotBoard::runStarted(const SlotStatus &slot, const UpdateProgress &progress)
{
    SlotView &view = at(slot);
    view.run = progress.run;
    view.percent = slot.percent;
    changed(view);
}

// No settle here: the tile and since stay as they are, and only the revision moves.
void SlotBoard::progress(const SlotStatus &slot, const UpdateProgress &progress)
{
    // The busiest event: two numbers, and the change told.
    SlotView &view = at(slot);
    view.run = progress.run;
    view.percent = progress.percent;
    changed(view);
}

// The loader version and the tile are kept. Only the attempt number and the run's progress start
// again.
void SlotBoard::retrying(const SlotStatus &slot, int attempt, int)
{
    SlotView &view = at(slot);
    // The board is updated again once it answers: still its update.
    view.attempt = attempt;
    view.percent = 0;
    view.run.reset();
    changed(view);
}

// Order matters here. lastOutcome is set before settle, so tileFor picks the verdict's tile.
// recordRevision is m_revision + 1, the revision that settle's changed() is about to give this
// view, which marks the record as new at that revision.
void SlotBoard::verdict(const SlotStatus &slot, const DeviceResult &result)
{
    SlotView &view = at(slot);
    view.lastRecord = reportRecord(result, m_context);
    view.lastOutcome = result.outcome;
    view.lastRefusal = result.refusal;
    // A result without a finish time is dated now.
    view.lastBoard = result.finished.isValid() ? result.finished : QDateTime::currentDateTimeUtc();
    view.counts = slot.summary.counts;
    view.heldReason.clear();
    view.notBegun.clear();
    view.percent = 0;
    view.run.reset();
    // m_totals counts every verdict, m_boards keeps each board for the yield, and countInShift
    // adds judged outcomes to the current bucket.
    m_totals.add(result.outcome);
    m_boards.add(result);
    countInShift(result);
    view.recordRevision = m_revision + 1;
    settle(slot, view);
    if (m_onChange)
        m_onChange(-1);
}

void SlotBoard::sameBoardBack(const SlotStatus &slot)
{
    SlotView &view = at(slot);
    view.sameBoardBack = true;
    view.percent = 0;
    view.run.reset();
    settle(slot, view);
}

void SlotBoard::failedBoardBack(const SlotStatus &slot)
{
    SlotView &view = at(slot);
    view.failedBoardBack = true;
    view.percent = 0;
    view.run.reset();
    settle(slot, view);
}

void SlotBoard::interfaceMissing(const SlotStatus &slot, bool) { settle(slot, at(slot)); }

void SlotBoard::gone(const SlotStatus &slot)
{
    SlotView &view = at(slot);
    view.sameBoardBack = false;
    view.failedBoardBack = false;
    view.loaderVersion.reset();
    settle(slot, view);
}

void SlotBoard::noDevice(const SlotStatus &slot, double, std::optional<quint16>)
{
    // Its verdict follows, and says so.
    settle(slot, at(slot));
}

// The reason stays shown until the next verdict clears it.
void SlotBoard::recordHeld(const SlotStatus &slot, const QString &reason)
{
    SlotView &view = at(slot);
    view.heldReason = reason;
    settle(slot, view);
}

void SlotBoard::sendFailed(const SlotStatus &slot, const QString &)
{
    // The station tells the first refusal and the recovery: its slot
    // status holds the reason meanwhile.
    settle(slot, at(slot));
}

void SlotBoard::paused(const SlotStatus &slot, bool) { settle(slot, at(slot)); }

// These codes stay until the next attempt or verdict clears them.
void SlotBoard::boardNotBegun(const SlotStatus &slot, NotBegun why)
{
    SlotView &view = at(slot);
    switch (why) {
    case NotBegun::LotComplete:
        view.notBegun = QStringLiteral("lot_complete");
        break;
    case NotBegun::RecordHeld:
        view.notBegun = QStringLiteral("record_held");
        break;
    case NotBegun::HistoryUnread:
        view.notBegun = QStringLiteral("history_unread");
        break;
    }
    settle(slot, view);
}

void SlotBoard::labelWanted(const SlotStatus &slot) { settle(slot, at(slot)); }

void SlotBoard::scannerLost(const SlotStatus &slot, bool) { settle(slot, at(slot)); }

void SlotBoard::slotFault(const SlotStatus &slot, bool) { settle(slot, at(slot)); }

// A yield below zero is written as null. The lot shows in the summary, hence the -1.
void SlotBoard::lotEnded(const LotSummary &lot)
{
    m_lastLot = QJsonObject{
        {QStringLiteral("lot"), lot.lot},
        {QStringLiteral("boards"), lot.boards},
        {QStringLiteral("verified"), lot.verified},
        {QStringLiteral("failed"), lot.failed},
        {QStringLiteral("refused"), lot.refused},
        {QStringLiteral("first_pass"), lot.firstPass},
        {QStringLiteral("final_yield"), lot.finalYield() < 0 ? QJsonValue() : QJsonValue(lot.finalYield())},
        {QStringLiteral("first_pass_yield"),
         lot.firstPassYield() < 0 ? QJsonValue() : QJsonValue(lot.firstPassYield())},
    };
    if (m_onChange)
        m_onChange(-1);
}

void SlotBoard::stopped()
{
    m_stopped = true;
    if (m_onChange)
        m_onChange(-1);
}

// An outcome that is not judged leaves the shift untouched.
void SlotBoard::countInShift(const DeviceResult &result)
{
    OutcomeCounts one;
    one.add(result.outcome);
    if (one.judged() == 0)
        return;
    const QDateTime start = bucketStart(QDateTime::currentDateTimeUtc());
    // A new bucket starts only when now falls in a later bucket than the last one. If the clock
    // moved back, the result joins the last bucket.
    if (m_shift.empty() || m_shift.back().start < start)
        m_shift.push_back(ShiftBucket{.start = start, .good = 0, .bad = 0});
    // The oldest buckets are dropped so that no more than MaxBuckets are kept.
    while (m_shift.size() > MaxBuckets)
        m_shift.pop_front();
    ShiftBucket &bucket = m_shift.back();
    // A refused board was never tried: it is neither good nor bad, as in
    // the yield.
    bucket.good += one.good();
    bucket.bad += one.bad() - one[Outcome::Refused];
}

// Optional keys appear only when they hold something. last_record appears only when withRecord is
// set, and then as null if no verdict has come yet. scanner_lost appears only on a LabelWanted
// tile, and refusal only when the last outcome was Refused.
QJsonObject SlotBoard::slotJson(int index, bool withRecord) const
{
    const SlotView &view = m_slots.at(std::size_t(index));
    QJsonObject device{{QStringLiteral("address"), view.target.address.toString()}};
    if (!view.target.interfaceName.isEmpty())
        device.insert(QStringLiteral("interface"), view.target.interfaceName);
    QJsonObject json{
        {QStringLiteral("index"), view.index},
        {QStringLiteral("slot"), view.name},
        {QStringLiteral("device"), device},
        {QStringLiteral("tags"), tagsJson(view.target.tags)},
        {QStringLiteral("state"), tileStateName(view.state)},
        {QStringLiteral("since"), timestamp(view.since)},
        {QStringLiteral("paused"), view.paused},
        {QStringLiteral("percent"), view.percent},
        {QStringLiteral("attempt"), view.attempt},
        {QStringLiteral("counts"), countsJson(view.counts)},
        {QStringLiteral("last_board"), timestampOrNull(view.lastBoard)},
        {QStringLiteral("same_board_back"), view.sameBoardBack},
        {QStringLiteral("failed_board_back"), view.failedBoardBack},
        {QStringLiteral("failed_in_a_row"), view.failedInARow},
        {QStringLiteral("revision"), double(view.revision)},
    };
    if (withRecord)
        json.insert(QStringLiteral("last_record"),
                    view.lastRecord.isEmpty() ? QJsonValue() : QJsonValue(view.lastRecord));
    if (view.run)
        json.insert(QStringLiteral("run"),
                    *view.run == RunKind::Write ? QStringLiteral("write") : QStringLiteral("read"));
    if (view.loaderVersion)
        json.insert(QStringLiteral("loader_version"), loaderVersionNumber(*view.loaderVersion));
    if (!view.heldReason.isEmpty())
        json.insert(QStringLiteral("record_held"), view.heldReason);
    if (!view.sendFailure.isEmpty())
        json.insert(QStringLiteral("send_failure"), view.sendFailure);
    if (view.interfaceMissing)
        json.insert(QStringLiteral("interface_missing"), true);
    if (view.scannerLost && view.state == TileState::LabelWanted)
        json.insert(QStringLiteral("scanner_lost"), true);
    if (!view.notBegun.isEmpty())
        json.insert(QStringLiteral("not_begun"), view.notBegun);
    if (view.lastRefusal && view.lastOutcome == Outcome::Refused) {
        // The refusal as a value: the page words it from its code.
        const DeviceRefusal &refusal = *view.lastRefusal;
        QJsonObject why{{QStringLiteral("code"), refusalCode(refusal.kind)}};
        switch (refusal.kind) {
        case DeviceRefusal::Kind::LoaderVersion:
            why.insert(QStringLiteral("loader_version"), loaderVersionNumber(refusal.loaderVersion));
            why.insert(QStringLiteral("allowed"), QJsonArray::fromStringList(refusal.allowed));
            break;
        case DeviceRefusal::Kind::RetestLimit:
            why.insert(QStringLiteral("tries"), refusal.tries);
            break;
        case DeviceRefusal::Kind::Gate:
            why.insert(QStringLiteral("reason"), refusal.reason);
            break;
        }
        json.insert(QStringLiteral("refusal"), why);
    }
    return json;
}

// Outcome counts are per verdict, while the yield is per board, judged by its last try. A yield
// below zero, meaning none yet, is written as null.
QJsonObject SlotBoard::totalsJson() const
{
    QJsonObject json = countsJson(m_totals);
    // The lot record's and the summary's rule: boards, each judged by its
    // last try; a refused one was not tried.
    const double yield = m_boards.counts().finalYield();
    json.insert(QStringLiteral("yield"), yield < 0 ? QJsonValue() : QJsonValue(yield));
    return json;
}

// Gives one bucket for each step from the later of the first bucket and MaxBuckets - 1 steps
// before now's bucket, up to now's bucket. latestOnly keeps only now's bucket. For example, with
// BucketSeconds at 900, buckets at 10:00 and 10:30, and now 10:40, it gives 10:00, then 10:15 with
// zeros, then 10:30. An empty shift, or a clock that is now before the first bucket, gives no
// buckets.
QJsonObject SlotBoard::shiftJson(const QDateTime &now, bool latestOnly) const
{
    // Every stretch from the first board to now, the quiet ones too, so
    // that the plot's time axis has no gaps.
    QJsonArray buckets;
    if (!m_shift.empty()) {
        const QDateTime last = bucketStart(now);
        QDateTime start = std::max(m_shift.front().start, last.addSecs(-qint64(MaxBuckets - 1) * BucketSeconds));
        if (latestOnly)
            start = last;
        auto next = m_shift.cbegin();
        // next only moves forward, so the stored buckets are walked once alongside the steps.
        for (; start <= last; start = start.addSecs(BucketSeconds)) {
            while (next != m_shift.cend() && next->start < start)
                ++next;
            const bool here = next != m_shift.cend() && next->start == start;
            buckets.append(QJsonObject{{QStringLiteral("start"), timestamp(start)},
                                       {QStringLiteral("good"), here ? next->good : 0},
                                       {QStringLiteral("bad"), here ? next->bad : 0}});
        }
    }
    return QJsonObject{{QStringLiteral("bucket_seconds"), BucketSeconds}, {QStringLiteral("buckets"), buckets}};
}

} // namespace quarnel
