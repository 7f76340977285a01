#include "control/updaterun.h"

#include "control/commands.h"
#include "control/devicecontrol.h"
#include "link/datagramlink.h"

#include <QEventLoop>

namespace quarnel {

QString noDataText() { return QStringLiteral("No data from device\r\nDisconnect power and try again"); }
QString verifySuccessfulText() { return QStringLiteral("Verify successful"); }
QString verifyFailedText() { return QStringLiteral("Verify Failed"); }
QString writeRunText() { return QStringLiteral("Write Program Flash ..."); }
QString readRunText() { return QStringLiteral("Verify Program Flash ..."); }

QString runText(RunKind kind) { return kind == RunKind::Write ? writeRunText() : readRunText(); }

QString outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::NoData:
        return noDataText();
    case Outcome::Verified:
        return verifySuccessfulText();
    case Outcome::Failed:
        break;
    }
    return verifyFailedText();
}

UpdateRun::UpdateRun(DeviceControl &control, const FlashImage &fileImage, FlashImage &readBackImage, RunOptions options,
                     QObject *parent)
    : QObject(parent)
    , m_control(control)
    , m_fileImage(fileImage)
    , m_readBackImage(readBackImage)
    , m_options(options)
{
    // The answer that ended a wait is kept at once: frames that follow it in
    // the same datagram must not replace it. The next step then runs from
    // the event loop, never from inside the socket's handler, so that a
    // message box it shows cannot hold up the datagrams behind it.
    connect(&m_control, &DeviceControl::replyWaitEnded, this, [this](bool answered) {
        if (!m_running)
            return;
        if (answered && m_acceptedLength == 0) {
            const auto &reply = m_control.link().ReplyBuffer();
            std::copy(reply.begin(), reply.begin() + PageCommandLength, m_accepted.begin());
            m_acceptedLength = m_control.lastReplyLength();
        }
        QMetaObject::invokeMethod(
            this, [this, answered] { onReplyWaitEnded(answered); }, Qt::QueuedConnection);
    });
}

UpdateRun::~UpdateRun() = default;

VerifyReport UpdateRun::ButtonUpDateClick()
{
    if (running() || m_control.runInProgress())
        return {};
    QEventLoop loop;
    connect(this, &UpdateRun::finished, &loop, &QEventLoop::quit);
    start();
    if (running())
        loop.exec();
    return m_report;
}

void UpdateRun::start()
{
    if (running() || m_control.runInProgress())
        return;
    m_control.setRunInProgress(true);
    m_running = true;
    m_report = {};
    m_control.stopDiscovery();
    m_control.view().updateOffered(false);
    if (!m_options.verifyOnly)
        WriteRun(FirstUpdatePage, LastUpdatePage);
    else
        ReadRun(FirstUpdatePage, LastUpdatePage);
}

void UpdateRun::WriteRun(int first, int last) { beginRun(RunKind::Write, first, last); }

void UpdateRun::ReadRun(int first, int last)
{
    m_control.stopDiscovery();
    m_answered.reset();
    beginRun(RunKind::Read, first, last);
}

void UpdateRun::beginRun(RunKind kind, int first, int last)
{
    DatagramLink &link = m_control.link();
    link.CommandBuffer[0] = cmdStartRun;
    link.SendFrame(1);
    m_control.view().runStarted(kind, first, last);
    m_last = last;
    m_page = first;
    m_attempt = 0;
    m_report.lastRun = kind;
    m_report.lastPageDone = first - 1;
    sendPage();
}

bool UpdateRun::acceptReadAnswer(int length)
{
    // Only a whole read answer for the page asked for ends the wait, and
    // only the first one.
    const auto &reply = m_control.link().ReplyBuffer();
    if (m_acceptedLength > 0 || length < PageCommandLength || reply[0] != cmdReadPage
        || reply[1] * 256 + reply[2] != m_page)
        return false;
    std::copy(reply.begin(), reply.begin() + PageCommandLength, m_accepted.begin());
    m_acceptedLength = length;
    return true;
}

void UpdateRun::sendPage()
{
    DatagramLink &link = m_control.link();
    const bool writing = m_report.lastRun == RunKind::Write;
    link.CommandBuffer[0] = writing ? cmdWritePage : cmdReadPage;
    link.CommandBuffer[1] = std::uint8_t(m_page >> 8);
    link.CommandBuffer[2] = std::uint8_t(m_page & 0xFF);
    if (writing) {
        const auto *source = m_fileImage.data() + std::size_t(m_page) * PageSize;
        std::copy(source, source + PageSize, link.CommandBuffer.begin() + 3);
    }
    m_acceptedLength = 0;
    const int length = writing ? PageCommandLength : 3;
    if (m_options.retries > 0) {
        if (!writing)
            m_control.setReplyFilter([this](int replyLength) { return acceptReadAnswer(replyLength); });
        // An answer to an earlier attempt must not stand in for this one.
        link.sendFrameDroppingStale(length);
    } else {
        link.SendFrame(length);
    }
    m_control.beginReplyWait();
}

void UpdateRun::onReplyWaitEnded(bool answered)
{
    if (!m_running)
        return;
    const RunKind kind = m_report.lastRun;
    m_control.setReplyFilter({});
    ControlView &view = m_control.view();

    if (!answered) {
        if (m_control.closing()) {
            endRun(false);
            return;
        }
        view.replyTimedOut(kind, m_page);
        if (m_attempt < m_options.retries) {
            ++m_attempt;
            ++m_report.resends;
            view.pageResent(kind, m_page, m_attempt);
            sendPage();
            return;
        }
        view.outcome(Outcome::NoData);
        endRun(false);
        return;
    }

    if (kind == RunKind::Read)
        StoreReadPage(m_accepted, m_acceptedLength);
    m_report.lastPageDone = m_page;
    view.pageDone(m_page);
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
    const bool writing = m_report.lastRun == RunKind::Write;
    if (writing)
        m_report.writeComplete = complete;
    m_control.view().runEnded(m_report.lastRun);
    if (!writing)
        m_control.startDiscovery();
    // A failed write run is still followed by the read run: what the device
    // now holds is worth knowing either way.
    if (writing && !m_control.closing()) {
        ReadRun(FirstUpdatePage, LastUpdatePage);
        return;
    }
    finish();
}

void UpdateRun::finish()
{
    if (m_control.closing()) {
        m_report.aborted = true;
        m_report.successful = false;
    } else {
        const VerifyReport verdict = Compare();
        m_report.successful = verdict.successful;
        m_report.unansweredPages = verdict.unansweredPages;
        m_report.differences = verdict.differences;
        ControlView &view = m_control.view();
        view.outcome(m_report.successful ? Outcome::Verified : Outcome::Failed);
        view.updateFinished();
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
    int page = reply[1] * 256 + reply[2];
    if (page >= ImagePages)
        page = 0;
    std::copy(reply.begin() + 3, reply.begin() + PageCommandLength,
              m_readBackImage.begin() + std::size_t(page) * PageSize);
    // Whatever frame ended the wait is stored, but only a whole read answer
    // vouches for the page it names.
    if (reply[0] == cmdReadPage && length >= PageCommandLength && page <= LastUpdatePage)
        m_answered.set(std::size_t(page));
}

VerifyReport UpdateRun::Compare() const
{
    VerifyReport report;
    for (int page = FirstUpdatePage; page <= LastUpdatePage; ++page) {
        // A page that never came back cannot be said to differ: it is
        // reported as unanswered instead.
        if (!m_answered.test(std::size_t(page))) {
            report.unansweredPages.append(page);
            continue;
        }
#ifndef QUARNEL_TEST_BLIND_COMPARE
        for (int offset = page * PageSize; offset < (page + 1) * PageSize; ++offset) {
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
