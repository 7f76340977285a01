/*
 * Shows device updates on a terminal, in one of three ways: a LineBoard of in-place lines when
 * several devices or a station run interactively; a progress bar redrawn on one line; or plain
 * lines at each tenth of a run when output is not interactive. LineBoard keeps one text and one
 * state per line and redraws them as the console's overlay, with cursor-up and erase escapes. Each
 * TerminalView shows one slot's run on its board line, as the bar, or as plain lines.
 * TerminalObserver turns slot events into view calls, console lines and board lines. It holds each
 * update's report until the verdict or a retry is said, so that the verdict follows its record.
 */
#include "cli/terminalview.h"

#include "cli/console.h"
#include "cli/reporting.h"
#include "control/updaterun.h"
#include "image/flashimage.h"
#include "support/loaderversion.h"

#include <utility>

namespace quarnel {

namespace {

// The window's words, where the command line says the same.
QString runText(RunKind kind, bool checking = false)
{
    // A checking run always reads "Read", whatever its kind.
    if (checking)
        return QStringLiteral("Read Program Flash ...");
    return kind == RunKind::Write ? QStringLiteral("Write Program Flash ...")
                                  : QStringLiteral("Verify Program Flash ...");
}
QString verifySuccessfulText() { return QStringLiteral("Verify successful"); }
QString verifyFailedText() { return QStringLiteral("Verify Failed"); }
// The window says both at once; the command line says the second once the
// update is over, not while the read-back it goes on to still needs power.
QString noDataText() { return QStringLiteral("No data from device"); }
QString powerCycleText() { return QStringLiteral("Disconnect power and try again"); }

} // namespace

// The board stays the console's overlay until the destructor or close() clears it.
LineBoard::LineBoard(Console &console)
    : m_console(console)
{
    m_console.setOverlay(this);
}

LineBoard::~LineBoard() { m_console.setOverlay(nullptr); }

// The new line starts Busy with no source, and nothing is drawn until the next redraw. The index
// is the line's position and stays valid because lines are only appended: the first call returns
// 0, the second 1.
int LineBoard::addLine(const QString &text)
{
    m_lines.append(text);
    m_states.append(State::Busy);
    m_sources.append(nullptr);
    m_dirty = true;
    return int(m_lines.size() - 1);
}

// An index outside the board is ignored. Fixed text removes any source, so a line a run was
// driving stops following the run.
void LineBoard::setLine(int index, const QString &text, State state)
{
    if (index < 0 || index >= m_lines.size())
        return;
    const bool sourced = bool(m_sources[index]);
    m_sources[index] = nullptr;
    // Only a line that had no source and already shows this text and state skips the redraw. A
    // line that had a source always redraws, since its text has just stopped being computed.
    if (!sourced && m_lines[index] == text && m_states[index] == state)
        return;
    m_lines[index] = text;
    m_states[index] = state;
    m_dirty = true;
    // redraw() keeps to the terminal's pace, so the change may only be drawn later; the line stays
    // dirty until then.
    redraw();
}

QStringList LineBoard::shown(int rows) const
{
    // One row stays free for the cursor below the board.
    const qsizetype room = std::max(rows - 1, 1);
    if (m_lines.size() <= room)
        return m_lines;
    // One of the rows left is for the summary line. With room 1, first is 0 and only the summary
    // is shown.
    const qsizetype first = std::max<qsizetype>(room - 1, 0);
    QStringList lines = m_lines.mid(0, first);
    int busy = 0, verified = 0, failed = 0;
    for (qsizetype i = first; i < m_states.size(); ++i) {
        switch (m_states[i]) {
        case State::Busy:
            ++busy;
            break;
        case State::Verified:
            ++verified;
            break;
        case State::Failed:
            ++failed;
            break;
        }
    }
    lines.append(QStringLiteral("... %1 more: %2 verified, %3 failed, %4 under way")
                     .arg(m_lines.size() - first)
                     .arg(verified)
                     .arg(failed)
                     .arg(busy));
    return lines;
}

// The source computes the line's text at every redraw and marks it Busy. A null source leaves
// whatever it last produced as fixed text. No draw happens here.
void LineBoard::setLineSource(int index, std::function<QString()> source)
{
    if (index < 0 || index >= m_lines.size())
        return;
    m_sources[index] = std::move(source);
    m_states[index] = State::Busy;
}

// Marks the board changed and draws it if the pace allows.
void LineBoard::touch()
{
    m_dirty = true;
    redraw();
}

// Nothing is drawn when the board is closed or unchanged, or when an unforced draw is not yet due.
// Sources are called here, so progress lines show the latest page at the moment they are drawn.
void LineBoard::redraw(bool force)
{
    if (m_closed || !m_dirty || (!force && !due()))
        return;
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        if (m_sources[i])
            m_lines[i] = m_sources[i]();
    }
    // Lines are cut one column short of the width, so a full line does not wrap and shift the
    // board.
    const int width = std::max(m_console.width() - 1, 1);
    QString text;
    if (m_drawn && m_drawnLines > 0)
        text += QStringLiteral("\x1b[%1A").arg(m_drawnLines); // back to the board's first line
    // Each line returns to column 0, is drawn, then cleared to the end of the row. That removes
    // the tail of a longer text drawn there before.
    const QStringList lines = shown(m_console.height());
    for (const QString &line : lines)
        text += QLatin1Char('\r') + line.left(width) + QStringLiteral("\x1b[K\n");
    // A draw the console had to drop left nothing on the screen to move over.
    if (m_console.progress(text)) {
        m_drawn = true;
        m_drawnLines = int(lines.size());
    }
    // The board counts as clean even when the console dropped the draw, so it waits for the next
    // change.
    m_dirty = false;
    m_pace.drawn();
}

// Returns the escape text that moves up over the drawn lines and clears to the end of the screen.
// The board is forgotten as drawn, so the next redraw does not move up over lines that are gone.
// The text is empty when nothing is on screen.
QString LineBoard::eraseText()
{
    if (m_closed || !m_drawn || m_drawnLines == 0)
        return {};
    const QString text = QStringLiteral("\x1b[%1A\r\x1b[J").arg(m_drawnLines);
    m_drawn = false;
    m_drawnLines = 0;
    return text;
}

// Draws the whole board at once, without regard to pace, unless it is closed.
void LineBoard::drawAgain()
{
    if (m_closed)
        return;
    m_dirty = true;
    redraw(true);
}

// One last forced draw leaves the final states on screen. After that the board is closed, so later
// setLine() and redraw() calls draw nothing, and it stops being the overlay.
void LineBoard::close()
{
    m_dirty = true;
    redraw(true);
    m_closed = true;
    m_console.setOverlay(nullptr);
}

// With a board, a line index that is passed in (0 or more) is reused, so a slot keeps its row
// across new views. Otherwise a new "searching" line is appended.
TerminalView::TerminalView(Console &console, QString name, LineBoard *board, int retries, int boardLine)
    : m_console(console)
    , m_name(std::move(name))
    , m_board(board)
    , m_retries(retries)
{
    if (m_board)
        m_line = boardLine >= 0 ? boardLine : m_board->addLine(m_name + QStringLiteral("  searching"));
}

TerminalView::~TerminalView()
{
    // Its line keeps what it showed last, as fixed text.
    if (m_board && m_line >= 0)
        m_board->setLineSource(m_line, nullptr);
}

// The name is empty for a single unnamed device, so its lines carry no prefix.
QString TerminalView::prefixed(const QString &line) const
{
    return m_name.isEmpty() ? line : m_name + QStringLiteral(": ") + line;
}

// Without a board the state has nowhere to go and is dropped.
void TerminalView::setState(const QString &state, LineBoard::State boardState)
{
    if (m_board)
        m_board->setLine(m_line, m_name + QStringLiteral("  ") + state, boardState);
}

void TerminalView::showNoDevice() { setState(QStringLiteral("no device"), LineBoard::State::Failed); }

// A device found again while a run is under way does not overwrite the progress line.
void TerminalView::connected(int loaderVersion)
{
    if (!m_running)
        setState(QStringLiteral("found, ") + loaderVersionText(loaderVersion));
}

// Takes the run's page range and position, and resets the printed step to -1 so the first tenth is
// printed. It also restarts the clock the rate is worked out from.
void TerminalView::runStarted(const UpdateProgress &progress)
{
    const RunKind kind = progress.run;
    m_running = true;
    m_kind = kind;
    m_first = progress.first;
    m_last = progress.last;
    m_checking = progress.checking;
    m_page = progress.page;
    m_percent = progress.runPercent;
    m_lastPrintedStep = -1;
    m_clock.start();
    // The heading line is printed only for plain, unboarded output. The bar and the board show the
    // run's name themselves.
    if (!m_console.interactive() && !m_board)
        m_console.info(prefixed(runText(kind, m_checking)));
    m_barOpen = true;
    if (m_board) {
        // The source reads this view's members, so it must not outlive the view; the destructor
        // clears it. The run words are all six characters wide, so the columns of different slots
        // line up.
        m_board->setLineSource(m_line, [this] {
            const QString word = m_kind == RunKind::Write ? QStringLiteral("write ")
                : m_checking                              ? QStringLiteral("read  ")
                                                          : QStringLiteral("verify");
            return progressLine(m_name + QStringLiteral("  ") + word, m_page - m_first + 1, m_last - m_first + 1,
                                m_percent, double(m_clock.nsecsElapsed()) / 1e9, m_console.width());
        });
    }
    draw();
}

// Keeps only the latest page and percentage; draw() decides whether anything is shown.
void TerminalView::progress(const UpdateProgress &progress)
{
    m_page = progress.page;
    m_percent = progress.runPercent;
    draw();
}

// Builds the richest progress line that fits in width minus one. pct is the percentage
// right-aligned in three places, and pages is done padded to three. The rate is pages per second
// times PageSize, in KiB. Example: 100 of 400 pages in 20 s gives 5 pages/s, and (400 - 100) / 5 =
// 60 s shows as "1:00 left".
QString TerminalView::progressLine(const QString &label, int done, int total, int percent, double seconds, int width)
{
    const int budget = std::max(width - 1, 1);
    const QString pct = QStringLiteral("%1%").arg(percent, 3);
    const QString pages = QStringLiteral("%1/%2 pages").arg(std::max(done, 0), 3).arg(total);
    const double pagesPerSecond = seconds > 0 && done > 0 ? done / seconds : 0;
    const QString rate = QStringLiteral("%1 KiB/s").arg(pagesPerSecond * PageSize / 1024.0, 6, 'f', 1);
    const int left = pagesPerSecond > 0 ? int((total - done) / pagesPerSecond + 0.5) : 0;
    // Before the first page there is no pace to tell the time left from.
    const QString remaining = pagesPerSecond > 0
        ? QStringLiteral("%1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'))
        : QStringLiteral("-:-- left");
    auto bar = [&](int cells) {
        // done is clamped to total and scaled to the cells. Example: 50 of 200 pages on 30 cells
        // gives 50 * 30 / 200 = 7 filled, since integer division drops the half.
        const int filled = done <= 0 ? 0 : std::min(done, total) * cells / total;
        return QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(cells - filled, QLatin1Char('.'))
            + QLatin1Char(']');
    };

    // From the richest line down: the first that fits is shown.
    QStringList candidates{
        label + QLatin1Char(' ') + bar(30) + QLatin1Char(' ') + pct + QStringLiteral("  ") + pages
            + QStringLiteral("  ") + rate + QStringLiteral("  ") + remaining,
        label + QLatin1Char(' ') + bar(30) + QLatin1Char(' ') + pct + QStringLiteral("  ") + pages
            + QStringLiteral("  ") + rate,
    };
    // The bar shrinks one cell at a time, from 30 to 10, before the line does without it.
    for (int cells = 30; cells >= 10; --cells)
        candidates.append(label + QLatin1Char(' ') + bar(cells) + QLatin1Char(' ') + pct + QStringLiteral("  ")
                          + pages);
    candidates.append(label + QLatin1Char(' ') + pct + QStringLiteral("  ") + pages);
    candidates.append(pct + QLatin1Char(' ') + pages);
    // Cut, the pages would read wrong ("224/22"): the percentage alone then.
    candidates.append(pct.trimmed());
    for (const QString &line : std::as_const(candidates)) {
        if (line.size() <= budget)
            return line;
    }
    // When even the bare percentage does not fit, it is cut to the budget.
    return candidates.last().left(budget);
}

void TerminalView::draw()
{
    // done counts from the run's first page, so it is 0 or less before any page has come.
    const int total = m_last - m_first + 1;
    const int done = m_page - m_first + 1;
    const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
    // With a board, the view only marks it changed. The source set in runStarted() builds the text
    // at draw time.
    if (m_board) {
        // The line is made when the board is drawn, from the latest page
        // (its source is set once a run, in runStarted()).
        m_board->touch();
        return;
    }
    if (!m_console.interactive()) {
        // A line for every tenth of the run.
        const int step = m_percent / 10;
        if (done > 0 && step != m_lastPrintedStep) {
            m_lastPrintedStep = step;
            m_console.info(prefixed(QStringLiteral("  %1%  %2/%3 pages").arg(m_percent, 3).arg(done).arg(total)));
        }
        return;
    }
    // The run's start and end are always drawn, the pages between at the
    // terminal's pace.
    if (done > 0 && m_page != m_last && !m_pace.due())
        return;
    // Drawing now restarts the pace interval.
    m_pace.drawn();
    // The bar overwrites itself from column 0, and the erase removes what a longer earlier bar
    // left.
    m_console.progress(QLatin1Char('\r')
                       + progressLine(runText(m_kind, m_checking), done, total, m_percent, seconds, m_console.width())
                       + QStringLiteral("\x1b[K"));
}

// The newline moves past the bar so later output starts on a fresh row. m_barOpen makes it happen
// once, though runEnded() and outcome() both call this.
void TerminalView::endBar()
{
    if (m_barOpen && m_console.interactive() && !m_board)
        m_console.progress(QStringLiteral("\n"));
    m_barOpen = false;
}

void TerminalView::runEnded(RunKind) { endBar(); }

// Only a device falling silent is said here. With a board it goes only to verbose output, and the
// board line gets its state in updateFinished(). Without a board it is an error at once.
// m_fellSilent makes updateFinished() add the power-cycle advice later.
void TerminalView::outcome(Outcome outcome)
{
    endBar();
    // The compare's verdict is told once the update is over, with what it means.
    if (outcome != Outcome::NoData)
        return;
    if (m_board) {
        m_console.verbose(prefixed(QStringLiteral("no data from device")));
        return;
    }
    m_console.error(prefixed(noDataText()));
    m_fellSilent = true;
}

void TerminalView::updateFinished(const VerifyReport &report)
{
    // The reply waits go to verbose output for every outcome, before the verdict.
    const Outcome verdict = report.outcome();
    m_console.verbose(prefixed(QStringLiteral("reply wait at the end: %1 ms for writes, %2 ms for reads")
                                   .arg(report.writeWaitMs)
                                   .arg(report.readWaitMs)));
    // Already current counts as verified on the board, and its verdict line says that nothing was
    // written.
    if (verdict == Outcome::AlreadyCurrent) {
        setState(QStringLiteral("already current"), LineBoard::State::Verified);
        m_console.verdict(prefixed(QStringLiteral("Already current: the device holds the file; nothing was written")));
        return;
    }
    if (m_board) {
        QString state;
        switch (verdict) {
        case Outcome::Verified:
            state = QStringLiteral("verified");
            break;
        case Outcome::NoData:
            state = QStringLiteral("no data from device");
            break;
        default:
            // A read-back that matched after a short write run names the last page written, for
            // example "FAILED: write run incomplete after page 12".
            state = report.matchedButWriteIncomplete()
                ? QStringLiteral("FAILED: write run incomplete after page %1").arg(report.lastPageWritten)
                : QStringLiteral("FAILED");
            break;
        }
        setState(state, verdict == Outcome::Verified ? LineBoard::State::Verified : LineBoard::State::Failed);
        // Standard output gets each device's verdict as a line of its own,
        // whatever the board shows on the terminal. Silent before anything
        // was written, nothing failed a verify.
        if (verdict == Outcome::Verified)
            m_console.verdict(prefixed(verifySuccessfulText()));
        else if (report.silentBeforeWrite)
            m_console.verdict(prefixed(noDataText()));
        else
            m_console.verdict(prefixed(state == QLatin1String("FAILED")
                                           ? verifyFailedText()
                                           : verifyFailedText() + QStringLiteral(" (") + state + QLatin1Char(')')));
        return;
    }
    // A read-back that matches after a write run that stopped short is not
    // the update asked for: standard output must not say it succeeded.
    if (verdict == Outcome::Verified)
        m_console.verdict(prefixed(verifySuccessfulText()));
    else if (report.matchedButWriteIncomplete())
        m_console.info(prefixed(QStringLiteral("the read-back matched the file")));
    else if (!report.silentBeforeWrite) // its silence was said as it came
        m_console.error(prefixed(verifyFailedText()));
    // std::exchange clears the flag, so the power-cycle advice comes once per silence.
    if (std::exchange(m_fellSilent, false))
        m_console.error(prefixed(powerCycleText()));
    // Example: one resend on a successful report gives "verified after 1 resend", and three on a
    // failed one give "failed after 3 resends".
    if (report.resends > 0)
        m_console.info(prefixed(QStringLiteral("%1 after %2 resend%3")
                                    .arg(report.successful ? QStringLiteral("verified") : QStringLiteral("failed"))
                                    .arg(report.resends)
                                    .arg(report.resends == 1 ? QString() : QStringLiteral("s"))));
}

QString TerminalView::pagesWord(RunKind kind) const
{
    return kind == RunKind::Write ? QStringLiteral("write page") : QStringLiteral("read page");
}

void TerminalView::replyTimedOut(RunKind kind, int page, int waitedMs)
{
    m_console.verbose(
        prefixed(QStringLiteral("%1 %2: no answer within %3 ms").arg(pagesWord(kind)).arg(page).arg(waitedMs)));
}

// attempt is shown against the configured retries, for example "write page 40: sent again (2 of
// 3)".
void TerminalView::pageResent(RunKind kind, int page, int attempt)
{
    m_console.verbose(prefixed(
        QStringLiteral("%1 %2: sent again (%3 of %4)").arg(pagesWord(kind)).arg(page).arg(attempt).arg(m_retries)));
}

} // namespace quarnel

namespace quarnel {

// The short reason a station's board line gives after "FAILED:". Every outcome not listed, such as
// a failed compare, ends in the last return.
QString failureWords(const DeviceResult &result)
{
    switch (result.outcome) {
    case Outcome::NoData:
        return QStringLiteral("no data from device");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::Refused:
        return refusalWords(result);
    default:
        break;
    }
    return result.report.matchedButWriteIncomplete() ? QStringLiteral("write run incomplete")
                                                     : QStringLiteral("verify failed");
}

// A result without refusal details falls back to its own message. LoaderVersion breaks out of the
// switch to the final return, so every kind is still listed in the switch.
QString refusalWords(const DeviceResult &result)
{
    // The terminal's own words; the record's are refusalMessage()'s.
    if (!result.refusal)
        return result.message;
    const DeviceRefusal &refusal = *result.refusal;
    switch (refusal.kind) {
    case DeviceRefusal::Kind::LoaderVersion:
        break;
    case DeviceRefusal::Kind::RetestLimit:
        return QStringLiteral("retest limit: board %1 was tried %2 times already; send it to repair")
            .arg(result.board)
            .arg(refusal.tries);
    case DeviceRefusal::Kind::Gate:
        return QStringLiteral("refused by --before-write: %1").arg(refusal.reason);
    }
    return QStringLiteral("loader version %1 is not one of %2: nothing was written")
        .arg(loaderVersionNumber(refusal.loaderVersion), refusal.allowed.join(QStringLiteral(", ")));
}

// Slots are named when there are several devices or a station. One line entry is kept per device,
// and a negative count gives none. The board is used only when names are shown, output is
// interactive and the console is not quiet.
TerminalObserver::TerminalObserver(Console &console, const StationPolicy &policy, int devices)
    : m_console(console)
    , m_policy(policy)
    , m_named(devices > 1 || policy.station)
    , m_lines(std::size_t(std::max(devices, 0)))
{
    if (m_named && m_console.interactive() && m_console.verbosity() != Verbosity::Quiet)
        m_board = std::make_unique<LineBoard>(m_console);
}

// When stopped() has already closed the board, this close draws nothing more.
TerminalObserver::~TerminalObserver()
{
    if (m_board)
        m_board->close();
}

QString TerminalObserver::prefixFor(const SlotStatus &slot) const
{
    return m_named ? slot.name + QStringLiteral(": ") : QString();
}

// Each view is made the first time it is needed. The board line it gets is stored on the slot's
// entry, so later views for the same slot use the same row.
TerminalView &TerminalObserver::view(const SlotStatus &slot)
{
    Line &line = m_lines.at(std::size_t(slot.index));
    if (!line.view) {
        line.view = std::make_unique<TerminalView>(m_console, m_named ? slot.name : QString(), m_board.get(),
                                                   m_policy.retries, line.boardLine);
        line.boardLine = line.view->boardLine();
    }
    return *line.view;
}

QString TerminalObserver::counts(const SlotStatus &slot) const
{
    const OutcomeCounts &c = slot.summary.counts;
    return QStringLiteral("(%1 verified, %2 failed)").arg(c.good()).arg(c.bad());
}

// Dropping the old view clears its run state and silence flag, while the slot's board row is kept.
// Outside station mode nothing is said about waiting.
void TerminalObserver::slotWaiting(const SlotStatus &slot)
{
    // Each board gets a view of its own.
    m_lines.at(std::size_t(slot.index)).view.reset();
    TerminalView &v = view(slot);
    if (!m_policy.station)
        return;
    if (m_board)
        m_board->setLine(v.boardLine(), QStringLiteral("%1  waiting  %2").arg(slot.name, counts(slot)));
    else
        m_console.info(prefixFor(slot) + QStringLiteral("waiting for a device"));
}

void TerminalObserver::deviceFound(const SlotStatus &slot, int loaderVersion, bool)
{
    view(slot).connected(loaderVersion);
}

// Without a board the loader version gets a line of its own. On a board, connected() already
// showed it.
void TerminalObserver::updateStarted(const SlotStatus &slot, int, int loaderVersion)
{
    if (!m_board)
        m_console.info(prefixFor(slot) + loaderVersionText(loaderVersion));
}

void TerminalObserver::runStarted(const SlotStatus &slot, const UpdateProgress &progress)
{
    view(slot).runStarted(progress);
}

void TerminalObserver::progress(const SlotStatus &slot, const UpdateProgress &progress)
{
    view(slot).progress(progress);
}

void TerminalObserver::runEnded(const SlotStatus &slot, RunKind run) { view(slot).runEnded(run); }

void TerminalObserver::deviceSilent(const SlotStatus &slot) { view(slot).outcome(Outcome::NoData); }

void TerminalObserver::replyTimedOut(const SlotStatus &slot, RunKind run, int page, int waitedMs)
{
    view(slot).replyTimedOut(run, page, waitedMs);
}

void TerminalObserver::pageResent(const SlotStatus &slot, RunKind run, int page, int attempt, int)
{
    view(slot).pageResent(run, page, attempt);
}

// A report stored here is said by sayUpdateEnded() from verdict() or retrying(). A report stored
// earlier and never said is replaced.
void TerminalObserver::updateEnded(const SlotStatus &slot, const VerifyReport &report)
{
    // A station's board that holds the file, or the failed board back, is
    // told by what the station makes of it, not as a verdict of its own.
    if (m_policy.station && (report.alreadyCurrent || report.heldBack)) {
        view(slot).runEnded(report.lastRun);
        return;
    }
    // Said with the verdict, once that is recorded: a verdict whose record
    // waits for room is not on standard output, nor is one that never
    // gets there.
    m_lines.at(std::size_t(slot.index)).ended = report;
}

void TerminalObserver::sayUpdateEnded(const SlotStatus &slot)
{
    Line &line = m_lines.at(std::size_t(slot.index));
    if (!line.ended)
        return;
    // The report is taken out before it is said, so each one is said once.
    const VerifyReport report = *std::exchange(line.ended, std::nullopt);
    view(slot).updateFinished(report);
}

// The pending report is said first, so the failed attempt's verdict comes before the retry notice.
void TerminalObserver::retrying(const SlotStatus &slot, int attempt, int attempts)
{
    sayUpdateEnded(slot);
    m_console.info(prefixFor(slot)
                   + QStringLiteral("attempt %1 of %2 did not verify: updating again from the start once the "
                                    "device answers")
                         .arg(attempt)
                         .arg(attempts));
}

void TerminalObserver::sameBoardBack(const SlotStatus &slot)
{
    if (m_board)
        m_board->setLine(view(slot).boardLine(),
                         slot.name + QStringLiteral("  already holds the file, remove the device"),
                         LineBoard::State::Verified);
    else
        m_console.info(prefixFor(slot)
                       + QStringLiteral("the same board again, already holding the file: remove the device"));
}

// The board line shows "no device" as failed. The error line adds either the other port that
// answered or the last send error kept by sendFailed().
void TerminalObserver::noDevice(const SlotStatus &slot, double waitedSeconds, std::optional<quint16> otherPort)
{
    view(slot).showNoDevice();
    QString line = prefixFor(slot)
        + QStringLiteral("no device answered at %1:%2 within %3 s")
              .arg(slot.name)
              .arg(m_policy.port)
              .arg(waitedSeconds);
    if (otherPort)
        line += QStringLiteral(" (its address answered from port %1, which is not the device's)").arg(*otherPort);
    else if (const QString &error = m_lines.at(std::size_t(slot.index)).sendError; !error.isEmpty())
        line += QStringLiteral(" (nothing could be sent to it: %1)").arg(error);
    m_console.error(line);
}

void TerminalObserver::recordHeld(const SlotStatus &slot, const QString &reason)
{
    const QString words
        = QStringLiteral("verdict held: its record could not be written (%1); no new board until it is").arg(reason);
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words, LineBoard::State::Failed);
    m_console.error(prefixFor(slot) + words);
}

// The pending report is dropped, so no verdict is said for a board whose record was never written.
// Standard output gets the held line instead.
void TerminalObserver::heldAtStop(const SlotStatus &slot, const DeviceResult &, const QString &reason)
{
    // Never the verdict it would have been: nothing says so on record.
    m_lines.at(std::size_t(slot.index)).ended.reset();
    const QString words = QStringLiteral("verdict held at the stop: its record could not be written (%1); it is in "
                                         "no report: test the board again")
                              .arg(reason);
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words, LineBoard::State::Failed);
    m_console.verdict(prefixFor(slot) + QStringLiteral("Verdict held, not recorded: ") + reason);
    m_console.error(prefixFor(slot) + words);
}

void TerminalObserver::stateChanged(const SlotStatus &slot)
{
    // The other states have words of their own, told by their events.
    if (m_board && slot.state == SlotState::Paused)
        m_board->setLine(view(slot).boardLine(), QStringLiteral("%1  paused  %2").arg(slot.name, counts(slot)));
}

// Three cases. If the run never started, nothing was written. If the write run was cut off, the
// firmware is incomplete, except in verify mode. Otherwise the read-back was cut off, and nothing
// was written when in verify mode or when no page was written (lastPageWritten below 0).
void TerminalObserver::sayInterrupted(const SlotStatus &slot, const DeviceResult &result)
{
    const QString who = prefixFor(slot);
    const VerifyReport &report = result.report;
    const bool verifyOnly = m_policy.mode == RunMode::Verify;
    if (!result.runStarted) {
        m_console.error(who + QStringLiteral("interrupted before the update began: nothing was written"));
    } else if (report.lastRun == RunKind::Write && !verifyOnly) {
        m_console.error(who
                        + QStringLiteral("interrupted in the write run after page %1 of %2: the device's "
                                         "firmware is now incomplete")
                              .arg(report.lastPageDone)
                              .arg(updatePageRange(m_policy.geometry)));
    } else {
        m_console.error(who
                        + QStringLiteral("interrupted in the read-back after page %1 of %2: %3")
                              .arg(report.lastPageDone)
                              .arg(updatePageRange(m_policy.geometry))
                              .arg(verifyOnly || report.lastPageWritten < 0
                                       ? QStringLiteral("nothing was written")
                                       : QStringLiteral("the firmware was written but not verified")));
    }
}

// The pending report is said first so it comes ahead of this verdict. A Found result prints
// address, interface ("-" when none) and loader version, 0 standing in when none is known. Only
// stations go on to show a "remove the device" line with counts.
void TerminalObserver::verdict(const SlotStatus &slot, const DeviceResult &result)
{
    sayUpdateEnded(slot);
    if (result.outcome == Outcome::Found) {
        m_console.verdict(
            QStringLiteral("%1  %2  %3")
                .arg(result.target.address.toString(),
                     result.target.interfaceName.isEmpty() ? QStringLiteral("-") : result.target.interfaceName,
                     loaderVersionText(result.loaderVersion.value_or(0))));
    } else if (result.outcome == Outcome::Refused && result.refusal) {
        m_console.verdict(prefixFor(slot) + QStringLiteral("Refused: ") + refusalWords(result));
    } else if (result.outcome == Outcome::Interrupted) {
        sayInterrupted(slot, result);
    }
    if (!m_policy.station)
        return;
    const bool good = result.good();
    const QString verdict = good
        ? (result.outcome == Outcome::AlreadyCurrent ? QStringLiteral("already held the file, remove the device")
                                                     : QStringLiteral("verified, remove the device"))
        : QStringLiteral("FAILED: %1, remove the device").arg(failureWords(result));
    if (m_board)
        m_board->setLine(view(slot).boardLine(), QStringLiteral("%1  %2  %3").arg(slot.name, verdict, counts(slot)),
                         good ? LineBoard::State::Verified : LineBoard::State::Failed);
    else
        m_console.info(prefixFor(slot) + verdict);
}

void TerminalObserver::gone(const SlotStatus &slot)
{
    if (!m_board)
        m_console.info(prefixFor(slot) + QStringLiteral("device removed"));
}

// An empty reason means sending works again. The recovery is said only when an error had been said
// before. A non-empty reason is kept for noDevice() to quote.
void TerminalObserver::sendFailed(const SlotStatus &slot, const QString &reason)
{
    Line &line = m_lines.at(std::size_t(slot.index));
    if (reason.isEmpty()) {
        if (!line.sendError.isEmpty())
            m_console.info(prefixFor(slot) + QStringLiteral("frames go out again"));
        line.sendError.clear();
        return;
    }
    line.sendError = reason;
    const QString words
        = QStringLiteral("cannot send to %1:%2: %3%4")
              .arg(slot.name)
              .arg(m_policy.port)
              .arg(reason,
                   slot.target.interfaceName.isEmpty()
                       ? QStringLiteral(" (this host needs an address on the device's "
                                        "network, such as one in %1/24, and a route to it)")
                             .arg(QHostAddress(slot.target.address.toIPv4Address() & 0xFFFFFF00).toString())
                       : QStringLiteral(" (is interface %1 up?)").arg(slot.target.interfaceName));
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words, LineBoard::State::Failed);
    m_console.error(prefixFor(slot) + words);
}

void TerminalObserver::failedBoardBack(const SlotStatus &slot)
{
    const QString words
        = QStringLiteral("the board that failed is back unchanged: not written again, remove the device");
    if (m_board)
        m_board->setLine(view(slot).boardLine(), QStringLiteral("%1  FAILED: %2").arg(slot.name, words),
                         LineBoard::State::Failed);
    else
        m_console.info(prefixFor(slot) + words);
}

void TerminalObserver::boardNotBegun(const SlotStatus &slot, NotBegun why)
{
    QString words;
    switch (why) {
    case NotBegun::LotComplete:
        words = QStringLiteral("not begun: the lot is complete (--count or --lot-size reached); remove the device");
        break;
    case NotBegun::RecordHeld:
        words = QStringLiteral("not begun yet: a verdict's record waits for room on the disk");
        break;
    case NotBegun::HistoryUnread:
        words = QStringLiteral("waits: the report's earlier tries are still being read (--board-attempts)");
        break;
    }
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words);
    else
        m_console.info(prefixFor(slot) + words);
}

// When the scanner is gone, the lost-scanner line is shown instead of a request to scan.
void TerminalObserver::labelWanted(const SlotStatus &slot)
{
    if (slot.scannerLost) {
        scannerLost(slot, true);
        return;
    }
    const QString words = QStringLiteral("scan the board's label");
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words);
    else
        m_console.info(prefixFor(slot) + words);
}

// Losing the scanner marks the line failed and is an error. Getting it back returns the line to
// Busy and is only info.
void TerminalObserver::scannerLost(const SlotStatus &slot, bool lost)
{
    const QString words = lost ? QStringLiteral("waits for its label, but the scanner is gone: plug it in again")
                               : QStringLiteral("the scanner is back: scan the board's label");
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words,
                         lost ? LineBoard::State::Failed : LineBoard::State::Busy);
    if (lost)
        m_console.error(prefixFor(slot) + words);
    else
        m_console.info(prefixFor(slot) + words);
}

// failedInARow gives the count in the fault line. A cleared fault puts the line back to Busy.
void TerminalObserver::slotFault(const SlotStatus &slot, bool fault)
{
    const QString words = fault
        ? QStringLiteral("FAULT: %1 boards failed in a row; check the fixture, then clear it (SIGUSR1, or the page)")
              .arg(slot.failedInARow)
        : QStringLiteral("fault cleared");
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words,
                         fault ? LineBoard::State::Failed : LineBoard::State::Busy);
    if (fault)
        m_console.error(prefixFor(slot) + words);
    else
        m_console.info(prefixFor(slot) + words);
}

void TerminalObserver::lotEnded(const LotSummary &lot)
{
    // A negative share means there is no yield to show, and it prints as "-". Example: 0.9375
    // prints as "93.8 %".
    auto percent = [](double share) {
        return share < 0 ? QStringLiteral("-") : QStringLiteral("%1 %").arg(share * 100, 0, 'f', 1);
    };
    m_console.verdict(QStringLiteral("lot %1: %2 boards, %3 verified, %4 failed, %5 refused; first-pass yield %6, "
                                     "final yield %7")
                          .arg(lot.lot.isEmpty() ? QStringLiteral("-") : lot.lot)
                          .arg(lot.boards)
                          .arg(lot.verified)
                          .arg(lot.failed)
                          .arg(lot.refused)
                          .arg(percent(lot.firstPassYield()), percent(lot.finalYield())));
}

void TerminalObserver::interfaceMissing(const SlotStatus &slot, bool missing)
{
    QString words = missing
        ? QStringLiteral("interface %1 is not on this host: waiting for it").arg(slot.target.interfaceName)
        : QStringLiteral("interface %1 is there again").arg(slot.target.interfaceName);
    // The origin is added only while the interface is missing, and only when one is known for the
    // slot's index.
    if (const QString origin = m_origins.value(slot.index); missing && !origin.isEmpty())
        words += QStringLiteral(" (named in %1)").arg(origin);
    if (m_board)
        m_board->setLine(view(slot).boardLine(), slot.name + QStringLiteral("  ") + words,
                         missing ? LineBoard::State::Failed : LineBoard::State::Busy);
    if (missing)
        m_console.error(prefixFor(slot) + words);
    else
        m_console.info(prefixFor(slot) + words);
}

// Only shown in verbose output, since such packets do not affect any slot.
void TerminalObserver::strangerDropped(const QHostAddress &sender, quint16 port, int size)
{
    m_console.verbose(QStringLiteral("dropped %1 bytes from %2:%3, not a device of this run")
                          .arg(size)
                          .arg(sender.toString())
                          .arg(port));
}

// Closing here leaves the board's last state on screen once the run stops. The destructor's later
// close draws nothing more.
void TerminalObserver::stopped()
{
    if (m_board)
        m_board->close();
}

} // namespace quarnel
