/*
 * Progress updates are pooled: setProgress stores the value and text and starts a single-shot 16
 * ms timer only if none is running, so many pages in one interval give one repaint through flush.
 * startRun and hideEvent flush at once.
 */
#include "app/gauge.h"

#include "control/controlobserver.h"

namespace quarnel {

namespace {
constexpr int FrameIntervalMs = 16;
}

Gauge::Gauge(QWidget *parent)
    : QProgressBar(parent)
{
    m_paint.setSingleShot(true);
    m_paint.setInterval(FrameIntervalMs);
    connect(&m_paint, &QTimer::timeout, this, &Gauge::flush);
    setFormat(m_text);
}

void Gauge::startRun(int first, int last)
{
    setRange(first, last);
    setProgress(first);
    flush();
}

void Gauge::setProgress(int progress)
{
    m_progress = progress;
    m_text = QStringLiteral("%1%").arg(gaugePercent(progress, minimum(), maximum()));
    // A running timer is not restarted, so steady updates still paint about every 16 ms rather
    // than being put off.
    if (!m_paint.isActive())
        m_paint.start();
}

void Gauge::flush()
{
    m_paint.stop();
    setFormat(m_text);
    setValue(m_progress);
}

void Gauge::hideEvent(QHideEvent *event)
{
    flush();
    QProgressBar::hideEvent(event);
}

} // namespace quarnel
