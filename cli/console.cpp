#include "cli/console.h"

#include "records/result.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

namespace {

/// What is kept for a stream beyond this is lost output: a reader that is
/// this far behind is not coming back before the program ends.
constexpr qsizetype MaxKept = 16 * 1024 * 1024;

} // namespace

// How a stream is written without ever waiting for its reader.
//
// O_NONBLOCK on the descriptor we were given is not an option: it belongs
// to the open file description, which a pipe or terminal shares with the
// shell and the other programs on it. They would see EAGAIN on their own
// reads and writes, during the run and after it if we ended without
// clearing the flag (a crash, SIGKILL). So:
//
// - A socket (systemd's journal stream, for one) is written with send()
//   and MSG_DONTWAIT, which does not wait without changing any flag.
// - A pipe, FIFO or terminal is opened a second time through /proc/self/fd:
//   that is a new open file description of the same pipe or terminal, ours
//   alone, and O_NONBLOCK on it affects nobody else. It is opened
//   non-blocking from the start, so that a FIFO without a reader fails
//   (ENXIO) instead of waiting for one.
// - When that cannot be done (no /proc, a terminal in exclusive mode), a
//   zero-timeout poll() comes before each write of at most PIPE_BUF bytes:
//   a pipe that polls writable takes that many at once. A terminal takes
//   what it has room for and may then wait for the rest, and a second
//   writer on the same pipe may fill it between the poll and the write;
//   both are rare enough to accept in a fallback.
// - Anything else (a regular file, /dev/null, /dev/full) is written plainly:
//   it has no reader to wait for, and a second description of a regular
//   file would not share the shell's file offset.
struct Console::Stream {
    enum class Method { Plain, Send, Own, PollFirst };

    explicit Stream(std::FILE *file);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    /// Writes what it can without waiting: the count written, 0 when the
    /// stream is full, -1 with errno on failure.
    qsizetype tryWrite(const char *data, qsizetype size) const;
    /// Writes what is kept, as far as the stream takes it now.
    void flushKept();
    int pollDescriptor() const { return m_own >= 0 ? m_own : fd; }
    void markLost()
    {
        lost = true;
        kept.clear();
        if (notifier)
            notifier->setEnabled(false);
    }

    int fd = -1; ///< the descriptor we were given
    Method method = Method::Plain;
    QByteArray kept; ///< written as the stream drains, before anything else
    bool lost = false;
    bool timedOut = false; ///< lost because its reader did not take it in time
    qint64 dropped = 0;
    std::unique_ptr<QSocketNotifier> notifier;

private:
    int m_own = -1; ///< our own non-blocking description (Method::Own)
};

Console::Stream::Stream(std::FILE *file)
    : fd(::fileno(file))
{
    // Nothing may come later from the FILE's own buffer.
    std::fflush(file);
    struct stat status { };
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return; // every write fails, and the output counts as lost
    if (S_ISSOCK(status.st_mode)) {
        method = Method::Send;
        return;
    }
    if (!S_ISFIFO(status.st_mode) && ::isatty(fd) != 1)
        return;
    method = Method::PollFirst;
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    const int own = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat ownStatus { };
    if (own < 0)
        return;
    if (::fstat(own, &ownStatus) == 0 && ownStatus.st_dev == status.st_dev && ownStatus.st_ino == status.st_ino
        && ownStatus.st_rdev == status.st_rdev) {
        m_own = own;
        method = Method::Own;
    } else {
        ::close(own);
    }
}

Console::Stream::~Stream()
{
    notifier.reset();
    if (m_own >= 0)
        ::close(m_own);
}

qsizetype Console::Stream::tryWrite(const char *data, qsizetype size) const
{
    for (;;) {
        ssize_t n = -1;
        switch (method) {
        case Method::Plain:
            n = ::write(fd, data, std::size_t(size));
            break;
        case Method::Send:
            n = ::send(fd, data, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Method::Own:
            n = ::write(m_own, data, std::size_t(size));
            break;
        case Method::PollFirst: {
            pollfd ready{fd, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, 0);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0)
                return 0;
            // An error or hang-up shows in the write that follows.
            n = ::write(fd, data, std::size_t(std::min<qsizetype>(size, PIPE_BUF)));
            break;
        }
        }
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void Console::Stream::flushKept()
{
    while (!kept.isEmpty() && !lost) {
        const qsizetype n = tryWrite(kept.constData(), kept.size());
        if (n < 0)
            markLost();
        else if (n == 0)
            return;
        else
            kept.remove(0, n);
    }
    if (notifier && kept.isEmpty())
        notifier->setEnabled(false);
}

Console::Console(std::FILE *out, std::FILE *err)
    : m_outStream(std::make_unique<Console::Stream>(out))
    , m_interactive(::isatty(::fileno(err)) == 1)
{
    m_out = m_outStream.get();
    // Both streams on one pipe or terminal (2>&1) share what they keep, so
    // that their lines arrive in the order they were written.
    struct stat outStatus { };
    struct stat errStatus { };
    const bool same = ::fstat(::fileno(out), &outStatus) == 0 && ::fstat(::fileno(err), &errStatus) == 0
        && outStatus.st_dev == errStatus.st_dev && outStatus.st_ino == errStatus.st_ino
        && outStatus.st_rdev == errStatus.st_rdev && m_out->method != Stream::Method::Plain;
    if (same) {
        std::fflush(err);
        m_err = m_out;
    } else {
        m_errStream = std::make_unique<Console::Stream>(err);
        m_err = m_errStream.get();
    }
    m_clock.start();
}

Console::~Console()
{
    // A program that ends without finish() (a refused command line) still
    // gets its kept lines out, within the same limit.
    if (!m_finished) {
        QElapsedTimer clock;
        clock.start();
        drain(clock, m_drainLimit);
    }
}

int Console::width() const
{
    winsize size{};
    if (::ioctl(m_err->fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 80;
}

int Console::height() const
{
    winsize size{};
    if (::ioctl(m_err->fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    bool ok = false;
    const int lines = qEnvironmentVariableIntValue("LINES", &ok);
    return ok && lines > 0 ? lines : 24;
}

void Console::writeLine(Stream &stream, const QByteArray &line, Keep keep)
{
    // A line meant for a file or pipe never touches the board's terminal.
    Overlay *const kept = m_overlay;
    const bool onTerminal = kept && m_interactive && (&stream == m_err || ::isatty(stream.fd) == 1);
    Overlay *overlay = onTerminal ? kept : nullptr;
    m_overlay = nullptr; // what the overlay writes itself goes straight out
    if (overlay) {
        const QString erase = overlay->eraseText();
        if (!erase.isEmpty())
            write(*m_err, erase.toLocal8Bit(), Keep::Droppable);
    }
    write(stream, line, keep);
    if (overlay)
        overlay->drawAgain();
    m_overlay = kept;
}

void Console::watch(Stream &stream)
{
    // Plain streams never keep anything for long: a write there fails or
    // goes through. The others are written as soon as they take more,
    // when an event loop runs; otherwise at the next write.
    if (stream.method == Stream::Method::Plain || !QAbstractEventDispatcher::instance())
        return;
    if (!stream.notifier) {
        stream.notifier = std::make_unique<QSocketNotifier>(stream.pollDescriptor(), QSocketNotifier::Write);
        QObject::connect(stream.notifier.get(), &QSocketNotifier::activated, stream.notifier.get(),
                         [&stream] { stream.flushKept(); });
    }
    stream.notifier->setEnabled(true);
}

void Console::write(Stream &stream, const QByteArray &bytes, Keep keep)
{
    // A lost stream is written no more: what it shows is incomplete anyway.
    if (stream.lost || bytes.isEmpty())
        return;
    stream.flushKept();
    if (stream.lost)
        return;
    qsizetype written = 0;
    if (stream.kept.isEmpty()) {
        written = stream.tryWrite(bytes.constData(), bytes.size());
        if (written < 0) {
            stream.markLost();
            return;
        }
        if (written == bytes.size())
            return;
    }
    // Nothing of it went out: a progress line can go. Once a part of a line
    // is out, the rest follows, so that no line is cut.
    if (written == 0 && keep == Keep::Droppable) {
        ++stream.dropped;
        return;
    }
    if (stream.kept.size() + bytes.size() - written > MaxKept) {
        stream.markLost();
        return;
    }
    stream.kept.append(bytes.constData() + written, bytes.size() - written);
    if (m_finished) {
        drain(m_finishClock, m_drainLimit);
        return;
    }
    watch(stream);
}

void Console::verdict(const QString &line)
{
    writeLine(m_verdictToErr ? *m_err : *m_out, line.toLocal8Bit() + '\n', Keep::Always);
}

void Console::info(const QString &line)
{
    if (m_verbosity != Verbosity::Quiet)
        writeLine(*m_err, line.toLocal8Bit() + '\n', Keep::Droppable);
}

void Console::verbose(const QString &line)
{
    if (m_verbosity != Verbosity::Verbose)
        return;
    const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
    writeLine(*m_err, QStringLiteral("%1 s  %2\n").arg(seconds, 8, 'f', 3).arg(line).toLocal8Bit(), Keep::Droppable);
}

void Console::error(const QString &line) { writeLine(*m_err, line.toLocal8Bit() + '\n', Keep::Always); }

bool Console::progress(const QString &text)
{
    if (m_verbosity == Verbosity::Quiet)
        return false;
    const qint64 before = m_err->dropped;
    write(*m_err, text.toLocal8Bit(), Keep::Droppable);
    return m_err->dropped == before && !m_err->lost;
}

void Console::data(const QByteArray &text)
{
    m_dataWritten = true;
    write(*m_out, text, Keep::Always);
}

qint64 Console::droppedLines() const { return m_err->dropped; }

bool Console::outputLost() const { return m_out->lost || m_err->lost; }

bool Console::standardOutputLost() const { return m_out->lost; }

QString Console::lostStreams() const
{
    if (m_out->lost && m_err->lost)
        return QStringLiteral("standard output and standard error");
    return m_out->lost ? QStringLiteral("standard output") : QStringLiteral("standard error");
}

void Console::drain(const QElapsedTimer &clock, std::chrono::milliseconds limit)
{
    Stream *const streams[] = {m_out, m_err == m_out ? nullptr : m_err};
    bool wasReady = false;
    for (;;) {
        pollfd waiting[2]{};
        Stream *waitingFor[2]{};
        nfds_t count = 0;
        bool moved = false;
        for (Stream *stream : streams) {
            if (!stream)
                continue;
            const qsizetype before = stream->kept.size();
            stream->flushKept();
            moved = moved || stream->kept.size() != before;
            if (!stream->kept.isEmpty()) {
                waiting[count] = {stream->pollDescriptor(), POLLOUT, 0};
                waitingFor[count++] = stream;
            }
        }
        if (count == 0)
            return;
        const qint64 left = limit.count() - clock.elapsed();
        if (left <= 0) {
            for (nfds_t i = 0; i < count; ++i) {
                waitingFor[i]->markLost();
                waitingFor[i]->timedOut = true;
            }
            return;
        }
        // A stream that polled writable and then took nothing (it should
        // not happen) gets a pause before the next poll, never a spin.
        if (wasReady && !moved)
            ::poll(nullptr, 0, int(std::min<qint64>(left, 10)));
        const int ready = ::poll(waiting, count, int(left));
        if (ready < 0 && errno != EINTR) {
            for (nfds_t i = 0; i < count; ++i)
                waitingFor[i]->markLost();
            return;
        }
        wasReady = ready > 0;
    }
}

void Console::finish()
{
    if (m_finished) {
        drain(m_finishClock, m_drainLimit);
        return;
    }
    m_finishClock.start();
    m_finished = true;
    drain(m_finishClock, m_drainLimit);
    if (m_err->dropped > 0) {
        const qint64 n = m_err->dropped;
        error(QStringLiteral("quarnel-flash: %1 progress %2 dropped: standard error was not read fast enough")
                  .arg(n)
                  .arg(n == 1 ? QStringLiteral("line") : QStringLiteral("lines")));
    }
    // Standard error that nobody read within the limit: said on standard
    // output, unless that carries records a program reads.
    if (m_err->timedOut && m_out != m_err && !m_dataWritten && !m_verdictToErr)
        write(*m_out,
              QStringLiteral("quarnel-flash: output lost: standard error was not read within %1 s\n")
                  .arg(double(m_drainLimit.count()) / 1000.0)
                  .toLocal8Bit(),
              Keep::Always);
}

int finishOutput(Console &console, int status)
{
    console.finish();
    if (!console.outputLost())
        return status;
    console.error(QStringLiteral("quarnel-flash: output lost: %1 could not be written").arg(console.lostStreams()));
    return worseExitStatus(status, ExitFailed);
}

} // namespace quarnel
