/*
 * Runs the line's check command through ResultHook once for each board that admit receives, and
 * tags each run with an id. While the command runs, its first non-blank output line is kept. When
 * it finishes, the caller's decide callback receives nullopt on success, or otherwise that line,
 * or the hook's status when the command printed nothing.
 */
#include "station/boardgate.h"

#include "support/hook.h"

#include <QProcessEnvironment>

namespace quarnel {

CommandGate::CommandGate(ResultHook &hook, ReportContext context, QObject *parent)
    : QObject(parent)
    , m_hook(hook)
    , m_context(std::move(context))
{
    connect(&m_hook, &ResultHook::finished, this, &CommandGate::ended);
    // Only the first non-blank line is kept, trimmed. Output for ids this gate did not start is
    // ignored.
    connect(&m_hook, &ResultHook::output, this, [this](int id, const QString &line) {
        auto run = m_runs.find(id);
        if (run != m_runs.end() && run->firstLine.isEmpty() && !line.trimmed().isEmpty())
            run->firstLine = line.trimmed();
    });
}

void CommandGate::admit(const DeviceResult &pending, std::function<void(std::optional<QString>)> decide)
{
    const int id = m_nextId++;
    m_runs.insert(id, Run{std::move(decide), {}});
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUARNEL_DEVICE"), pending.target.name());
    environment.insert(QStringLiteral("QUARNEL_SLOT"), pending.slot.isEmpty() ? pending.target.name() : pending.slot);
    if (!pending.board.isEmpty())
        environment.insert(QStringLiteral("QUARNEL_BOARD"), pending.board);
    m_hook.run(pendingRecordLine(pending, m_context), environment, id);
}

void CommandGate::ended(int id, const HookResult &result)
{
    auto found = m_runs.find(id);
    if (found == m_runs.end())
        return;
    // The run is copied and erased before decide is called, so decide can call admit again safely,
    // and a second finished signal for the same id is ignored.
    const Run run = *found;
    m_runs.erase(found);
    if (result.ok())
        run.decide(std::nullopt);
    else
        run.decide(run.firstLine.isEmpty() ? result.status : run.firstLine);
}

} // namespace quarnel
