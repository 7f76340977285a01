#include "web/stationpage.h"

#include "station/station.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QSslSocket>

#include <mutex>

namespace quarnel {

namespace {

QList<SlotStatus> slotsOf(const Station &station)
{
    QList<SlotStatus> statuses;
    for (int i = 0; i < station.slotCount(); ++i)
        statuses.append(station.slot(i));
    return statuses;
}

qint64 shiftBucketNow() { return QDateTime::currentSecsSinceEpoch() / SlotBoard::BucketSeconds; }

QLoggingCategory::CategoryFilter filterBefore = nullptr;

/// Qt's TLS warnings off: Qt's HTTP server and each WebSocket make a TLS
/// setting they never use here, and with the certificate-only backend Qt
/// says twice, each time, that it cannot make that setting's key. Nothing
/// here uses TLS through Qt.
void withoutTlsWarnings(QLoggingCategory *category)
{
    if (filterBefore)
        filterBefore(category);
    if (qstrcmp(category->categoryName(), "qt.network.ssl") == 0)
        category->setEnabled(QtWarningMsg, false);
}

} // namespace

StationPage::StationPage(Station &station, PageSettings settings, QObject *parent)
    : QObject(parent)
    , SlotBoard(slotsOf(station), settings.context)
    , m_station(station)
    , m_settings(std::move(settings))
{
    m_dirty.assign(std::size_t(slotCount()), false);
    for (int i = 0; i < slotCount(); ++i)
        m_slotJson.push_back(slotJson(i));
    setOnChange([this](int slot) { slotChanged(slot); });
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(m_settings.limits.updateMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &StationPage::flush);
    // The plot moves on every ten minutes, boards or none.
    m_clock.setInterval(1000);
    connect(&m_clock, &QTimer::timeout, this, [this] {
        if (shiftBucketNow() != m_shiftBucket)
            slotChanged(-1);
    });
    m_thread.setObjectName(QStringLiteral("station page"));
}

StationPage::~StationPage() { stopServer(); }

void StationPage::stopServer()
{
    if (!m_anchor)
        return;
    // The server goes in its own thread; nothing it posts here after that
    // can come.
    QMetaObject::invokeMethod(
        m_anchor,
        [server = m_server, anchor = m_anchor] {
            delete server;
            anchor->deleteLater();
        },
        Qt::BlockingQueuedConnection);
    m_server = nullptr;
    m_anchor = nullptr;
    m_thread.quit();
    m_thread.wait();
}

bool StationPage::listen(QString &error)
{
    // The page is plain HTTP, yet Qt's HTTP server and its WebSockets make
    // TLS settings as they are made: with Qt's certificate-only backend
    // (unless the program chose one before) no TLS library runs, or keeps
    // state, in the page's thread.
    QSslSocket::setActiveBackend(QStringLiteral("cert-only"));
    static std::once_flag quiet;
    std::call_once(quiet, [] { filterBefore = QLoggingCategory::installFilter(withoutTlsWarnings); });
    QStringList names;
    for (int i = 0; i < slotCount(); ++i)
        names.append(view(i).name);
    m_thread.start();
    m_anchor = new QObject;
    m_anchor->moveToThread(&m_thread);
    // An action with the token is taken here, in the station's thread.
    auto taker = [this](const PageAction &action, int slot, std::function<void(bool, QJsonObject)> done) {
        QMetaObject::invokeMethod(
            this, [this, action, slot, done] { take(action, slot, done); }, Qt::QueuedConnection);
    };
    bool listening = false;
    // Made in its thread, where its sockets and its WebSocket server live.
    QMetaObject::invokeMethod(
        m_anchor,
        [&] {
            m_server = new PageServer(m_settings, names, taker);
            listening = m_server->listen(error);
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        stopServer();
        return false;
    }
    connect(m_server, &PageServer::actionAsked, this, &StationPage::actionAsked);
    connect(m_server, &PageServer::clientRefused, this, &StationPage::clientRefused);
    m_summaryDirty = true;
    flush();
    m_clock.start();
    return true;
}

quint16 StationPage::port() const { return m_server ? m_server->port() : 0; }

int StationPage::watcherCount() const { return m_server ? m_server->watcherCount() : 0; }

QString StationPage::url() const
{
    QHostAddress shown = m_settings.address;
    if (shown == QHostAddress(QHostAddress::AnyIPv4) || shown == QHostAddress(QHostAddress::AnyIPv6)
        || shown == QHostAddress(QHostAddress::Any))
        shown = QHostAddress(QHostAddress::LocalHost);
    return QStringLiteral("http://%1/").arg(listenAddressText(shown, port()));
}

void StationPage::take(const PageAction &action, int slot, std::function<void(bool, QJsonObject)> done)
{
    bool taken = false;
    if (action.kind == PageAction::Kind::ClearFault)
        taken = !m_station.isFinished() && m_station.clearFault(slot);
    else
        taken = m_station.setPaused(slot, action.kind == PageAction::Kind::Pause);
    const QJsonObject json = slotJson(slot);
    // Answered in the server's thread, with the slot as it is now.
    if (m_server)
        QMetaObject::invokeMethod(
            m_server, [done, taken, json] { done(taken, json); }, Qt::QueuedConnection);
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

void StationPage::flush()
{
    if (!m_server)
        return;
    PageUpdate update;
    for (int index = 0; index < slotCount(); ++index) {
        if (!m_dirty[std::size_t(index)])
            continue;
        m_dirty[std::size_t(index)] = false;
        m_slotJson[std::size_t(index)] = slotJson(index);
        QJsonObject changed = m_slotJson[std::size_t(index)];
        // A record goes to the watchers once, with the change that made it.
        if (view(index).recordRevision <= m_lastFlushed)
            changed.remove(QStringLiteral("last_record"));
        update.changed.append(changed);
    }
    if (update.changed.isEmpty() && !m_summaryDirty)
        return;
    update.summaryChanged = m_summaryDirty;
    m_summaryDirty = false;
    m_lastFlushed = revision();
    m_shiftBucket = shiftBucketNow();
    for (const QJsonObject &slot : m_slotJson)
        update.all.append(slot);
    update.summary = summaryJson();
    update.revision = revision();
    update.stationRun = context().stationRun;
    // The JSON is implicitly shared: the server's copy costs a count.
    QMetaObject::invokeMethod(
        m_server, [server = m_server, update] { server->publish(update); }, Qt::QueuedConnection);
}

QJsonObject StationPage::summaryJson() const
{
    const QDateTime time = QDateTime::currentDateTimeUtc();
    QJsonObject tags;
    for (auto tag = m_station.policy().tags.cbegin(); tag != m_station.policy().tags.cend(); ++tag)
        tags.insert(tag.key(), tag.value());
    QJsonObject firmware{{QStringLiteral("file"), context().file}, {QStringLiteral("sha256"), context().fileSha256}};
    if (!context().signatureKeyId.isEmpty())
        firmware.insert(QStringLiteral("signing_key_id"), context().signatureKeyId);
    if (!context().trustedComment.isEmpty())
        firmware.insert(QStringLiteral("trusted_comment"), context().trustedComment);
    return QJsonObject{
        {QStringLiteral("station"),
         QJsonObject{{QStringLiteral("host"), context().host},
                     {QStringLiteral("station_run"), context().stationRun},
                     {QStringLiteral("quarnel_version"), context().quarnelVersion},
                     {QStringLiteral("started"), started().toString(Qt::ISODateWithMs)},
                     {QStringLiteral("slots"), slotCount()},
                     {QStringLiteral("tags"), tags},
                     {QStringLiteral("stopped"), stationStopped()}}},
        {QStringLiteral("firmware"), firmware},
        {QStringLiteral("totals"), totalsJson()},
        {QStringLiteral("shift"), shiftJson(time)},
        {QStringLiteral("lot"), lotJson()},
    };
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

void StationPage::setBroker(const QString &url)
{
    if (m_server)
        QMetaObject::invokeMethod(
            m_server, [server = m_server, url] { server->setBroker(url); }, Qt::QueuedConnection);
    slotChanged(-1);
}

void StationPage::brokerChanged(bool connected, qint64 deliveredOffset)
{
    if (m_server)
        QMetaObject::invokeMethod(
            m_server,
            [server = m_server, connected, deliveredOffset] { server->brokerChanged(connected, deliveredOffset); },
            Qt::QueuedConnection);
}

} // namespace quarnel
