#include "control/updaterun.h"

#include "control/commands.h"
#include "control/controlview.h"
#include "control/devicecontrol.h"
#include "link/datagramlink.h"

namespace quarnel {

QString noDataText() { return QStringLiteral("No data from device\r\nDisconnect power and try again"); }
QString verifySuccessfulText() { return QStringLiteral("Verify successful"); }
QString verifyFailedText() { return QStringLiteral("Verify Failed"); }
QString writeRunText() { return QStringLiteral("Write Program Flash ..."); }
QString readRunText() { return QStringLiteral("Verify Program Flash ..."); }

namespace {

// A read answer: E2, page high, page low, the page's bytes.
constexpr int ReadAnswerLength = 3 + PageSize;

} // namespace

UpdateRun::UpdateRun(DeviceControl &control, const FlashImage &fileImage, FlashImage &readBackImage,
                     RunOptions options)
    : m_control(control)
    , m_fileImage(fileImage)
    , m_readBackImage(readBackImage)
    , m_options(options)
{
}

VerifyReport UpdateRun::ButtonUpDateClick()
{
    VerifyReport report;
    if (m_control.runInProgress())
        return report;
    m_control.setRunInProgress(true);
    ControlView &view = m_control.view();

    m_control.stopDiscovery();
    view.setUpdateEnabled(false);
    if (!m_options.VerifyOnly)
        WriteRun(FirstUpdatePage, LastUpdatePage, writeRunText());
    // A failed write run is still followed by the read run: what the device
    // now holds is worth knowing either way.
    if (!m_control.closing())
        ReadRun(FirstUpdatePage, LastUpdatePage, readRunText());

    if (m_control.closing()) {
        report.aborted = true;
    } else {
        report = Compare();
        view.showMessage(report.successful ? verifySuccessfulText() : verifyFailedText());
        view.updateFinished();
        m_control.startDiscovery();
    }
    m_control.setRunInProgress(false);
    return report;
}

bool UpdateRun::sendPage(int length, int page)
{
    DatagramLink &link = m_control.link();
    link.CommandBuffer[1] = std::uint8_t(page >> 8);
    link.CommandBuffer[2] = std::uint8_t(page & 0xFF);
    for (int attempt = 0; attempt <= m_options.Retries; ++attempt) {
        if (m_options.Retries > 0)
            link.discardPending();
        link.SendFrame(length);
        if (m_control.WaitReply())
            return true;
        if (m_control.closing())
            return false;
    }
    if (!m_control.closing())
        m_control.view().showMessage(noDataText());
    return false;
}

bool UpdateRun::WriteRun(int first, int last, const QString &text)
{
    DatagramLink &link = m_control.link();
    ControlView &view = m_control.view();
    link.CommandBuffer[0] = cmdStartRun;
    link.SendFrame(1);
    view.setStatusText(text);
    view.showGauge(first, last);

    bool allAnswered = true;
    for (int page = first; page <= last; ++page) {
        link.CommandBuffer[0] = cmdWritePage;
        const auto *source = m_fileImage.data() + std::size_t(page) * PageSize;
        std::copy(source, source + PageSize, link.CommandBuffer.begin() + 3);
        if (!sendPage(3 + PageSize, page)) {
            allAnswered = false;
            break;
        }
        view.setGaugeProgress(page);
    }
    view.hideGauge();
    return allAnswered;
}

bool UpdateRun::ReadRun(int first, int last, const QString &text)
{
    DatagramLink &link = m_control.link();
    ControlView &view = m_control.view();
    m_control.stopDiscovery();
    link.CommandBuffer[0] = cmdStartRun;
    link.SendFrame(1);
    view.setStatusText(text);
    view.showGauge(first, last);
    m_answered.reset();

    bool allAnswered = true;
    for (int page = first; page <= last; ++page) {
        link.CommandBuffer[0] = cmdReadPage;
        if (m_options.Retries > 0) {
            // Only the answer for this page ends the wait, and it is kept
            // aside: a later frame in the same datagram must not replace it.
            m_control.setReplyFilter([this, &link, page](int length) {
                const auto &reply = link.ReplyBuffer();
                if (m_acceptedLength > 0 || length < ReadAnswerLength || reply[0] != cmdReadPage
                    || reply[1] * 256 + reply[2] != page)
                    return false;
                std::copy(reply.begin(), reply.begin() + ReadAnswerLength, m_accepted.begin());
                m_acceptedLength = length;
                return true;
            });
            m_acceptedLength = 0;
        }
        const bool answered = sendPage(3, page);
        m_control.setReplyFilter({});
        if (!answered) {
            allAnswered = false;
            break;
        }
        if (m_options.Retries > 0)
            StoreReadPage(m_accepted, m_acceptedLength);
        else
            StoreReadPage(link.ReplyBuffer(), m_control.lastReplyLength());
        view.setGaugeProgress(page);
    }
    view.hideGauge();
    m_control.startDiscovery();
    return allAnswered;
}

void UpdateRun::StoreReadPage(std::span<const std::uint8_t> reply, int length)
{
    if (reply.size() < std::size_t(ReadAnswerLength))
        return;
    // The answer names its page; one that cannot be in the image goes to page 0.
    int page = reply[1] * 256 + reply[2];
    if (page >= ImagePages)
        page = 0;
    std::copy(reply.begin() + 3, reply.begin() + 3 + PageSize,
              m_readBackImage.begin() + std::size_t(page) * PageSize);
    // Whatever frame ended the wait is stored, but only a whole read answer
    // vouches for the page it names.
    if (reply[0] == cmdReadPage && length >= ReadAnswerLength && page <= LastUpdatePage)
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
        for (int offset = page * PageSize; offset < (page + 1) * PageSize; ++offset) {
            if (m_readBackImage[std::size_t(offset)] != m_fileImage[std::size_t(offset)]) {
                report.differences.append({page, offset, m_readBackImage[std::size_t(offset)],
                                           m_fileImage[std::size_t(offset)]});
                break;
            }
        }
    }
    report.successful = report.unansweredPages.isEmpty() && report.differences.isEmpty();
    return report;
}

} // namespace quarnel
