#include "control/devicecontrol.h"

#include "control/controlobserver.h"
#include "link/commands.h"
#include "link/devicelink.h"

namespace quarnel {

DeviceControl::DeviceControl(DeviceLink &link, Timings timings, QObject *parent)
    : QObject(parent)
    , m_link(link)
    , m_timings(timings)
{
    // Precise: a wait must never end before its full second.
    m_timerSearchDevice.setTimerType(Qt::PreciseTimer);
    m_timer1.setTimerType(Qt::PreciseTimer);
    m_timer1.setSingleShot(true);
    m_timerSearchDevice.setInterval(m_timings.searchIntervalMs);
    connect(&m_timerSearchDevice, &QTimer::timeout, this, &DeviceControl::tick);
    connect(&m_timer1, &QTimer::timeout, this, &DeviceControl::replyTimedOut);
    m_link.setReplyHandler([this](int length) { OnReply(length); });
}

void DeviceControl::addObserver(ControlObserver &observer)
{
    if (!m_observers.contains(&observer))
        m_observers.append(&observer);
}

void DeviceControl::setRunInProgress(bool running)
{
    m_runInProgress = running;
    if (running)
        emit updateOffered(false);
}

void DeviceControl::startDiscovery()
{
    if (m_closing)
        return;
    m_discovering = true;
    if (!m_connected && m_timings.probeIntervalMs < 0) {
        m_timerSearchDevice.stop();
        emit probeWanted();
        return;
    }
    const bool probing = !m_connected && m_timings.probeIntervalMs > 0;
    m_timerSearchDevice.start(probing ? m_timings.probeIntervalMs : m_timings.searchIntervalMs);
}

void DeviceControl::stopDiscovery()
{
    m_discovering = false;
    m_timerSearchDevice.stop();
}

void DeviceControl::tick()
{
    // Stopped across the send so that the next tick comes a full interval
    // after it, however long the send took.
    m_timerSearchDevice.stop();
    m_link.CommandBuffer[0] = m_connected ? cmdGetVersion : cmdProbe;
    m_link.SendFrame(1);
    startDiscovery();
}

void DeviceControl::OnReply(int length)
{
    const auto &reply = m_link.ReplyBuffer();
    m_lastReplyLength = length;
    emit frameReceived();
    // The length is not examined: a one-byte version answer shows whatever
    // the previous frame left in byte 1.
    switch (reply[0]) {
    case cmdUnlink:
        m_connected = false;
        emit unlinked();
        break;
    case cmdProbe:
        // Only a silent device is probed at the slow pace of a large batch,
        // or by its owner: one that answered is asked for its version at
        // the usual pace.
        if (!m_connected && m_discovering
            && (m_timings.probeIntervalMs < 0 || m_timings.probeIntervalMs > m_timings.searchIntervalMs))
            m_timerSearchDevice.start(m_timings.searchIntervalMs);
        m_connected = true;
        break;
    case cmdGetVersion:
        m_loaderVersion = reply[1];
        notify([this](ControlObserver &o) { o.connected(m_loaderVersion); });
        if (m_firmwareReady && !m_runInProgress)
            emit updateOffered(true);
        break;
    default:
        break;
    }

    if (m_replyFilter && !m_replyFilter(length))
        return;
    m_replyReceived = true;
    endReplyWait();
}

void DeviceControl::beginReplyWait() { beginReplyWait(m_timings.replyTimeoutMs); }

void DeviceControl::beginReplyWait(int waitMs)
{
    m_timer1.start(waitMs);
    m_replyReceived = false;
    m_waiting = true;
    // Nothing is said to a device that is being left; the wait ends as if
    // the time-out had passed, but after the caller has returned.
    if (m_closing)
        QTimer::singleShot(0, this, &DeviceControl::endReplyWait);
}

void DeviceControl::endReplyWait()
{
    if (!m_waiting)
        return;
    m_waiting = false;
    m_timer1.stop();
    emit replyWaitEnded(m_replyReceived);
}

void DeviceControl::replyTimedOut() { endReplyWait(); }

void DeviceControl::close()
{
    if (m_closing)
        return;
    m_closing = true;
    m_timerSearchDevice.stop();
    m_link.CommandBuffer[0] = cmdLeave;
    m_link.SendFrame(1);
    endReplyWait();
}

} // namespace quarnel
