#pragma once

#include "control/controlobserver.h"
#include "control/replywait.h"
#include "image/flashimage.h"
#include "image/geometry.h"
#include "link/pagecodec.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quarnel {

class DeviceControl;

/// Which frame ends a page's reply wait.
enum class AnswerRule {
    /// Any good frame, as the window has it.
    AnyFrame,
    /// For a read, only a whole read answer for the page asked for; for a
    /// write, any good frame but a write acknowledgement naming an earlier
    /// page that still owes an answer; and whatever the device sent before a
    /// page goes out is dropped first, so that an answer to an earlier
    /// attempt cannot stand in for this one.
    PageAskedFor,
};

/// How a run goes beyond the window's; the defaults are the window's run.
struct RunOptions {
    /// Times a page is sent again when its answer does not come in time.
    int retries = 0;
    AnswerRule answers = AnswerRule::AnyFrame;
    /// Learn each device's pace: the wait for a write acknowledgement and for
    /// a read answer each adapt (ReplyWaitEstimator), never beyond the
    /// control's reply time-out, which the last try of a page waits in full.
    /// Off, every wait is that time-out.
    bool learnWait = false;
    /// Read back and compare without writing.
    bool verifyOnly = false;
    /// Read first; a device whose every page already equals the file is
    /// not written (Outcome::AlreadyCurrent), any other gets the update.
    bool skipIfCurrent = false;
    DeviceGeometry geometry = SensorGeometry;
    /// With skipIfCurrent: asked, once the first read found the device not
    /// holding the file, whether what it holds may be written over; false
    /// ends the update there, unwritten (VerifyReport::heldBack).
    std::function<bool(const FlashImage &found)> writeAllowed = nullptr;
};

/// The first byte in which a page read back differs from the file.
struct PageDifference {
    int page = 0;
    int offset = 0; ///< flash offset of that byte
    std::uint8_t device = 0; ///< what the device returned
    std::uint8_t file = 0; ///< what the file holds
};

struct VerifyReport {
    bool successful = false; ///< the compare: every page answered and equal to the file
    bool aborted = false; ///< the program was closed during the update
    bool verifyOnly = false; ///< nothing was to be written
    bool alreadyCurrent = false; ///< the first read found the file there: nothing was written
    bool heldBack = false; ///< RunOptions::writeAllowed said no after the first read: nothing was written
    /// The device fell silent in the first read, before any write: nothing
    /// was written, and what it had sent is not compared with the file.
    bool silentBeforeWrite = false;
    bool writeComplete = false; ///< every page of the write run was answered
    QList<int> unansweredPages; ///< pages no read answer filled in this run
    QList<PageDifference> differences; ///< one per differing page, in page order
    int resends = 0; ///< pages sent again after a missing answer
    /// Of those, the ones a second answer showed needless: the first answer
    /// was late, not lost (a lower bound: a late answer that came alone
    /// shows nothing).
    int needlessResends = 0;
    /// The run in progress, or the one the update ended in, and the last page
    /// answered in it (first - 1 when none was).
    RunKind lastRun = RunKind::Write;
    int lastPageDone = -1;
    /// The last page the write run had answered (first - 1 when none), for
    /// a write run that stopped short.
    int lastPageWritten = -1;
    /// The waits the update ended with for writes and reads, in ms: learnt,
    /// or the fixed time-out.
    int writeWaitMs = 0;
    int readWaitMs = 0;

    /// A read-back that matched over a write run that stopped short: not the
    /// update asked for.
    bool matchedButWriteIncomplete() const { return successful && !verifyOnly && !writeComplete && !aborted; }
    /// The update's verdict: Verified, Failed, NoData or Interrupted.
    Outcome outcome() const;
};

/// Writes the file image to the device page by page, reads every page back,
/// and compares.
///
/// The run is driven by events: each page goes out when the previous one's
/// answer came or its wait ended, so the runs of many devices can share one
/// event loop. A caller that must block (the window's button) runs an event
/// loop until finished().
class UpdateRun : public QObject {
    Q_OBJECT

public:
    UpdateRun(DeviceControl &control, const FlashImage &fileImage, FlashImage &readBackImage, RunOptions options = {},
              QObject *parent = nullptr);
    ~UpdateRun() override;

    /// Starts the whole update: write run, read run, compare, result.
    /// Discovery is stopped for it and started again after. finished()
    /// tells the report. Does nothing while a run is in progress.
    void start();
    bool running() const { return m_running; }
    const VerifyReport &report() const { return m_report; }
    const RunOptions &options() const { return m_options; }

    /// Stores the page that an answer names (reply holds at least
    /// PageCommandLength bytes: beyond the answer's length, what earlier
    /// frames left).
    void StoreReadPage(std::span<const std::uint8_t> reply, int length);
    /// Success needs a whole read answer in this read run for every page of
    /// the update, and every byte equal to the file's.
    VerifyReport Compare() const;

signals:
    void finished(const VerifyReport &report);

private:
    /// Starts the write run over pages first .. last of the file image.
    void WriteRun(int first, int last);
    /// Starts the read run over pages first .. last into the read-back image.
    void ReadRun(int first, int last);
    void beginRun(RunKind kind, int first, int last);
    void sendPage();
    void onReplyWaitEnded(bool answered);
    void endRun(bool complete);
    void finish();
    /// After the first read of a skip-if-current update: done, or the write.
    void afterCurrentCheck(bool complete);
    bool acceptReadAnswer(int length);
    bool acceptWriteAnswer(int length);
    /// Keeps the frame that answered, as long as it was.
    void keepAnswer(int length);
    ReplyWaitEstimator &estimator(RunKind kind);
    /// The answer that ended a write's wait names another page.
    bool answersAnotherPage() const;
    int waitFor(RunKind kind) const;
    /// A frame answering page of this run came after the page's own
    /// answer: its resend may be shown needless.
    void secondAnswerFor(int page);
    /// A write acknowledgement naming page, which is still owed one: a late
    /// answer, taken off what the page is owed. False when it is owed none.
    bool lateWriteAnswer(int page);
    /// A frame the transport dropped unread before the current page went out.
    void staleDropped(const QByteArray &payload);

    DeviceControl &m_control;
    const FlashImage &m_fileImage;
    FlashImage &m_readBackImage;
    RunOptions m_options;
    bool m_running = false;
    int m_last = 0;
    int m_page = 0;
    int m_attempt = 0;
    VerifyReport m_report;
    std::vector<bool> m_answered;
    /// Per page of the write run: sends not yet answered. A page sent
    /// again may still get the earlier send's answer.
    std::vector<int> m_answersOwed;
    std::array<std::uint8_t, PageCommandLength> m_accepted{};
    int m_acceptedLength = 0;
    ReplyWaitEstimator m_writeWait;
    ReplyWaitEstimator m_readWait;
    QElapsedTimer m_sentAt;
    /// The send before the latest, for a page sent again.
    QElapsedTimer m_earlierSentAt;
    std::chrono::microseconds m_answeredAfter{0};
    std::chrono::microseconds m_answeredAfterEarlier{0};
    /// The page of this run whose only answer yet came after it had been
    /// sent again, too late to tell which send it answered, and how long
    /// after the first send it came: a second answer for the page shows
    /// that the first answered the first send (-1: none).
    int m_unclearPage = -1;
    std::chrono::microseconds m_unclearSinceFirst{0};
    int m_waitedMs = 0;
    bool m_checkingCurrent = false;
    /// An answer ended the wait inside a delivery: the next page goes out
    /// once the delivery is over.
    bool m_stepAfterDelivery = false;
};

} // namespace quarnel
