// What the retest limit's history costs a station's start: a report of
// LINES records (about a kilobyte each, every one a labelled board's try)
// read by --summarize's reader and by the history's, in turns, and a
// station with --board-attempts over the network in memory of the tests,
// started while the history is read: how soon its slot asks for a label,
// and how soon a labelled board is judged once the history is in.
//
//   board_history [LINES [ROUNDS [PATH]]]   (1,000,000 lines, 3 rounds; the
//                                           report in a temporary directory
//                                           unless PATH names one to keep)
//
// QUARNEL_BENCH_OLD_READER=1 also times the reader before this one, which
// asked QIODevice::readLine() for each line with a 1 MiB bound: its cost
// is in the bound, not in the line.
//
// In process; loopback only: run it in a network namespace (bench/run
// history does).

#include "cli/console.h"
#include "cli/summary.h"
#include "records/boardhistory.h"
#include "records/record.h"
#include "station/station.h"
#include "support/memorynetwork.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace quarnel;
using testsupport::MemoryNetwork;
using testsupport::patternImage;

namespace {

/// A record as a station writes it, failed, labelled SN-n, padded with
/// tags to about a kilobyte.
QByteArray sampleRecord(qint64 n)
{
    DeviceResult result;
    result.target = DeviceTarget{QHostAddress(QStringLiteral("192.168.1.200")), QStringLiteral("qnl1"), 0, {}};
    result.outcome = n % 3 == 0 ? Outcome::Failed : Outcome::Verified;
    result.runStarted = true;
    result.started = QDateTime::currentDateTimeUtc();
    result.finished = result.started.addMSecs(4200);
    result.slot = QStringLiteral("qnl1");
    result.sequence = int(n);
    result.board = QStringLiteral("SN-%1").arg(n / 2, 7, 10, QLatin1Char('0'));
    result.recordId = QStringLiteral("7f1c2a4e-8d3b-4c6a-9e2f-%1").arg(n, 12, 10, QLatin1Char('0'));
    result.attempts = 1;
    result.tags.insert(QStringLiteral("operator"), QStringLiteral("night shift"));
    result.tags.insert(QStringLiteral("line"), QStringLiteral("3"));
    result.tags.insert(QStringLiteral("order"), QString(480, QLatin1Char('x')));
    ReportContext context;
    context.host = QStringLiteral("station-3");
    context.file = QStringLiteral("/srv/firmware/sensor-2.14.qvx");
    context.fileSha256 = QString(64, QLatin1Char('a'));
    context.quarnelVersion = QStringLiteral("1.0.0");
    context.stationRun = QStringLiteral("3b0d1f6e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
    return recordLine(result, context);
}

bool writeReport(const QString &path, qint64 lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray buffer;
    for (qint64 n = 0; n < lines; ++n) {
        buffer += sampleRecord(n);
        if (buffer.size() > (8 << 20) || n + 1 == lines) {
            if (file.write(buffer) != buffer.size())
                return false;
            buffer.clear();
        }
    }
    return true;
}

double summarizeSeconds(const QString &path)
{
    std::FILE *null = std::fopen("/dev/null", "w");
    QElapsedTimer timer;
    timer.start();
    {
        Console console(null, null);
        runSummary(path, SummaryOptions{}, console);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::fclose(null);
    return seconds;
}

/// Start to ready(), and how many labels it found.
double historySeconds(const QString &path, qsizetype &labels)
{
    QElapsedTimer timer;
    timer.start();
    BoardHistory history(path);
    QEventLoop loop;
    QObject::connect(&history, &BoardHistory::ready, &loop, [&](const BoardTries &tries) {
        labels = tries.size();
        loop.quit();
    });
    history.start();
    loop.exec();
    return double(timer.nsecsElapsed()) / 1e9;
}

/// The reader before: a line asked for with its bound each time.
double oldReaderSeconds(const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    QFile report(path);
    if (!report.open(QIODevice::ReadOnly))
        return -1;
    constexpr qint64 MaxLine = 1 << 20;
    QHash<QString, int> tries;
    while (!report.atEnd()) {
        QByteArray line = report.readLine(MaxLine + 1);
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        const QString board = record.value(QStringLiteral("board")).toString();
        if (!board.isEmpty() && !record.contains(QStringLiteral("record"))
            && record.value(QStringLiteral("result")).toString() != QLatin1String("refused"))
            ++tries[board];
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

/// A station's slot, started while the history is read: when it asks for
/// a label, when the history is in, when the labelled board is judged.
struct StartTimes : StationObserver {
    void labelWanted(const SlotStatus &) override
    {
        labelAsked = double(timer.nsecsElapsed()) / 1e9;
        QMetaObject::invokeMethod(
            qApp, [this] { station->scan(0, QStringLiteral("SN-BENCH")); }, Qt::QueuedConnection);
    }
    void verdict(const SlotStatus &, const DeviceResult &) override
    {
        judged = double(timer.nsecsElapsed()) / 1e9;
        loop.quit();
    }
    QElapsedTimer timer;
    Station *station = nullptr;
    QEventLoop loop;
    double labelAsked = -1;
    double historyIn = -1;
    double judged = -1;
};

void stationStart(const QString &path, StartTimes &times)
{
    MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    policy.scan = true;
    policy.boardAttempts = 3;
    policy.searchIntervalMs = 10;
    policy.timeoutMs = 50;
    Station station(network, {DeviceTarget{MemoryNetwork::address(0), {}, 0, {}}}, policy, patternImage());
    times.station = &station;
    station.addObserver(times);
    BoardHistory history(path);
    QObject::connect(&history, &BoardHistory::ready, &station, [&](const BoardTries &tries) {
        times.historyIn = double(times.timer.nsecsElapsed()) / 1e9;
        station.setBoardHistory(tries);
    });
    times.timer.start();
    station.awaitBoardHistory();
    history.start();
    station.start();
    network.attachBoard(0);
    times.loop.exec();
    station.interrupt();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const qint64 lines = arguments.size() > 1 ? arguments.at(1).toLongLong() : 1000000;
    const int rounds = arguments.size() > 2 ? std::max(1, arguments.at(2).toInt()) : 3;
    QTemporaryDir dir;
    const QString path = arguments.size() > 3 ? arguments.at(3) : dir.filePath(QStringLiteral("report.jsonl"));
    if (!QFile::exists(path) && !writeReport(path, lines)) {
        std::fprintf(stderr, "board_history: cannot write %s\n", qPrintable(path));
        return 2;
    }
    const qint64 size = QFileInfo(path).size();
    std::printf("A report of %lld lines, %.2f GB (labels SN-n, two tries each)\n", lines, double(size) / 1e9);

    std::vector<double> summary, history, labelAsked, historyIn, judgedAfter;
    qsizetype labels = 0;
    for (int round = 0; round < rounds; ++round) {
        // The tally beside the report is the station's own: each round
        // starts as a first start does.
        QFile::remove(BoardHistory::tallyPath(path));
        summary.push_back(summarizeSeconds(path));
        history.push_back(historySeconds(path, labels));
        QFile::remove(BoardHistory::tallyPath(path));
        StartTimes times;
        stationStart(path, times);
        labelAsked.push_back(times.labelAsked);
        historyIn.push_back(times.historyIn);
        judgedAfter.push_back(times.judged - times.historyIn);
    }
    QFile::remove(BoardHistory::tallyPath(path));
    std::printf("median of %d rounds, taken in turns\n", rounds);
    std::printf("  --summarize's read                      %8.2f s\n", median(summary));
    std::printf("  the history's read (%lld labels)   %8.2f s   %.2f x --summarize\n", qint64(labels), median(history),
                median(history) / median(summary));
    std::printf("  a station with --board-attempts, started with the read:\n");
    std::printf("    its slot asks for a label after      %8.3f s\n", median(labelAsked));
    std::printf("    the history is in after              %8.2f s\n", median(historyIn));
    std::printf("    the labelled board judged after it   %8.3f s\n", median(judgedAfter));
    if (qEnvironmentVariableIntValue("QUARNEL_BENCH_OLD_READER") == 1)
        std::printf("  the reader before (readLine with a 1 MiB bound) %8.2f s\n", oldReaderSeconds(path));
    return 0;
}
