#include "control/updaterun.h"

#include "control/devicecontrol.h"
#include "link/devicelink.h"

#include <algorithm>
#include <utility>

namespace quarnel {

Outcome VerifyReport::outcome() const
{
    if (aborted)
        return Outcome::Interrupted;
    if (alreadyCurrent)
        return Outcome::AlreadyCurrent;
    if (silentBeforeWrite)
        return Outcome::NoData;
    if (successful && (verifyOnly || writeComplete))
        return Outcome::Verified;
    // Pages that never came back mean the device went quiet on us.
    if (!unansweredPages.isEmpty() && differences.isEmpty())
        return Outcome::NoData;
    return Outcome::Failed;
}

UpdateRun::UpdateRun(DeviceControl &control, const FlashImage &fileImage, FlashImage &readBackImage, RunOptions options,
                     QObject *parent)
    : QObject(parent)
    , m_control(control)
    , m_fileImage(fileImage)
    , m_readBackImage(readBackImage)
    , m_options(options)
    , m_answered(std::size_t(options.geometry.imagePages()))
    , m_answersOwed(std::size_t(options.geometry.imagePages()))
    , m_writeWait(control.timings().replyTimeoutMs)
    , m_readWait(control.timings().replyTimeoutMs)
{
    // The answer that ended a wait is kept at once: frames that follow it in
    // the same datagram must not replace it, nor answer the next page.
    //
    // The next page then goes out as soon as that datagram has been handled:
    // an event loop turn per page would cost more than the exchange itself
    // on a fast link. The end of a run and a time-out step from the event
    // loop instead, never from inside the transport's handler, so that a
    // message box they show cannot hold up the datagrams behind it.
    connect(&m_control, &DeviceControl::replyWaitEnded, this, [this](bool answered) {
        if (!m_running)
            return;
        // How long the answer took, measured where it arrived.
        m_answeredAfter = std::chrono::microseconds(m_sentAt.nsecsElapsed() / 1000);
        if (m_attempt > 0)
            m_answeredAfterEarlier = std::chrono::microseconds(m_earlierSentAt.nsecsElapsed() / 1000);
        if (answered && m_acceptedLength == 0)
            keepAnswer(m_control.lastReplyLength());
        if (answered && m_page != m_last && m_control.link().delivering()) {
            m_stepAfterDelivery = true;
            return;
        }
        QMetaObject::invokeMethod(
            this, [this, answered] { onReplyWaitEnded(answered); }, Qt::QueuedConnection);
    });
    connect(&m_control.link(), &DeviceLink::staleDropped, this, [this](const QByteArray &payload) {
        if (m_running)
            staleDropped(payload);
    });
    connect(&m_control.link(), &DeviceLink::delivered, this, [this] {
        if (std::exchange(m_stepAfterDelivery, false))
            onReplyWaitEnded(true);
    });
}

UpdateRun::~UpdateRun() = default;

void UpdateRun::start()
{
    if (running() || m_control.runInProgress())
        return;
    m_control.setRunInProgress(true);
    m_running = true;
    m_stepAfterDelivery = false;
    m_report = {};
    m_report.verifyOnly = m_options.verifyOnly;
    m_report.lastPageWritten = m_options.geometry.firstUpdatePage - 1;
    m_control.stopDiscovery();
    const DeviceGeometry &g = m_options.geometry;
    m_checkingCurrent = m_options.skipIfCurrent && !m_options.verifyOnly;
    if (!m_options.verifyOnly && !m_checkingCurrent)
        WriteRun(g.firstUpdatePage, g.lastUpdatePage);
    else
        ReadRun(g.firstUpdatePage, g.lastUpdatePage);
}

void UpdateRun::WriteRun(int first, int last) { beginRun(RunKind::Write, first, last); }

void UpdateRun::ReadRun(int first, int last)
{
    // The same device has just answered the writes: their pace is a better
    // first wait than a guess. Their pace, not a doubling that the last
    // lost acknowledgements left in force.
    // How late the host held answers back is the host's, not the writes'.
    if (m_writeWait.hasSample() && !m_readWait.hasSample()) {
        m_readWait.setFirstWaitMs(m_writeWait.estimateMs());
        m_readWait.setLatenessFrom(m_writeWait);
    }
    m_control.stopDiscovery();
    std::fill(m_answered.begin(), m_answered.end(), false);
    beginRun(RunKind::Read, first, last);
}

void UpdateRun::beginRun(RunKind kind, int first, int last)
{
    DeviceLink &link = m_control.link();
    link.CommandBuffer[0] = cmdStartRun;
    link.SendFrame(1);
    m_control.notify([&](ControlObserver &o) { o.runStarted(kind, first, last); });
    m_last = last;
    m_page = first;
    m_attempt = 0;
    m_report.lastRun = kind;
    m_report.lastPageDone = first - 1;
    std::fill(m_answersOwed.begin(), m_answersOwed.end(), 0);
    m_unclearPage = -1;
    sendPage();
}

bool UpdateRun::acceptReadAnswer(int length)
{
    // Only a whole read answer for the page asked for ends the wait, and
    // only the first one.
    const auto answer = parseReadAnswer(m_control.link().reply(length));
    if (answer && answer->page != m_page)
        secondAnswerFor(answer->page);
    if (m_acceptedLength > 0 || !answer || answer->page != m_page)
        return false;
    keepAnswer(length);
    return true;
}

void UpdateRun::keepAnswer(int length)
{
    const auto &reply = m_control.link().ReplyBuffer();
    std::copy(reply.begin(), reply.begin() + PageCommandLength, m_accepted.begin());
    m_acceptedLength = length;
}

void UpdateRun::sendPage()
{
    DeviceLink &link = m_control.link();
    const bool writing = m_report.lastRun == RunKind::Write;
    const std::size_t offset = std::size_t(m_page) * PageSize;
    const int length = writing
        ? encodeWritePage(link.CommandBuffer, m_page, std::span(m_fileImage).subspan(offset).first<PageSize>())
        : encodeReadPage(link.CommandBuffer, m_page);
    m_acceptedLength = 0;
    if (writing)
        ++m_answersOwed[std::size_t(m_page)];
    if (m_options.answers == AnswerRule::PageAskedFor) {
        if (writing)
            m_control.setReplyFilter([this](int replyLength) { return acceptWriteAnswer(replyLength); });
        else
            m_control.setReplyFilter([this](int replyLength) { return acceptReadAnswer(replyLength); });
        link.sendFrameDroppingStale(length);
    } else {
        link.SendFrame(length);
    }
    m_waitedMs = waitFor(m_report.lastRun);
    if (m_attempt > 0)
        m_earlierSentAt = m_sentAt;
    m_sentAt.start();
    m_control.beginReplyWait(m_waitedMs);
}

bool UpdateRun::acceptWriteAnswer(int length)
{
    // Any good frame acknowledges a write, but one that names an earlier page
    // of this run still owed an answer (it was sent again) is that page's
    // late answer. Taken for this page's, it would move the run on before
    // the device had answered this one, and every page after it would be
    // acknowledged by the one before.
    const auto named = acknowledgedPage(m_control.link().reply(length));
    return !named || *named == m_page || !lateWriteAnswer(*named);
}

bool UpdateRun::lateWriteAnswer(int page)
{
    if (page < 0 || page >= int(m_answersOwed.size()))
        return false;
    int &owed = m_answersOwed[std::size_t(page)];
    if (owed == 0)
        return false;
    --owed;
    secondAnswerFor(page);
    return true;
}

void UpdateRun::staleDropped(const QByteArray &payload)
{
    // A late answer the transport dropped before this page went out says
    // as much as one that came after.
    const auto frame
        = std::span(reinterpret_cast<const std::uint8_t *>(payload.constData()), std::size_t(payload.size()));
    if (m_report.lastRun == RunKind::Write) {
        if (const auto named = acknowledgedPage(frame); named && *named != m_page)
            lateWriteAnswer(*named);
    } else if (const auto answer = parseReadAnswer(frame); answer && answer->page != m_page) {
        secondAnswerFor(answer->page);
    }
}

void UpdateRun::secondAnswerFor(int page)
{
    // Two sends and two answers: the first send was answered too, late, and
    // the time-out was spurious. The first answer came at least that long
    // after the first send (later, if the resend's answer overtook it), and
    // its time is what the wait must learn, or the next late answer on this
    // host is sent for again too.
    if (page != m_unclearPage)
        return;
    m_unclearPage = -1;
    ++m_report.needlessResends;
    estimator(m_report.lastRun).answered(m_unclearSinceFirst, true);
}

bool UpdateRun::answersAnotherPage() const
{
    // Any good frame acknowledges a write; but one that names another page
    // written answers an earlier send, sent again, and its time says nothing
    // of this one's.
    if (m_report.lastRun != RunKind::Write)
        return false;
    const auto named
        = acknowledgedPage(std::span(m_accepted).first(std::size_t(std::min(m_acceptedLength, PageHeaderLength))));
    return named && *named != m_page;
}

ReplyWaitEstimator &UpdateRun::estimator(RunKind kind) { return kind == RunKind::Write ? m_writeWait : m_readWait; }

int UpdateRun::waitFor(RunKind kind) const
{
    const int ceiling = m_control.timings().replyTimeoutMs;
    if (!m_options.learnWait)
        return ceiling;
    // The last try of a page waits the whole time-out: learning the pace
    // must never fail a page that the fixed wait would have passed.
    if (m_attempt >= m_options.retries)
        return ceiling;
    return (kind == RunKind::Write ? m_writeWait : m_readWait).waitMs();
}

void UpdateRun::onReplyWaitEnded(bool answered)
{
    if (!m_running)
        return;
    const RunKind kind = m_report.lastRun;
    m_control.setReplyFilter({});

    if (!answered) {
        if (m_control.closing()) {
            endRun(false);
            return;
        }
        estimator(kind).timedOut();
        m_control.notify([&](ControlObserver &o) { o.replyTimedOut(kind, m_page, m_waitedMs); });
        if (m_attempt < m_options.retries) {
            ++m_attempt;
            ++m_report.resends;
            m_control.notify([&](ControlObserver &o) { o.pageResent(kind, m_page, m_attempt); });
            sendPage();
            return;
        }
        m_control.notify([](ControlObserver &o) { o.outcome(Outcome::NoData); });
        endRun(false);
        return;
    }

    // An answer to a page sent again is a sample only when it came too soon
    // to answer the latest send. Sent twice and answered later than that,
    // the page waits for a second answer that would tell.
    if (m_attempt == 0) {
        estimator(kind).answered(m_answeredAfter, !answersAnotherPage());
    } else if (!answersAnotherPage()) {
        const bool sample = estimator(kind).answeredAfterResend(m_answeredAfter, m_answeredAfterEarlier);
        if (sample)
            ++m_report.needlessResends;
        else if (m_attempt == 1) {
            m_unclearPage = m_page;
            m_unclearSinceFirst = m_answeredAfterEarlier;
        }
    }
    if (kind == RunKind::Write)
        --m_answersOwed[std::size_t(m_page)];
    if (kind == RunKind::Read)
        StoreReadPage(m_accepted, m_acceptedLength);
    m_report.lastPageDone = m_page;
    if (kind == RunKind::Write)
        m_report.lastPageWritten = m_page;
    m_control.notify([&](ControlObserver &o) { o.pageDone(m_page); });
    if (m_page == m_last) {
        endRun(true);
        return;
    }
    ++m_page;
    m_attempt = 0;
    sendPage();
}

void UpdateRun::endRun(bool complete)
{
    const RunKind kind = m_report.lastRun;
    const bool writing = kind == RunKind::Write;
    if (writing)
        m_report.writeComplete = complete;
    m_control.notify([&](ControlObserver &o) { o.runEnded(kind); });
    if (m_checkingCurrent) {
        afterCurrentCheck(complete);
        return;
    }
    if (!writing)
        m_control.startDiscovery();
    // A failed write run is still followed by the read run: what the device
    // now holds is worth knowing either way.
    if (writing && !m_control.closing()) {
        ReadRun(m_options.geometry.firstUpdatePage, m_options.geometry.lastUpdatePage);
        return;
    }
    finish();
}

void UpdateRun::afterCurrentCheck(bool complete)
{
    m_checkingCurrent = false;
    if (m_control.closing()) {
        finish();
        return;
    }
    // Every page answered and equal: the device holds the file already.
    if (complete && Compare().successful) {
        m_report.alreadyCurrent = true;
        m_report.successful = true;
        finish();
        return;
    }
    // A device that fell silent is not written either: its update ends
    // with no data, in the read it stopped in. What it held before it fell
    // silent is not the update's read-back: compared with the file, a
    // board never written would pass for one that failed its verify.
    if (!complete) {
        m_report.silentBeforeWrite = true;
        finish();
        return;
    }
    m_report.lastPageWritten = m_options.geometry.firstUpdatePage - 1;
    if (m_options.writeAllowed && !m_options.writeAllowed(m_readBackImage)) {
        m_report.heldBack = true;
        finish();
        return;
    }
    WriteRun(m_options.geometry.firstUpdatePage, m_options.geometry.lastUpdatePage);
}

void UpdateRun::finish()
{
    const int fixed = m_control.timings().replyTimeoutMs;
    m_report.writeWaitMs = m_options.learnWait ? m_writeWait.estimateMs() : fixed;
    m_report.readWaitMs = m_options.learnWait ? m_readWait.estimateMs() : fixed;
    if (m_control.closing()) {
        m_report.aborted = true;
        m_report.successful = false;
    } else {
        // A device found holding the file was compared already, and nothing
        // was written for a message to be about.
        if (m_report.silentBeforeWrite) {
            // Its silence was told as it came (NoData); nothing to compare.
            m_report.successful = false;
            m_report.unansweredPages = Compare().unansweredPages;
            m_report.differences.clear();
        } else if (!m_report.alreadyCurrent) {
            const VerifyReport verdict = Compare();
            m_report.successful = verdict.successful;
            m_report.unansweredPages = verdict.unansweredPages;
            m_report.differences = verdict.differences;
            const Outcome compared = m_report.successful ? Outcome::Verified : Outcome::Failed;
            m_control.notify([&](ControlObserver &o) { o.outcome(compared); });
        }
        m_control.notify([this](ControlObserver &o) { o.updateFinished(m_report); });
        m_control.startDiscovery();
    }
    m_running = false;
    m_control.setRunInProgress(false);
    emit finished(m_report);
}

void UpdateRun::StoreReadPage(std::span<const std::uint8_t> reply, int length)
{
    if (reply.size() < std::size_t(PageCommandLength))
        return;
    // The answer names its page; one that cannot be in the image goes to page 0.
    int page = pageNumberOf(reply);
    if (page >= m_options.geometry.imagePages())
        page = 0;
    const auto contents = pageContentsOf(reply);
    std::copy(contents.begin(), contents.end(), m_readBackImage.begin() + std::size_t(page) * PageSize);
    // Whatever frame ended the wait is stored, but only a whole read answer
    // vouches for the page it names.
    const bool whole = length >= 0 && parseReadAnswer(reply.first(std::min(reply.size(), std::size_t(length))));
    if (whole && m_options.geometry.isUpdatePage(page))
        m_answered[std::size_t(page)] = true;
}

VerifyReport UpdateRun::Compare() const
{
    VerifyReport report;
    const DeviceGeometry &g = m_options.geometry;
    for (int page = g.firstUpdatePage; page <= g.lastUpdatePage; ++page) {
        // A page that never came back cannot be said to differ: it is
        // reported as unanswered instead.
        if (!m_answered[std::size_t(page)]) {
            report.unansweredPages.append(page);
            continue;
        }
#ifndef QUARNEL_TEST_BLIND_COMPARE
        for (int offset = page * g.pageSize; offset < (page + 1) * g.pageSize; ++offset) {
            if (m_readBackImage[std::size_t(offset)] != m_fileImage[std::size_t(offset)]) {
                report.differences.append(
                    {page, offset, m_readBackImage[std::size_t(offset)], m_fileImage[std::size_t(offset)]});
                break;
            }
        }
#endif
    }
    report.successful = report.unansweredPages.isEmpty() && report.differences.isEmpty();
#ifdef QUARNEL_TEST_BLIND_COMPARE
    // A control build for the tests: it believes every read-back, so that
    // the checks meant to catch a lying verify can be seen to catch one.
    report.unansweredPages.clear();
    report.successful = true;
#endif
    return report;
}

} // namespace quarnel
