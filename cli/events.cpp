#include "cli/events.h"

#include "support/loaderversion.h"

#include <QDateTime>
#include <QJsonDocument>

namespace quarnel {

QString runKindName(RunKind kind) { return kind == RunKind::Write ? QStringLiteral("write") : QStringLiteral("read"); }

bool EventStream::open(const QString &path, Console &console) { return m_writer.open(path, console); }

bool EventStream::write(const QString &event, const DeviceTarget &device, const QString &slot, QJsonObject fields)
{
    if (!m_writer.isOpen() || m_failed)
        return false;
    fields.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("device"), device.name());
    if (!slot.isEmpty())
        fields.insert(QStringLiteral("slot"), slot);
    // Whole lines, as the report's: a reader never sees half a line.
    if (m_writer.writeLine(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n'))
        return true;
    m_failed = true;
    if (m_onFailure)
        m_onFailure(m_writer.errorString());
    return false;
}

bool EventStream::verdict(const DeviceResult &result)
{
    QJsonObject fields{{QStringLiteral("result"), outcomeName(result.outcome)},
                       {QStringLiteral("record_id"), result.recordId},
                       {QStringLiteral("attempts"), result.attempts}};
    if (result.loaderVersion)
        fields.insert(QStringLiteral("loader_version"), loaderVersionNumber(*result.loaderVersion));
    if (!result.message.isEmpty())
        fields.insert(QStringLiteral("message"), result.message);
    return write(QStringLiteral("verdict"), result.target, result.slot, fields);
}

EventObserver::EventObserver(EventStream &stream, DeviceTarget device, QString slot)
    : m_stream(stream)
    , m_device(std::move(device))
    , m_slot(std::move(slot))
{
}

void EventObserver::runStarted(RunKind kind, int first, int last)
{
    m_kind = kind;
    m_first = first;
    m_last = last;
    m_step = -1;
    m_stream.write(
        QStringLiteral("run_started"), m_device, m_slot,
        {{QStringLiteral("run"), runKindName(kind)},
         {QStringLiteral("pages"), QJsonObject{{QStringLiteral("first"), first}, {QStringLiteral("last"), last}}}});
}

void EventObserver::pageDone(int page)
{
    // At most ten a run: one for each tenth reached.
    const int percent = gaugePercent(page, m_first, m_last);
    const int step = percent / 10;
    if (step == m_step || step == 0)
        return;
    m_step = step;
    m_stream.write(QStringLiteral("progress"), m_device, m_slot,
                   {{QStringLiteral("run"), runKindName(m_kind)},
                    {QStringLiteral("page"), page},
                    {QStringLiteral("percent"), percent}});
}

void EventObserver::pageResent(RunKind kind, int page, int attempt)
{
    m_stream.write(QStringLiteral("resend"), m_device, m_slot,
                   {{QStringLiteral("run"), runKindName(kind)},
                    {QStringLiteral("page"), page},
                    {QStringLiteral("attempt"), attempt}});
}

} // namespace quarnel
