#pragma once

// Where quarnel-flash's words go, and what it does when they cannot go.

#include "cli/choices.h"

#include <QElapsedTimer>
#include <QString>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

namespace quarnel {

/// The program's two output streams. A write that fails (a closed pipe, a
/// full disk) marks the output as lost instead of ending anything: the
/// device is still handled properly, and the loss is told at the end.
///
/// No write ever waits for a reader: a pipe nobody reads or a terminal
/// stopped with Ctrl-S must not stop the devices' runs or the handling of
/// a signal. Progress and log lines (info, verbose, progress) are dropped
/// when the reader falls behind, and counted; verdicts, errors and records
/// (data) are kept in memory and written as the stream drains. finish()
/// waits for what is kept, within drainLimit().
///
/// The verdict goes to standard output; everything else (progress, the
/// loader version, details and errors) to standard error. When standard
/// output carries the JSON report, the verdict goes to standard error too.
///
/// The streams are written with write(2) on their descriptors, never
/// through the FILE's buffer.
class Console {
public:
    Console(std::FILE *out, std::FILE *err);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void setVerbosity(Verbosity verbosity) { m_verbosity = verbosity; }
    Verbosity verbosity() const { return m_verbosity; }
    void setVerdictToErr(bool toErr) { m_verdictToErr = toErr; }
    /// Whether standard error is a terminal: progress then redraws in place.
    bool interactive() const { return m_interactive; }
    void setInteractive(bool interactive) { m_interactive = interactive; }
    /// The terminal's width in columns (TIOCGWINSZ, then COLUMNS, then 80).
    int width() const;
    /// Its height in rows (TIOCGWINSZ, then LINES, then 24).
    int height() const;

    /// Something drawn in place at the bottom of the terminal (a batch's
    /// board): before a line is written it is erased, after it drawn again,
    /// so that lines stand above it instead of being drawn over.
    struct Overlay {
        virtual ~Overlay() = default;
        /// The text that takes it off the screen; empty when not drawn.
        virtual QString eraseText() = 0;
        virtual void drawAgain() = 0;
    };
    void setOverlay(Overlay *overlay) { m_overlay = overlay; }

    /// The verdict line: shown even with --quiet. Never dropped.
    void verdict(const QString &line);
    /// A line that is neither verdict nor error: not shown with --quiet.
    /// Dropped when standard error is not read fast enough.
    void info(const QString &line);
    /// With --verbose only, after the seconds since the program started.
    /// Dropped when standard error is not read fast enough.
    void verbose(const QString &line);
    /// Errors: always shown, never dropped.
    void error(const QString &line);
    /// Raw progress text on standard error, not shown with --quiet. Written
    /// whole or not at all: false when it was dropped.
    bool progress(const QString &text);
    /// Writes text to standard output as it is (the JSON report, --check's
    /// lines). Never dropped.
    void data(const QByteArray &text);
    /// data() for a writer of whole lines: false once standard output is lost.
    std::function<bool(const QByteArray &line)> dataWriter()
    {
        return [this](const QByteArray &line) {
            data(line);
            return !standardOutputLost();
        };
    }

    /// Progress and log lines dropped so far because their reader fell behind.
    qint64 droppedLines() const;

    /// Whether a stream failed, or did not take what was kept in time.
    bool outputLost() const;
    bool standardOutputLost() const;
    /// "standard output" / "standard error" / both, for the closing word.
    QString lostStreams() const;

    /// How long finish() waits, at most, for readers to take what is kept.
    std::chrono::milliseconds drainLimit() const { return m_drainLimit; }
    void setDrainLimit(std::chrono::milliseconds limit) { m_drainLimit = limit; }

    /// Writes what is kept, waiting for the streams within drainLimit();
    /// what is still kept then is lost output. Says how many lines were
    /// dropped, if any were. Kept lines written after finish() are written
    /// at once, waiting no later than the same limit.
    void finish();

private:
    struct Stream;
    enum class Keep { Droppable, Always };
    void write(Stream &stream, const QByteArray &bytes, Keep keep);
    /// Waits for both streams until what they keep is written or the
    /// deadline has passed; the rest is then lost.
    void drain(const QElapsedTimer &clock, std::chrono::milliseconds limit);
    void watch(Stream &stream);
    /// Writes a line above the overlay, if one is drawn.
    void writeLine(Stream &stream, const QByteArray &line, Keep keep);

    std::unique_ptr<Stream> m_outStream;
    std::unique_ptr<Stream> m_errStream; ///< null when both go to one place
    Stream *m_out = nullptr;
    Stream *m_err = nullptr;
    Verbosity m_verbosity = Verbosity::Normal;
    bool m_verdictToErr = false;
    bool m_interactive = false;
    Overlay *m_overlay = nullptr;
    bool m_dataWritten = false;
    bool m_finished = false;
    std::chrono::milliseconds m_drainLimit{10000};
    QElapsedTimer m_finishClock;
    QElapsedTimer m_clock;
};

/// The exit status once the output is flushed: output that could not be
/// written is said, and a success that nobody could read is not one.
int finishOutput(Console &console, int status);

} // namespace quarnel
