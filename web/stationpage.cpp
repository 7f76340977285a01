#include "web/stationpage.h"

#include "station/station.h"
#include "web/connectionguard.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include <cstring>

namespace quarnel {

namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponse::StatusCode;

/// Sent with every answer: no script but the page's own files, nothing
/// framed, no sniffing of types, no referrer.
const QList<std::pair<QByteArray, QByteArray>> &securityHeaders()
{
    static const QList<std::pair<QByteArray, QByteArray>> headers{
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

QHttpServerResponse json(const QJsonObject &body, Status status = Status::Ok)
{
    QHttpServerResponse response("application/json", QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n', status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

QHttpServerResponse problem(Status status, const QString &message)
{
    return json(QJsonObject{{QStringLiteral("error"), message}}, status);
}

QHttpServerResponse methodNotAllowed(const QByteArray &allowed)
{
    QHttpServerResponse response = problem(Status::MethodNotAllowed, QStringLiteral("method not allowed here"));
    response.setHeader("Allow", allowed);
    return response;
}

QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

bool isUpgrade(const QHttpServerRequest &request)
{
    return request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

} // namespace

QString describeAction(const PageAction &action)
{
    const QString from = action.from.toString();
    if (action.taken()) {
        switch (action.kind) {
        case PageAction::Kind::Pause:
            return QStringLiteral("slot %1 paused from %2").arg(action.slot, from);
        case PageAction::Kind::Resume:
            return QStringLiteral("slot %1 resumed from %2").arg(action.slot, from);
        case PageAction::Kind::ClearFault:
            return QStringLiteral("slot %1's fault cleared from %2").arg(action.slot, from);
        }
    }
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
    const QString what = action.kind == PageAction::Kind::Pause ? QStringLiteral("pause")
        : action.kind == PageAction::Kind::Resume               ? QStringLiteral("resume")
                                                                : QStringLiteral("clearing the fault");
    return QStringLiteral("%1 of slot %2 from %3 refused: %4").arg(what, action.slot, from, why);
}

struct StationPage::Watcher {
    QWebSocket *socket = nullptr;
    bool behind = false; ///< missing updates until it takes what waits
    QElapsedTimer behindSince;
};

namespace {

QList<SlotStatus> slotsOf(const Station &station)
{
    QList<SlotStatus> statuses;
    for (int i = 0; i < station.slotCount(); ++i)
        statuses.append(station.slot(i));
    return statuses;
}

} // namespace

StationPage::StationPage(Station &station, PageSettings settings, QObject *parent)
    : QObject(parent)
    , SlotBoard(slotsOf(station), settings.context)
    , m_station(station)
    , m_settings(std::move(settings))
{
    if (!m_settings.reportPath.isEmpty())
        m_report.emplace(m_settings.reportPath);
    m_dirty.assign(std::size_t(slotCount()), false);
    setOnChange([this](int slot) { slotChanged(slot); });
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(m_settings.limits.updateMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &StationPage::flush);
    m_housekeeping.setInterval(1000);
    connect(&m_housekeeping, &QTimer::timeout, this, &StationPage::housekeeping);
    connect(&m_http, &QHttpServer::newWebSocketConnection, this, &StationPage::acceptWatchers);
    addRoutes();
}

StationPage::~StationPage()
{
    for (auto &watcher : m_watchers) {
        watcher->socket->disconnect(this);
        watcher->socket->abort();
        delete watcher->socket;
    }
}

bool StationPage::listen(QString &error)
{
    auto guard = std::make_unique<ConnectionGuard>(m_settings.limits);
    if (!guard->listen(m_settings.address, m_settings.port)) {
        error = QStringLiteral("cannot listen for the station page on %1: %2")
                    .arg(listenAddressText(m_settings.address, m_settings.port), guard->errorString());
        return false;
    }
    connect(guard.get(), &ConnectionGuard::refused, this, &StationPage::clientRefused);
    m_guard = guard.release();
    m_http.bind(m_guard);
    m_housekeeping.start();
    return true;
}

quint16 StationPage::port() const { return m_guard ? m_guard->serverPort() : 0; }

QString StationPage::url() const
{
    QHostAddress shown = m_settings.address;
    if (shown == QHostAddress(QHostAddress::AnyIPv4) || shown == QHostAddress(QHostAddress::AnyIPv6)
        || shown == QHostAddress(QHostAddress::Any))
        shown = QHostAddress(QHostAddress::LocalHost);
    return QStringLiteral("http://%1/").arg(listenAddressText(shown, port()));
}

void StationPage::addRoutes()
{
    // Every path takes every method here, and says 405 itself for the ones
    // it does not take: Qt's router would answer those 404.
    auto get = [this](auto produce) {
        return [this, produce](const QHttpServerRequest &request) -> Response {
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
    m_http.route("/", get([this](const QHttpServerRequest &) {
                     return asset(QStringLiteral(":/page/index.html"), "text/html; charset=utf-8");
                 }));
    m_http.route("/station.css", get([this](const QHttpServerRequest &) {
                     return asset(QStringLiteral(":/page/station.css"), "text/css; charset=utf-8");
                 }));
    m_http.route("/station.js", get([this](const QHttpServerRequest &) {
                     return asset(QStringLiteral(":/page/station.js"), "text/javascript; charset=utf-8");
                 }));
    m_http.route("/icon.svg", get([this](const QHttpServerRequest &) {
                     return asset(QStringLiteral(":/page/icon.svg"), "image/svg+xml");
                 }));
    m_http.route("/chart.js", get([this](const QHttpServerRequest &) { return chartJs(); }));
    m_http.route("/api/slots", get([this](const QHttpServerRequest &) { return slotsResponse(); }));
    m_http.route("/api/summary", get([this](const QHttpServerRequest &) { return json(summaryJson()); }));
    m_http.route("/api/records", get([this](const QHttpServerRequest &request) { return records(request); }));
    m_http.route("/api/slots/<arg>/<arg>",
                 [this](const QString &slot, const QString &verb, const QHttpServerRequest &request) {
                     return action(slot, verb, request);
                 });
    // The live updates: an upgrade is handed to the WebSocket server once
    // this returns without a word; anything else is told to upgrade.
    m_http.route(LivePath, [](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        if (isUpgrade(request))
            return;
        QList<std::pair<QByteArray, QByteArray>> headers = securityHeaders();
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Upgrade", "websocket");
        headers.emplace_back("Connection", "Upgrade");
        const QByteArray body = "{\"error\":\"this is the page's WebSocket: connect with ws://\"}\n";
        headers.emplace_back("Content-Length", QByteArray::number(body.size()));
        responder.writeStatusLine(QHttpServerResponder::StatusCode::UpgradeRequired);
        for (const auto &[name, value] : headers)
            responder.writeHeader(name, value);
        responder.writeBody(body);
    });
    m_http.afterRequest([](QHttpServerResponse &&response) {
        for (const auto &[name, value] : securityHeaders())
            response.setHeader(name, value);
        if (!response.hasHeader("Cache-Control"))
            response.setHeader("Cache-Control", "no-cache");
        return std::move(response);
    });
    m_http.setMissingHandler([](const QHttpServerRequest &, QHttpServerResponder &&responder) {
        const QByteArray body = "{\"error\":\"no such page\"}\n";
        QList<std::pair<QByteArray, QByteArray>> headers = securityHeaders();
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Content-Length", QByteArray::number(body.size()));
        headers.emplace_back("Cache-Control", "no-store");
        responder.writeStatusLine(QHttpServerResponder::StatusCode::NotFound);
        for (const auto &[name, value] : headers)
            responder.writeHeader(name, value);
        responder.writeBody(body);
    });
}

QHttpServerResponse StationPage::asset(const QString &resource, const QByteArray &type) const
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return problem(Status::NotFound, QStringLiteral("no such page"));
    return QHttpServerResponse(type, file.readAll());
}

QHttpServerResponse StationPage::chartJs()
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

QHttpServerResponse StationPage::slotsResponse() const
{
    QJsonArray all;
    for (int i = 0; i < slotCount(); ++i)
        all.append(slotJson(i));
    return json(QJsonObject{{QStringLiteral("time"), now()},
                            {QStringLiteral("station_run"), context().stationRun},
                            {QStringLiteral("revision"), double(revision())},
                            {QStringLiteral("slots"), all}});
}

QJsonObject StationPage::summaryJson() const
{
    const QDateTime time = QDateTime::currentDateTimeUtc();
    QJsonObject tags;
    for (auto tag = m_station.policy().tags.cbegin(); tag != m_station.policy().tags.cend(); ++tag)
        tags.insert(tag.key(), tag.value());
    QJsonObject firmwareJson{{QStringLiteral("file"), context().file},
                             {QStringLiteral("sha256"), context().fileSha256}};
    if (!context().signatureKeyId.isEmpty())
        firmwareJson.insert(QStringLiteral("signing_key_id"), context().signatureKeyId);
    if (!context().trustedComment.isEmpty())
        firmwareJson.insert(QStringLiteral("trusted_comment"), context().trustedComment);
    QJsonObject summary{
        {QStringLiteral("time"), time.toString(Qt::ISODateWithMs)},
        {QStringLiteral("station"),
         QJsonObject{{QStringLiteral("host"), context().host},
                     {QStringLiteral("station_run"), context().stationRun},
                     {QStringLiteral("quarnel_version"), context().quarnelVersion},
                     {QStringLiteral("started"), started().toString(Qt::ISODateWithMs)},
                     {QStringLiteral("uptime_seconds"), double(started().secsTo(time))},
                     {QStringLiteral("slots"), slotCount()},
                     {QStringLiteral("tags"), tags},
                     {QStringLiteral("stopped"), stationStopped()}}},
        {QStringLiteral("firmware"), firmwareJson},
        {QStringLiteral("totals"), totalsJson()},
        {QStringLiteral("shift"), shiftJson(time)},
        {QStringLiteral("actions"), !m_settings.token.isEmpty()},
        {QStringLiteral("lot"), lotJson()},
        {QStringLiteral("records"), m_report.has_value()},
    };
    if (m_brokerGiven)
        summary.insert(QStringLiteral("broker"),
                       QJsonObject{{QStringLiteral("url"), m_brokerUrl},
                                   {QStringLiteral("connected"), m_brokerConnected},
                                   {QStringLiteral("backlog"), double(m_brokerBacklog)}});
    return summary;
}

QJsonValue StationPage::lotJson() const
{
    const StationPolicy &policy = m_station.policy();
    if (policy.lot.isEmpty() && lastLot().isEmpty())
        return QJsonValue();
    QJsonObject lot{{QStringLiteral("lot"), policy.lot}, {QStringLiteral("size"), policy.lotSize}};
    if (!lastLot().isEmpty())
        lot.insert(QStringLiteral("ended"), lastLot());
    return lot;
}

QHttpServerResponse StationPage::records(const QHttpServerRequest &request)
{
    if (!m_report)
        return problem(Status::NotFound, QStringLiteral("the station writes no report (--report FILE)"));
    const QUrlQuery query = request.query();
    bool ok = true;
    const qlonglong after = query.hasQueryItem(QStringLiteral("after"))
        ? query.queryItemValue(QStringLiteral("after")).toLongLong(&ok)
        : 0;
    if (!ok || after < 0)
        return problem(Status::BadRequest, QStringLiteral("after=N: the number of lines to skip, from 0"));
    const int most = m_settings.limits.recordsPerRequest;
    const int limit = query.hasQueryItem(QStringLiteral("limit"))
        ? query.queryItemValue(QStringLiteral("limit")).toInt(&ok)
        : std::min(100, most);
    if (!ok || limit < 1 || limit > most)
        return problem(Status::BadRequest, QStringLiteral("limit=N: from 1 to %1 lines").arg(most));
    QList<QByteArray> lines;
    QString error;
    qint64 total = 0;
    if (!m_report->linesAfter(after, limit, lines, error) || !m_report->lineCount(total, error))
        return problem(Status::InternalServerError, error);
    QByteArray body;
    for (const QByteArray &line : lines)
        body += line;
    QHttpServerResponse response("application/x-ndjson", body);
    response.setHeader("Cache-Control", "no-store");
    // How far the report goes: the next request asks after this many.
    response.setHeader("Report-Lines", QByteArray::number(total));
    return response;
}

bool StationPage::namesThisStation(const QString &host, int port) const
{
    if (port != this->port())
        return false;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host.startsWith(u'[') ? host.mid(1, host.size() - 2) : host);
    if (!address.isNull()) {
        if (address.isLoopback())
            return true;
        const QList<QHostAddress> own = QNetworkInterface::allAddresses();
        return std::any_of(own.cbegin(), own.cend(), [&](const QHostAddress &a) { return a.isEqual(address); });
    }
    // This host's name, alone or with its domain.
    const QString name = QSysInfo::machineHostName();
    return !name.isEmpty()
        && (host.compare(name, Qt::CaseInsensitive) == 0 || host.startsWith(name + u'.', Qt::CaseInsensitive));
}

bool StationPage::ownOrigin(const QHttpServerRequest &request) const
{
    const QUrl host(QStringLiteral("http://") + QString::fromLatin1(request.value("Host")), QUrl::StrictMode);
    if (!host.isValid() || host.host().isEmpty() || !host.path().isEmpty() || !host.userInfo().isEmpty())
        return false;
    if (!namesThisStation(host.host(QUrl::FullyEncoded), host.port(80)))
        return false;
    const QByteArray originHeader = request.value("Origin");
    if (originHeader.isEmpty())
        return true; // not a browser's request: the token alone speaks for it
    const QUrl origin(QString::fromLatin1(originHeader), QUrl::StrictMode);
    return origin.scheme() == QLatin1String("http") && origin.port(80) == host.port(80)
        && origin.host().compare(host.host(), Qt::CaseInsensitive) == 0;
}

QHttpServerResponse StationPage::action(const QString &slot, const QString &verb, const QHttpServerRequest &request)
{
    PageAction::Kind kind = PageAction::Kind::Pause;
    if (verb == QLatin1String("resume"))
        kind = PageAction::Kind::Resume;
    else if (verb == QLatin1String("clear-fault"))
        kind = PageAction::Kind::ClearFault;
    else if (verb != QLatin1String("pause"))
        return problem(Status::NotFound, QStringLiteral("no such page"));
    if (request.method() != Method::Post)
        return methodNotAllowed("POST");
    if (request.body().size() > m_settings.limits.maxBodyBytes)
        return problem(Status::PayloadTooLarge, QStringLiteral("request body too large"));
    PageAction asked{.kind = kind, .slot = slot, .from = request.remoteAddress(), .refusal = {}};
    auto refuse = [&](PageAction::Refusal refusal, Status status, const QString &message) {
        asked.refusal = refusal;
        emit actionAsked(asked);
        QHttpServerResponse response = problem(status, message);
        if (status == Status::Unauthorized)
            response.setHeader("WWW-Authenticate", "Bearer realm=\"quarnel-station\"");
        return response;
    };
    if (m_settings.token.isEmpty())
        return refuse(PageAction::Refusal::NoTokenSet, Status::Forbidden,
                      QStringLiteral("this station takes no actions: it was started without --http-token"));
    if (!ownOrigin(request))
        return refuse(PageAction::Refusal::ForeignOrigin, Status::Forbidden,
                      QStringLiteral("actions are taken from the station's own page only"));
    const QByteArray authorization = request.value("Authorization");
    const QByteArray scheme = "Bearer ";
    const bool bearer = authorization.size() > scheme.size()
        && authorization.left(scheme.size()).compare(scheme, Qt::CaseInsensitive) == 0;
    if (!bearer || !sameToken(authorization.mid(scheme.size()).trimmed(), m_settings.token))
        return refuse(PageAction::Refusal::BadToken, Status::Unauthorized,
                      QStringLiteral("the operator's token is missing or wrong"));
    const int index = find(slot);
    if (index < 0)
        return refuse(PageAction::Refusal::NoSuchSlot, Status::NotFound, QStringLiteral("no such slot"));
    asked.slot = view(index).name;
    const bool done = kind == PageAction::Kind::ClearFault
        ? !m_station.isFinished() && m_station.clearFault(index)
        : m_station.setPaused(index, kind == PageAction::Kind::Pause);
    if (!done)
        return refuse(PageAction::Refusal::NotNow, Status::Conflict, QStringLiteral("the station has stopped"));
    emit actionAsked(asked);
    return json(slotJson(index));
}

void StationPage::acceptWatchers()
{
    while (m_http.hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_http.nextPendingWebSocketConnection();
        if (!socket)
            break;
        if (m_guard)
            m_guard->release(socket->peerAddress(), socket->peerPort());
        const QUrl url = socket->requestUrl();
        QString why;
        const QUrl origin(socket->origin(), QUrl::StrictMode);
        if (url.path() != QLatin1String(LivePath)) {
            why = QStringLiteral("no such live path");
        } else if (!namesThisStation(url.host(QUrl::FullyEncoded), url.port(80))
                   || (!socket->origin().isEmpty()
                       && (origin.scheme() != QLatin1String("http") || origin.port(80) != url.port(80)
                           || origin.host().compare(url.host(), Qt::CaseInsensitive) != 0))) {
            why = QStringLiteral("from another site than the station's page");
        } else if (watcherCount() >= m_settings.limits.maxWatchers) {
            why = QStringLiteral("too many watchers");
        }
        QWebSocket *raw = socket.release();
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
        connect(raw, &QWebSocket::disconnected, this, [this, raw] {
            // Not from inside the send that found it gone.
            QMetaObject::invokeMethod(
                this,
                [this, raw] {
                    const auto found = std::find_if(m_watchers.begin(), m_watchers.end(),
                                                    [raw](const auto &w) { return w->socket == raw; });
                    if (found != m_watchers.end())
                        m_watchers.erase(found);
                    raw->deleteLater();
                },
                Qt::QueuedConnection);
        });
        m_watchers.push_back(std::move(watcher));
        raw->sendTextMessage(QString::fromUtf8(compact(QJsonObject{
            {QStringLiteral("type"), QStringLiteral("hello")},
            {QStringLiteral("time"), now()},
            {QStringLiteral("station_run"), context().stationRun},
            {QStringLiteral("revision"), double(revision())},
        })));
    }
}

void StationPage::slotChanged(int slot)
{
    if (slot < 0)
        m_summaryDirty = true;
    else
        m_dirty[std::size_t(slot)] = true;
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

QByteArray StationPage::snapshotMessage(const char *type) const
{
    QJsonArray all;
    for (int i = 0; i < slotCount(); ++i)
        all.append(slotJson(i));
    return compact(QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)},
                               {QStringLiteral("time"), now()},
                               {QStringLiteral("slots"), all},
                               {QStringLiteral("summary"), summaryJson()}});
}

void StationPage::flush()
{
    QJsonArray changedSlots;
    for (int index = 0; index < slotCount(); ++index) {
        if (!m_dirty[std::size_t(index)])
            continue;
        m_dirty[std::size_t(index)] = false;
        if (!m_watchers.empty())
            changedSlots.append(slotJson(index, view(index).recordRevision > m_lastFlushed));
    }
    if (m_watchers.empty() || (changedSlots.isEmpty() && !m_summaryDirty)) {
        m_summaryDirty = false;
        m_lastFlushed = revision();
        return;
    }
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("update")}, {QStringLiteral("time"), now()}};
    if (!changedSlots.isEmpty())
        message.insert(QStringLiteral("slots"), changedSlots);
    if (m_summaryDirty) {
        QJsonObject summary = summaryJson();
        // The plot's latest stretch only: the page keeps the others.
        summary.insert(QStringLiteral("shift"), shiftJson(QDateTime::currentDateTimeUtc(), true));
        message.insert(QStringLiteral("summary"), summary);
    }
    m_summaryDirty = false;
    m_lastFlushed = revision();
    const QByteArray text = compact(message);
    for (auto &watcher : m_watchers)
        send(*watcher, text);
}

void StationPage::send(Watcher &watcher, const QByteArray &message)
{
    QWebSocket &socket = *watcher.socket;
    if (socket.state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 waiting = socket.bytesToWrite();
    if (watcher.behind) {
        // What it missed comes whole once it has taken what waits.
        if (waiting <= m_settings.limits.watcherBacklogBytes / 4) {
            watcher.behind = false;
            socket.sendTextMessage(QString::fromUtf8(snapshotMessage("snapshot")));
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

void StationPage::housekeeping()
{
    if (m_backlogStale && m_report && m_brokerOffset >= 0) {
        QString error;
        qint64 backlog = 0;
        if (m_report->linesFrom(m_brokerOffset, backlog, error) && backlog != m_brokerBacklog) {
            m_brokerBacklog = backlog;
            slotChanged(-1);
        }
        m_backlogStale = false;
    }
    for (auto &watcher : m_watchers) {
        if (watcher->behind)
            send(*watcher, QByteArray());
    }
}

void StationPage::setBroker(const QString &url)
{
    m_brokerGiven = true;
    m_brokerUrl = url;
    slotChanged(-1);
}

void StationPage::brokerChanged(bool connected, qint64 deliveredOffset)
{
    if (connected != m_brokerConnected)
        slotChanged(-1);
    m_brokerConnected = connected;
    m_brokerOffset = deliveredOffset;
    // Counted once a second at most: a broker that is away while records
    // pile up costs no more than that.
    m_backlogStale = true;
}

} // namespace quarnel
