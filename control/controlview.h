#pragma once

namespace quarnel {

/// The two runs of an update.
enum class RunKind { Write, Read };

/// What a person is told: a run that got no answer, or the update's verdict.
enum class Outcome {
    NoData, ///< a page went unanswered; that run stopped there
    Verified, ///< every page read back equals the file
    Failed, ///< the read-back differs, or pages never came back
};

/// What the device control reports, as events: the window turns them into
/// its label, gauge, buttons and message boxes, the command-line updater
/// into terminal output, a report into records. Each view picks its words.
class ControlView {
public:
    virtual ~ControlView() = default;

    /// The device answered a version query with this loader version byte.
    virtual void connected(int loaderVersion) = 0;
    /// Whether the update can be started now.
    virtual void updateOffered(bool offered) = 0;
    /// A run begins over pages first .. last.
    virtual void runStarted(RunKind kind, int first, int last) = 0;
    /// The page was answered.
    virtual void pageDone(int page) = 0;
    virtual void runEnded(RunKind kind) = 0;
    /// A message the person must acknowledge; returns once acknowledged.
    virtual void outcome(Outcome outcome) = 0;
    /// The update is over: the way to close takes the update's place.
    virtual void updateFinished() = 0;

    /// A page's answer did not come within the reply wait.
    virtual void replyTimedOut(RunKind kind, int page)
    {
        (void)kind;
        (void)page;
    }
    /// A page is sent again; attempt counts from 1 for the first resend.
    virtual void pageResent(RunKind kind, int page, int attempt)
    {
        (void)kind;
        (void)page;
        (void)attempt;
    }
};

/// The gauge's whole percentage, truncated.
inline int gaugePercent(int progress, int first, int last)
{
    if (last <= first)
        return 100;
    return (progress - first) * 100 / (last - first);
}

} // namespace quarnel
