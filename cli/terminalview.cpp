#include "cli/terminalview.h"

#include "control/updaterun.h"
#include "image/flashimage.h"

namespace quarnel {

TerminalView::TerminalView(std::FILE *out, std::FILE *err, bool interactive)
    : m_out(out)
    , m_err(err)
    , m_interactive(interactive)
{
}

void TerminalView::setStatusText(const QString &text)
{
    // The connection text is said once, as the version line, by the caller;
    // run texts open a run's progress.
    if (text == writeRunText() || text == readRunText())
        m_runText = text;
}

void TerminalView::setUpdateEnabled(bool enabled)
{
    if (!enabled || m_updateOffered)
        return;
    m_updateOffered = true;
    if (m_onUpdateOffered)
        m_onUpdateOffered();
}

void TerminalView::showGauge(int first, int last)
{
    m_first = first;
    m_last = last;
    m_lastPrintedStep = -1;
    m_clock.start();
    if (!m_interactive)
        std::fprintf(m_out, "%s\n", qPrintable(m_runText));
    m_barOpen = true;
    drawBar(first - 1);
}

void TerminalView::setGaugeProgress(int page) { drawBar(page); }

void TerminalView::drawBar(int page)
{
    const int total = m_last - m_first + 1;
    const int done = page - m_first + 1;
    const int percent = done <= 0 ? 0 : gaugePercent(page, m_first, m_last);
    if (!m_interactive) {
        // A line for every tenth of the run.
        const int step = percent / 10;
        if (done > 0 && step != m_lastPrintedStep) {
            m_lastPrintedStep = step;
            std::fprintf(m_out, "  %3d%%  %d/%d pages\n", percent, done, total);
            std::fflush(m_out);
        }
        return;
    }
    const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
    const double pagesPerSecond = seconds > 0 && done > 0 ? done / seconds : 0;
    const double kilobytesPerSecond = pagesPerSecond * PageSize / 1024.0;
    const int left = pagesPerSecond > 0 ? int((total - done) / pagesPerSecond + 0.5) : 0;
    constexpr int width = 30;
    const int filled = done <= 0 ? 0 : done * width / total;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('.'));
    std::fprintf(m_out, "\r%s [%s] %3d%%  %3d/%d pages  %6.1f KiB/s  %d:%02d left ", qPrintable(m_runText),
                 qPrintable(bar), percent, std::max(done, 0), total, kilobytesPerSecond, left / 60, left % 60);
    std::fflush(m_out);
}

void TerminalView::endBar()
{
    if (m_barOpen && m_interactive)
        std::fputc('\n', m_out);
    m_barOpen = false;
}

void TerminalView::hideGauge() { endBar(); }

void TerminalView::showMessage(const QString &text)
{
    endBar();
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    std::FILE *stream = text == verifySuccessfulText() ? m_out : m_err;
    std::fprintf(stream, "%s\n", qPrintable(shown));
    std::fflush(stream);
}

} // namespace quarnel
