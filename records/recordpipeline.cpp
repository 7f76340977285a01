/*
 * Writes each verdict to the report and then runs the result hook with it. keep() writes the
 * record line, emits appended or writeFailed, and then hands the result to runHook(). runHook()
 * files the result under a fresh id in m_hooked. ended() and the output relay look results up by
 * that id, so a hook's output and end are reported with the result it ran for. When the hook ends,
 * a completion line is written and hookEnded is emitted.
 */
#include "records/recordpipeline.h"

#include "records/reportwriter.h"
#include "support/hook.h"

#include <QProcessEnvironment>

namespace quarnel {

RecordPipeline::RecordPipeline(ReportWriter *report, ResultHook *hook, Settings settings, QObject *parent)
    : QObject(parent)
    , m_report(report)
    , m_hook(hook)
    , m_settings(std::move(settings))
{
    if (m_hook) {
        connect(m_hook, &ResultHook::finished, this, &RecordPipeline::ended);
        // Output carrying an id that is not in m_hooked is dropped, whether its hook already ended
        // or it never started here.
        connect(m_hook, &ResultHook::output, this, [this](int id, const QString &line) {
            const auto result = m_hooked.constFind(id);
            if (result != m_hooked.constEnd())
                emit hookOutput(*result, line);
        });
    }
}

RecordPipeline::~RecordPipeline() = default;

int RecordPipeline::hooksRunning() const { return m_hook ? m_hook->running() : 0; }

bool RecordPipeline::keep(DeviceResult &result, QString &reason)
{
    if (result.refusal && result.message.isEmpty())
        result.message = refusalMessage(result);
    bool written = true;
    if (m_report && m_report->isOpen()) {
        written = m_report->writeLine(recordLine(result, m_settings.context));
        if (written) {
            emit appended();
        } else {
            reason = m_report->errorString();
            emit writeFailed(reason);
            // When held, the hook does not run, so no hook sees a record the report lacks.
            // Otherwise the hook still runs and keep() returns false.
            if (m_settings.holdUnwritten)
                return false;
        }
    }
    runHook(result);
    return written;
}

bool RecordPipeline::keepLot(const LotSummary &lot, QString &reason)
{
    if (!m_report || !m_report->isOpen())
        return true;
    if (m_report->writeLine(lotRecordLine(lot, m_settings.context))) {
        emit appended();
        return true;
    }
    reason = m_report->errorString();
    emit writeFailed(reason);
    return false;
}

void RecordPipeline::runHook(const DeviceResult &result)
{
    if (!m_hook)
        return;
    // The hook reads the record as it is in the report.
    const int id = m_nextHookId++;
    m_hooked.insert(id, result);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUARNEL_RESULT"), outcomeName(result.outcome));
    environment.insert(QStringLiteral("QUARNEL_DEVICE"), result.target.name());
    // A result with no slot is filed under its device's name.
    environment.insert(QStringLiteral("QUARNEL_SLOT"), result.slot.isEmpty() ? result.target.name() : result.slot);
    m_hook->run(recordLine(result, m_settings.context), environment, id);
}

void RecordPipeline::ended(int id, const HookResult &hookResult)
{
    auto found = m_hooked.find(id);
    if (found == m_hooked.end())
        return;
    // Copied before erase(), which invalidates found.
    DeviceResult result = *found;
    m_hooked.erase(found);
    result.hookStatus = hookResult.status;
    if (m_report && m_report->isOpen()) {
        if (m_report->writeLine(hookCompletionLine(result, m_settings.context, QDateTime::currentDateTimeUtc())))
            emit appended();
        else
            emit writeFailed(m_report->errorString());
    }
    emit hookEnded(result, hookResult);
}

} // namespace quarnel
