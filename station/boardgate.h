#pragma once

#include "records/record.h"
#include "station/station.h"

#include <QHash>
#include <QObject>

namespace quarnel {

class ResultHook;
struct HookResult;

/// The check before the write as a command of the line's own (an MES route
/// check, a query whether the board passed its test): run like a result
/// hook (no shell, a time limit, its whole tree ended at it), with the
/// pending record on its standard input. Exit 0 lets the update go on; any
/// other end refuses the board, with the command's first line of output as
/// the reason (or how it ended, when it said nothing).
class CommandGate : public QObject, public BoardGate {
    Q_OBJECT

public:
    /// hook must outlive the gate.
    CommandGate(ResultHook &hook, ReportContext context, QObject *parent = nullptr);

    void admit(const DeviceResult &pending, std::function<void(std::optional<QString> refusal)> decide) override;

private:
    struct Run {
        std::function<void(std::optional<QString>)> decide;
        QString firstLine;
    };
    void ended(int id, const HookResult &result);

    ResultHook &m_hook;
    ReportContext m_context;
    QHash<int, Run> m_runs;
    int m_nextId = 0;
};

} // namespace quarnel
