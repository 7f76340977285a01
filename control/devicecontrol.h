#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace quarnel {

class ControlView;
class DatagramLink;

/// The timings of discovery and of the reply wait. Tests shorten them.
struct Timings {
    int searchIntervalMs = 300; ///< from one probe's send to the next
    int replyTimeoutMs = 1000; ///< how long a page waits for its answer
};

/// The status line's text for a loader version byte (high nibble major,
/// low nibble minor), the two lines joined by "\r".
QString connectedText(int loaderVersion);
/// "Flash Loader vX.YY" for a loader version byte.
QString loaderVersionText(int loaderVersion);
/// "X.YY" for a loader version byte.
QString loaderVersionNumber(int loaderVersion);

/// Finds the device by polling it, follows its state from every good frame,
/// offers the reply wait, and says goodbye to the device on close.
class DeviceControl : public QObject {
    Q_OBJECT

public:
    DeviceControl(DatagramLink &link, ControlView &view, Timings timings = {}, QObject *parent = nullptr);

    /// Starts the discovery ticks.
    void startDiscovery();
    void stopDiscovery();

    /// Discovery tick: a probe while not connected, a version query once connected.
    void TimerSearchDeviceTimer();
    /// Every good frame from the device; the payload is in the link's ReplyBuffer.
    void OnReply(int length);
    /// Processes events until any good frame arrives (true) or the reply
    /// time-out passes (false). Blocks while nothing is pending.
    bool WaitReply();
    /// The same wait without blocking: replyWaitEnded() tells how it ended.
    /// An update run of many devices in one event loop waits this way.
    void beginReplyWait();
    bool replyWaitActive() const { return m_waiting; }
    /// Reply time-out: ends the wait.
    void Timer1Timer();
    /// The program is going away: stops discovery and tells the device, once.
    void FormCloseQuery();

    /// While set, WaitReply() takes only the frames that the filter accepts;
    /// others are handled as usual but do not end the wait.
    using ReplyFilter = std::function<bool(int length)>;
    void setReplyFilter(ReplyFilter filter) { m_replyFilter = std::move(filter); }

    /// Whether the firmware image loaded completely. Until it has, a version
    /// answer does not offer the update.
    void setFirmwareReady(bool ready) { m_firmwareReady = ready; }
    /// While an update runs, a stray version answer must not offer a second one.
    void setRunInProgress(bool running) { m_runInProgress = running; }
    bool runInProgress() const { return m_runInProgress; }

    bool Connected() const { return m_connected; }
    bool ReplyReceived() const { return m_replyReceived; }
    /// Length of the last good frame.
    int lastReplyLength() const { return m_lastReplyLength; }
    int LoaderVersion() const { return m_loaderVersion; }
    /// True once FormCloseQuery() ran: runs stop at their next step.
    bool closing() const { return m_closing; }
    const QTimer &TimerSearchDevice() const { return m_timerSearchDevice; }
    const Timings &timings() const { return m_timings; }
    DatagramLink &link() { return m_link; }
    ControlView &view() { return m_view; }

signals:
    /// The wait begun by beginReplyWait() or WaitReply() is over: a frame
    /// came (true), or the time-out passed or the program is closing (false).
    void replyWaitEnded(bool replyReceived);

private:
    void endReplyWait();

    DatagramLink &m_link;
    ControlView &m_view;
    Timings m_timings;
    QTimer m_timerSearchDevice;
    QTimer m_timer1;
    bool m_waiting = false;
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
