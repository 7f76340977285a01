#pragma once

// A command the station runs after each device's verdict, to hand the
// result to the line's own tools.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>

namespace quarnel {

using namespace std::chrono_literals;

/// How long a hook may run unless told otherwise.
inline constexpr std::chrono::milliseconds DefaultHookTimeout = 10s;
/// The longest time limit the programs allow a hook. The station unit's
/// TimeoutStopSec= is set to cover it, with HookKillGrace after it, so that
/// `systemctl stop` lets the last verdicts' hooks end on their own terms.
inline constexpr std::chrono::milliseconds MaxHookTimeout = 60s;
/// How long a hook has between SIGTERM and SIGKILL once its time is up.
inline constexpr std::chrono::milliseconds HookKillGrace = 2s;
/// The most of a hook's output passed on per run; the rest is read and dropped.
inline constexpr qsizetype MaxHookOutput = 64 * 1024;

/// How one run of a hook ended.
struct HookResult {
    enum class Kind {
        Ok, ///< exited with status 0
        Failed, ///< exited with another status: exitCode
        TimedOut, ///< still running at its limit, and killed
        Crashed, ///< ended by a signal it was not sent by us: exitCode is the signal
        NotStarted, ///< could not be started
    };
    Kind kind = Kind::Ok;
    int exitCode = 0;
    /// For the record: "ok", "exit 3", "killed after 10 s",
    /// "killed by signal 11", "failed to start: notify: execve: No such file or directory".
    QString status;

    bool ok() const { return kind == Kind::Ok; }
};

/// Splits a command into its program and arguments as a POSIX shell splits
/// words: blanks separate words, 'single quotes' keep everything, "double
/// quotes" keep everything but \" \\ \$ \`, a backslash outside quotes keeps
/// the next character. There are no expansions, and since nothing would
/// carry them out, an unquoted | & ; < > ( ) $ or ` is refused, as are an
/// unclosed quote and a command with no words: false with error set.
bool splitHookCommand(const QString &command, QStringList &words, QString &error);

/// Where a comment starts in text that holds a hook command and then maybe
/// a comment, as a line of a configuration file does: at the first # that
/// starts a word after a blank, with quotes and backslashes read as
/// splitHookCommand reads them, so that a # they keep is the command's. -1
/// when there is none before the first thing splitHookCommand refuses.
qsizetype hookCommentStart(QStringView text);

/// The environment every hook and gate starts from, taken from station's
/// own: PATH, HOME, LANG, LANGUAGE, every LC_*, TZ and TMPDIR, those of
/// them that are set, and nothing else. A run adds its QUARNEL_* values to
/// it. What the station holds for itself stays with it: systemd's
/// CREDENTIALS_DIRECTORY and NOTIFY_SOCKET, a password in a variable, a
/// proxy's address, the terminal's and the desktop's sockets.
QProcessEnvironment hookEnvironment(const QProcessEnvironment &station);

/// Runs one command, once per device, with no shell between: device data
/// reaches it only on its standard input and in its environment, never in
/// its arguments. Each run is independent and several may run at once; run()
/// returns at once and finished() follows from the event loop, never from
/// inside run().
///
/// A run still going at its time limit is sent SIGTERM, and SIGKILL
/// HookKillGrace later (at once if the command ends before that), and so is
/// whatever it started, in its process group or not:
///
/// - The command's own process is made the child subreaper of what it
///   starts (PR_SET_CHILD_SUBREAPER, which the exec keeps): a process whose
///   parent ends, as after `setsid -f` or a daemon's double fork, comes to
///   it instead of to init, and stays in its tree.
/// - At the limit, every process under it is looked up in /proc, sent
///   SIGTERM and held by a pidfd, so that the SIGKILL still reaches one that
///   the command's own end set loose. Then the command is stopped, so that
///   it cannot end and let go of the rest, and what is under it and under
///   those held is killed round after round until a round finds nothing new.
///
/// The other ways are no better here. This program made the subreaper would
/// have to reap every hook's orphans beside QProcess, which waits for its own
/// children only, and could not tell one run's orphans from another's. A
/// cgroup of the run's own needs a delegated cgroup tree, which a terminal's
/// session does not give and the station unit's ProtectControlGroups= keeps
/// read-only. A PID namespace needs privileges or user namespaces, which the
/// unit's RestrictNamespaces= refuses.
///
/// A run that ends within its time has what is still in its
/// process group killed with it (a background job, a daemon that stayed in
/// the group), so that a hook or gate leaves nothing running. What left the
/// group (setsid, a daemon's double fork) is no longer under the command
/// once it has ended, and is not found then; only the time limit, which
/// finds it under the running command, ends that.
///
/// The command gets its standard input, output and error and no other
/// descriptor of this program: in its child, before the exec, every other
/// one is marked close-on-exec (close_range() where the kernel has
/// CLOSE_RANGE_CLOEXEC, else each one in /proc/self/fd, else each number up
/// to the limit), so that the exec closes them. They are not closed before
/// it, since QProcess tells of a failed exec through a pipe that must stay
/// open until then.
///
/// The command's standard output and error are read as they come, so it
/// never blocks on a full pipe, and handed on a line at a time as output(),
/// up to MaxHookOutput bytes a run, with their control characters escaped;
/// unconnected, they are dropped.
///
/// Destroying the hook kills the runs still going, and what they started,
/// without finished().
class ResultHook : public QObject {
    Q_OBJECT

public:
    explicit ResultHook(const QString &command, std::chrono::milliseconds timeout = DefaultHookTimeout,
                        QObject *parent = nullptr);
    ~ResultHook() override;

    /// Whether the command can be run; if not, why (see splitHookCommand).
    bool valid(QString &error) const;

    /// Starts a run: input is written to its standard input, which is then
    /// closed; environment is added to hookEnvironment() of this process's
    /// own, as it was when the hook was made. id is the
    /// caller's, given back in the signals. Runs nothing when !valid();
    /// finished() then says so.
    void run(const QByteArray &input, const QProcessEnvironment &environment, int id);
    /// How many runs have not yet finished.
    int running() const { return m_running; }

signals:
    void finished(int id, const quarnel::HookResult &result);
    /// One line of a run's output, without its line end, as printable()
    /// (support/printable.h) shows it.
    void output(int id, const QString &line);
    /// The last run going has finished.
    void idle();

private:
    class Run;
    void ended(Run *run, int id, const HookResult &result);

    QStringList m_words;
    QString m_error;
    std::chrono::milliseconds m_timeout = DefaultHookTimeout;
    QProcessEnvironment m_baseEnvironment;
    int m_running = 0;
};

} // namespace quarnel
