#pragma once

namespace quarnel {

struct VerifyReport;

/// The two runs of an update.
enum class RunKind { Write, Read };

/// What became of a device's update. The control and the run report the
/// first three as they happen; a program that looks for devices and takes
/// a lock adds the others.
enum class Outcome {
    Verified, ///< every page read back equals the file (after a complete write run)
    Failed, ///< the read-back differs, or the write run did not complete
    NoData, ///< a page went unanswered: that run stopped there
    NoDevice, ///< the device never answered
    Interrupted, ///< the program was stopped first
    Refused, ///< nothing was sent: the lock, the port, the file or the loader said no
    AlreadyCurrent, ///< the device already held the file: nothing was written
    Found, ///< the device answered; it was only looked for
};

/// What the device control and the update run report, as events. The
/// window turns them into its label, gauge and message boxes, the
/// command-line updater into terminal output, a record or an event stream
/// into lines; a control has any number of observers, each picking its own
/// words. Every event has an empty default.
class ControlObserver {
public:
    virtual ~ControlObserver() = default;

    /// The device answered a version query with this loader version byte.
    virtual void connected(int loaderVersion) { (void)loaderVersion; }
    /// A run begins over pages first .. last.
    virtual void runStarted(RunKind kind, int first, int last)
    {
        (void)kind;
        (void)first;
        (void)last;
    }
    /// The page was answered.
    virtual void pageDone(int page) { (void)page; }
    virtual void runEnded(RunKind kind) { (void)kind; }
    /// A message the person must acknowledge (NoData when a run fell silent,
    /// Verified or Failed for the compare); returns once acknowledged.
    virtual void outcome(Outcome outcome) { (void)outcome; }
    /// The update is over; report holds the verdict (VerifyReport::outcome()).
    virtual void updateFinished(const VerifyReport &report) { (void)report; }

    /// A page's answer did not come within waitedMs.
    virtual void replyTimedOut(RunKind kind, int page, int waitedMs)
    {
        (void)kind;
        (void)page;
        (void)waitedMs;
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
