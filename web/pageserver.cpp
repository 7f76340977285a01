/*
 * Serves the station's page through Qt's HTTP server: static assets, JSON views of the state last
 * published, report lines, slot actions, and a WebSocket for live updates. The constructor adds
 * the routes, and listen() makes a ConnectionGuard, binds the HTTP server to it and starts a
 * one-second housekeeping timer. publish() stores the station's state in m_state, which every JSON
 * answer reads, and passes changes to each watcher. Each watcher's write backlog decides whether
 * it gets the update, waits for a snapshot, or is dropped. An action passes Host, Origin and token
 * checks before it goes to the taker, and is answered only when the taker's callback runs.
 */
#include "web/pageserver.h"

#include "support/printable.h"
#include "web/connectionguard.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

namespace quarnel {

namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponse::StatusCode;
using Headers = QList<std::pair<QByteArray, QByteArray>>;

/// Sent with every answer: no script but the page's own files, nothing
/// framed, no sniffing of types, no referrer.
const Headers &securityHeaders()
{
    // Built once on first use and shared by reference, both by afterRequest and by write().
    static const Headers headers{
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return headers;
}

QString now() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QJsonObject problemBody(const QString &message) { return QJsonObject{{QStringLiteral("error"), message}}; }

QHttpServerResponse json(const QJsonObject &body, Status status = Status::Ok)
{
    // The trailing newline is part of the body. no-store is set here, so afterRequest's no-cache
    // default leaves it alone.
    QHttpServerResponse response("application/json", compact(body) + '\n', status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

QHttpServerResponse problem(Status status, const QString &message) { return json(problemBody(message), status); }

QHttpServerResponse methodNotAllowed(const QByteArray &allowed)
{
    QHttpServerResponse response = problem(Status::MethodNotAllowed, QStringLiteral("method not allowed here"));
    response.setHeader("Allow", allowed);
    return response;
}

/// An answer written to a responder, which the server's own answers pass
/// by: with the same guard.
void write(QHttpServerResponder &responder, Status status, const QJsonObject &body, Headers more = {})
{
    // Content-Length counts the newline: a body of {"error":"x"} is 13 bytes, so 14 are sent.
    const QByteArray text = compact(body) + '\n';
    Headers headers = securityHeaders();
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Cache-Control", "no-store");
    headers.emplace_back("Content-Length", QByteArray::number(text.size()));
    // Extra headers follow the defaults, such as Allow for a 405 or WWW-Authenticate for a 401.
    headers += more;
    responder.writeStatusLine(status);
    for (const auto &[name, value] : headers)
        responder.writeHeader(name, value);
    responder.writeBody(text);
}

bool isUpgrade(const QHttpServerRequest &request)
{
    // Compared without regard to case, so "WebSocket" also counts as an upgrade.
    return request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

/// Said to a request whose Host is not the station's: a name that only
/// resolves to it (DNS rebinding) would let another site's script read it.
const QString &foreignHostText()
{
    static const QString text = QStringLiteral("the station's page answers to its own address and name only");
    return text;
}

} // namespace

QString describeAction(const PageAction &action)
{
    // The slot as asked comes from the request's path: it is shown so that
    // it cannot end the journal's line or write a line of its own.
    const QString slot = printable(action.slot);
    const QString from = action.from.toString();
    if (action.taken()) {
        switch (action.kind) {
        case PageAction::Kind::Pause:
            return QStringLiteral("slot %1 paused from %2").arg(slot, from);
        case PageAction::Kind::Resume:
            return QStringLiteral("slot %1 resumed from %2").arg(slot, from);
        case PageAction::Kind::ClearFault:
            return QStringLiteral("slot %1's fault cleared from %2").arg(slot, from);
        }
    }
    // Stays empty for Refusal::None.
    QString why;
    switch (action.refusal) {
    case PageAction::Refusal::NoTokenSet:
        why = QStringLiteral("the station has no --http-token, so the page takes no action");
        break;
    case PageAction::Refusal::ForeignOrigin:
        why = QStringLiteral("asked from another site than the station's page");
        break;
    case PageAction::Refusal::BadToken:
        why = QStringLiteral("wrong or missing token");
        break;
    case PageAction::Refusal::NoSuchSlot:
        why = QStringLiteral("no such slot");
        break;
    case PageAction::Refusal::NotNow:
        why = QStringLiteral("the station has stopped");
        break;
    case PageAction::Refusal::None:
        break;
    }
    // Any kind other than Pause or Resume is named as clearing the fault.
    const QString what = action.kind == PageAction::Kind::Pause ? QStringLiteral("pause")
        : action.kind == PageAction::Kind::Resume               ? QStringLiteral("resume")
                                                                : QStringLiteral("clearing the fault");
    return QStringLiteral("%1 of slot %2 from %3 refused: %4").arg(what, slot, from, why);
}

// A subscriber to the live updates; behindSince starts when it falls behind and is measured
// against watcherLagMs.
struct PageServer::Watcher {
    QWebSocket *socket = nullptr;
    bool behind = false; ///< missing updates until it takes what waits
    QElapsedTimer behindSince;
};

PageServer::PageServer(PageSettings settings, QStringList slotNames, Taker taker, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_slotNames(std::move(slotNames))
    , m_taker(std::move(taker))
    , m_http(new QHttpServer(this))
{
    // The names a Host header may use besides the listening address: the bare host name and, when
    // the local domain is known, the full name, for example "bench" and "bench.lab".
    if (const QString name = QSysInfo::machineHostName(); !name.isEmpty()) {
        m_ownNames.append(name);
        if (const QString domain = QHostInfo::localDomainName(); !domain.isEmpty())
            m_ownNames.append(name + u'.' + domain);
    }
    // With no report path there is no report, and /api/records answers 404.
    if (!m_settings.reportPath.isEmpty())
        m_report.emplace(m_settings.reportPath);
    // The timer is started by listen(), not here, so nothing ticks before the page is served.
    m_housekeeping.setInterval(1000);
    connect(&m_housekeeping, &QTimer::timeout, this, &PageServer::housekeeping);
    connect(m_http, &QHttpServer::newWebSocketConnection, this, &PageServer::acceptWatchers);
    addRoutes();
}

// Disconnected from this server first, so aborting does not queue a removal onto a server that is
// being destroyed; the Watcher structs are freed by m_watchers itself.
PageServer::~PageServer()
{
    for (auto &watcher : m_watchers) {
        watcher->socket->disconnect(this);
        watcher->socket->abort();
        delete watcher->socket;
    }
}

bool PageServer::listen(QString &error)
{
    // Held by unique_ptr until listen succeeds, so a failed attempt destroys the guard on return.
    auto guard = std::make_unique<ConnectionGuard>(m_settings.limits);
    if (!guard->listen(m_settings.address, m_settings.port)) {
        error = QStringLiteral("cannot listen for the station page on %1: %2")
                    .arg(listenAddressText(m_settings.address, m_settings.port), guard->errorString());
        return false;
    }
    connect(guard.get(), &ConnectionGuard::refused, this, &PageServer::clientRefused);
    m_guard = guard.release();
    // Read back from the guard, so a configured port of 0 yields the port actually chosen, which
    // Host checks then compare against.
    m_port = m_guard->serverPort();
    m_http->bind(m_guard);
    m_housekeeping.start();
    return true;
}

void PageServer::addRoutes()
{
    // Every path takes every method here, and says 405 itself for the ones
    // it does not take: Qt's router would answer those 404.
    auto get = [this](auto produce) {
        return [this, produce](const QHttpServerRequest &request) -> Response {
            if (!hostNamesThisStation(request))
                return problem(Status::Forbidden, foreignHostText());
            // Qt hands any upgrade on to the WebSocket server after this
            // answer: it must not be a page, whatever the path.
            if (isUpgrade(request))
                return problem(Status::NotFound, QStringLiteral("the live updates are on %1").arg(LivePath));
            if (request.body().size() > m_settings.limits.maxBodyBytes)
                return problem(Status::PayloadTooLarge, QStringLiteral("request body too large"));
            if (request.method() != Method::Get)
                return methodNotAllowed("GET");
            return produce(request);
        };
    };
    // The page's own files are Qt resources; the types are given here, not guessed from the name.
    m_http->route("/", get([this](const QHttpServerRequest &) {
                      return asset(QStringLiteral(":/page/index.html"), "text/html; charset=utf-8");
                  }));
    m_http->route("/station.css", get([this](const QHttpServerRequest &) {
                      return asset(QStringLiteral(":/page/station.css"), "text/css; charset=utf-8");
                  }));
    m_http->route("/station.js", get([this](const QHttpServerRequest &) {
                      return asset(QStringLiteral(":/page/station.js"), "text/javascript; charset=utf-8");
                  }));
    m_http->route("/icon.svg", get([this](const QHttpServerRequest &) {
                      return asset(QStringLiteral(":/page/icon.svg"), "image/svg+xml");
                  }));
    m_http->route("/chart.js", get([this](const QHttpServerRequest &) { return chartJs(); }));
    m_http->route("/api/slots", get([this](const QHttpServerRequest &) { return json(slotsJson()); }));
    m_http->route("/api/summary", get([this](const QHttpServerRequest &) { return json(summaryJson()); }));
    // Takes the request so the records route can read after= and limit= from its query.
    m_http->route("/api/records", get([this](const QHttpServerRequest &request) { return records(request); }));
    // An action is answered once the station has taken it, in its thread.
    m_http->route("/api/slots/<arg>/<arg>",
                  [this](const QString &slot, const QString &verb, const QHttpServerRequest &request,
                         QHttpServerResponder &&responder) { action(slot, verb, request, std::move(responder)); });
    // The live updates: an upgrade is handed to the WebSocket server once
    // this returns without a word; anything else is told to upgrade.
    m_http->route(LivePath, [this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        // Written through the responder, which the server's answers pass by, so write() adds the
        // security headers itself.
        if (!hostNamesThisStation(request))
            return write(responder, Status::Forbidden, problemBody(foreignHostText()));
        if (isUpgrade(request))
            return;
        // 426 with the upgrade headers tells a plain GET how to reach the live updates.
        write(responder, Status::UpgradeRequired,
              problemBody(QStringLiteral("this is the page's WebSocket: connect with ws://")),
              {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
    });
    // Every QHttpServerResponse gets the security headers. no-cache is added only where a route
    // set no Cache-Control, so JSON keeps no-store and assets are revalidated.
    m_http->afterRequest([](QHttpServerResponse &&response) {
        for (const auto &[name, value] : securityHeaders())
            response.setHeader(name, value);
        if (!response.hasHeader("Cache-Control"))
            response.setHeader("Cache-Control", "no-cache");
        return std::move(response);
    });
    // Any path with no route gets the same JSON 404 as the routes give.
    m_http->setMissingHandler([](const QHttpServerRequest &, QHttpServerResponder &&responder) {
        write(responder, Status::NotFound, problemBody(QStringLiteral("no such page")));
    });
}

QHttpServerResponse PageServer::asset(const QString &resource, const QByteArray &type) const
{
    QFile file(resource);
    // A resource missing from the build reads as an unknown page.
    if (!file.open(QIODevice::ReadOnly))
        return problem(Status::NotFound, QStringLiteral("no such page"));
    return QHttpServerResponse(type, file.readAll());
}

QHttpServerResponse PageServer::chartJs()
{
    // Read once: it does not change while the station runs.
    if (m_chartJs.isEmpty()) {
        QFile file(m_settings.chartJsPath);
        if (!file.open(QIODevice::ReadOnly))
            return problem(Status::NotFound,
                           QStringLiteral("the plot's library is not installed (%1: %2)")
                               .arg(m_settings.chartJsPath, file.errorString()));
        m_chartJs = file.readAll();
    }
    return QHttpServerResponse("text/javascript; charset=utf-8", m_chartJs);
}

QJsonObject PageServer::slotsJson() const
{
    // The revision is sent as a JSON number, which is a double, so it stays exact up to 2^53.
    return QJsonObject{{QStringLiteral("time"), now()},
                       {QStringLiteral("station_run"), m_state.stationRun},
                       {QStringLiteral("revision"), double(m_state.revision)},
                       {QStringLiteral("slots"), m_state.all}};
}

QJsonObject PageServer::summaryJson(bool latestShiftOnly) const
{
    QJsonObject summary = m_state.summary;
    const QDateTime time = QDateTime::currentDateTimeUtc();
    summary.insert(QStringLiteral("time"), time.toString(Qt::ISODateWithMs));
    QJsonObject station = summary.value(QStringLiteral("station")).toObject();
    const QDateTime started = QDateTime::fromString(station.value(QStringLiteral("started")).toString(), Qt::ISODate);
    // Uptime is worked out at answer time: started at 12:00:00 and asked at 12:01:30 gives 90. A
    // missing or unreadable start gives 0.
    station.insert(QStringLiteral("uptime_seconds"), double(started.isValid() ? started.secsTo(time) : 0));
    summary.insert(QStringLiteral("station"), station);
    if (latestShiftOnly) {
        // The plot's latest stretch only: the page keeps the others.
        QJsonObject shift = summary.value(QStringLiteral("shift")).toObject();
        const QJsonArray buckets = shift.value(QStringLiteral("buckets")).toArray();
        // An empty bucket list stays empty, and otherwise only its last bucket is kept.
        shift.insert(QStringLiteral("buckets"), buckets.isEmpty() ? QJsonArray() : QJsonArray{buckets.last()});
        summary.insert(QStringLiteral("shift"), shift);
    }
    // Tells the page whether actions and records are offered, so it can hide what the station will
    // refuse.
    summary.insert(QStringLiteral("actions"), !m_settings.token.isEmpty());
    summary.insert(QStringLiteral("records"), m_report.has_value());
    if (m_brokerGiven)
        summary.insert(QStringLiteral("broker"),
                       QJsonObject{{QStringLiteral("url"), m_brokerUrl},
                                   {QStringLiteral("connected"), m_brokerConnected},
                                   {QStringLiteral("backlog"), double(m_brokerBacklog)}});
    return summary;
}

QHttpServerResponse PageServer::records(const QHttpServerRequest &request)
{
    if (!m_report)
        return problem(Status::NotFound, QStringLiteral("the station writes no report (--report FILE)"));
    const QUrlQuery query = request.query();
    bool ok = true;
    // With no after= the flag stays true and skipping starts at 0; "x" or "-1" is refused.
    const qlonglong after = query.hasQueryItem(QStringLiteral("after"))
        ? query.queryItemValue(QStringLiteral("after")).toLongLong(&ok)
        : 0;
    if (!ok || after < 0)
        return problem(Status::BadRequest, QStringLiteral("after=N: the number of lines to skip, from 0"));
    const int most = m_settings.limits.recordsPerRequest;
    // With recordsPerRequest 50, a missing limit gives 50 and limit=60 is refused; with 500, a
    // missing limit gives 100.
    const int limit = query.hasQueryItem(QStringLiteral("limit"))
        ? query.queryItemValue(QStringLiteral("limit")).toInt(&ok)
        : std::min(100, most);
    if (!ok || limit < 1 || limit > most)
        return problem(Status::BadRequest, QStringLiteral("limit=N: from 1 to %1 lines").arg(most));
    QList<QByteArray> lines;
    QString error;
    qint64 total = 0;
    // Both reads must succeed, and the error is whichever one failed.
    if (!m_report->linesAfter(after, limit, lines, error) || !m_report->lineCount(total, error))
        return problem(Status::InternalServerError, error);
    QByteArray body;
    // Lines are joined exactly as the report gives them, with nothing added between them.
    for (const QByteArray &line : lines)
        body += line;
    QHttpServerResponse response("application/x-ndjson", body);
    response.setHeader("Cache-Control", "no-store");
    // How far the report goes: the next request asks after this many.
    response.setHeader("Report-Lines", QByteArray::number(total));
    return response;
}

bool PageServer::hostNamesThisStation(const QHttpServerRequest &request, QUrl *authority) const
{
    // The port is the one actually listened on, which may differ from the configured one when that
    // was 0.
    return hostNamesPage(request.value("Host"),
                         PageNames{.address = m_settings.address, .port = m_port, .hostNames = m_ownNames}, authority);
}

bool PageServer::ownOrigin(const QHttpServerRequest &request) const
{
    QUrl host;
    // The parsed Host comes back through the out-parameter, and the Origin must match it.
    if (!hostNamesThisStation(request, &host))
        return false;
    const QByteArray originHeader = request.value("Origin");
    if (originHeader.isEmpty())
        return true; // not a browser's request: the token alone speaks for it
    const QUrl origin(QString::fromLatin1(originHeader), QUrl::StrictMode);
    return origin.scheme() == QLatin1String("http") && origin.port(80) == host.port(80)
        && origin.host().compare(host.host(), Qt::CaseInsensitive) == 0;
}

// A name wins over a number: with names ["a","b"], "b" and "1" both give 1, while "2" and "-1"
// give -1. A slot named "0" is found by name before "0" is read as an index.
int PageServer::findSlot(const QString &slot) const
{
    const qsizetype named = m_slotNames.indexOf(slot);
    if (named >= 0)
        return int(named);
    bool isNumber = false;
    const int index = slot.toInt(&isNumber);
    return isNumber && index >= 0 && index < m_slotNames.size() ? index : -1;
}

void PageServer::action(const QString &slot, const QString &verb, const QHttpServerRequest &request,
                        QHttpServerResponder &&responder)
{
    // Pause is the fallback, and is kept only when the verb is exactly "pause" and the request is
    // no upgrade.
    PageAction::Kind kind = PageAction::Kind::Pause;
    if (verb == QLatin1String("resume"))
        kind = PageAction::Kind::Resume;
    else if (verb == QLatin1String("clear-fault"))
        kind = PageAction::Kind::ClearFault;
    else if (verb != QLatin1String("pause") || isUpgrade(request))
        return write(responder, Status::NotFound, problemBody(QStringLiteral("no such page")));
    if (request.method() != Method::Post)
        return write(responder, Status::MethodNotAllowed, problemBody(QStringLiteral("method not allowed here")),
                     {{"Allow", "POST"}});
    if (request.body().size() > m_settings.limits.maxBodyBytes)
        return write(responder, Status::PayloadTooLarge, problemBody(QStringLiteral("request body too large")));
    // The slot starts as given in the path and becomes the canonical name once found, so refusals
    // journal what was asked and taken actions the real name.
    PageAction asked{.kind = kind, .slot = slot, .from = request.remoteAddress(), .refusal = {}};
    // Each refusal is emitted for the journal before the answer is written. A 401 carries a Bearer
    // challenge.
    auto refuse = [&](PageAction::Refusal refusal, Status status, const QString &message) {
        asked.refusal = refusal;
        emit actionAsked(asked);
        Headers more;
        if (status == Status::Unauthorized)
            more.emplace_back("WWW-Authenticate", "Bearer realm=\"quarnel-station\"");
        write(responder, status, problemBody(message), more);
    };
    if (m_settings.token.isEmpty())
        return refuse(PageAction::Refusal::NoTokenSet, Status::Forbidden,
                      QStringLiteral("this station takes no actions: it was started without --http-token"));
    if (!ownOrigin(request))
        return refuse(PageAction::Refusal::ForeignOrigin, Status::Forbidden,
                      QStringLiteral("actions are taken from the station's own page only"));
    const QByteArray authorization = request.value("Authorization");
    const QByteArray scheme = "Bearer ";
    // The scheme is matched without regard to case, and something must follow "Bearer "; the token
    // is trimmed before the comparison.
    const bool bearer = authorization.size() > scheme.size()
        && authorization.left(scheme.size()).compare(scheme, Qt::CaseInsensitive) == 0;
    if (!bearer || !sameToken(authorization.mid(scheme.size()).trimmed(), m_settings.token))
        return refuse(PageAction::Refusal::BadToken, Status::Unauthorized,
                      QStringLiteral("the operator's token is missing or wrong"));
    const int index = findSlot(slot);
    if (index < 0)
        return refuse(PageAction::Refusal::NoSuchSlot, Status::NotFound, QStringLiteral("no such slot"));
    asked.slot = m_slotNames.at(index);
    // Answered when the station has taken it: the responder waits here.
    auto waiting = std::make_shared<QHttpServerResponder>(std::move(responder));
    // mutable lets the callback set NotNow on its own copy of asked. A taken action answers 200
    // with the slot's JSON, an untaken one 409.
    m_taker(asked, index, [this, asked, waiting](bool taken, const QJsonObject &slotJson) mutable {
        if (!taken) {
            asked.refusal = PageAction::Refusal::NotNow;
            emit actionAsked(asked);
            return write(*waiting, Status::Conflict, problemBody(QStringLiteral("the station has stopped")));
        }
        emit actionAsked(asked);
        write(*waiting, Status::Ok, slotJson);
    });
}

void PageServer::acceptWatchers()
{
    // Drains every upgrade waiting now, since one signal may stand for several.
    while (m_http->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_http->nextPendingWebSocketConnection();
        if (!socket)
            break;
        // The HTTP bounds stop at once: the guard's idle timer would otherwise cut a quiet
        // WebSocket after idleMs.
        if (m_guard)
            m_guard->release(socket->peerAddress(), socket->peerPort());
        const QUrl url = socket->requestUrl();
        const QUrl origin(socket->origin(), QUrl::StrictMode);
        QString why;
        // Checks run in order: path, then the request's authority and any Origin against the page,
        // then the number of watchers.
        if (url.path() != QLatin1String(LivePath)) {
            why = QStringLiteral("no such live path");
        } else if (!hostNamesPage(url.authority(QUrl::FullyEncoded).toLatin1(),
                                  PageNames{.address = m_settings.address, .port = m_port, .hostNames = m_ownNames})
                   || (!socket->origin().isEmpty()
                       && (origin.scheme() != QLatin1String("http") || origin.port(80) != url.port(80)
                           || origin.host().compare(url.host(), Qt::CaseInsensitive) != 0))) {
            why = QStringLiteral("from another site than the station's page");
        } else if (watcherCount() >= m_settings.limits.maxWatchers) {
            why = QStringLiteral("too many watchers");
        }
        QWebSocket *raw = socket.release();
        // Parented to this server, so a socket that is never disconnected still goes with it.
        raw->setParent(this);
        if (!why.isEmpty()) {
            emit clientRefused(raw->peerAddress(), why);
            connect(raw, &QWebSocket::disconnected, raw, &QObject::deleteLater);
            // Closed once Qt's server has let go of the connection: it looks
            // at it once more after the upgrade.
            QMetaObject::invokeMethod(
                raw,
                [raw, why] {
                    QMetaObject::invokeMethod(
                        raw, [raw, why] { raw->close(QWebSocketProtocol::CloseCodePolicyViolated, why); },
                        Qt::QueuedConnection);
                },
                Qt::QueuedConnection);
            continue;
        }
        // It sends nothing the page reads: anything large is cut off.
        raw->setMaxAllowedIncomingMessageSize(1024);
        raw->setMaxAllowedIncomingFrameSize(1024);
        raw->setReadBufferSize(4096);
        auto watcher = std::make_unique<Watcher>();
        watcher->socket = raw;
        // The watcher is found by its socket, and m_watcherCount is kept in step with the list.
        connect(raw, &QWebSocket::disconnected, this, [this, raw] {
            // Not from inside the send that found it gone.
            QMetaObject::invokeMethod(
                this,
                [this, raw] {
                    const auto found = std::find_if(m_watchers.begin(), m_watchers.end(),
                                                    [raw](const auto &w) { return w->socket == raw; });
                    if (found != m_watchers.end())
                        m_watchers.erase(found);
                    m_watcherCount = int(m_watchers.size());
                    raw->deleteLater();
                },
                Qt::QueuedConnection);
        });
        m_watchers.push_back(std::move(watcher));
        m_watcherCount = int(m_watchers.size());
        // The greeting carries the run and the revision but no slots.
        raw->sendTextMessage(QString::fromUtf8(compact(QJsonObject{
            {QStringLiteral("type"), QStringLiteral("hello")},
            {QStringLiteral("time"), now()},
            {QStringLiteral("station_run"), m_state.stationRun},
            {QStringLiteral("revision"), double(m_state.revision)},
        })));
    }
}

void PageServer::publish(const PageUpdate &update)
{
    // The state is stored even with no watchers, so the HTTP answers and later snapshots read it.
    m_state.all = update.all;
    m_state.summary = update.summary;
    m_state.revision = update.revision;
    m_state.stationRun = update.stationRun;
    if (m_watchers.empty() || (update.changed.isEmpty() && !update.summaryChanged))
        return;
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("update")}, {QStringLiteral("time"), now()}};
    if (!update.changed.isEmpty())
        message.insert(QStringLiteral("slots"), update.changed);
    // Only the plot's latest bucket goes in an update; snapshots carry the whole summary.
    if (update.summaryChanged)
        message.insert(QStringLiteral("summary"), summaryJson(true));
    const QByteArray text = compact(message);
    // Every watcher is handed the same text, and send() decides per watcher.
    for (auto &watcher : m_watchers)
        send(*watcher, text);
}

QByteArray PageServer::snapshotMessage() const
{
    return compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("snapshot")},
                               {QStringLiteral("time"), now()},
                               {QStringLiteral("slots"), m_state.all},
                               {QStringLiteral("summary"), summaryJson()}});
}

// With watcherBacklogBytes at 1 MiB, more than 1 MiB unsent marks a watcher behind and drops this
// message. Once it is back under 256 KiB it gets a snapshot in place of what it missed. If it
// stays behind longer than watcherLagMs it is aborted. An empty message comes only from
// housekeeping's check.
void PageServer::send(Watcher &watcher, const QByteArray &message)
{
    QWebSocket &socket = *watcher.socket;
    if (socket.state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 waiting = socket.bytesToWrite();
    if (watcher.behind) {
        // What it missed comes whole once it has taken what waits.
        if (waiting <= m_settings.limits.watcherBacklogBytes / 4) {
            watcher.behind = false;
            socket.sendTextMessage(QString::fromUtf8(snapshotMessage()));
        } else if (watcher.behindSince.elapsed() > m_settings.limits.watcherLagMs) {
            emit clientRefused(socket.peerAddress(), QStringLiteral("watcher too slow"));
            socket.abort();
        }
        return;
    }
    if (waiting > m_settings.limits.watcherBacklogBytes) {
        // A stalled browser: its updates wait in memory no further, and
        // nothing here waits for it.
        watcher.behind = true;
        watcher.behindSince.start();
        return;
    }
    if (!message.isEmpty())
        socket.sendTextMessage(QString::fromUtf8(message));
}

void PageServer::housekeeping()
{
    // Recounted only after a broker change, and only when there is a report and an offset of 0 or
    // more. Only a changed count is published.
    if (m_backlogStale && m_report && m_brokerOffset >= 0) {
        QString error;
        qint64 backlog = 0;
        if (m_report->linesFrom(m_brokerOffset, backlog, error) && backlog != m_brokerBacklog) {
            m_brokerBacklog = backlog;
            publish(PageUpdate{.changed = {},
                               .summaryChanged = true,
                               .all = m_state.all,
                               .summary = m_state.summary,
                               .revision = m_state.revision,
                               .stationRun = m_state.stationRun});
        }
        // Cleared even when the count failed, so the next try waits for the next brokerChanged.
        m_backlogStale = false;
    }
    // Behind watchers are checked each second, so they recover even when no update comes.
    for (auto &watcher : m_watchers) {
        if (watcher->behind)
            send(*watcher, QByteArray());
    }
}

void PageServer::setBroker(const QString &url)
{
    // Adds the broker block to every summary from now on.
    m_brokerGiven = true;
    m_brokerUrl = url;
}

void PageServer::brokerChanged(bool connected, qint64 deliveredOffset)
{
    const bool news = connected != m_brokerConnected;
    m_brokerConnected = connected;
    m_brokerOffset = deliveredOffset;
    // Counted once a second at most: a broker that is away while records
    // pile up costs no more than that.
    m_backlogStale = true;
    // Only a change of connection is published at once; a new offset waits for housekeeping's
    // recount.
    if (news)
        publish(PageUpdate{.changed = {},
                           .summaryChanged = true,
                           .all = m_state.all,
                           .summary = m_state.summary,
                           .revision = m_state.revision,
                           .stationRun = m_state.stationRun});
}

} // namespace quarnel
