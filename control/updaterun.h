#pragma once

#include "control/commands.h"
#include "control/controlview.h"
#include "image/flashimage.h"

#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <bitset>
#include <cstdint>
#include <span>

namespace quarnel {

class DeviceControl;

/// Extras beyond the window's run; all off by default.
struct RunOptions {
    /// Times a page is sent again when its answer does not come in time.
    /// With retries on, a read answer counts only when it is a whole read
    /// answer for the page asked for, and answers already waiting when a
    /// page goes out are dropped first.
    int retries = 0;
    /// Read back and compare without writing.
    bool verifyOnly = false;
};

/// The first byte in which a page read back differs from the file.
struct PageDifference {
    int page = 0;
    int offset = 0; ///< flash offset of that byte
    std::uint8_t device = 0; ///< what the device returned
    std::uint8_t file = 0; ///< what the file holds
};

struct VerifyReport {
    bool successful = false;
    bool aborted = false; ///< the program was closed during the update
    bool writeComplete = false; ///< every page of the write run was answered
    QList<int> unansweredPages; ///< pages no read answer filled in this run
    QList<PageDifference> differences; ///< one per differing page, in page order
    int resends = 0; ///< pages sent again after a missing answer
    /// The run in progress, or the one the update ended in, and the last page
    /// answered in it (first - 1 when none was).
    RunKind lastRun = RunKind::Write;
    int lastPageDone = -1;
};

QString noDataText();
QString verifySuccessfulText();
QString verifyFailedText();
QString writeRunText();
QString readRunText();
/// The status line's text for a run.
QString runText(RunKind kind);
/// The message box text for an outcome.
QString outcomeText(Outcome outcome);

/// Writes the file image to the device page by page, reads every page back,
/// and compares.
///
/// The run is driven by events: each page goes out when the previous one's
/// answer came or its wait ended, so the runs of many devices can share one
/// event loop. ButtonUpDateClick() is the window's way: the same run, with
/// events processed until it is over.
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
    /// The whole update, returning once it is over.
    VerifyReport ButtonUpDateClick();
    bool running() const { return m_running; }
    const VerifyReport &report() const { return m_report; }

    /// Stores the page that an answer names (reply holds at least 259 bytes:
    /// beyond the answer's length, what earlier frames left).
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
    bool acceptReadAnswer(int length);

    DeviceControl &m_control;
    const FlashImage &m_fileImage;
    FlashImage &m_readBackImage;
    RunOptions m_options;
    bool m_running = false;
    int m_last = 0;
    int m_page = 0;
    int m_attempt = 0;
    VerifyReport m_report;
    std::bitset<LastUpdatePage + 1> m_answered;
    std::array<std::uint8_t, PageCommandLength> m_accepted{};
    int m_acceptedLength = 0;
};

} // namespace quarnel
