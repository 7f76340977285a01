#include "support/termination.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

namespace quarnel {

namespace {

constexpr int TerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};

// The signal handler's only way out: one byte, the signal's number, into a
// socket pair that the event loop watches. Made once and kept open for the
// life of the process, so a handler never writes to a closed descriptor.
int signalPipe[2] = {-1, -1};
bool active = false;

struct SavedAction {
    int signal = 0;
    struct sigaction action { };
};
SavedAction saved[std::size(TerminationSignals) + 1];

void onSignal(int signal)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // Non-blocking: a flood of signals fills the pipe, it does not hang here.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool makePipe()
{
    return signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) == 0;
}

void restoreActions()
{
    for (const SavedAction &entry : saved) {
        if (entry.signal != 0)
            ::sigaction(entry.signal, &entry.action, nullptr);
    }
}

} // namespace

bool onTermination(QObject *context, std::function<void(int signal)> handler, bool userSignal)
{
    if (active || !makePipe())
        return false;

    // Drop what a signal left while nobody listened.
    unsigned char stale = 0;
    while (::read(signalPipe[0], &stale, 1) == 1) { }

    struct sigaction catching { };
    catching.sa_handler = onSignal;
    // A blocking call that a signal interrupts carries on; the handlers do
    // not interrupt each other.
    catching.sa_flags = SA_RESTART;
    sigemptyset(&catching.sa_mask);
    for (const int signal : TerminationSignals)
        sigaddset(&catching.sa_mask, signal);

    struct sigaction ignoring { };
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);

    std::size_t next = 0;
    for (const int signal : TerminationSignals) {
        SavedAction &entry = saved[next++];
        entry.signal = 0;
        if (signal == SIGUSR1 && !userSignal)
            continue;
        if (::sigaction(signal, nullptr, &entry.action) != 0)
            continue;
        if (entry.action.sa_handler == SIG_IGN)
            continue; // the one who started us asked for that
        entry.signal = signal;
        ::sigaction(signal, &catching, nullptr);
    }
    SavedAction &pipeEntry = saved[next];
    pipeEntry.signal = ::sigaction(SIGPIPE, &ignoring, &pipeEntry.action) == 0 ? SIGPIPE : 0;
    active = true;

    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QObject::destroyed, [] {
        restoreActions();
        active = false;
    });
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, handler = std::move(handler)] {
        // One signal at a time: the handler may run a nested event loop,
        // where this notifier would otherwise call it again.
        QPointer<QSocketNotifier> guard(notifier);
        notifier->setEnabled(false);
        for (;;) {
            unsigned char byte = 0;
            const ssize_t got = ::read(signalPipe[0], &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 1)
                break;
            handler(int(byte));
            if (!guard)
                return; // the handler ended its context
        }
        notifier->setEnabled(true);
    });
    return true;
}

bool onTermination(QObject *context, std::function<void()> handler)
{
    return onTermination(context, [handler = std::move(handler)](int) { handler(); });
}

} // namespace quarnel
