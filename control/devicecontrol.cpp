#include "control/devicecontrol.h"

#include "control/commands.h"
#include "control/controlview.h"
#include "link/datagramlink.h"

#include <QEventLoop>

namespace quarnel {

QString loaderVersionNumber(int loaderVersion)
{
    return QStringLiteral("%1.%2").arg((loaderVersion & 0xFF) >> 4).arg(loaderVersion & 0x0F, 2, 10, QLatin1Char('0'));
}

QString loaderVersionText(int loaderVersion)
{
    return QStringLiteral("Flash Loader v") + loaderVersionNumber(loaderVersion);
}

QString connectedText(int loaderVersion)
{
    return QStringLiteral("Successfully connected to device.\r") + loaderVersionText(loaderVersion);
}

DeviceControl::DeviceControl(DatagramLink &link, ControlView &view, Timings timings, QObject *parent)
    : QObject(parent)
    , m_link(link)
    , m_view(view)
    , m_timings(timings)
{
    // Precise: a wait must never end before its full second.
    m_timerSearchDevice.setTimerType(Qt::PreciseTimer);
    m_timer1.setTimerType(Qt::PreciseTimer);
    m_timerSearchDevice.setInterval(m_timings.searchIntervalMs);
    m_timer1.setInterval(m_timings.replyTimeoutMs);
    connect(&m_timerSearchDevice, &QTimer::timeout, this, &DeviceControl::TimerSearchDeviceTimer);
    connect(&m_timer1, &QTimer::timeout, this, &DeviceControl::Timer1Timer);
    m_link.setReplyHandler([this](int length) { OnReply(length); });
}

void DeviceControl::startDiscovery()
{
    if (!m_closing)
        m_timerSearchDevice.start();
}

void DeviceControl::stopDiscovery() { m_timerSearchDevice.stop(); }

void DeviceControl::TimerSearchDeviceTimer()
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
    // The length is not examined: a one-byte version answer shows whatever
    // the previous frame left in byte 1.
    switch (reply[0]) {
    case cmdUnlink:
        m_connected = false;
        break;
    case cmdProbe:
        m_connected = true;
        break;
    case cmdGetVersion:
        m_loaderVersion = reply[1];
        m_view.connected(m_loaderVersion);
        if (m_firmwareReady && !m_runInProgress)
            m_view.updateOffered(true);
        break;
    default:
        break;
    }

    if (m_replyFilter && !m_replyFilter(length))
        return;
    m_replyReceived = true;
    endReplyWait();
}

void DeviceControl::beginReplyWait()
{
    m_timer1.start();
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

bool DeviceControl::WaitReply()
{
    m_replyReceived = false;
    if (m_closing)
        return false;
    QEventLoop loop;
    connect(this, &DeviceControl::replyWaitEnded, &loop, &QEventLoop::quit);
    beginReplyWait();
    loop.exec();
    return m_replyReceived;
}

void DeviceControl::Timer1Timer()
{
    m_timer1.stop();
    endReplyWait();
}

void DeviceControl::FormCloseQuery()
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
