#pragma once

// Where quarnel-flash's words go, and what it does when they cannot go.

#include "cli/options.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

namespace quarnel {

/// The program's two output streams. A write that fails (a closed pipe, a
/// full disk) marks the output as lost instead of ending anything: the
/// device is still handled properly, and the loss is told at the end.
///
/// The verdict goes to standard output; everything else (progress, the
/// loader version, details and errors) to standard error. When standard
/// output carries the JSON report, the verdict goes to standard error too.
class Console {
public:
    Console(std::FILE *out, std::FILE *err);

    void setVerbosity(Verbosity verbosity) { m_verbosity = verbosity; }
    Verbosity verbosity() const { return m_verbosity; }
    void setVerdictToErr(bool toErr) { m_verdictToErr = toErr; }
    /// Whether standard error is a terminal: progress then redraws in place.
    bool interactive() const { return m_interactive; }
    void setInteractive(bool interactive) { m_interactive = interactive; }
    /// The terminal's width in columns (TIOCGWINSZ, then COLUMNS, then 80).
    int width() const;

    /// The verdict line: shown even with --quiet.
    void verdict(const QString &line);
    /// A line that is neither verdict nor error: not shown with --quiet.
    void info(const QString &line);
    /// With --verbose only, after the seconds since the program started.
    void verbose(const QString &line);
    /// Errors: always shown.
    void error(const QString &line);
    /// Raw progress text on standard error, not shown with --quiet.
    void progress(const QString &text);
    /// Writes text to standard output as it is (the JSON report).
    void data(const QByteArray &text);

    bool outputLost() const { return m_outLost || m_errLost; }
    /// "standard output" / "standard error" / both, for the closing word.
    QString lostStreams() const;
    /// Flushes both streams; a failure found here counts as lost too.
    void finish();

private:
    void write(std::FILE *stream, const QByteArray &bytes);

    std::FILE *m_out;
    std::FILE *m_err;
    Verbosity m_verbosity = Verbosity::Normal;
    bool m_verdictToErr = false;
    bool m_interactive = false;
    bool m_outLost = false;
    bool m_errLost = false;
    QElapsedTimer m_clock;
};

} // namespace quarnel
