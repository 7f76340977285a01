/*
 * Records what the device control reports, so tests can check it without widgets. RecordingView is
 * attached through watch(); it then appends each observer event to its lists and keeps the status
 * text, gauge range and percentages that the window would derive from the shared text helpers.
 * runToEnd starts an update run and spins a local event loop until the run's finished signal, then
 * returns the run's report.
 */
#pragma once

// A view that records what the device control reports, for tests without
// widgets: the events as they came, and the texts the window would show.

#include "app/windowtexts.h"
#include "control/controlobserver.h"
#include "control/devicecontrol.h"
#include "control/updaterun.h"

#include <QList>
#include <QString>

#include <QEventLoop>

#include <functional>

/// The whole update, returning once it is over.
inline quarnel::VerifyReport runToEnd(quarnel::UpdateRun &run)
{
    QEventLoop loop;
    QObject::connect(&run, &quarnel::UpdateRun::finished, &loop, &QEventLoop::quit);
    run.start();
    // A run that ends inside start() has already emitted finished, and a quit() given before
    // exec() does not stop a later exec(). Checking running() keeps the call from waiting forever.
    if (run.running())
        loop.exec();
    return run.report();
}

class RecordingView : public quarnel::ControlObserver {
public:
    /// Observes control, and records whether it offers the update.
    void watch(quarnel::DeviceControl &control)
    {
        control.addObserver(*this);
        // The lambda's context object is control, so the connection goes away with the control.
        // updateEnabled holds only the last offer.
        QObject::connect(&control, &quarnel::DeviceControl::updateOffered, &control,
                         [this](bool offered) { updateEnabled = offered; });
    }

    void connected(int loaderVersion) override
    {
        versions.append(loaderVersion);
        setStatus(quarnel::connectedText(loaderVersion));
    }
    void runStarted(quarnel::RunKind kind, int first, int last) override
    {
        runs.append(kind);
        setStatus(quarnel::runText(kind));
        gaugeFirst = first;
        gaugeLast = last;
        gaugeVisible = true;
        // The first percent is taken at page first itself. A run over pages 3..10 therefore
        // records gaugePercent(3, 3, 10) before any page is done.
        percents.append(quarnel::gaugePercent(first, first, last));
    }
    void pageDone(int page) override
    {
        progress.append(page);
        // Uses the range stored by the latest runStarted. Pages of a later run are measured
        // against that run's range.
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
    void updateFinished(const quarnel::VerifyReport &) override { finished = true; }
    void replyTimedOut(quarnel::RunKind, int page, int) override { timedOut.append(page); }
    void pageResent(quarnel::RunKind, int page, int) override { resent.append(page); }

    // status holds only the latest text, while statusHistory keeps every text in order, so a test
    // can check a sequence of status lines.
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
    // Called, when set, with each outcome's text after it has been appended to messages.
    std::function<void(const QString &)> onMessage;
};
