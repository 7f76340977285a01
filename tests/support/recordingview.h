#pragma once

// A view that records what the device control reports, for tests without
// widgets: the events as they came, and the texts the window would show.

#include "control/controlview.h"
#include "control/devicecontrol.h"
#include "control/updaterun.h"

#include <QList>
#include <QString>

#include <functional>

class RecordingView : public quarnel::ControlView {
public:
    void connected(int loaderVersion) override
    {
        versions.append(loaderVersion);
        setStatus(quarnel::connectedText(loaderVersion));
    }
    void updateOffered(bool offered) override { updateEnabled = offered; }
    void runStarted(quarnel::RunKind kind, int first, int last) override
    {
        runs.append(kind);
        setStatus(quarnel::runText(kind));
        gaugeFirst = first;
        gaugeLast = last;
        gaugeVisible = true;
        percents.append(quarnel::gaugePercent(first, first, last));
    }
    void pageDone(int page) override
    {
        progress.append(page);
        percents.append(quarnel::gaugePercent(page, gaugeFirst, gaugeLast));
    }
    void runEnded(quarnel::RunKind) override { gaugeVisible = false; }
    void outcome(quarnel::Outcome outcome) override
    {
        outcomes.append(outcome);
        const QString text = quarnel::outcomeText(outcome);
        messages.append(text);
        if (onMessage)
            onMessage(text);
    }
    void updateFinished() override { finished = true; }
    void replyTimedOut(quarnel::RunKind, int page) override { timedOut.append(page); }
    void pageResent(quarnel::RunKind, int page, int) override { resent.append(page); }

    void setStatus(const QString &text)
    {
        status = text;
        statusHistory.append(text);
    }

    QString status;
    QStringList statusHistory;
    QList<int> versions;
    QList<quarnel::RunKind> runs;
    QList<quarnel::Outcome> outcomes;
    bool updateEnabled = false;
    bool gaugeVisible = false;
    int gaugeFirst = 0;
    int gaugeLast = 0;
    QList<int> progress;
    QList<int> percents;
    QStringList messages;
    QList<int> timedOut;
    QList<int> resent;
    bool finished = false;
    std::function<void(const QString &)> onMessage;
};
