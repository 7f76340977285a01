#pragma once

// Live events of a run, as JSON Lines: for an operator's panel or a
// dashboard that follows the devices as they are found, updated and judged.

#include "cli/report.h"
#include "cli/result.h"
#include "control/controlobserver.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace quarnel {

class Console;

/// Writes one JSON object a line, each with "time" (UTC, ms) and "event",
/// to a file (appended, each line whole or not at all, as the report's) or
/// to standard output ("-").
class EventStream {
public:
    bool open(const QString &path, Console &console);
    bool isOpen() const { return m_writer.isOpen(); }
    QString errorString() const { return m_writer.errorString(); }
    /// Called once, when a line could not be written.
    void setOnFailure(std::function<void(const QString &reason)> onFailure) { m_onFailure = std::move(onFailure); }

    /// The event for device (and slot, in a station): its fields beside
    /// "time", "event", "device" and "slot". False when it could not be written.
    bool write(const QString &event, const DeviceTarget &device, const QString &slot, QJsonObject fields = {});
    /// The verdict of a final result.
    bool verdict(const DeviceResult &result);

private:
    ReportWriter m_writer;
    bool m_failed = false;
    std::function<void(const QString &)> m_onFailure;
};

/// One device's run as events: run_started, progress (at most ten a run)
/// and resend.
class EventObserver : public ControlObserver {
public:
    EventObserver(EventStream &stream, DeviceTarget device, QString slot);

    void runStarted(RunKind kind, int first, int last) override;
    void pageDone(int page) override;
    void pageResent(RunKind kind, int page, int attempt) override;

private:
    EventStream &m_stream;
    DeviceTarget m_device;
    QString m_slot;
    RunKind m_kind = RunKind::Write;
    int m_first = 0;
    int m_last = 0;
    int m_step = -1;
};

/// "write" or "read".
QString runKindName(RunKind kind);

} // namespace quarnel
