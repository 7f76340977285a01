#include "publish/mqttpublisher.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QUrl>

#include <mosquitto.h>

namespace quarnel {

namespace {

// Refused records are offered again from the longest reconnect delay on,
// twice as late each round they stay refused, at most this late.
constexpr int RetryDelayMax = 600; // seconds

} // namespace

MqttPublisher::MqttPublisher(const MqttSettings &settings, const QString &reportPath, QObject *parent)
    : QObject(parent)
    , m_spool(reportPath, offsetPath(reportPath, settings), legacyOffsetPath(reportPath))
    , m_connection(settings)
    , m_states(m_connection)
{
    connect(&m_spool, &ReportSpool::delivered, this, &MqttPublisher::delivered);
    connect(&m_spool, &ReportSpool::status, this, [this](const SpoolStatus &spool) {
        if (spool.kind == SpoolStatus::Kind::ReportRestarted)
            m_out.clear(); // acknowledgements of lines no longer in the report
        emit status({.kind = BrokerStatus::Kind::Spool, .spool = spool});
    });
    connect(&m_connection, &MqttConnection::status, this, &MqttPublisher::status);
    connect(&m_states, &SlotStatePublisher::status, this, &MqttPublisher::status);
    // The states first (SlotStatePublisher connected to it before), then
    // the records.
    connect(&m_connection, &MqttConnection::connectedChanged, this, [this](bool connected) {
        if (connected) {
            retrySetAside();
            fill();
        }
        emit connectedChanged(connected);
    });
    connect(&m_connection, &MqttConnection::acknowledged, this, &MqttPublisher::onAcknowledged);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &MqttPublisher::retrySetAside);
}

MqttPublisher::~MqttPublisher() = default;

QString MqttPublisher::legacyOffsetPath(const QString &reportPath)
{
    return reportPath + QStringLiteral(".mqtt-offset");
}

QString MqttPublisher::offsetPath(const QString &reportPath, const MqttSettings &settings)
{
    // One-to-one, so that no two brokers or prefixes share a file: '_'
    // separates, and is encoded within.
    const QByteArray safe = "-.";
    const QString prefix = settings.topicPrefix.isEmpty() ? defaultMqttTopicPrefix() : settings.topicPrefix;
    QByteArray key = QUrl::toPercentEncoding(settings.host.toLower(), safe) + '_' + QByteArray::number(settings.port)
        + '_' + QUrl::toPercentEncoding(prefix, safe);
    // Well within a file name's 255 bytes, with ".set-aside" and QSaveFile's
    // temporary suffix.
    constexpr qsizetype Longest = 160;
    if (key.size() > Longest)
        key = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32);
    return legacyOffsetPath(reportPath) + u'.' + QString::fromLatin1(key);
}

QString MqttPublisher::recordTopic(const QString &slot) const
{
    return settings().topicPrefix + u'/' + mqttTopicLevel(slot) + QStringLiteral("/record");
}

PublisherProblem MqttPublisher::start()
{
    if (m_started)
        return {.kind = PublisherProblem::Kind::AlreadyStarted};
    QString error;
    if (!checkMqttTopicPrefix(settings().topicPrefix, error))
        return {.kind = PublisherProblem::Kind::BadTopicPrefix, .detail = error};
    // Every check before anything is written: a refused start changes no file.
    if (const SpoolProblem problem = m_spool.open(); problem.kind != SpoolProblem::Kind::None)
        return {.kind = PublisherProblem::Kind::Spool, .spool = problem};
    if (PublisherProblem problem = m_connection.prepare())
        return problem;
    if (const SpoolProblem problem = m_spool.begin(); problem.kind != SpoolProblem::Kind::None)
        return {.kind = PublisherProblem::Kind::Spool, .spool = problem};
    m_started = true;
    m_connection.open();
    return {};
}

void MqttPublisher::recordsAppended() { fill(); }

void MqttPublisher::reportRotated()
{
    m_spool.followRotation();
    fill();
}

void MqttPublisher::publishState(const QString &slot, SlotState state, int percent)
{
    m_states.publishState(slot, state, percent);
}

void MqttPublisher::fill()
{
    if (!m_started || !m_connection.isConnected() || m_connection.isClosing())
        return;
    while (const std::optional<ReportSpool::Line> line = m_spool.next())
        publishRecord(*line, false);
}

void MqttPublisher::publishRecord(const ReportSpool::Line &line, bool retry)
{
    const QString topic = recordTopic(line.record.slotName);
    QString error;
    const int mid = m_connection.publish(topic, line.text, false, &error);
    const Out out{.id = line.id, .start = line.start, .text = line.text, .record = line.record, .retry = retry};
    if (mid < 0) {
        // Not to be sent as it is (too big for the broker, say): aside, so
        // that the others go on.
        setAside(out, BrokerStatus::Kind::RecordNotSent, 0, error);
        return;
    }
    m_out.insert(mid, out);
}

void MqttPublisher::setAside(const Out &out, BrokerStatus::Kind kind, int code, const QString &detail)
{
    // A round of offering the set-aside ones again ends at the first that
    // is still refused.
    if (out.retry)
        m_retrying = false;
    if (m_spool.refused(out.id))
        emit status({.kind = kind,
                     .code = code,
                     .detail = detail,
                     .recordId = out.record.recordId,
                     .topic = recordTopic(out.record.slotName),
                     .offset = out.start});
    scheduleRetry();
}

void MqttPublisher::onAcknowledged(int mid, int reason)
{
    const auto found = m_out.constFind(mid);
    if (found != m_out.cend()) {
        const Out out = found.value();
        m_out.erase(found);
        if (reason >= 0x80) {
            // Kept, and offered again later: what a broker's rules refuse now
            // they may let through once someone fixed them.
            setAside(out, BrokerStatus::Kind::RecordRefused, reason,
                     QString::fromUtf8(mosquitto_reason_string(reason)));
        } else {
            m_spool.acknowledged(out.id);
            if (m_spool.setAsideCount() == 0) {
                m_retrying = false;
                m_retryDelay = 0;
            } else if (out.retry && m_retrying) {
                offerSetAside();
            }
        }
        fill();
    }
    // Once it is counted: whoever waits for the last one checks what is left.
    emit acknowledged();
}

void MqttPublisher::scheduleRetry()
{
    if (m_retryTimer.isActive())
        return;
    const int first = qMax(1, m_connection.settings().reconnectDelayMax);
    m_retryDelay = m_retryDelay == 0 ? first : qMin(qMax(first, RetryDelayMax), m_retryDelay * 2);
    m_retryTimer.start(m_retryDelay * 1000);
}

void MqttPublisher::retrySetAside()
{
    if (!m_started || !m_connection.isConnected() || m_connection.isClosing())
        return;
    m_retrying = m_spool.setAsideCount() > 0;
    offerSetAside();
}

void MqttPublisher::offerSetAside()
{
    // A window's worth at a time, the next as these are taken.
    for (const ReportSpool::Line &line : m_spool.takeSetAside(Window - m_spool.setAsideOutCount()))
        publishRecord(line, true);
}

bool MqttPublisher::allAcknowledged()
{
    return m_spool.idle() && m_states.allAcknowledged() && !m_connection.statusOut();
}

bool MqttPublisher::drain(int waitSeconds)
{
    fill();
    if (!allAcknowledged()) {
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &MqttPublisher::acknowledged, &loop, [this, &loop] {
            if (allAcknowledged())
                loop.quit();
        });
        timeout.start(qMax(0, waitSeconds) * 1000);
        loop.exec();
    }
    // What was acknowledged is on disk when this returns.
    m_spool.save();
    return allAcknowledged();
}

void MqttPublisher::stop(int waitSeconds)
{
    m_connection.close(waitSeconds);
    m_states.stop();
    m_retryTimer.stop();
    m_spool.save();
}

} // namespace quarnel
