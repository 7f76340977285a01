#pragma once

#include "cli/options.h"
#include "cli/result.h"
#include "control/devicecontrol.h"
#include "image/flashimage.h"
#include "support/slotstate.h"

#include <QObject>

#include <memory>
#include <vector>

class QEventLoop;

namespace quarnel {

class Console;
class EventStream;
class LineBoard;
class UdpTransport;

/// What became of one slot of a station.
struct SlotSummary {
    QString slot;
    int verified = 0;
    int alreadyCurrent = 0;
    int failed = 0;
    int noData = 0;
    int interrupted = 0;
    int refused = 0;
};

/// The devices of one run of quarnel-flash: one socket serves them all,
/// each device is looked for, updated as soon as it is found, read back and
/// judged on its own, with the same steps as the window's update.
///
/// A station (--station) keeps going: each target is a slot whose device is
/// updated when it is attached; after its verdict the slot waits for the
/// device to go, then for the next.
class FlashSession : public QObject {
    Q_OBJECT

public:
    FlashSession(const FlashOptions &options, const FlashImage &image, Console &console, QObject *parent = nullptr);
    ~FlashSession() override;

    /// Binds the local port. Nothing is sent without it.
    bool bind();
    QString errorString() const;
    UdpTransport &transport() { return *m_transport; }
    /// Live events go there too, once set.
    void setEvents(EventStream *events) { m_events = events; }

    /// One-shot: looks for every device and updates each; returns when all
    /// are done. A station: returns once stopped (a signal, or --count).
    QList<DeviceResult> run();
    /// Stops everything: each device is told goodbye at once, and each run
    /// ends at its next step. Safe to call more than once.
    void interrupt();
    /// A signal stopped it.
    bool interrupted() const { return m_interrupted; }
    /// A run was cut short by it.
    bool runCutShort() const { return m_cutShort; }
    QList<SlotSummary> summaries() const;

signals:
    /// A device's result is final (after its attempts): to be recorded.
    void deviceDone(const DeviceResult &result);
    /// A station's slot moved on (percent for Updating).
    void slotChanged(const QString &slot, SlotState state, int percent);

private:
    struct Unit;
    struct Cycle;
    class Progress;

    void arm(Unit &unit);
    void found(Unit &unit);
    void startUpdate(Unit &unit);
    void updateEnded(Unit &unit);
    void giveUp(Unit &unit);
    void done(Unit &unit);
    void watchForRemoval(Unit &unit);
    void gone(Unit &unit);
    void stopIfCounted();
    void leave();
    void sayInterrupted(const Unit &unit) const;
    /// "192.168.1.200: " before a device's lines in a batch; nothing for one.
    QString prefixFor(const Unit &unit) const;
    void setSlot(Unit &unit, SlotState state, int percent = 0);
    Timings timingsFor() const;

    /// Batches larger than this probe their devices in turn.
    static constexpr std::size_t PacedBatchSize = 64;
    static constexpr int PacedProbeMs = 20;

    FlashOptions m_options;
    const FlashImage &m_image;
    Console &m_console;
    std::unique_ptr<UdpTransport> m_transport;
    std::unique_ptr<LineBoard> m_board;
    std::vector<std::unique_ptr<Unit>> m_units;
    EventStream *m_events = nullptr;
    QList<DeviceResult> m_results; ///< one-shot: the final results, in target order
    QEventLoop *m_loop = nullptr;
    int m_remaining = 0;
    int m_started = 0; ///< a station's updates begun
    bool m_interrupted = false;
    bool m_cutShort = false;
    bool m_stopping = false;
};

} // namespace quarnel
