// What watching costs a station: sixteen slots over the network in memory
// of the tests, each updating board after board as fast as one thread can,
// once without a page and once with the page and twenty browsers on its
// WebSocket (QWebSockets in a thread of their own, as browsers are
// processes of their own). The rounds take turns, and a second round
// without the page in each turn is the control: how far two rounds alike
// differ on this machine. The station's thread and the watchers' are each
// held to a CPU of their own when there are two. The figures: boards per
// second, and the station's thread's CPU time per board.
//
//   page_watchers [ROUNDS [BOARDS [WATCHERS]]]   (5 rounds, 320 boards, 20 watchers)
//
// Loopback only: run it in a network namespace (bench/run page does).

#include "station/station.h"
#include "support/memorynetwork.h"
#include "web/stationpage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <vector>

using namespace quarnel;
using testsupport::MemoryNetwork;
using testsupport::patternImage;

namespace {

constexpr int Slots = 16;

/// Takes each board off once it is judged and puts a fresh one on once
/// the slot waits again: the line at full speed.
struct Line : StationObserver {
    Line(MemoryNetwork &on, int count)
        : network(on)
        , boards(count)
    {
    }
    void slotWaiting(const SlotStatus &slot) override
    {
        if (begun >= boards)
            return;
        ++begun;
        const int index = slot.index;
        QMetaObject::invokeMethod(
            qApp, [this, index] { network.attachBoard(index); }, Qt::QueuedConnection);
    }
    void verdict(const SlotStatus &slot, const DeviceResult &result) override
    {
        if (result.outcome == Outcome::Verified)
            ++verified;
        const int index = slot.index;
        QMetaObject::invokeMethod(
            qApp, [this, index] { network.removeBoard(index); }, Qt::QueuedConnection);
        if (++judged == boards)
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }

    MemoryNetwork &network;
    int boards;
    int begun = 0;
    int judged = 0;
    int verified = 0;
};

/// Holds the calling thread to one CPU, when the machine has that many.
void holdToCpu(int cpu)
{
    if (QThread::idealThreadCount() < 2)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

/// Browsers on the page's WebSocket, in their own thread.
class Watchers : public QObject {
public:
    void open(const QUrl &url, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            connect(socket, &QWebSocket::connected, this, [this] { ++connected; });
            connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &message) {
                ++messages;
                bytes += message.size();
            });
            socket->open(url);
        }
    }
    std::atomic<int> connected{0};
    std::atomic<long> messages{0};
    std::atomic<long> bytes{0};
};

struct Round {
    double boardsPerSecond = 0;
    double cpuMsPerBoard = 0; ///< of the station's thread, whatever else the machine does
    long messages = 0;
    long bytes = 0;
};

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

Round runRound(int boards, bool withPage, int watcherCount)
{
    MemoryNetwork network;
    QList<DeviceTarget> targets;
    for (int i = 0; i < Slots; ++i)
        targets.append(DeviceTarget{MemoryNetwork::address(i), {}, 0, {}});
    StationPolicy policy;
    policy.station = true;
    // Short waits: the thread is busy with the updates, not with timers.
    policy.searchIntervalMs = 2;
    policy.timeoutMs = 50;
    policy.goneAfterSeconds = 0.005;
    Station station(network, targets, policy, patternImage());
    Line line(network, boards);
    station.addObserver(line);

    std::unique_ptr<StationPage> page;
    QThread browsers;
    Watchers *watchers = nullptr;
    if (withPage) {
        PageSettings settings;
        settings.context = ReportContext{.host = QStringLiteral("bench"),
                                         .file = QStringLiteral("fw.hex"),
                                         .fileSha256 = QString(64, u'a'),
                                         .quarnelVersion = QStringLiteral("3"),
                                         .stationRun = QStringLiteral("run"),
                                         .signatureKeyId = {},
                                         .trustedComment = {}};
        page = std::make_unique<StationPage>(station, settings);
        QString error;
        if (!page->listen(error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            std::exit(1);
        }
        station.addObserver(*page);
    }
    if (withPage && watcherCount > 0) {
        watchers = new Watchers;
        watchers->moveToThread(&browsers);
        browsers.start();
        const QUrl url(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(page->port()));
        QMetaObject::invokeMethod(watchers, [watchers, url, watcherCount] {
            holdToCpu(1);
            watchers->open(url, watcherCount);
        });
        QElapsedTimer waited;
        waited.start();
        while (page->watcherCount() < watcherCount && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (page->watcherCount() < watcherCount) {
            std::fprintf(stderr, "only %d of %d watchers connected\n", page->watcherCount(), watcherCount);
            std::exit(1);
        }
    }

    QElapsedTimer clock;
    clock.start();
    const double cpu = threadCpuSeconds();
    station.start();
    QCoreApplication::exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double cpuSeconds = threadCpuSeconds() - cpu;
    station.interrupt();
    while (!station.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (line.verified != boards) {
        std::fprintf(stderr, "%d of %d boards verified\n", line.verified, boards);
        std::exit(1);
    }
    Round round{.boardsPerSecond = boards / seconds,
                .cpuMsPerBoard = 1000 * cpuSeconds / boards,
                .messages = 0,
                .bytes = 0};
    if (watchers) {
        round.messages = watchers->messages;
        round.bytes = watchers->bytes;
        QMetaObject::invokeMethod(
            watchers, [watchers] { delete watchers; }, Qt::BlockingQueuedConnection);
        browsers.quit();
        browsers.wait();
    }
    return round;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int boards = argc > 2 ? std::max(Slots, atoi(argv[2])) : 40 * Slots;
    const int watchers = argc > 3 ? std::max(1, atoi(argv[3])) : 20;
    holdToCpu(0);
    struct Figures {
        std::vector<double> rate, cpu;
    } without, alone, with, again;
    std::vector<double> rateRatios, cpuRatios, controlRate, controlCpu;
    long messages = 0, bytes = 0;
    // A round of each first, not counted: caches, allocators, the loader.
    runRound(Slots, false, 0);
    runRound(Slots, true, watchers);
    auto keep = [](Figures &figures, const Round &round) {
        figures.rate.push_back(round.boardsPerSecond);
        figures.cpu.push_back(round.cpuMsPerBoard);
    };
    for (int r = 0; r < rounds; ++r) {
        const Round a = runRound(boards, false, 0);
        const Round p = runRound(boards, true, 0);
        const Round b = runRound(boards, true, watchers);
        const Round c = runRound(boards, false, 0);
        keep(without, a);
        keep(alone, p);
        keep(with, b);
        keep(again, c);
        // Against the mean of the two rounds without it, around it.
        const double rate = (a.boardsPerSecond + c.boardsPerSecond) / 2;
        const double cpu = (a.cpuMsPerBoard + c.cpuMsPerBoard) / 2;
        rateRatios.push_back(rate / b.boardsPerSecond);
        cpuRatios.push_back(b.cpuMsPerBoard / cpu);
        controlRate.push_back(a.boardsPerSecond / c.boardsPerSecond);
        controlCpu.push_back(c.cpuMsPerBoard / a.cpuMsPerBoard);
        messages += b.messages;
        bytes += b.bytes;
        std::printf("round %2d: boards/s %6.1f without, %6.1f page, %6.1f page + %d watchers, %6.1f without; "
                    "CPU ms/board %.3f %.3f %.3f %.3f\n",
                    r + 1, a.boardsPerSecond, p.boardsPerSecond, b.boardsPerSecond, watchers, c.boardsPerSecond,
                    a.cpuMsPerBoard, p.cpuMsPerBoard, b.cpuMsPerBoard, c.cpuMsPerBoard);
    }
    std::printf("\n%d slots, %d boards a round, median of %d rounds taken in turns\n", Slots, boards, rounds);
    std::printf("%-28s %10s %22s\n", "", "boards/s", "station's CPU ms/board");
    std::printf("%-28s %10.1f %22.3f\n", "without the page", median(without.rate), median(without.cpu));
    std::printf("%-28s %10.1f %22.3f\n", "the page, no watcher", median(alone.rate), median(alone.cpu));
    std::printf("%-28s %10.1f %22.3f\n", ("the page and " + std::to_string(watchers) + " watchers").c_str(),
                median(with.rate), median(with.cpu));
    std::printf("%-28s %10.1f %22.3f\n", "without the page, again", median(again.rate), median(again.cpu));
    std::printf("the page and %d watchers against the rounds without it: time x %.3f, CPU x %.3f\n", watchers,
                median(rateRatios), median(cpuRatios));
    std::printf("control, the second round without the page against the first: time x %.3f, CPU x %.3f\n",
                median(controlRate), median(controlCpu));
    std::printf("(medians of each turn's own ratios)\n");
    std::printf("each watcher got %.0f messages a round, %.0f KiB\n", double(messages) / rounds / watchers,
                double(bytes) / rounds / watchers / 1024);
    return 0;
}
