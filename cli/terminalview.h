#pragma once

#include "control/controlview.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <functional>

namespace quarnel {

/// Shows the update on a terminal: a progress bar that redraws itself in
/// place when standard output is a terminal, plain lines when it is not.
class TerminalView : public ControlView
{
public:
    TerminalView(std::FILE *out, std::FILE *err, bool interactive);

    void setStatusText(const QString &text) override;
    void setUpdateEnabled(bool enabled) override;
    void showGauge(int first, int last) override;
    void setGaugeProgress(int page) override;
    void hideGauge() override;
    void showMessage(const QString &text) override;
    void updateFinished() override {}

    /// Set once a version answer offered the update.
    bool updateOffered() const { return m_updateOffered; }
    void setOnUpdateOffered(std::function<void()> callback) { m_onUpdateOffered = std::move(callback); }

private:
    void drawBar(int page);
    void endBar();

    std::FILE *m_out;
    std::FILE *m_err;
    bool m_interactive;
    QString m_runText;
    int m_first = 0;
    int m_last = 0;
    int m_lastPrintedStep = -1;
    bool m_barOpen = false;
    bool m_updateOffered = false;
    std::function<void()> m_onUpdateOffered;
    QElapsedTimer m_clock;
};

} // namespace quarnel
