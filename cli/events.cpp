/*
 * Turns a station's callbacks into JSON Lines events and writes them through a ReportWriter,
 * either to a file or, for "-", through the console's data writer. EventObserver chooses each
 * event's name and fields. EventStream::write adds time, event, device and slot, then writes one
 * compact line. Lines that cannot be written are counted, and the next line that goes out is
 * preceded by a "lost" event carrying that count; the failure callback runs only for the first
 * loss. EventObserver also remembers, per slot, the last tenth of a run it reported, which limits
 * how many progress events are written.
 */
#include "cli/events.h"

#include "cli/console.h"
#include "support/loaderversion.h"

#include <QDateTime>
#include <QJsonDocument>

namespace quarnel {

QString runKindName(RunKind kind) { return kind == RunKind::Write ? QStringLiteral("write") : QStringLiteral("read"); }

// The writer is given the console's data writer, which returns false once standard output is lost.
bool EventStream::open(const QString &path, Console &console) { return m_writer.open(path, console.dataWriter()); }

bool EventStream::write(const QString &event, const DeviceTarget &device, const QString &slot, QJsonObject fields)
{
    // An unopened stream writes nothing and counts nothing as lost: m_lost, m_failed and the
    // failure callback are left as they are.
    if (!m_writer.isOpen())
        return false;
    // These inserts replace any key of the same name among the caller's fields, so time, event and
    // device always hold the stream's own values. Slot is set only when it is non-empty.
    fields.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("device"), device.name());
    if (!slot.isEmpty())
        fields.insert(QStringLiteral("slot"), slot);
    // Whole lines, as the report's: a reader never sees half a line. After
    // lines were lost the stream goes on once writing works again, and says
    // how many were lost first.
    if (m_lost > 0) {
        // The lost event shares the time of the line it precedes. Example: three lines fail and
        // the fourth can be written, so {"event":"lost","count":3} goes out first, then the fourth
        // line.
        const QJsonObject lost{{QStringLiteral("time"), fields.value(QStringLiteral("time"))},
                               {QStringLiteral("event"), QStringLiteral("lost")},
                               {QStringLiteral("count"), m_lost}};
        // The count is cleared only if the lost event itself was written. If it was not, m_lost
        // stays above zero, the current line is not tried at all, and it is counted on top.
        if (m_writer.writeLine(QJsonDocument(lost).toJson(QJsonDocument::Compact) + '\n'))
            m_lost = 0;
    }
    // Requiring m_lost == 0 means no line goes out before the notice of the lines lost ahead of
    // it.
    if (m_lost == 0 && m_writer.writeLine(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n'))
        return true;
    ++m_lost;
    // m_failed is never cleared, so the failure callback runs once per stream, even if writing
    // recovers and fails again later.
    if (!m_failed && m_onFailure)
        m_onFailure(m_writer.errorString());
    m_failed = true;
    return false;
}

bool EventStream::verdict(const DeviceResult &result)
{
    // record_id is what ties this event to its record; verdict_held leaves it out for that reason.
    QJsonObject fields{{QStringLiteral("result"), outcomeName(result.outcome)},
                       {QStringLiteral("record_id"), result.recordId},
                       {QStringLiteral("attempts"), result.attempts}};
    // loader_version and message are omitted when unknown or empty, rather than written as empty
    // values.
    if (result.loaderVersion)
        fields.insert(QStringLiteral("loader_version"), loaderVersionNumber(*result.loaderVersion));
    if (!result.message.isEmpty())
        fields.insert(QStringLiteral("message"), result.message);
    // The slot comes from the result itself, not from slotOf, so it is whatever the result was
    // given.
    return write(QStringLiteral("verdict"), result.target, result.slot, fields);
}

EventObserver::EventObserver(EventStream &stream, bool station)
    : m_stream(stream)
    , m_station(station)
{
}

void EventObserver::deviceFound(const SlotStatus &slot, int loaderVersion, bool newBoard)
{
    // Only a new board is announced; a deviceFound call without one writes nothing.
    if (newBoard)
        m_stream.write(QStringLiteral("found"), slot.target, slotOf(slot),
                       {{QStringLiteral("loader_version"), loaderVersionNumber(loaderVersion)}});
}

void EventObserver::runStarted(const SlotStatus &slot, const UpdateProgress &progress)
{
    // Resetting to -1 lets the first tenth of a new run be reported even when it equals the last
    // tenth the previous run reported.
    m_step[slot.index] = -1;
    m_stream.write(QStringLiteral("run_started"), slot.target, slotOf(slot),
                   {{QStringLiteral("run"), runKindName(progress.run)},
                    {QStringLiteral("pages"),
                     QJsonObject{{QStringLiteral("first"), progress.first}, {QStringLiteral("last"), progress.last}}}});
}

void EventObserver::progress(const SlotStatus &slot, const UpdateProgress &progress)
{
    // At most ten a run: one for each tenth reached.
    const int step = progress.runPercent / 10;
    // operator[] creates an entry of 0 for a slot that never started, and the step == 0 test below
    // already skips it. Example: percents 5, 12, 19 and 35 give steps 0, 1, 1 and 3, so only 12
    // and 35 are reported and step 2 is never sent.
    int &told = m_step[slot.index];
    if (step == told || step == 0)
        return;
    told = step;
    m_stream.write(QStringLiteral("progress"), slot.target, slotOf(slot),
                   {{QStringLiteral("run"), runKindName(progress.run)},
                    {QStringLiteral("page"), progress.page},
                    {QStringLiteral("percent"), progress.runPercent}});
}

void EventObserver::pageResent(const SlotStatus &slot, RunKind run, int page, int attempt, int)
{
    m_stream.write(QStringLiteral("resend"), slot.target, slotOf(slot),
                   {{QStringLiteral("run"), runKindName(run)},
                    {QStringLiteral("page"), page},
                    {QStringLiteral("attempt"), attempt}});
}

// EventStream::verdict takes the device and slot from the result, so the slot argument is not
// needed here.
void EventObserver::verdict(const SlotStatus &, const DeviceResult &result) { m_stream.verdict(result); }

void EventObserver::heldAtStop(const SlotStatus &slot, const DeviceResult &result, const QString &reason)
{
    // No result and no record_id: there is no record to join it to, and a
    // reader counting results must not count it.
    m_stream.write(QStringLiteral("verdict_held"), result.target, slotOf(slot),
                   {{QStringLiteral("reason"), reason}, {QStringLiteral("attempts"), result.attempts}});
}

void EventObserver::gone(const SlotStatus &slot)
{
    // Only a station reports gone, and it names the slot directly.
    if (m_station)
        m_stream.write(QStringLiteral("gone"), slot.target, slot.name);
}

} // namespace quarnel
