#include "support/hook.h"

#include "support/printable.h"

#include <QDir>
#include <QFile>
#include <QMultiHash>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace quarnel {

namespace {

/// splitHookCommand(); with commentsFollow, an unquoted # that starts a
/// word after a blank ends the command instead, and comment says where.
bool scanHookCommand(QStringView command, bool commentsFollow, QStringList &words, QString &error, qsizetype &comment)
{
    words.clear();
    comment = -1;
    // What a shell would act on, which no shell is here to do.
    static constexpr QStringView shellOnly = u"|&;<>()$`*?";
    static constexpr QStringView escapedInDoubleQuotes = u"\"\\$`\n";
    enum class Quote { None, Single, Double };
    Quote quote = Quote::None;
    QString word;
    bool inWord = false;
    const auto refuse = [&error](QChar c) {
        error = QStringLiteral("the hook command has an unquoted '%1', which needs a shell: quote it, or run "
                               "sh -c '...'")
                    .arg(c);
        return false;
    };
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        if (quote == Quote::Single) {
            if (c == u'\'')
                quote = Quote::None;
            else
                word += c;
            continue;
        }
        if (quote == Quote::Double) {
            if (c == u'"') {
                quote = Quote::None;
            } else if (c == u'\\' && i + 1 < command.size() && escapedInDoubleQuotes.contains(command.at(i + 1))) {
                const QChar next = command.at(++i);
                if (next != u'\n')
                    word += next;
            } else if (c == u'$' || c == u'`') {
                return refuse(c);
            } else {
                word += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else if (c == u'\'') {
            quote = Quote::Single;
            inWord = true;
        } else if (c == u'"') {
            quote = Quote::Double;
            inWord = true;
        } else if (c == u'\\') {
            if (i + 1 == command.size()) {
                error = QStringLiteral("the hook command ends in a backslash");
                return false;
            }
            const QChar next = command.at(++i);
            if (next != u'\n') {
                word += next;
                inWord = true;
            }
        } else if (commentsFollow && !inWord && c == u'#' && i > 0) {
            comment = i;
            break;
        } else if (shellOnly.contains(c) || (!inWord && (c == u'#' || c == u'~'))) {
            return refuse(c);
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != Quote::None) {
        error = QStringLiteral("the hook command has an unclosed %1 quote")
                    .arg(quote == Quote::Single ? QStringLiteral("single") : QStringLiteral("double"));
        return false;
    }
    if (inWord)
        words.append(word);
    if (words.isEmpty()) {
        error = QStringLiteral("the hook command is empty");
        return false;
    }
    return true;
}

} // namespace

bool splitHookCommand(const QString &command, QStringList &words, QString &error)
{
    qsizetype comment = -1;
    return scanHookCommand(command, false, words, error, comment);
}

qsizetype hookCommentStart(QStringView text)
{
    QStringList words;
    QString error;
    qsizetype comment = -1;
    scanHookCommand(text, true, words, error, comment);
    return comment;
}

QProcessEnvironment hookEnvironment(const QProcessEnvironment &station)
{
    static constexpr QLatin1StringView kept[] = {
        QLatin1StringView("PATH"),     QLatin1StringView("HOME"), QLatin1StringView("LANG"),
        QLatin1StringView("LANGUAGE"), QLatin1StringView("TZ"),   QLatin1StringView("TMPDIR"),
    };
    QProcessEnvironment environment;
    const QStringList names = station.keys();
    for (const QString &name : names) {
        if (std::find(std::begin(kept), std::end(kept), name) != std::end(kept)
            || name.startsWith(QLatin1StringView("LC_")))
            environment.insert(name, station.value(name));
    }
    return environment;
}

namespace {

/// Marks every descriptor above the standard streams close-on-exec. Runs in
/// the child between fork and exec, so it makes system calls and nothing
/// else: no allocation, no lock. highest bounds the last way round.
///
/// The descriptors are not closed here: QProcess reports a failed exec
/// through a close-on-exec pipe of its own, which has to stay open until
/// then; closing it would make a missing program look started.
///
/// QProcess may start the child as vfork does, on a small stack of its own
/// until the exec: the buffer is kept small (a larger one overran that
/// stack in a sanitizer build).
void closeOnExecAbove2(int highest) noexcept
{
#ifdef CLOSE_RANGE_CLOEXEC
    // Linux 5.11 and later.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        alignas(dirent64) char buffer[256];
        ssize_t got = 0;
        while ((got = ::getdents64(folder, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                const char *c = entry->d_name;
                for (; *c >= '0' && *c <= '9'; ++c)
                    fd = fd * 10 + (*c - '0');
                if (*c == '\0' && c != entry->d_name && fd > 2 && fd != folder)
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        ::close(folder);
        if (got == 0)
            return;
    }
    for (int fd = 3; fd <= highest; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

/// The highest descriptor number this process may have, bounded so that
/// the last way round in closeOnExecAbove2() stays short.
int highestDescriptor()
{
    const long open = ::sysconf(_SC_OPEN_MAX);
    return int(std::clamp(open, 1024L, 1L << 20)) - 1;
}

/// A process held by a pidfd (Linux 5.3 and later), so that a signal sent
/// through it reaches that process or none, never another that got its
/// number after it was gone.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid)
        : m_pid(pid)
    {
#ifdef SYS_pidfd_open
        m_fd = int(::syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ProcessHandle(ProcessHandle &&other) noexcept
        : m_pid(other.m_pid)
        , m_fd(std::exchange(other.m_fd, -1))
    {
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
    ProcessHandle &operator=(ProcessHandle &&) = delete;
    ~ProcessHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    /// Whether the kernel gave a pidfd.
    bool held() const { return m_fd >= 0; }
    /// False once the process is gone; by its number when not held.
    bool signal(int signal) const
    {
#ifdef SYS_pidfd_send_signal
        if (m_fd >= 0)
            return ::syscall(SYS_pidfd_send_signal, m_fd, signal, nullptr, 0) == 0;
#endif
        return ::kill(m_pid, signal) == 0;
    }

private:
    pid_t m_pid = 0;
    int m_fd = -1;
};

/// The processes under roots as /proc has them now: each one's parent is
/// in its stat, after the name in parentheses and the state. Those that
/// have ended and wait to be reaped are left out.
QList<pid_t> descendantsOf(const QList<pid_t> &roots)
{
    QMultiHash<pid_t, pid_t> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.read(1024);
        const qsizetype name = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(name + 2).split(' ');
        if (name < 0 || fields.size() < 2 || fields[0] == "Z" || fields[0] == "X")
            continue;
        children.insert(pid_t(fields[1].toInt()), pid);
    }
    QList<pid_t> found;
    QList<pid_t> next = roots;
    while (!next.isEmpty()) {
        const pid_t parent = next.takeLast();
        for (auto child = children.constFind(parent); child != children.cend() && child.key() == parent; ++child) {
            if (!found.contains(*child) && !roots.contains(*child)) {
                found.append(*child);
                next.append(*child);
            }
        }
    }
    return found;
}

/// Rounds of looking for what is left of a run's tree and killing it,
/// enough for any tree that is not a fork bomb.
constexpr int MaxKillRounds = 100;

QString durationText(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

} // namespace

/// One run: its process, its time limit and its output.
class ResultHook::Run : public QObject {
public:
    Run(ResultHook *hook, int id)
        : QObject(hook)
        , m_hook(hook)
        , m_id(id)
    {
        m_deadline.setSingleShot(true);
        m_killTimer.setSingleShot(true);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // A group of its own, so that the time limit reaches whatever the
        // command started; and the group's own SIGINT from a terminal does
        // not, since the program handles that itself. Nothing of this
        // program's but the three streams: a broker's connection held open
        // by a hook's helper would keep the broker from seeing us go.
        // The child subreaper of what it starts (kept across the exec), so
        // that a process whose parent ends, as after setsid -f or a
        // daemon's double fork, stays under it where the time limit finds it.
        m_process.setChildProcessModifier([highest = highestDescriptor()] {
            ::setpgid(0, 0);
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            closeOnExecAbove2(highest);
        });
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { take(); });
        connect(&m_process, &QProcess::finished, this,
                [this](int exitCode, QProcess::ExitStatus status) { exited(exitCode, status); });
        connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                end({.kind = HookResult::Kind::NotStarted,
                     .exitCode = 0,
                     .status
                     = QStringLiteral("failed to start: %1: %2").arg(m_process.program(), m_process.errorString())});
        });
        connect(&m_deadline, &QTimer::timeout, this, [this] { terminate(); });
        connect(&m_killTimer, &QTimer::timeout, this, [this] { killTree(); });
    }

    ~Run() override
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.disconnect(this);
        killTree();
        m_process.kill();
        m_process.waitForFinished(1000);
    }

    void start(const QStringList &words, const QProcessEnvironment &environment, const QByteArray &input,
               std::chrono::milliseconds timeout)
    {
        m_timeout = timeout;
        m_process.setProcessEnvironment(environment);
        m_deadline.start(timeout);
        m_process.start(words.first(), words.mid(1));
        if (m_ended)
            return;
        m_pid = static_cast<pid_t>(m_process.processId());
        // The child makes its group itself too; whichever comes first counts.
        if (m_pid > 0)
            ::setpgid(m_pid, m_pid);
        // Written once started; a hook that does not read it costs nothing.
        m_process.write(input);
        m_process.closeWriteChannel();
    }

private:
    void signalGroup(int signal)
    {
        if (m_pid > 0)
            ::kill(-m_pid, signal);
    }

    /// Holds each of pids that the kernel gives a pidfd for.
    void hold(const QList<pid_t> &pids)
    {
        for (const pid_t pid : pids) {
            ProcessHandle handle(pid);
            if (handle.held())
                m_members.try_emplace(pid, std::move(handle));
        }
    }

    /// At the time limit: SIGTERM to the group and to every process under
    /// the command's, whatever its group or session. Each is held, so that
    /// the SIGKILL still finds one that the command's end has set apart.
    void terminate()
    {
        m_timedOut = true;
        if (m_pid <= 0)
            return;
        hold(descendantsOf({m_pid}));
        signalGroup(SIGTERM);
        ::kill(m_pid, SIGTERM);
        for (const auto &[pid, member] : m_members)
            member.signal(SIGTERM);
        m_killTimer.start(HookKillGrace);
    }

    /// SIGKILL to everything under the command's process and under those
    /// held at the limit, then to the group and the command itself.
    void killTree()
    {
        if (m_pid <= 0)
            return;
        const bool running = m_process.state() != QProcess::NotRunning;
        // Stopped, the command cannot end, so whatever loses its parent
        // while the rest goes comes to it, where the next round finds it.
        if (running)
            ::kill(m_pid, SIGSTOP);
        // A process sent SIGKILL starts no other, so a round that finds
        // nothing new has seen everything; one more makes up for a parent
        // that ended while /proc was being read.
        QList<pid_t> killed;
        for (int round = 0, quiet = 0; quiet < 2 && round < MaxKillRounds; ++round) {
            QList<pid_t> roots;
            if (running)
                roots.append(m_pid);
            for (const auto &[pid, member] : m_members) {
                if (member.signal(0))
                    roots.append(pid);
            }
            QList<pid_t> found = descendantsOf(roots);
            found += roots;
            found.removeAll(m_pid);
            bool any = false;
            for (const pid_t pid : std::as_const(found)) {
                if (killed.contains(pid))
                    continue;
                const auto member = m_members.find(pid);
                if (member != m_members.end())
                    member->second.signal(SIGKILL);
                else
                    ::kill(pid, SIGKILL);
                killed.append(pid);
                any = true;
            }
            quiet = any ? 0 : quiet + 1;
        }
        signalGroup(SIGKILL);
        if (running)
            ::kill(m_pid, SIGKILL);
    }

    void take()
    {
        const QByteArray data = m_process.readAllStandardOutput();
        if (m_passed >= MaxHookOutput)
            return;
        const QByteArray kept = data.left(MaxHookOutput - m_passed);
        m_passed += kept.size();
        m_pending += kept;
        qsizetype start = 0;
        for (qsizetype end; (end = m_pending.indexOf('\n', start)) >= 0; start = end + 1)
            line(QByteArrayView(m_pending).sliced(start, end - start));
        m_pending.remove(0, start);
        if (m_passed >= MaxHookOutput) {
            flush();
            emit m_hook->output(m_id, QStringLiteral("(output cut after %1 bytes)").arg(MaxHookOutput));
        }
    }

    void line(QByteArrayView bytes)
    {
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        emit m_hook->output(m_id, printable(bytes));
    }

    void flush()
    {
        if (!m_pending.isEmpty())
            line(m_pending);
        m_pending.clear();
    }

    void exited(int exitCode, QProcess::ExitStatus status)
    {
        take();
        flush();
        // Whatever the command left in its group (a background job, a
        // daemon that did not leave the group) ends with it: a check that
        // said yes leaves nothing running beside the station. While a
        // member is left the group keeps its number, which no other
        // process can take meanwhile.
        if (!m_timedOut)
            signalGroup(SIGKILL);
        if (m_timedOut) {
            // Whatever of its tree outlived it goes now, without more grace.
            killTree();
            end({.kind = HookResult::Kind::TimedOut,
                 .exitCode = exitCode,
                 .status = QStringLiteral("killed after %1").arg(durationText(m_timeout))});
        } else if (status == QProcess::CrashExit) {
            end({.kind = HookResult::Kind::Crashed,
                 .exitCode = exitCode,
                 .status = QStringLiteral("killed by signal %1").arg(exitCode)});
        } else if (exitCode != 0) {
            end({.kind = HookResult::Kind::Failed,
                 .exitCode = exitCode,
                 .status = QStringLiteral("exit %1").arg(exitCode)});
        } else {
            end({.kind = HookResult::Kind::Ok, .exitCode = 0, .status = QStringLiteral("ok")});
        }
    }

    void end(const HookResult &result)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_deadline.stop();
        m_killTimer.stop();
        m_hook->ended(this, m_id, result);
    }

    ResultHook *m_hook = nullptr;
    int m_id = 0;
    QProcess m_process{this};
    QTimer m_deadline{this};
    QTimer m_killTimer{this};
    std::chrono::milliseconds m_timeout{};
    pid_t m_pid = 0;
    /// What was under the command at the time limit.
    std::map<pid_t, ProcessHandle> m_members;
    bool m_timedOut = false;
    bool m_ended = false;
    QByteArray m_pending;
    qsizetype m_passed = 0;
};

ResultHook::ResultHook(const QString &command, std::chrono::milliseconds timeout, QObject *parent)
    : QObject(parent)
    , m_timeout(timeout)
    , m_baseEnvironment(hookEnvironment(QProcessEnvironment::systemEnvironment()))
{
    splitHookCommand(command, m_words, m_error);
}

ResultHook::~ResultHook()
{
    // The runs are children; each kills what it still has on the way out.
    const QObjectList runs = children();
    for (QObject *child : runs)
        delete dynamic_cast<Run *>(child);
}

bool ResultHook::valid(QString &error) const
{
    error = m_error;
    return m_error.isEmpty();
}

void ResultHook::run(const QByteArray &input, const QProcessEnvironment &environment, int id)
{
    auto *run = new Run(this, id);
    ++m_running;
    if (!m_error.isEmpty()) {
        ended(run, id,
              {.kind = HookResult::Kind::NotStarted,
               .exitCode = 0,
               .status = QStringLiteral("failed to start: %1").arg(m_error)});
        return;
    }
    QProcessEnvironment merged = m_baseEnvironment;
    merged.insert(environment);
    run->start(m_words, merged, input, m_timeout);
}

void ResultHook::ended(Run *run, int id, const HookResult &result)
{
    run->deleteLater();
    // Never from inside run(), whatever the process did at its start.
    QMetaObject::invokeMethod(
        this,
        [this, id, result] {
            --m_running;
            emit finished(id, result);
            if (m_running == 0)
                emit idle();
        },
        Qt::QueuedConnection);
}

} // namespace quarnel
