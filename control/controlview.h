#pragma once

class QString;

namespace quarnel {

/// What the device control shows to a person: the window implements it with
/// its label, gauge, buttons and message boxes; the command-line updater with
/// terminal output.
class ControlView
{
public:
    virtual ~ControlView() = default;

    /// The status line. A "\r" in the text starts a second line.
    virtual void setStatusText(const QString &text) = 0;
    /// Whether the update can be started.
    virtual void setUpdateEnabled(bool enabled) = 0;
    /// A run begins over pages first .. last; the gauge shows first.
    virtual void showGauge(int first, int last) = 0;
    /// The page just done; the percentage is gaugePercent(page, first, last).
    virtual void setGaugeProgress(int page) = 0;
    virtual void hideGauge() = 0;
    /// A message the person must acknowledge ("\r\n" breaks the line).
    /// Returns once it has been acknowledged.
    virtual void showMessage(const QString &text) = 0;
    /// The update is over: the way to close takes the update's place.
    virtual void updateFinished() = 0;
};

/// The gauge's whole percentage, truncated.
inline int gaugePercent(int progress, int first, int last)
{
    if (last <= first)
        return 100;
    return (progress - first) * 100 / (last - first);
}

} // namespace quarnel
