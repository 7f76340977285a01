#pragma once

// Live events of a run, as JSON Lines: for an operator's panel or a
// dashboard that follows the devices as they are found, updated and judged.

#include "records/reportwriter.h"
#include "records/result.h"
#include "station/stationobserver.h"

#include <QByteArray>
#include <QHash>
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
    /// Opens its path again, for a file rotated by rename or deletion.
    bool reopen() { return m_writer.reopen(); }
    QString errorString() const { return m_writer.errorString(); }
    /// Called once, when a line could first not be written. Lines after it
    /// are tried still; once one is written, a "lost" event with their
    /// count comes before it.
    void setOnFailure(std::function<void(const QString &reason)> onFailure) { m_onFailure = std::move(onFailure); }

    /// The event for device (and slot, in a station): its fields beside
    /// "time", "event", "device" and "slot". False when it could not be written.
    bool write(const QString &event, const DeviceTarget &device, const QString &slot, QJsonObject fields = {});
    /// The verdict of a final result.
    bool verdict(const DeviceResult &result);

private:
    ReportWriter m_writer;
    bool m_failed = false; ///< a line was lost: said once
    qint64 m_lost = 0; ///< lines lost since the last one written
    std::function<void(const QString &)> m_onFailure;
};

/// A station's devices as events: found, run_started, progress (at most
/// ten a run), resend, verdict (once recorded), verdict_held (a verdict
/// still unrecorded when the station stopped) and gone.
class EventObserver : public StationObserver {
public:
    /// station: the events name their slot.
    EventObserver(EventStream &stream, bool station);

    void deviceFound(const SlotStatus &slot, int loaderVersion, bool newBoard) override;
    void runStarted(const SlotStatus &slot, const UpdateProgress &progress) override;
    void progress(const SlotStatus &slot, const UpdateProgress &progress) override;
    void pageResent(const SlotStatus &slot, RunKind run, int page, int attempt, int retries) override;
    void verdict(const SlotStatus &slot, const DeviceResult &result) override;
    void heldAtStop(const SlotStatus &slot, const DeviceResult &result, const QString &reason) override;
    void gone(const SlotStatus &slot) override;

private:
    QString slotOf(const SlotStatus &slot) const { return m_station ? slot.name : QString(); }

    EventStream &m_stream;
    bool m_station;
    QHash<int, int> m_step; ///< the tenth of its run each slot last told
};

/// "write" or "read".
QString runKindName(RunKind kind);

} // namespace quarnel
