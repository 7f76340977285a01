#pragma once

#include <QProgressBar>
#include <QTimer>

namespace quarnel {

/// The progress gauge. Its progress and percentage text follow every page at
/// once, but the bar is painted at the display's pace: a synchronous repaint
/// for each page would cost more than the page's exchange with the device.
class Gauge : public QProgressBar {
    Q_OBJECT

public:
    explicit Gauge(QWidget *parent = nullptr);

    /// Sets the range and shows first, painted at once.
    void startRun(int first, int last);
    void setProgress(int progress);
    /// The percentage of the last progress set, "%" after it.
    QString text() const override { return m_text; }
    /// Paints what is pending now.
    void flush();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_paint;
    int m_progress = 0;
    QString m_text = QStringLiteral("0%");
};

} // namespace quarnel
