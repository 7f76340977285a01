#include "cli/options.h"
#include "records/recordpipeline.h"
#include "records/reportlines.h"
#include "records/reportwriter.h"
#include "station/station.h"
#include "support/memorynetwork.h"
#include "web/stationpage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWebSocket>

#include <memory>

#include <sys/stat.h>

using namespace quarnel;
using testsupport::MemoryBoard;
using testsupport::MemoryNetwork;
using testsupport::misprogram;
using testsupport::patternImage;

// The station's page in-process: a station over the network in memory,
// the page on 127.0.0.1 and an ephemeral port, asked as a browser and as
// anything else would ask it.
class tst_StationPage : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs each `_data` function first to build a table of named rows, then runs the test
    // of the same name once per row, where QFETCH reads that row's columns.
    void verdicts_data();
    void verdicts();
    void tilesFollowBoards();
    void yieldLeavesRefusedOut();
    void tileIsTheEnginesState_data();
    void tileIsTheEnginesState();
    void recordsAfter_data();
    void recordsAfter();
    void reportIndex_data();
    void reportIndex();
    void reportRotated();
    void refusedActions_data();
    void refusedActions();
    void journalLinesEscaped_data();
    void journalLinesEscaped();
    void hostNames_data();
    void hostNames();
    void foreignHost_data();
    void foreignHost();
    void pauseAndResume();
    void clearFault();
    void wrongPathOrMethod_data();
    void wrongPathOrMethod();
    void answersCarryTheirGuard_data();
    void answersCarryTheirGuard();
    void oversizedBodies();
    void halfARequestHoldsNoOne();
    void connectionLimit();
    void liveUpdates();
    void watchersRefused_data();
    void watchersRefused();
    void stalledWatcherIsCut();
    void portTaken();
    void listenAddress_data();
    void listenAddress();
    void tokenFile_data();
    void tokenFile();
    void options_data();
    void options();
};

namespace {

// The bearer token that act() sends by default and that withToken() configures. The "wrong token"
// row differs from it only in its last character, and the "cut short" row keeps only its first
// half.
const QByteArray Token = "0123456789abcdef0123456789abcdef";

// One HTTP answer as ask() collected it. `status` stays 0 and `error` is set when the connection
// ended without an HTTP status, as happens when the page cuts an oversized request.
struct Answer {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    // Lower-cased on insertion, so lookups such as "report-lines" or "allow" match however the
    // server spelled the header.
    QHash<QByteArray, QByteArray> headers; ///< names in lower case

    // Yields an empty object when the body is not a JSON object, so a chained value() on a failed
    // answer reads as undefined and the test fails on the comparison rather than crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

/// A station of `fixtures` slots with short timings, its records in a
/// report, and its page.
struct Rig {
    // Each fixture i becomes a target at MemoryNetwork::address(i), in order, so slot i of the
    // page is fixture i of the network. The caller's policy is kept except for the four fields set
    // below. The caller's settings get this Rig's context and report path, and port 0.
    explicit Rig(int fixtures, PageSettings settings = {}, StationPolicy policy = {})
    {
        QList<DeviceTarget> targets;
        for (int i = 0; i < fixtures; ++i)
            targets.append(DeviceTarget{MemoryNetwork::address(i), {}, 0, {}});
        // Station mode, a 10 ms search, a 50 ms timeout and a 0.1 s grace for a vanished board
        // make attaching or removing a board show on the page well within the QTRY macros' default
        // five seconds.
        policy.station = true;
        policy.searchIntervalMs = 10;
        policy.timeoutMs = 50;
        policy.goneAfterSeconds = 0.1;
        // The report lives in the Rig's temporary directory, so every Rig starts with an empty
        // report and leaves nothing behind.
        reportPath = dir.filePath(QStringLiteral("records.jsonl"));
        report.open(reportPath);
        // The same context goes to the pipeline, which stamps it on records, and to the page,
        // which shows it. That is why tests can compare a page's record byte for byte with the
        // report's line, and find signatureKeyId in the summary. The trusted comment deliberately
        // carries markup.
        const ReportContext context{.host = QStringLiteral("line3"),
                                    .file = QStringLiteral("fw.hex"),
                                    .fileSha256 = QString(64, u'a'),
                                    .quarnelVersion = QStringLiteral("3.0.0"),
                                    .stationRun = QUuid::createUuid().toString(QUuid::WithoutBraces),
                                    .signatureKeyId = QStringLiteral("DC25FD7C9B29A50"),
                                    .trustedComment = QStringLiteral("release 4.2 <b>signed</b>")};
        // The pipeline writes records into `report`. The station hands it verdicts once
        // setRecordKeeper has run below.
        pipeline = std::make_unique<RecordPipeline>(
            &report, nullptr, RecordPipeline::Settings{.context = context, .holdUnwritten = true});
        // patternImage() is the firmware the station writes. A board whose flash already holds it
        // is judged already_current (see verdicts).
        station = std::make_unique<Station>(network, targets, policy, patternImage());
        station->setRecordKeeper(pipeline.get());
        settings.context = context;
        settings.reportPath = reportPath;
        settings.port = 0;
        // The page is built over the station. It listens before being added as an observer, so a
        // listen failure is left in `listening` and `listenError` for the test to report with
        // QVERIFY2, not asserted here.
        page = std::make_unique<StationPage>(*station, settings);
        listening = page->listen(listenError);
        // Registers the page for the station's slot changes. Without it, tiles would never leave
        // their first state.
        station->addObserver(*page);
        nam.setProxy(QNetworkProxy::NoProxy);
    }
    // Only a station that was started is interrupted and waited for. A Rig used purely for routing
    // or guard tests has no worker to stop.
    ~Rig()
    {
        if (!started)
            return;
        station->interrupt();
        QTRY_VERIFY(station->isFinished());
    }
    // `started` is set first so the destructor stops the station even if the test fails right
    // after start().
    void start()
    {
        started = true;
        station->start();
    }
    // Drops the path's leading '/', since page->url() is joined directly in front of it. For
    // example, "/api/slots" becomes page->url() + "api/slots".
    QUrl url(const QString &path) const { return QUrl(page->url() + path.mid(1)); }
    // The Origin the page's own script sends: scheme http, the loopback address and the page's
    // actual port. The "foreign origin" rows differ from it in scheme, host or port.
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(page->port()); }

    // Sends any method, including DELETE or an unknown one, through sendCustomRequest. HTTP/2 is
    // turned off so the request reaches the page as plain HTTP/1.1. It waits at most ten seconds,
    // and a reply that never finished comes back with status 0.
    Answer ask(const QByteArray &method, const QString &path,
               const QList<std::pair<QByteArray, QByteArray>> &headers = {}, const QByteArray &body = {})
    {
        QNetworkRequest request(url(path));
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        QNetworkReply *reply = nam.sendCustomRequest(request, method, body);
        // The spy exists before waiting starts, and isFinished() is checked first, so a reply
        // already done does not leave the test waiting ten seconds for a signal that has passed.
        QSignalSpy done(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            done.wait(10000);
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.body = reply->readAll();
        // Header names are lower-cased here, which is the rule that Answer::headers documents.
        for (const auto &[name, value] : reply->rawHeaderPairs())
            answer.headers.insert(name.toLower(), value);
        // The reply is owned by `nam`. Deleting it on the next event-loop turn keeps replies from
        // piling up over a test's many requests.
        reply->deleteLater();
        return answer;
    }
    Answer get(const QString &path) { return ask("GET", path); }
    /// An action as the page's own script asks it.
    Answer act(const QString &slot, const QString &verb, const QByteArray &token = Token)
    {
        return ask("POST", QStringLiteral("/api/slots/%1/%2").arg(slot, verb),
                   {{"Authorization", "Bearer " + token}, {"Origin", origin().toLatin1()}});
    }
    QJsonObject slotJson(int index)
    {
        // A fresh GET for every call, so QTRY loops over slotJson or state() poll the page itself,
        // not a cached copy.
        return get(QStringLiteral("/api/slots")).json().value(QStringLiteral("slots")).toArray().at(index).toObject();
    }
    QString state(int index) { return slotJson(index).value(QStringLiteral("state")).toString(); }
    // Reads the whole report each time, without newlines. A report that cannot be opened yet reads
    // as no lines, which lets QTRY_COMPARE on its size simply wait for the first record.
    QList<QByteArray> reportLines() const
    {
        QFile file(reportPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        // Drops the empty piece after the final '\n', so three records read as three lines and not
        // four.
        lines.removeAll(QByteArray());
        return lines;
    }

    // Members are destroyed in the reverse of this order: nam, then page, station, pipeline,
    // network, report and finally dir. So the page goes before the station it reads, the station
    // before the network and the pipeline it uses, and the report file's directory last.
    QTemporaryDir dir;
    QString reportPath;
    ReportWriter report;
    MemoryNetwork network;
    std::unique_ptr<RecordPipeline> pipeline;
    std::unique_ptr<Station> station;
    std::unique_ptr<StationPage> page;
    QNetworkAccessManager nam;
    bool listening = false;
    QString listenError;
    bool started = false;
};

// A PageSettings with only a token set. withToken(QByteArray()) gives an empty token, which is the
// "no token set" case in refusedActions.
PageSettings withToken(QByteArray token = Token)
{
    PageSettings settings;
    settings.token = std::move(token);
    return settings;
}

/// A raw connection to the page, for what no browser sends.
std::unique_ptr<QTcpSocket> connectRaw(const Rig &rig)
{
    // Returns null when no connection is made within five seconds. Every caller checks the result
    // with QVERIFY before writing.
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, rig.page->port());
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// A WebSocket opening handshake written out by hand. Host defaults to the loopback address and the
// page's port, and Origin is sent only when one is given. Tests use it where QWebSocket cannot
// send the Host they need, or must not read its answers.
QByteArray upgradeRequest(quint16 port, const QByteArray &path = StationPage::LivePath, const QByteArray &origin = {},
                          const QByteArray &host = {})
{
    QByteArray request = "GET " + path
        + " HTTP/1.1\r\nHost: " + (host.isEmpty() ? "127.0.0.1:" + QByteArray::number(port) : host)
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
    if (!origin.isEmpty())
        request += "Origin: " + origin + "\r\n";
    // The empty line ends the headers. Without it the page would wait for more and the
    // request-time limit would cut the connection.
    return request + "\r\n";
}

} // namespace

// Rows pair a kind of board with the tile's state and the record's result. In the last row the two
// differ: the slot shows fault, but its record still says failed.
void tst_StationPage::verdicts_data()
{
    QTest::addColumn<QString>("board"); ///< good, misprogrammed, current, old-loader
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("result");
    QTest::newRow("verified") << "good"
                              << "verified"
                              << "verified";
    QTest::newRow("failed, first differing page") << "misprogrammed"
                                                  << "failed"
                                                  << "failed";
    QTest::newRow("already current") << "current"
                                     << "already_current"
                                     << "already_current";
    QTest::newRow("refused loader") << "old-loader"
                                    << "refused"
                                    << "refused";
    QTest::newRow("failed, the slot at fault") << "misprogrammed-fault"
                                               << "fault"
                                               << "failed";
}

// Each verdict shows as its own state, with the record the report holds.
void tst_StationPage::verdicts()
{
    QFETCH(QString, board);
    QFETCH(QString, state);
    QFETCH(QString, result);
    // Every row requires a loader version, so the "old-loader" board is refused and the other
    // boards pass the check.
    StationPolicy policy;
    policy.requireLoader = {QStringLiteral("2.01")};
    // One failed board is enough to put the slot at fault.
    if (board.endsWith(QLatin1String("-fault")))
        policy.slotFaultAfter = 1;
    Rig rig(1, {}, policy);
    QVERIFY2(rig.listening, qPrintable(rig.listenError));
    rig.start();
    // Attached after start(), so the station finds the board on a later search instead of at
    // construction.
    MemoryBoard &attached = rig.network.attachBoard(0);
    if (board.startsWith(QLatin1String("misprogrammed")))
        misprogram(attached, 1);
    else if (board == QLatin1String("current"))
        std::copy(patternImage().begin(), patternImage().end(), attached.flash->begin());
    else if (board == QLatin1String("old-loader"))
        attached.version = 0x20;
    // Polls the page until the tile shows the expected state, or fails after the default timeout.
    QTRY_COMPARE(rig.state(0), state);
    const QJsonObject slot = rig.slotJson(0);
    const QJsonObject record = slot.value(QStringLiteral("last_record")).toObject();
    QCOMPARE(record.value(QStringLiteral("result")).toString(), result);
    // The record is the report's line, as written.
    QCOMPARE(QJsonDocument(record).toJson(QJsonDocument::Compact), rig.reportLines().last());
    // `counts` is keyed by the record's result name, and each row produces exactly one verdict.
    QCOMPARE(slot.value(QStringLiteral("counts")).toObject().value(result).toInt(), 1);
    QVERIFY(!slot.value(QStringLiteral("last_board")).toString().isEmpty());
    // After misprogram(attached, 1), page 5 is the first difference the record reports, for both
    // misprogrammed rows.
    if (board.startsWith(QLatin1String("misprogrammed")))
        QCOMPARE(record.value(QStringLiteral("differences")).toArray().first().toObject().value("page").toInt(), 5);
    // Every row counts as one judged board. The yield expected is 1 only for verified and
    // already_current, and 0 for the failed, fault and refused rows.
    const QJsonObject totals = rig.get(QStringLiteral("/api/summary")).json().value("totals").toObject();
    QCOMPARE(totals.value(QStringLiteral("judged")).toInt(), 1);
    QCOMPARE(totals.value(QStringLiteral("yield")).toDouble(),
             state == QLatin1String("verified") || state == QLatin1String("already_current") ? 1.0 : 0.0);
}

// Slots in the targets' order, following their boards as they come and go.
void tst_StationPage::tilesFollowBoards()
{
    // Three slots, checked before start(), show every tile from construction onward.
    Rig rig(3);
    QVERIFY(rig.listening);
    const QJsonArray before = rig.get(QStringLiteral("/api/slots")).json().value("slots").toArray();
    QCOMPARE(before.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Slot names are the targets' addresses, in the order the Rig built them.
        QCOMPARE(before.at(i).toObject().value("slot").toString(), MemoryNetwork::address(i).toString());
        QCOMPARE(before.at(i).toObject().value("state").toString(), QStringLiteral("waiting"));
    }
    rig.start();
    rig.network.attachBoard(1);
    // A one-millisecond delay on each answer stretches the update, so the test can see the
    // updating state and a percentage above 0 before the verdict.
    rig.network.fixture(1).answerDelayMs = 1;
    QTRY_COMPARE(rig.state(1), QStringLiteral("updating"));
    QTRY_VERIFY(rig.slotJson(1).value("percent").toInt() > 0);
    // Thirty seconds, because the whole delayed update must finish.
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(1), QStringLiteral("verified"), 30000);
    QCOMPARE(rig.state(0), QStringLiteral("waiting"));
    // Taking the board away returns the tile to waiting, but it keeps its counts and last record,
    // as the next lines check.
    rig.network.removeBoard(1);
    QTRY_COMPARE(rig.state(1), QStringLiteral("waiting"));
    const QJsonObject after = rig.slotJson(1);
    // `counts` holds "good" and "bad" here, next to the per-result keys that verdicts reads.
    QCOMPARE(after.value("counts").toObject().value("good").toInt(), 1);
    // Sequence 1 because this is the first record the station has written.
    QCOMPARE(after.value("last_record").toObject().value("sequence").toInt(), 1);
    // Back to no delay, so the second board's failure comes quickly.
    rig.network.fixture(1).answerDelayMs = 0;
    misprogram(rig.network.attachBoard(1), 1);
    QTRY_COMPARE(rig.state(1), QStringLiteral("failed"));
    QCOMPARE(rig.slotJson(1).value("counts").toObject().value("bad").toInt(), 1);
    const QJsonObject summary = rig.get(QStringLiteral("/api/summary")).json();
    // One verified and one failed board gives 1 / 2 = 0.5.
    QCOMPARE(summary.value("totals").toObject().value("yield").toDouble(), 0.5);
    QCOMPARE(summary.value("firmware").toObject().value("signing_key_id").toString(),
             QStringLiteral("DC25FD7C9B29A50"));
    // Both verdicts are in the shift's ten-minute buckets; a boundary may
    // have passed between them, or since, leaving the last bucket empty.
    const QJsonArray buckets = summary.value("shift").toObject().value("buckets").toArray();
    // The bucket list is never empty once two verdicts exist, even if the last bucket holds none
    // of them.
    QVERIFY(!buckets.isEmpty());
    int judged = 0;
    for (const QJsonValue &bucket : buckets)
        judged += bucket.toObject().value("good").toInt() + bucket.toObject().value("bad").toInt();
    QCOMPARE(judged, 2);
}

// The page's yield is the lot record's and the summary's: a board refused
// before any write was never tried, so one verified and one refused is 100 %.
void tst_StationPage::yieldLeavesRefusedOut()
{
    // Slot 1's board gets a loader version this list refuses, while slot 0's board passes.
    StationPolicy policy;
    policy.requireLoader = {QStringLiteral("2.01")};
    Rig rig(2, {}, policy);
    QVERIFY2(rig.listening, qPrintable(rig.listenError));
    rig.start();
    rig.network.attachBoard(0);
    rig.network.attachBoard(1).version = 0x20;
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(0), QStringLiteral("verified"), 30000);
    QTRY_COMPARE(rig.state(1), QStringLiteral("refused"));
    // The tile carries a structured refusal: a code and the versions allowed, for the page to
    // render.
    const QJsonObject refusal = rig.slotJson(1).value(QStringLiteral("refusal")).toObject();
    QCOMPARE(refusal.value(QStringLiteral("code")).toString(), QStringLiteral("loader_version"));
    QCOMPARE(refusal.value(QStringLiteral("allowed")).toArray(), QJsonArray{QStringLiteral("2.01")});
    // The record keeps its words, whatever the page says.
    QCOMPARE(
        rig.slotJson(1).value(QStringLiteral("last_record")).toObject().value(QStringLiteral("message")).toString(),
        QStringLiteral("loader version 2.00 is not one of 2.01: nothing was written"));
    const QJsonObject summary = rig.get(QStringLiteral("/api/summary")).json();
    // One good and one refused board gives a yield of 1.0, where counting the refusal as bad would
    // give 0.5.
    QCOMPARE(summary.value("totals").toObject().value("yield").toDouble(), 1.0);
    int good = 0;
    int bad = 0;
    for (const QJsonValue &bucket : summary.value("shift").toObject().value("buckets").toArray()) {
        good += bucket.toObject().value("good").toInt();
        bad += bucket.toObject().value("bad").toInt();
    }
    // The refused board appears as neither good nor bad in any shift bucket.
    QCOMPARE(good, 1);
    QCOMPARE(bad, 0);
}

// Each row gives the engine's state and reason, and the tile name the page must derive from them.
// Several reasons (gate, history unread, room wanted) still read as "waiting", and CannotSend
// reads as cannot_send only while waiting.
void tst_StationPage::tileIsTheEnginesState_data()
{
    QTest::addColumn<SlotState>("state");
    QTest::addColumn<SlotReason>("reason");
    QTest::addColumn<QString>("tile");
    QTest::newRow("waiting") << SlotState::Waiting << SlotReason::None << "waiting";
    QTest::newRow("its label awaited") << SlotState::Waiting << SlotReason::Scan << "label_wanted";
    QTest::newRow("labelled, the gate deciding") << SlotState::Waiting << SlotReason::Gate << "waiting";
    QTest::newRow("labelled, its earlier tries read") << SlotState::Waiting << SlotReason::HistoryUnread << "waiting";
    QTest::newRow("not begun while a record waits") << SlotState::Waiting << SlotReason::RoomWanted << "waiting";
    QTest::newRow("its frames refused") << SlotState::Waiting << SlotReason::CannotSend << "cannot_send";
    QTest::newRow("its interface missing") << SlotState::Waiting << SlotReason::InterfaceMissing << "cannot_send";
    QTest::newRow("updating, a frame refused") << SlotState::Updating << SlotReason::CannotSend << "updating";
    QTest::newRow("its verdict's record held") << SlotState::Updating << SlotReason::RecordHeld << "record_held";
    QTest::newRow("paused") << SlotState::Paused << SlotReason::Paused << "paused";
    QTest::newRow("at fault") << SlotState::Fault << SlotReason::Fault << "fault";
}

// The tile is what the engine tells, as it tells it: no other event is
// needed for the page to show a slot's state and why.
void tst_StationPage::tileIsTheEnginesState()
{
    QFETCH(SlotState, state);
    QFETCH(SlotReason, reason);
    QFETCH(QString, tile);
    // A lone SlotBoard, with no station, network or page, so only the mapping from status to tile
    // is under test.
    SlotStatus slot;
    slot.name = QStringLiteral("A1");
    // The board starts from the slot's default status, whose tile is "waiting".
    SlotBoard board({slot}, ReportContext{});
    int changes = 0;
    // Counts calls to onChange. The slot index passed in is ignored.
    board.setOnChange([&changes](int) { ++changes; });
    slot.state = state;
    slot.reason = reason;
    // Hands the board the engine's new status, as Station would through stateChanged.
    board.stateChanged(slot);
    QCOMPARE(tileStateName(board.view(0).state), tile);
    // A change whose tile stays "waiting" calls onChange zero times, and any other change calls it
    // once. For example, Waiting with Gate changes nothing, while Waiting with Scan gives
    // label_wanted and one call.
    QCOMPARE(changes, tile == QLatin1String("waiting") ? 0 : 1);
}

void tst_StationPage::recordsAfter_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<int>>("lines"); ///< of the report, from 0
    QTest::newRow("all") << "" << 200 << QList{0, 1, 2};
    QTest::newRow("after the first") << "?after=1" << 200 << QList{1, 2};
    QTest::newRow("one at a time") << "?after=1&limit=1" << 200 << QList{1};
    QTest::newRow("after the last") << "?after=3" << 200 << QList<int>{};
    QTest::newRow("far after") << "?after=1000000" << 200 << QList<int>{};
    QTest::newRow("negative") << "?after=-1" << 400 << QList<int>{};
    QTest::newRow("not a number") << "?after=two" << 400 << QList<int>{};
    QTest::newRow("no lines asked") << "?limit=0" << 400 << QList<int>{};
    QTest::newRow("more than a request may have") << "?limit=1001" << 400 << QList<int>{};
}

void tst_StationPage::recordsAfter()
{
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(QList<int>, lines);
    // Three slots with a board each produce exactly three records, one report line per board.
    Rig rig(3);
    rig.start();
    for (int i = 0; i < 3; ++i)
        rig.network.attachBoard(i);
    // The request is made only once all three records are in the file, so every row sees the same
    // report.
    QTRY_COMPARE(rig.reportLines().size(), 3);
    const Answer answer = rig.get(QStringLiteral("/api/records") + query);
    QCOMPARE(answer.status, status);
    if (status != 200)
        return;
    // The Report-Lines header gives the report's total line count, whatever the query selected.
    QCOMPARE(answer.headers.value("report-lines"), QByteArray("3"));
    QList<QByteArray> expected;
    for (const int line : lines)
        expected.append(rig.reportLines().at(line));
    // The body is the selected lines, each ending in '\n', so splitting and dropping the empty
    // tail gives them one per entry.
    QList<QByteArray> got = answer.body.split('\n');
    got.removeAll(QByteArray());
    QCOMPARE(got, expected);
}

void tst_StationPage::reportIndex_data()
{
    // Rows cover an empty report, lines within the first index stride, reads crossing a stride, a
    // read starting exactly on one, and a trailing line that has no newline yet.
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("partialLast"); ///< a line still being written at the end
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("fromLine"); ///< linesFrom the start of this line
    QTest::newRow("empty") << 0 << false << 0 << 10 << 0;
    QTest::newRow("within the first stride") << 10 << false << 3 << 4 << 5;
    QTest::newRow("across strides") << 3000 << false << 1020 << 10 << 2047;
    QTest::newRow("on a stride") << 3000 << false << 2048 << 2 << 1024;
    QTest::newRow("line being written") << 5 << true << 3 << 10 << 5;
}

// The report read back through its index: the same lines as reading it
// whole, and a line without its end is not there yet.
void tst_StationPage::reportIndex()
{
    QFETCH(int, lines);
    QFETCH(bool, partialLast);
    QFETCH(int, after);
    QFETCH(int, limit);
    QFETCH(int, fromLine);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.jsonl"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QList<QByteArray> written;
    QList<qint64> starts;
    // Each line is padded with i % 37 'x' characters, so line lengths vary and byte offsets follow
    // no simple pattern the index could happen to match.
    for (int i = 0; i < lines; ++i) {
        // `starts` records each line's byte offset, plus one entry past the last whole line (added
        // after the loop), so linesFrom can be asked at fromLine == lines.
        starts.append(file.pos());
        written.append("{\"n\":" + QByteArray::number(i) + ",\"pad\":\"" + QByteArray(i % 37, 'x') + "\"}\n");
        file.write(written.last());
    }
    starts.append(file.pos());
    // A line with no newline yet, as a writer caught mid-record would leave it. It must not be
    // counted or returned.
    if (partialLast)
        file.write("{\"n\":");
    file.close();
    ReportLines report(path);
    QList<QByteArray> got;
    QString error;
    // Twice: the second is answered from the index alone.
    for (int round = 0; round < 2; ++round) {
        QVERIFY2(report.linesAfter(after, limit, got, error), qPrintable(error));
        QCOMPARE(got, written.mid(after, limit));
    }
    qint64 count = -1;
    QVERIFY(report.lineCount(count, error));
    QCOMPARE(count, qint64(lines));
    QVERIFY(report.linesFrom(starts.at(std::min(fromLine, lines)), count, error));
    QCOMPARE(count, qint64(lines - std::min(fromLine, lines)));
    // It grows: the new lines are found after the old.
    QVERIFY(file.open(QIODevice::Append));
    if (partialLast)
        file.write("1}\n");
    file.write("{\"n\":\"last\"}\n");
    file.close();
    QVERIFY(report.lineCount(count, error));
    QCOMPARE(count, qint64(lines + (partialLast ? 2 : 1)));
    // Skipping all but the last line returns only the newly appended line, which shows the index
    // found growth past its old end.
    QVERIFY(report.linesAfter(count - 1, 5, got, error));
    QCOMPARE(got, QList<QByteArray>{"{\"n\":\"last\"}\n"});
}

// A report moved aside and made anew (a rotation) is read from the new
// one's start.
void tst_StationPage::reportRotated()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.jsonl"));
    // Opens the file again for every write, so after the rename it creates a new file at the old
    // path.
    auto write = [&](const QByteArray &lines) {
        QFile file(path);
        return file.open(QIODevice::Append) && file.write(lines) == lines.size();
    };
    QVERIFY(write("{\"old\":1}\n{\"old\":2}\n{\"old\":3}\n"));
    ReportLines report(path);
    qint64 count = 0;
    QString error;
    // Builds the index over the old three-line file before it moves aside.
    QVERIFY(report.lineCount(count, error));
    QCOMPARE(count, 3);
    QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
    QVERIFY(write("{\"new\":1}\n"));
    QList<QByteArray> lines;
    // after = 0 returns the new file's only line. An index still trusting the old file's offsets
    // would find nothing there, or the wrong bytes.
    QVERIFY(report.linesAfter(0, 10, lines, error));
    QCOMPARE(lines, QList<QByteArray>{"{\"new\":1}\n"});
}

void tst_StationPage::refusedActions_data()
{
    // Rows differ in the configured token, the Authorization header, the Origin and the Host.
    // "own" and "https-own" are resolved against the Rig, and PORT is filled in once the page's
    // port is known.
    QTest::addColumn<QByteArray>("configured"); ///< the station's token
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("origin"); ///< "own" for the page's
    QTest::addColumn<QByteArray>("host"); ///< empty: as the client sends it
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("refusal");
    using R = PageAction::Refusal;
    const QByteArray bearer = "Bearer " + Token;
    // With no token configured, a correct-looking bearer is still refused, with 403 rather than
    // 401.
    QTest::newRow("no token set") << QByteArray() << bearer << QByteArray("own") << QByteArray() << 403
                                  << int(R::NoTokenSet);
    QTest::newRow("no authorization") << Token << QByteArray() << QByteArray("own") << QByteArray() << 401
                                      << int(R::BadToken);
    QTest::newRow("wrong token") << Token << QByteArray("Bearer 0123456789abcdef0123456789abcdee") << QByteArray("own")
                                 << QByteArray() << 401 << int(R::BadToken);
    QTest::newRow("token cut short") << Token << QByteArray("Bearer 0123456789abcdef") << QByteArray("own")
                                     << QByteArray() << 401 << int(R::BadToken);
    // The token sent under the Basic scheme is refused the same as a wrong one. Only Bearer is
    // accepted.
    QTest::newRow("token as a password") << Token << "Basic " + Token.toBase64() << QByteArray("own") << QByteArray()
                                         << 401 << int(R::BadToken);
    QTest::newRow("foreign origin") << Token << bearer << QByteArray("http://evil.example") << QByteArray() << 403
                                    << int(R::ForeignOrigin);
    QTest::newRow("origin of another port")
        << Token << bearer << QByteArray("http://127.0.0.1:1") << QByteArray() << 403 << int(R::ForeignOrigin);
    QTest::newRow("origin over https") << Token << bearer << QByteArray("https-own") << QByteArray() << 403
                                       << int(R::ForeignOrigin);
    // A name that only resolves to the station (DNS rebinding): its page
    // and its Host agree, but it is not the station's.
    QTest::newRow("another site's name") << Token << bearer << QByteArray("http://evil.example:PORT")
                                         << QByteArray("evil.example:PORT") << 403 << int(R::ForeignOrigin);
}

// Actions without the token, with a wrong one, or from another site are
// refused, said, and change nothing.
void tst_StationPage::refusedActions()
{
    QFETCH(QByteArray, configured);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    QFETCH(int, refusal);
    Rig rig(2, withToken(configured));
    rig.start();
    // The page's port exists only after listen(), so the placeholders can only be replaced here.
    const QByteArray port = QByteArray::number(rig.page->port());
    if (origin == "own")
        origin = rig.origin().toLatin1();
    else if (origin == "https-own")
        origin = "https://127.0.0.1:" + port;
    origin.replace("PORT", port);
    host.replace("PORT", port);
    // Refused actions are announced too, through actionAsked, each with its refusal.
    QSignalSpy asked(rig.page.get(), &StationPage::actionAsked);
    // Written out whole, so that its Host is the one in the table.
    QByteArray request = "POST /api/slots/" + QUrl::toPercentEncoding(rig.page->view(0).name)
        + "/pause HTTP/1.1\r\nHost: " + (host.isEmpty() ? "127.0.0.1:" + port : host) + "\r\nOrigin: " + origin
        + "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    auto socket = connectRaw(rig);
    QVERIFY(socket);
    socket->write(request + "\r\n");
    QByteArray answer;
    // Reads until the headers have ended and a JSON body has begun, since every refusal answers
    // with a JSON error object.
    QTRY_VERIFY((answer += socket->readAll()).contains("\r\n\r\n{"));
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), answer);
    QVERIFY(answer.contains("\"error\":"));
    // Exactly one action is announced per request, refused or not.
    QCOMPARE(asked.size(), 1);
    const auto action = asked.first().first().value<PageAction>();
    QCOMPARE(int(action.refusal), refusal);
    QVERIFY(describeAction(action).contains(QLatin1String("refused")));
    // Neither the station nor the page shows any effect of the refused pause.
    QVERIFY(!rig.station->slot(0).paused);
    QCOMPARE(rig.state(0), QStringLiteral("waiting"));
}

void tst_StationPage::journalLinesEscaped_data()
{
    // Every row names a slot carrying a percent-encoded control or format character. `shown` is
    // the text the journal line must contain, with each such byte written as a backslash-x escape.
    QTest::addColumn<QByteArray>("slot"); ///< as the action's path has it
    QTest::addColumn<QByteArray>("configured"); ///< the station's token
    QTest::addColumn<QByteArray>("sent"); ///< the token asked with
    QTest::addColumn<QString>("shown"); ///< in the journal's line
    const QByteArray forged = "9%0Aquarnel-flash:%20page:%20slot%200%20paused%20from%2010.0.0.5";
    const QString forgedShown = QStringLiteral("slot 9\\x0aquarnel-flash: page: slot 0 paused from 10.0.0.5 from");
    // The first three rows cannot act at all (no token configured, a wrong token, or no such
    // slot), yet their lines must still be escaped.
    QTest::newRow("a newline, no token set") << forged << QByteArray() << QByteArray() << forgedShown;
    QTest::newRow("a newline, a wrong token")
        << forged << Token << QByteArray("0123456789abcdef0123456789abcdee") << forgedShown;
    QTest::newRow("a newline, the token, no such slot") << forged << Token << Token << forgedShown;
    QTest::newRow("a carriage return") << QByteArray("0%0Dquarnel-flash:%20fine") << Token << Token
                                       << QStringLiteral("slot 0\\x0dquarnel-flash: fine from");
    QTest::newRow("an escape sequence") << QByteArray("%1B%5B2J%1B%5B1;1H0") << Token << Token
                                        << QStringLiteral("slot \\x1b[2J\\x1b[1;1H0 from");
    QTest::newRow("a C1 control and an override") << QByteArray("%C2%9B2J%E2%80%AE0") << Token << Token
                                                  << QStringLiteral("slot \\xc2\\x9b2J\\xe2\\x80\\xae0 from");
}

// A slot named in an action's path reaches the journal's line escaped: it
// can neither end that line nor write one of its own.
void tst_StationPage::journalLinesEscaped()
{
    QFETCH(QByteArray, slot);
    QFETCH(QByteArray, configured);
    QFETCH(QByteArray, sent);
    QFETCH(QString, shown);
    // Not started: only the page's handling of the request is under test.
    Rig rig(2, withToken(configured));
    const QByteArray port = QByteArray::number(rig.page->port());
    QSignalSpy asked(rig.page.get(), &StationPage::actionAsked);
    // Written raw, so the slot bytes reach the page exactly as given, without any client
    // re-encoding them.
    QByteArray request = "POST /api/slots/" + slot + "/pause HTTP/1.1\r\nHost: 127.0.0.1:" + port
        + "\r\nOrigin: " + rig.origin().toLatin1() + "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!sent.isEmpty())
        request += "Authorization: Bearer " + sent + "\r\n";
    auto socket = connectRaw(rig);
    QVERIFY(socket);
    socket->write(request + "\r\n");
    // Waits for the announcement, not for the answer, since the line under test comes from the
    // announced action.
    QTRY_COMPARE(asked.size(), 1);
    const QString line = describeAction(asked.first().first().value<PageAction>());
    QVERIFY2(line.contains(shown), qPrintable(line));
    // No character of the line is a control or format character, so nothing in it can end the
    // line, move the cursor or reverse the text.
    QVERIFY2(std::none_of(
                 line.cbegin(), line.cend(),
                 [](QChar c) { return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format; }),
             qPrintable(line));
    QVERIFY(!rig.station->slot(0).paused);
}

void tst_StationPage::hostNames_data()
{
    // Rows give the address the page listens on, a Host header, and whether that header names the
    // page. The port is always 8080.
    QTest::addColumn<QString>("listening");
    QTest::addColumn<QByteArray>("host"); ///< the Host header
    QTest::addColumn<bool>("names");
    const QString loopback = QStringLiteral("127.0.0.1");
    const QString all = QStringLiteral("0.0.0.0");
    const QString lan = QStringLiteral("192.168.1.10");
    QTest::newRow("its address") << loopback << QByteArray("127.0.0.1:8080") << true;
    QTest::newRow("localhost") << loopback << QByteArray("localhost:8080") << true;
    QTest::newRow("localhost in capitals") << loopback << QByteArray("LOCALHOST:8080") << true;
    QTest::newRow("the host's name") << loopback << QByteArray("line3:8080") << true;
    QTest::newRow("the host's name with its domain") << loopback << QByteArray("line3.plant.example:8080") << true;
    QTest::newRow("another port") << loopback << QByteArray("127.0.0.1:8081") << false;
    QTest::newRow("no port: 80") << loopback << QByteArray("127.0.0.1") << false;
    QTest::newRow("another name") << loopback << QByteArray("evil.example:8080") << false;
    QTest::newRow("a name that starts with the host's") << loopback << QByteArray("line3.evil.example:8080") << false;
    QTest::newRow("a name that ends with the host's") << loopback << QByteArray("evil-line3:8080") << false;
    QTest::newRow("the host's name and more") << loopback << QByteArray("line3x:8080") << false;
    QTest::newRow("another loopback address") << loopback << QByteArray("127.0.0.2:8080") << false;
    QTest::newRow("IPv6 loopback, listening on IPv4's") << loopback << QByteArray("[::1]:8080") << false;
    QTest::newRow("no Host") << loopback << QByteArray() << false;
    QTest::newRow("with a user") << loopback << QByteArray("user@127.0.0.1:8080") << false;
    QTest::newRow("with a path") << loopback << QByteArray("127.0.0.1:8080/x") << false;
    QTest::newRow("on the LAN, its address") << lan << QByteArray("192.168.1.10:8080") << true;
    QTest::newRow("on the LAN, its name") << lan << QByteArray("line3:8080") << true;
    QTest::newRow("on the LAN, localhost") << lan << QByteArray("localhost:8080") << false;
    QTest::newRow("on the LAN, the loopback address") << lan << QByteArray("127.0.0.1:8080") << false;
    QTest::newRow("on all, an address of the host") << all << QByteArray("192.168.1.10:8080") << true;
    QTest::newRow("on all, localhost") << all << QByteArray("localhost:8080") << true;
    QTest::newRow("on all, the loopback address") << all << QByteArray("127.0.0.1:8080") << true;
    QTest::newRow("on all, an address of another host") << all << QByteArray("192.168.1.11:8080") << false;
    QTest::newRow("on all, another name") << all << QByteArray("evil.example:8080") << false;
    QTest::newRow("on IPv6 loopback") << QStringLiteral("::1") << QByteArray("[::1]:8080") << true;
}

// The names a request may call the page by, each whole: an address, a
// name of the host, localhost where it listens there.
void tst_StationPage::hostNames()
{
    QFETCH(QString, listening);
    QFETCH(QByteArray, host);
    QFETCH(bool, names);
    const PageNames page{.address = QHostAddress(listening),
                         .port = 8080,
                         .hostNames = {QStringLiteral("line3"), QStringLiteral("line3.plant.example")},
                         .ownAddresses = [] {
                             return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1")),
                                                        QHostAddress(QStringLiteral("::1")),
                                                        QHostAddress(QStringLiteral("192.168.1.10"))};
                         }};
    QCOMPARE(hostNamesPage(host, page), names);
}

void tst_StationPage::foreignHost_data()
{
    // PORT and HOSTNAME in `host` are filled in with the page's port and this machine's host name.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host"); ///< PORT and HOSTNAME filled in
    QTest::addColumn<bool>("upgrade"); ///< asked as a WebSocket
    QTest::addColumn<int>("status");
    const QByteArray foreign = "evil.example:PORT";
    // Each route in turn, asked by a foreign name, gets 403.
    for (const QByteArray path : {"/", "/station.css", "/station.js", "/icon.svg", "/chart.js", "/api/slots",
                                  "/api/summary", "/api/records", "/api/live"})
        QTest::newRow("another name on " + path) << path << foreign << false << 403;
    QTest::newRow("another name on the live updates") << QByteArray("/api/live") << foreign << true << 403;
    QTest::newRow("the host's name and another domain")
        << QByteArray("/api/records") << QByteArray("HOSTNAME.evil.example:PORT") << false << 403;
    QTest::newRow("the listening address")
        << QByteArray("/api/records") << QByteArray("127.0.0.1:PORT") << false << 200;
    QTest::newRow("localhost") << QByteArray("/api/records") << QByteArray("localhost:PORT") << false << 200;
    QTest::newRow("the host's name") << QByteArray("/api/records") << QByteArray("HOSTNAME:PORT") << false << 200;
    // Right name but no upgrade: the live path answers 426, and only a real handshake gets 101.
    QTest::newRow("the live path, the right name")
        << QByteArray("/api/live") << QByteArray("localhost:PORT") << false << 426;
    QTest::newRow("the live updates, the right name")
        << QByteArray("/api/live") << QByteArray("HOSTNAME:PORT") << true << 101;
}

// Every route answers only to the station's own names: a page that another
// site's name resolves to reads nothing of it.
void tst_StationPage::foreignHost()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, host);
    QFETCH(bool, upgrade);
    QFETCH(int, status);
    // The chart route serves an installed file, and its absence fails the row rather than skipping
    // it.
    if (path == "/chart.js" && !QFile::exists(QString::fromLatin1(DefaultChartJsPath)))
        QFAIL("libjs-chart.js is not installed (scripts/lib/packages.sh installs it)");
    Rig rig(1);
    QVERIFY2(rig.listening, qPrintable(rig.listenError));
    host.replace("PORT", QByteArray::number(rig.page->port()));
    host.replace("HOSTNAME", QSysInfo::machineHostName().toLatin1());
    auto socket = connectRaw(rig);
    QVERIFY(socket);
    // A raw socket carries the Host under test. Plain requests ask the server to close afterwards,
    // so the whole answer arrives.
    socket->write(upgrade ? upgradeRequest(rig.page->port(), path, {}, host)
                          : "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    QTRY_VERIFY((answer += socket->readAll()).contains("\r\n\r\n"));
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), answer);
    // Each 403 explains itself in a JSON body.
    if (status == 403)
        QVERIFY2(answer.contains("\r\n\r\n{\"error\":\"the station's page answers to its own address and name only"),
                 answer);
    // An accepted handshake makes exactly one watcher.
    if (upgrade && status == 101) {
        QTRY_COMPARE(rig.page->watcherCount(), 1);
    } else if (upgrade) {
        // Qt's server takes the connection over after the answer: the page
        // closes it (1008) before a word, and it never was a watcher.
        QTRY_VERIFY((answer += socket->readAll())
                        .contains("\x88\x2b\x03\xf0"
                                  "from another site than the station's page"));
        QVERIFY2(!answer.contains("hello"), answer);
        QCOMPARE(rig.page->watcherCount(), 0);
    }
}

// With the token, from the page's own origin, a slot is paused: it sends no
// frame while another slot goes on, and resumed it takes its board.
void tst_StationPage::pauseAndResume()
{
    // Two slots, so one can be paused while the other takes a board.
    Rig rig(2, withToken());
    rig.start();
    QSignalSpy asked(rig.page.get(), &StationPage::actionAsked);
    // By name (its '%' and all, as the page's script sends it) or by index.
    const Answer paused = rig.act(QString::fromLatin1(QUrl::toPercentEncoding(rig.page->view(0).name)), "pause");
    QCOMPARE(paused.status, 200);
    QCOMPARE(paused.json().value("state").toString(), QStringLiteral("paused"));
    QVERIFY(rig.station->slot(0).paused);
    QCOMPARE(asked.size(), 1);
    // taken() separates an action the page carried out from a refused one, as both are announced.
    QVERIFY(asked.first().first().value<PageAction>().taken());
    // The number of probes while paused. It must not grow, and no page frames may be sent, while a
    // board waits on the paused slot.
    const int probes = rig.network.fixture(0).probes;
    rig.network.attachBoard(0);
    rig.network.attachBoard(1);
    // Slot 1 finishing shows the station ran long enough for slot 0 to have acted, had it not been
    // paused.
    QTRY_COMPARE(rig.state(1), QStringLiteral("verified"));
    QCOMPARE(rig.network.fixture(0).probes, probes);
    QCOMPARE(rig.network.fixture(0).pageFrames, 0);
    QCOMPARE(rig.state(0), QStringLiteral("paused"));
    // Resumed by index "0", where the pause used the name.
    const Answer resumed = rig.act(QStringLiteral("0"), "resume");
    QCOMPARE(resumed.status, 200);
    QCOMPARE(resumed.json().value("paused").toBool(), false);
    QCOMPARE(asked.size(), 2);
    QVERIFY(describeAction(asked.last().first().value<PageAction>()).contains(QLatin1String("resumed")));
    // Once resumed, slot 0 takes the board that has been attached all along.
    QTRY_COMPARE(rig.state(0), QStringLiteral("verified"));
    // An unknown slot with a valid token and origin is 404.
    QCOMPARE(rig.act(QStringLiteral("no-such-slot"), "pause").status, 404);
}

// A slot at fault takes boards again once an operator clears it.
void tst_StationPage::clearFault()
{
    StationPolicy policy;
    // One failed board puts the slot at fault.
    policy.slotFaultAfter = 1;
    Rig rig(1, withToken(), policy);
    rig.start();
    misprogram(rig.network.attachBoard(0), 1);
    QTRY_COMPARE(rig.state(0), QStringLiteral("fault"));
    // The board is removed before clearing, so the cleared slot waits for a new board instead of
    // taking the one that faulted it.
    rig.network.removeBoard(0);
    QSignalSpy asked(rig.page.get(), &StationPage::actionAsked);
    // A wrong token leaves the fault in place, and is still announced: that is the first of the
    // two actions counted below.
    QCOMPARE(rig.act(QStringLiteral("0"), "clear-fault", "not-the-token-at-all").status, 401);
    QCOMPARE(rig.state(0), QStringLiteral("fault"));
    const Answer cleared = rig.act(QStringLiteral("0"), "clear-fault");
    QCOMPARE(cleared.status, 200);
    QTRY_COMPARE(rig.state(0), QStringLiteral("waiting"));
    QCOMPARE(asked.size(), 2);
    // The exact journal line for a cleared fault: the slot's name and the client's address.
    QCOMPARE(describeAction(asked.last().first().value<PageAction>()),
             QStringLiteral("slot %1's fault cleared from 127.0.0.1").arg(rig.page->view(0).name));
    rig.network.attachBoard(0);
    QTRY_COMPARE(rig.state(0), QStringLiteral("verified"));
}

void tst_StationPage::wrongPathOrMethod_data()
{
    // Allow is expected only for 405, naming the one method the path takes. 404 and 426 carry
    // none.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allow");
    QTest::newRow("unknown path") << QByteArray("GET") << "/etc/passwd" << 404 << QByteArray();
    QTest::newRow("unknown api") << QByteArray("GET") << "/api/slot" << 404 << QByteArray();
    QTest::newRow("unknown action") << QByteArray("POST") << "/api/slots/0/explode" << 404 << QByteArray();
    QTest::newRow("posting the slots") << QByteArray("POST") << "/api/slots" << 405 << QByteArray("GET");
    QTest::newRow("deleting the page") << QByteArray("DELETE") << "/" << 405 << QByteArray("GET");
    QTest::newRow("an action by GET") << QByteArray("GET") << "/api/slots/0/pause" << 405 << QByteArray("POST");
    QTest::newRow("the live path without upgrade") << QByteArray("GET") << "/api/live" << 426 << QByteArray();
}

void tst_StationPage::wrongPathOrMethod()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, allow);
    Rig rig(1, withToken());
    // A valid bearer is sent but no Origin, so none of these rows could act even on a right path.
    const Answer answer = rig.ask(method, path, {{"Authorization", "Bearer " + Token}});
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.headers.value("allow"), allow);
    // No wrong path or method may pause the slot as a side effect.
    QVERIFY(!rig.station->slot(0).paused);
}

void tst_StationPage::answersCarryTheirGuard_data()
{
    // Rows give a path and the exact Content-Type the page must send for it, including JSON for a
    // not-found answer.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("page") << "/" << QByteArray("text/html; charset=utf-8");
    QTest::newRow("script") << "/station.js" << QByteArray("text/javascript; charset=utf-8");
    QTest::newRow("plot library") << "/chart.js" << QByteArray("text/javascript; charset=utf-8");
    QTest::newRow("api") << "/api/slots" << QByteArray("application/json");
    QTest::newRow("not found") << "/missing" << QByteArray("application/json");
}

// Every answer forbids inline and foreign script and sniffing, and none
// lets another site read it.
void tst_StationPage::answersCarryTheirGuard()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, type);
    if (path == QLatin1String("/chart.js") && !QFile::exists(QString::fromLatin1(DefaultChartJsPath)))
        QFAIL("libjs-chart.js is not installed (scripts/lib/packages.sh installs it)");
    Rig rig(1);
    // A foreign Origin is sent, so that answering it without an Access-Control-Allow-Origin header
    // is checked.
    const Answer answer = rig.ask("GET", path, {{"Origin", "http://evil.example"}});
    QCOMPARE(answer.headers.value("content-type"), type);
    const QByteArray policy = answer.headers.value("content-security-policy");
    // Scripts only from the page itself, nothing else by default, and no inline script allowed.
    QVERIFY2(policy.contains("script-src 'self'") && policy.contains("default-src 'none'"), policy);
    QVERIFY(!policy.contains("unsafe-inline"));
    QCOMPARE(answer.headers.value("x-content-type-options"), QByteArray("nosniff"));
    QVERIFY(!answer.headers.contains("access-control-allow-origin"));
    if (path == QLatin1String("/chart.js")) {
        QFile installed(QString::fromLatin1(DefaultChartJsPath));
        QVERIFY(installed.open(QIODevice::ReadOnly));
        // The served chart script is the installed file, byte for byte.
        QCOMPARE(answer.body, installed.readAll());
    }
}

// A body larger than an action takes is refused and does nothing; one far
// larger is not even read whole: its connection is cut, and the page goes on.
void tst_StationPage::oversizedBodies()
{
    Rig rig(1, withToken());
    rig.start();
    const QList<std::pair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer " + Token},
                                                           {"Origin", rig.origin().toLatin1()}};
    // An 8 KiB body is read and refused with 413, and the slot is not paused.
    const Answer large = rig.ask("POST", QStringLiteral("/api/slots/0/pause"), headers, QByteArray(8 * 1024, 'x'));
    QCOMPARE(large.status, 413);
    QVERIFY(!rig.station->slot(0).paused);
    // Created after the 413, so it counts only the cut connections.
    QSignalSpy cut(rig.page.get(), &StationPage::clientRefused);
    // A 4 MiB body (4 << 20 bytes): the page cuts the connection, so no status arrives and the
    // reply ends in error.
    const Answer huge = rig.ask("POST", QStringLiteral("/api/slots/0/pause"), headers, QByteArray(4 << 20, 'x'));
    QCOMPARE(huge.status, 0);
    QVERIFY(huge.error != QNetworkReply::NoError);
    QVERIFY(!rig.station->slot(0).paused);
    // Asked again, the request is cut again.
    QVERIFY(!cut.isEmpty());
    // The second argument of every clientRefused is its reason.
    for (const QList<QVariant> &refused : std::as_const(cut))
        QCOMPARE(refused.at(1).toString(), QStringLiteral("request too large"));
    // The page still answers after cutting clients.
    QCOMPARE(rig.get(QStringLiteral("/api/slots")).status, 200);
}

// A client that sends half a request and stalls holds nobody up, and is
// cut once its time is over.
void tst_StationPage::halfARequestHoldsNoOne()
{
    PageSettings settings;
    // Half a second for a whole request.
    settings.limits.requestMs = 500;
    Rig rig(1, settings);
    auto slow = connectRaw(rig);
    QVERIFY(slow);
    // The headers are left open mid-value, so the request never completes.
    slow->write("GET /api/slots HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    QSignalSpy gone(slow.get(), &QTcpSocket::disconnected);
    // Another client is answered while the stalled one holds its connection.
    const Answer meanwhile = rig.get(QStringLiteral("/api/summary"));
    QCOMPARE(meanwhile.status, 200);
    // Checked well before the 500 ms limit, so the stalled client is still connected at this
    // point.
    QVERIFY(slow->state() == QAbstractSocket::ConnectedState);
    // A byte now and then does not keep it alive.
    slow->write("a");
    // Within five seconds the page closes the connection, despite the byte just sent.
    QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 5000);
    // The stalled client got no answer, only the close.
    QVERIFY(slow->readAll().isEmpty());
}

// Connections beyond the limit are closed as they come; one freed makes
// room again.
void tst_StationPage::connectionLimit()
{
    PageSettings settings;
    // Three connections at most.
    settings.limits.maxConnections = 3;
    Rig rig(1, settings);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Three raw connections fill every place.
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectRaw(rig));
        QVERIFY(held.back());
    }
    QSignalSpy refused(rig.page.get(), &StationPage::clientRefused);
    // The fourth connection is accepted at TCP level, then closed by the page with one
    // clientRefused.
    auto extra = connectRaw(rig);
    QVERIFY(extra);
    QTRY_COMPARE(refused.size(), 1);
    QCOMPARE(refused.first().at(1).toString(), QStringLiteral("too many connections"));
    QTRY_VERIFY(extra->state() == QAbstractSocket::UnconnectedState);
    // Removing the socket from the list destroys it, freeing a place.
    held.front()->disconnectFromHost();
    held.erase(held.begin());
    // Polled, because the page notices the close asynchronously.
    QTRY_COMPARE(rig.get(QStringLiteral("/api/slots")).status, 200);
}

// The page's WebSocket says hello, and each change follows within the
// update interval, without asking.
void tst_StationPage::liveUpdates()
{
    // Not started: the hello must come before the station does anything.
    Rig rig(2);
    QWebSocket watcher;
    QStringList messages;
    connect(&watcher, &QWebSocket::textMessageReceived, &watcher,
            [&messages](const QString &text) { messages.append(text); });
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(rig.page->port())));
    // The page's own Origin, as its script sends it.
    request.setRawHeader("Origin", rig.origin().toLatin1());
    watcher.open(request);
    QTRY_COMPARE(messages.size(), 1);
    const QJsonObject hello = QJsonDocument::fromJson(messages.first().toUtf8()).object();
    QCOMPARE(hello.value("type").toString(), QStringLiteral("hello"));
    // The hello names the run given in the Rig's context, so a browser can tell a restarted
    // station from the same one.
    QCOMPARE(hello.value("station_run").toString(), rig.page->context().stationRun);
    QCOMPARE(rig.page->watcherCount(), 1);
    // Started only once the watcher is in, so every change to slot 1 is pushed to it.
    rig.start();
    rig.network.attachBoard(1);
    rig.network.fixture(1).answerDelayMs = 1;
    // The states the slot went through, as the watcher saw them.
    QStringList seen;
    QJsonObject record;
    // Each poll reads the messages received so far and then clears them. It appends slot 1's state
    // only when that state differs from the last one seen, keeps the latest non-null record, and
    // stops once the last state seen is verified.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QString &text : std::as_const(messages)) {
                const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                for (const QJsonValue slot : message.value("slots").toArray()) {
                    const QJsonObject s = slot.toObject();
                    if (s.value("index").toInt() != 1)
                        continue;
                    if (seen.isEmpty() || seen.last() != s.value("state").toString())
                        seen.append(s.value("state").toString());
                    if (s.contains("last_record") && !s.value("last_record").isNull())
                        record = s.value("last_record").toObject();
                }
            }
            messages.clear();
            return !seen.isEmpty() && seen.last() == QLatin1String("verified");
        }(),
        30000);
    // Updating is seen on the way, which shows that changes are pushed as they happen, not only
    // the final verdict.
    QVERIFY2(seen.contains(QStringLiteral("updating")), qPrintable(seen.join(u' ')));
    QCOMPARE(record.value("result").toString(), QStringLiteral("verified"));
    // The same record the report holds, sent once with the verdict.
    QCOMPARE(QJsonDocument(record).toJson(QJsonDocument::Compact), rig.reportLines().last());
    watcher.close();
    // Closing the socket removes the watcher.
    QTRY_COMPARE(rig.page->watcherCount(), 0);
}

void tst_StationPage::watchersRefused_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("origin");
    // Watchers already connected when the refused one asks. In the "one too many" row, two fill a
    // limit of two.
    QTest::addColumn<int>("others"); ///< watchers already there
    QTest::addColumn<int>("closeCode");
    QTest::newRow("foreign origin") << QByteArray(StationPage::LivePath) << QByteArray("http://evil.example") << 0
                                    << int(QWebSocketProtocol::CloseCodePolicyViolated);
    // Answered as a page: not a WebSocket, whatever follows.
    QTest::newRow("another path") << QByteArray("/") << QByteArray() << 0 << 0;
    QTest::newRow("one too many") << QByteArray(StationPage::LivePath) << QByteArray() << 2
                                  << int(QWebSocketProtocol::CloseCodePolicyViolated);
}

// The live path turns away a foreign origin, or one watcher over the limit, with a close code.
// Another path is answered as a page.
void tst_StationPage::watchersRefused()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, origin);
    QFETCH(int, others);
    QFETCH(int, closeCode);
    PageSettings settings;
    // At most two watchers.
    settings.limits.maxWatchers = 2;
    Rig rig(1, settings);
    std::vector<std::unique_ptr<QWebSocket>> watchers;
    for (int i = 0; i < others; ++i) {
        watchers.push_back(std::make_unique<QWebSocket>());
        // Opened without an Origin, and still counted as watchers, so a missing Origin is not
        // refused here.
        watchers.back()->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(rig.page->port())));
    }
    QTRY_COMPARE(rig.page->watcherCount(), others);
    QSignalSpy refused(rig.page.get(), &StationPage::clientRefused);
    QWebSocket refusedWatcher;
    QSignalSpy closed(&refusedWatcher, &QWebSocket::disconnected);
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(rig.page->port()).arg(QLatin1String(path))));
    if (!origin.isEmpty())
        request.setRawHeader("Origin", origin);
    refusedWatcher.open(request);
    // The refused socket disconnects in every row.
    QTRY_COMPARE(closed.size(), 1);
    // Only the live path uses a WebSocket close code. On "/" the page answers plain HTTP.
    if (path == StationPage::LivePath)
        QCOMPARE(int(refusedWatcher.closeCode()), closeCode);
    // Each refusal is announced once, and the watcher count is unchanged.
    QCOMPARE(refused.size(), 1);
    QCOMPARE(rig.page->watcherCount(), others);
}

// A browser that takes nothing (a stalled tab) misses updates instead of
// filling the station's memory, the station goes on meanwhile, and once it
// is behind for too long it is cut.
void tst_StationPage::stalledWatcherIsCut()
{
    PageSettings settings;
    // An update every millisecond, a 32 KiB backlog and 300 ms of allowed lag make a watcher that
    // reads nothing fall behind quickly.
    settings.limits.updateMs = 1;
    settings.limits.watcherBacklogBytes = 32 * 1024;
    settings.limits.watcherLagMs = 300;
    // Eight slots produce more changes, and so more update traffic.
    Rig rig(8, settings);
    QTcpSocket stalled;
    // It reads nothing once its small buffer is full: the station's side
    // of the connection fills up.
    stalled.setReadBufferSize(1024);
    // Small buffers on both sides, so the page's writes back up almost at once.
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    stalled.connectToHost(QHostAddress::LocalHost, rig.page->port());
    QVERIFY(stalled.waitForConnected(5000));
    // A raw handshake whose answer and frames are never read.
    stalled.write(upgradeRequest(rig.page->port()));
    QTRY_COMPARE(rig.page->watcherCount(), 1);
    QSignalSpy refused(rig.page.get(), &StationPage::clientRefused);
    rig.start();
    // Boards on every slot, again and again, until the watcher is cut.
    int verdicts = 0;
    QElapsedTimer clock;
    clock.start();
    // For up to a minute, attaches a board to every empty waiting slot and removes it once
    // verified, counting each verdict, until the page refuses the watcher.
    while (refused.isEmpty() && clock.elapsed() < 60000) {
        for (int i = 0; i < 8; ++i) {
            if (!rig.network.fixture(i).board && rig.station->slot(i).state == SlotState::Waiting)
                rig.network.attachBoard(i);
            else if (rig.network.fixture(i).board && rig.station->slot(i).state == SlotState::Verified)
                rig.network.removeBoard(i), ++verdicts;
        }
        QTest::qWait(5);
    }
    // Cut exactly once, for being too slow.
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused.first().at(1).toString(), QStringLiteral("watcher too slow"));
    // Verdicts kept coming while the watcher stalled.
    QVERIFY(verdicts > 0);
    QTRY_COMPARE(rig.page->watcherCount(), 0);
}

void tst_StationPage::portTaken()
{
    // Holds a loopback port so the page cannot take it.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost));
    MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    // Never started, because only listen() is under test.
    Station station(network, {DeviceTarget{MemoryNetwork::address(0), {}, 0, {}}}, policy, patternImage());
    PageSettings settings;
    settings.port = holder.serverPort();
    StationPage page(station, settings);
    QString error;
    QVERIFY(!page.listen(error));
    // The error names the address and port it could not take.
    QVERIFY2(error.contains(QStringLiteral("127.0.0.1:%1").arg(holder.serverPort())), qPrintable(error));
}

void tst_StationPage::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); ///< empty: refused
    QTest::addColumn<int>("port");
    // A bare port means the loopback address. IPv6 needs brackets, names are refused, and the port
    // must be 1 to 65535.
    QTest::newRow("port alone") << "8080"
                                << "127.0.0.1" << 8080;
    QTest::newRow("every address") << "0.0.0.0:80"
                                   << "0.0.0.0" << 80;
    QTest::newRow("an address") << "192.168.5.10:8080"
                                << "192.168.5.10" << 8080;
    QTest::newRow("IPv6 in brackets") << "[::1]:8080"
                                      << "::1" << 8080;
    QTest::newRow("IPv6 without brackets") << "::1:8080"
                                           << "" << 0;
    QTest::newRow("a name") << "localhost:8080"
                            << "" << 0;
    QTest::newRow("port 0") << "0"
                            << "" << 0;
    QTest::newRow("port too large") << "65536"
                                    << "" << 0;
    QTest::newRow("no port") << "127.0.0.1:"
                             << "" << 0;
    QTest::newRow("nothing") << ""
                             << "" << 0;
}

void tst_StationPage::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(int, port);
    QHostAddress parsed;
    quint16 parsedPort = 0;
    QString error;
    // Succeeds exactly when the row expects an address.
    QCOMPARE(parseListenAddress(text, parsed, parsedPort, error), !address.isEmpty());
    if (address.isEmpty()) {
        // Every failure comes with a message.
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(parsed, QHostAddress(address));
    QCOMPARE(int(parsedPort), port);
}

void tst_StationPage::tokenFile_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("asCredential"); ///< named bare, in $CREDENTIALS_DIRECTORY
    QTest::addColumn<QByteArray>("token"); ///< what is read
    QTest::addColumn<QString>("complaint"); ///< empty: read
    // The trailing newline is dropped, and the token read is the rest.
    QTest::newRow("owner only") << Token + "\n" << 0600 << false << Token << QString();
    QTest::newRow("a systemd credential") << Token << 0400 << true << Token << QString();
    // A credential holding only a newline is read as no token, and counts as success.
    QTest::newRow("credential not set") << QByteArray("\n") << 0644 << true << QByteArray() << QString();
    QTest::newRow("readable by the group") << Token << 0640 << false << QByteArray() << "read by others";
    QTest::newRow("readable by all") << Token << 0644 << false << QByteArray() << "read by others";
    // Fewer than 16 characters is refused, as is any character outside the token's set, such as a
    // space.
    QTest::newRow("too short") << QByteArray("secret\n") << 0600 << false << QByteArray() << "shorter than 16";
    QTest::newRow("not a token") << QByteArray("0123456789 abcdef0123\n") << 0600 << false << QByteArray()
                                 << "other characters";
}

void tst_StationPage::tokenFile()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, mode);
    QFETCH(bool, asCredential);
    QFETCH(QByteArray, token);
    QFETCH(QString, complaint);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page-token"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();
    // chmod sets the exact mode, whatever the process umask left on the new file.
    QVERIFY(::chmod(qPrintable(path), mode_t(mode)) == 0);
    // With the variable set, a bare name is looked up in that directory.
    if (asCredential)
        qputenv("CREDENTIALS_DIRECTORY", dir.path().toLocal8Bit());
    // A sentinel: every success row overwrites it, and the empty-credential row expects it
    // replaced with nothing.
    QByteArray read = "unchanged";
    QString error;
    const bool ok = readPageToken(asCredential ? QStringLiteral("page-token") : path, read, error);
    // Unset before any check, so a failing QVERIFY, which returns early, cannot leave it set for
    // later rows.
    qunsetenv("CREDENTIALS_DIRECTORY");
    QVERIFY2(ok == complaint.isEmpty(), qPrintable(error));
    if (!ok) {
        QVERIFY2(error.contains(complaint), qPrintable(error));
        // The error never repeats the file's contents.
        QVERIFY(!error.contains(QString::fromLatin1(contents.trimmed())));
        return;
    }
    QCOMPARE(read, token);
}

void tst_StationPage::options_data()
{
    // Rows give an argument line and either a complaint in the usage text or the address and port
    // the page listens on.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("complaint"); ///< empty: taken
    QTest::addColumn<QString>("listen"); ///< what it listens on
    QTest::newRow("port alone") << "--station --http 8080" << QString() << "127.0.0.1:8080";
    QTest::newRow("address and port") << "--station --http 0.0.0.0:8081" << QString() << "0.0.0.0:8081";
    QTest::newRow("with a token") << "--station --http 8080 --http-token /dev/null" << QString() << "127.0.0.1:8080";
    // CONFIG stands for the config file written in the test, whose http line gives the address
    // expected.
    QTest::newRow("from a config file") << "--config CONFIG" << QString() << "192.168.1.10:8080";
    QTest::newRow("not a station") << "--http 8080"
                                   << "--http is for --station" << QString();
    QTest::newRow("a token without the page") << "--station --http-token /dev/null"
                                              << "--http-token goes with --http" << QString();
    QTest::newRow("a name") << "--station --http localhost:8080"
                            << "not an IP address" << QString();
}

// The page's options on the command line and in a station's config file.
void tst_StationPage::options()
{
    QFETCH(QString, line);
    QFETCH(QString, complaint);
    QFETCH(QString, listen);
    QTemporaryDir dir;
    const QString firmware = dir.filePath(QStringLiteral("fw.hex"));
    QFile fw(firmware);
    QVERIFY(fw.open(QIODevice::WriteOnly));
    // A one-line firmware file, so the command has a file to name.
    fw.write(":00000001FF\n");
    fw.close();
    const QString config = dir.filePath(QStringLiteral("line3.conf"));
    QFile conf(config);
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // A station config: station mode, the page's address, a token name and one device.
    conf.write("station\nhttp = 192.168.1.10:8080\nhttp-token = page-token\ndevice = 10.0.0.1\n");
    conf.close();
    // The program's name comes first, as in a real argv.
    QStringList arguments{QStringLiteral("quarnel-flash")};
    for (const QString &word : line.split(u' ', Qt::SkipEmptyParts))
        arguments.append(word == QLatin1String("CONFIG") ? config : word);
    // The firmware file always comes last.
    arguments.append(firmware);
    const ParsedCommand command = parseFlashCommand(arguments);
    // A refused line gives Usage, with the complaint in its text.
    if (!complaint.isEmpty()) {
        QCOMPARE(int(command.action), int(ParsedCommand::Action::Usage));
        QVERIFY2(command.text.contains(complaint), qPrintable(command.text));
        return;
    }
    QCOMPARE(int(command.action), int(ParsedCommand::Action::Run));
    QVERIFY(command.options.page);
    QCOMPARE(listenAddressText(command.options.page->address, command.options.page->port), listen);
}

// A QCoreApplication with no GUI, enough for the event loop that sockets, servers and the QTRY
// waits need.
QTEST_GUILESS_MAIN(tst_StationPage)
#include "tst_stationpage.moc"
