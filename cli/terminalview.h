#pragma once

#include "cli/console.h"
#include "control/controlobserver.h"
#include "station/policy.h"
#include "station/stationobserver.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quarnel {

/// A terminal is drawn on at most every tenth of a second: a fast device
/// must not spend its time waiting for a terminal that nobody reads that
/// fast.
class DrawPace {
public:
    bool due() const { return !m_since.isValid() || m_since.elapsed() >= IntervalMs; }
    void drawn() { m_since.start(); }

private:
    static constexpr qint64 IntervalMs = 100;
    QElapsedTimer m_since;
};

/// The lines of a batch on a terminal: one per device, redrawn in place at
/// the bottom, no taller than the terminal (the devices that do not fit are
/// summarised in one line); other output stands above it.
class LineBoard : public Console::Overlay {
public:
    /// What a line's device is at, for the summary of lines that do not fit.
    enum class State { Busy, Verified, Failed };

    explicit LineBoard(Console &console);
    ~LineBoard() override;

    int addLine(const QString &text);
    /// A line of fixed text from now on.
    void setLine(int index, const QString &text, State state = State::Busy);
    /// A line whose text source gives afresh at each draw (a run's
    /// progress): every line is as new as the draw, however many devices
    /// share the board's pace. An empty source leaves the line as it was.
    void setLineSource(int index, std::function<QString()> source);
    /// A source's line changed: drawn at the board's pace.
    void touch();
    /// The lines drawn for a terminal of rows rows: all of them when they
    /// fit, otherwise the first rows - 2 and a summary of the rest.
    QStringList shown(int rows) const;

    // Console::Overlay
    QString eraseText() override;
    void drawAgain() override;
    /// Redraws what changed, at most every tenth of a second unless forced:
    /// sixteen devices must not spend their time drawing.
    void redraw(bool force = false);
    /// Whether a change now would be drawn now: lines need not be built
    /// more often than that.
    bool due() const { return !m_drawn || m_pace.due(); }
    /// Leaves the board as it stands; later output goes below it.
    void close();

private:
    Console &m_console;
    QStringList m_lines;
    QList<State> m_states;
    QList<std::function<QString()>> m_sources;
    int m_drawnLines = 0; ///< how many lines the last draw left on the screen
    bool m_drawn = false;
    bool m_dirty = false;
    bool m_closed = false;
    DrawPace m_pace;
};

/// Shows one device's update on the terminal: a progress bar that redraws
/// itself in place on a terminal, plain lines otherwise. In a batch, each
/// device's plain lines carry its name; on a terminal it has a line of the
/// board. Its percentages are the engine's (UpdateProgress), never its own.
class TerminalView {
public:
    /// name: empty for a lone device, whose output is the plain one.
    /// retries: the most resends of a page, for the -v lines.
    /// boardLine: the board's line to draw on; -1 adds one.
    TerminalView(Console &console, QString name = {}, LineBoard *board = nullptr, int retries = 0, int boardLine = -1);
    ~TerminalView();
    TerminalView(const TerminalView &) = delete;
    TerminalView &operator=(const TerminalView &) = delete;

    void connected(int loaderVersion);
    /// A run begins (progress.checking: the read before any write, of what
    /// the device holds, told as a read, not as the verify).
    void runStarted(const UpdateProgress &progress);
    /// A page was answered.
    void progress(const UpdateProgress &progress);
    void runEnded(RunKind kind);
    void outcome(Outcome outcome);
    void updateFinished(const VerifyReport &report);
    void replyTimedOut(RunKind kind, int page, int waitedMs);
    void pageResent(RunKind kind, int page, int attempt);

    /// The device never answered: said on its board line.
    void showNoDevice();
    /// The board's line this view draws on; -1 without a board.
    int boardLine() const { return m_line; }

    /// The progress line for a run (done of total pages, the run's percent),
    /// fitted to width columns: the fields that do not fit go, the
    /// percentage and the pages stay.
    static QString progressLine(const QString &label, int done, int total, int percent, double seconds, int width);

private:
    void draw();
    void endBar();
    void setState(const QString &state, LineBoard::State boardState = LineBoard::State::Busy);
    QString prefixed(const QString &line) const;
    QString pagesWord(RunKind kind) const;

    Console &m_console;
    QString m_name;
    LineBoard *m_board = nullptr;
    int m_line = -1;
    RunKind m_kind = RunKind::Write;
    int m_first = 0;
    int m_last = 0;
    int m_lastPrintedStep = -1;
    int m_page = -1; ///< the last page answered (first - 1 before any)
    int m_percent = 0; ///< the run's, as the engine computed it
    bool m_barOpen = false;
    bool m_running = false;
    int m_retries = 0;
    bool m_checking = false;
    bool m_fellSilent = false; ///< the device fell silent in this update: told to pull power at its end
    QElapsedTimer m_clock;
    DrawPace m_pace; ///< of the progress bar on a terminal
};

/// A station's devices on the terminal: for a lone device its progress
/// bar and plain lines; for several (or a station) each device's lines
/// carry its name, and on a terminal each has a line of a board.
class TerminalObserver : public StationObserver {
public:
    TerminalObserver(Console &console, const StationPolicy &policy, int devices);
    ~TerminalObserver() override;

    /// Where each slot's target was named, in the slots' order ("PATH, line
    /// N" of a configuration file or a device list; empty for the command
    /// line), so that what is said of a target's interface points there.
    void setOrigins(const QStringList &origins) { m_origins = origins; }

    void slotWaiting(const SlotStatus &slot) override;
    void deviceFound(const SlotStatus &slot, int loaderVersion, bool newBoard) override;
    void updateStarted(const SlotStatus &slot, int attempt, int loaderVersion) override;
    void runStarted(const SlotStatus &slot, const UpdateProgress &progress) override;
    void progress(const SlotStatus &slot, const UpdateProgress &progress) override;
    void runEnded(const SlotStatus &slot, RunKind run) override;
    void deviceSilent(const SlotStatus &slot) override;
    void replyTimedOut(const SlotStatus &slot, RunKind run, int page, int waitedMs) override;
    void pageResent(const SlotStatus &slot, RunKind run, int page, int attempt, int retries) override;
    void updateEnded(const SlotStatus &slot, const VerifyReport &report) override;
    void retrying(const SlotStatus &slot, int attempt, int attempts) override;
    void verdict(const SlotStatus &slot, const DeviceResult &result) override;
    void sameBoardBack(const SlotStatus &slot) override;
    void gone(const SlotStatus &slot) override;
    void failedBoardBack(const SlotStatus &slot) override;
    void interfaceMissing(const SlotStatus &slot, bool missing) override;
    void labelWanted(const SlotStatus &slot) override;
    void scannerLost(const SlotStatus &slot, bool lost) override;
    void boardNotBegun(const SlotStatus &slot, NotBegun why) override;
    void slotFault(const SlotStatus &slot, bool fault) override;
    void lotEnded(const LotSummary &lot) override;
    void noDevice(const SlotStatus &slot, double waitedSeconds, std::optional<quint16> otherPort) override;
    void recordHeld(const SlotStatus &slot, const QString &reason) override;
    void heldAtStop(const SlotStatus &slot, const DeviceResult &result, const QString &reason) override;
    void stateChanged(const SlotStatus &slot) override;
    void sendFailed(const SlotStatus &slot, const QString &reason) override;
    void strangerDropped(const QHostAddress &sender, quint16 port, int size) override;
    void stopped() override;

private:
    struct Line {
        std::unique_ptr<TerminalView> view;
        int boardLine = -1;
        QString sendError; ///< the last reason its frames could not be sent
        /// How the update ended, told with its verdict once that is
        /// recorded (or with the retry it leads to).
        std::optional<VerifyReport> ended;
    };
    /// The slot's view, made for its current board on first use.
    TerminalView &view(const SlotStatus &slot);
    /// "192.168.1.200: " before a device's lines in a batch; nothing for one.
    QString prefixFor(const SlotStatus &slot) const;
    void sayInterrupted(const SlotStatus &slot, const DeviceResult &result);
    /// How the slot's update ended, if not told yet.
    void sayUpdateEnded(const SlotStatus &slot);
    QString counts(const SlotStatus &slot) const;

    Console &m_console;
    StationPolicy m_policy;
    bool m_named;
    std::unique_ptr<LineBoard> m_board;
    std::vector<Line> m_lines;
    QStringList m_origins;
};

/// The words for what went wrong with a result, as a slot's line gives them.
QString failureWords(const DeviceResult &result);
/// The words of a refusal the station made itself.
QString refusalWords(const DeviceResult &result);

} // namespace quarnel
