#pragma once

#include "link/defaults.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

namespace quarnel {

class ControlObserver;
class DeviceLink;

/// The timings of discovery and of the reply wait. Tests shorten them.
struct Timings {
    int searchIntervalMs = defaults::SearchIntervalMs; ///< from one discovery tick's send to the next
    /// The same while the device has not answered a probe; longer in a large
    /// batch, so that probes to absent devices, which the system holds while
    /// it looks for their hardware address, cannot fill the socket's buffer.
    /// 0: searchIntervalMs. Below 0, a device that has not answered is
    /// probed only when the owner calls tick(): a station that probes many
    /// silent targets from one queue.
    int probeIntervalMs = 0;
    int replyTimeoutMs = defaults::ReplyTimeoutMs; ///< how long a page waits for its answer, unless told
};

/// Finds the device by polling it, follows its state from every good frame,
/// offers the reply wait, and says goodbye to the device on close.
class DeviceControl : public QObject {
    Q_OBJECT

public:
    explicit DeviceControl(DeviceLink &link, Timings timings = {}, QObject *parent = nullptr);

    /// Observers hear every event from now on, in the order they were added.
    void addObserver(ControlObserver &observer);
    /// Tells every observer.
    template <typename Event> void notify(Event &&event) const
    {
        for (ControlObserver *observer : m_observers)
            event(*observer);
    }

    /// Starts the discovery ticks.
    void startDiscovery();
    void stopDiscovery();
    /// Whether discovery is on (started and not stopped since).
    bool discovering() const { return m_discovering; }
    /// One discovery tick: a probe while not connected, a version query once connected.
    void tick();
    /// Every good frame from the device; the payload is in the link's ReplyBuffer.
    void OnReply(int length);

    /// Starts a reply wait of the usual length, or of waitMs; replyWaitEnded()
    /// tells how it ended. Never blocks: the runs of many devices share one
    /// event loop this way.
    void beginReplyWait();
    void beginReplyWait(int waitMs);
    /// The program is going away: stops discovery and tells the device, once.
    void close();
    /// True once close() ran: runs stop at their next step.
    bool closing() const { return m_closing; }

    /// While set, a reply wait ends only on the frames that the filter
    /// accepts; others are handled as usual but do not end it.
    using ReplyFilter = std::function<bool(int length)>;
    void setReplyFilter(ReplyFilter filter) { m_replyFilter = std::move(filter); }

    /// Whether the firmware image loaded completely. Until it has, a version
    /// answer does not offer the update.
    void setFirmwareReady(bool ready) { m_firmwareReady = ready; }
    /// While an update runs, a stray version answer must not offer a second
    /// one; a run that begins withdraws the offer.
    void setRunInProgress(bool running);
    bool runInProgress() const { return m_runInProgress; }

    bool Connected() const { return m_connected; }
    bool ReplyReceived() const { return m_replyReceived; }
    /// Length of the last good frame.
    int lastReplyLength() const { return m_lastReplyLength; }
    int LoaderVersion() const { return m_loaderVersion; }
    const QTimer &TimerSearchDevice() const { return m_timerSearchDevice; }
    const Timings &timings() const { return m_timings; }
    DeviceLink &link() const { return m_link; }

signals:
    /// A version answer came: whether the update can be started now. Also
    /// false when a run begins.
    void updateOffered(bool offered);
    /// The device answered E4: it is no longer linked.
    void unlinked();
    /// Discovery is on, the device has not answered, and probing it is the
    /// owner's (Timings::probeIntervalMs below 0).
    void probeWanted();
    /// Any good frame came from the device.
    void frameReceived();
    /// The wait begun by beginReplyWait() is over: a frame came (true), or
    /// the time-out passed or the program is closing (false).
    void replyWaitEnded(bool replyReceived);

private:
    void replyTimedOut();
    void endReplyWait();

    DeviceLink &m_link;
    QList<ControlObserver *> m_observers;
    Timings m_timings;
    QTimer m_timerSearchDevice;
    QTimer m_timer1;
    bool m_waiting = false;
    bool m_discovering = false;
    ReplyFilter m_replyFilter;
    bool m_connected = false;
    bool m_replyReceived = false;
    int m_loaderVersion = 0;
    int m_lastReplyLength = 0;
    bool m_firmwareReady = false;
    bool m_runInProgress = false;
    bool m_closing = false;
};

} // namespace quarnel
