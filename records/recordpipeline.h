#pragma once

#include "records/record.h"
#include "records/recordkeeper.h"

#include <QHash>
#include <QObject>

#include <functional>

namespace quarnel {

class ReportWriter;
class ResultHook;
struct HookResult;

/// What becomes of each verdict, in this order: its record is appended to
/// the report (before anything else hears of it), then the result hook
/// runs with that record on its standard input, and how the hook ended
/// follows as a line of its own, joined to the record by record_id. A kill
/// at any instant leaves every verdict that was shown or handed to a hook
/// in the report.
class RecordPipeline : public QObject, public RecordKeeper {
    Q_OBJECT

public:
    struct Settings {
        ReportContext context;
        /// A record that cannot be written is held (a station: true), or
        /// the verdict goes on without it (a one-shot run, which then
        /// fails).
        bool holdUnwritten = false;
    };

    /// report and hook may be null (no report, no hook); both must outlive
    /// the pipeline.
    RecordPipeline(ReportWriter *report, ResultHook *hook, Settings settings, QObject *parent = nullptr);
    ~RecordPipeline() override;

    bool keep(DeviceResult &result, QString &reason) override;
    bool keepLot(const LotSummary &lot, QString &reason) override;
    const ReportContext &context() const { return m_settings.context; }
    /// How many hooks still run.
    int hooksRunning() const;

signals:
    /// Lines were appended to the report (a record, a hook's outcome).
    void appended();
    /// A line could not be written to the report.
    void writeFailed(const QString &reason);
    /// A hook ended; result.hookStatus says how.
    void hookEnded(const DeviceResult &result, const HookResult &hookResult);
    /// One line of a hook's output.
    void hookOutput(const DeviceResult &result, const QString &line);

private:
    void runHook(const DeviceResult &result);
    void ended(int id, const HookResult &hookResult);

    ReportWriter *m_report;
    ResultHook *m_hook;
    Settings m_settings;
    QHash<int, DeviceResult> m_hooked; ///< results whose hook runs, by run id
    int m_nextHookId = 0;
};

} // namespace quarnel
