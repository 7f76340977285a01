#pragma once

// A view that records what the device control shows, for tests without widgets.

#include "control/controlview.h"

#include <QList>
#include <QString>

#include <functional>

class RecordingView : public quarnel::ControlView
{
public:
    void setStatusText(const QString &text) override { status = text; statusHistory.append(text); }
    void setUpdateEnabled(bool enabled) override { updateEnabled = enabled; }
    void showGauge(int first, int last) override
    {
        gaugeFirst = first;
        gaugeLast = last;
        gaugeVisible = true;
        percents.append(quarnel::gaugePercent(first, first, last));
    }
    void setGaugeProgress(int page) override
    {
        progress.append(page);
        percents.append(quarnel::gaugePercent(page, gaugeFirst, gaugeLast));
    }
    void hideGauge() override { gaugeVisible = false; }
    void showMessage(const QString &text) override
    {
        messages.append(text);
        if (onMessage)
            onMessage(text);
    }
    void updateFinished() override { finished = true; }

    QString status;
    QStringList statusHistory;
    bool updateEnabled = false;
    bool gaugeVisible = false;
    int gaugeFirst = 0;
    int gaugeLast = 0;
    QList<int> progress;
    QList<int> percents;
    QStringList messages;
    bool finished = false;
    std::function<void(const QString &)> onMessage;
};
