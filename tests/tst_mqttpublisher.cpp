// The broker publisher against the real mosquitto, started here on
// 127.0.0.1 and a free port, and watched with mosquitto_sub.

#include "cli/brokerstates.h"
#include "cli/brokerwords.h"
#include "publish/mqttpublisher.h"
#include "publish/mqttsettings.h"
#include "records/recordkeeper.h"
#include "station/station.h"
#include "support/memorynetwork.h"
#include "support/secretfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnel;

namespace {

const QString Prefix = QStringLiteral("test/line");
constexpr int Fifo = -2; ///< a credentials row's mode: a FIFO in its place

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        qFatal("no free port on 127.0.0.1: %s", qPrintable(probe.errorString()));
    return probe.serverPort();
}

bool run(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok
        = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return ok;
}

// A mosquitto of the test's own; its log tells when it listens and who
// subscribed. Sessions persist in its folder, so that a subscriber misses
// nothing across a restart.
class Broker {
public:
    explicit Broker(const QString &folder)
        : port(freePort())
        , m_folder(folder)
    {
        QObject::connect(&m_process, &QProcess::readyRead, [this] { log += m_process.readAll(); });
    }
    ~Broker() { stop(); }

    QString config; ///< lines beside the listener
    quint16 port;
    QByteArray log;

    void start()
    {
        QFile file(m_folder + QStringLiteral("/mosquitto.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Started as root, mosquitto would change to its own user, who cannot
        // read the test's files.
        const QString user = QString::fromLocal8Bit(getpwuid(geteuid())->pw_name);
        file.write(QStringLiteral("listener %1 127.0.0.1\nuser %2\npersistence true\npersistence_location %3/\n"
                                  "log_dest stderr\nlog_type all\n%4\n")
                       .arg(port)
                       .arg(user, m_folder, config.isEmpty() ? QStringLiteral("allow_anonymous true") : config)
                       .toUtf8());
        file.close();
        log.clear();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), file.fileName()});
        QVERIFY2(m_process.waitForStarted(), qPrintable(m_process.errorString()));
        QTRY_VERIFY2(log.contains(" running"), log.constData());
    }
    /// Reads its configuration and ACL file again.
    void reload()
    {
        const qsizetype before = log.count("Reloading config");
        QVERIFY(::kill(pid_t(m_process.processId()), SIGHUP) == 0);
        QTRY_VERIFY2(log.count("Reloading config") > before, log.constData());
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished();
    }

private:
    QString m_folder;
    QProcess m_process;
};

// mosquitto_sub -v, with a session that outlives a broker restart.
class Subscriber {
public:
    ~Subscriber()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished();
        }
    }
    void start(Broker &broker, const QString &topic, const QString &id = QStringLiteral("watcher"))
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_output += m_process.readAllStandardOutput(); });
        m_process.start(QStringLiteral("mosquitto_sub"),
                        {QStringLiteral("-v"), QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-c"),
                         QStringLiteral("-i"), id, QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"), QString::number(broker.port), QStringLiteral("-t"), topic});
        QVERIFY2(m_process.waitForStarted(), qPrintable(m_process.errorString()));
        QTRY_VERIFY2(broker.log.contains("Sending SUBACK to " + id.toUtf8()), broker.log.constData());
    }
    /// "topic payload" lines.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> lines = m_output.split('\n');
        lines.removeLast();
        return lines;
    }
    QList<QByteArray> on(const QString &suffix) const
    {
        QList<QByteArray> found;
        for (const QByteArray &message : messages()) {
            const qsizetype space = message.indexOf(' ');
            if (space > 0 && message.left(space).endsWith(suffix.toUtf8()))
                found.append(message);
        }
        return found;
    }
    /// The records' payloads, a record_id's duplicates dropped as a consumer does.
    QList<QByteArray> records() const
    {
        QList<QByteArray> payloads;
        QSet<QString> seen;
        for (const QByteArray &message : on(QStringLiteral("/record"))) {
            const QByteArray payload = message.mid(message.indexOf(' ') + 1);
            const QString id = QJsonDocument::fromJson(payload).object().value(QLatin1String("record_id")).toString();
            if (!seen.contains(id)) {
                seen.insert(id);
                payloads.append(payload);
            }
        }
        return payloads;
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

/// The retained messages under a filter, as a newcomer gets them.
QList<QByteArray> retained(Broker &broker, const QString &topic, int count)
{
    QString output;
    run(QStringLiteral("mosquitto_sub"),
        {QStringLiteral("-v"), QStringLiteral("--retained-only"), QStringLiteral("-C"), QString::number(count),
         QStringLiteral("-W"), QStringLiteral("20"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
         QStringLiteral("-p"), QString::number(broker.port), QStringLiteral("-t"), topic},
        &output);
    QList<QByteArray> lines = output.toUtf8().split('\n');
    lines.removeAll(QByteArray());
    std::sort(lines.begin(), lines.end());
    return lines;
}

QByteArray record(int n, const QJsonObject &extra = {})
{
    QJsonObject object{
        {QStringLiteral("record_id"), QStringLiteral("r%1").arg(n)},
        {QStringLiteral("device"), QJsonObject{{QStringLiteral("address"), QStringLiteral("192.168.1.200")}}},
        {QStringLiteral("result"), QStringLiteral("verified")}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The one publisher's offset file beside the report.
QByteArray offsetOf(const QString &report)
{
    const QFileInfo info(report);
    const QStringList found = info.dir()
                                  .entryList({info.fileName() + QStringLiteral(".mqtt-offset.*")}, QDir::Files)
                                  .filter(QRegularExpression(QStringLiteral("^(?!.*\\.set-aside$)")));
    if (found.size() != 1)
        return found.isEmpty() ? QByteArray("missing") : QByteArray("more than one: ") + found.join(u' ').toUtf8();
    QFile file(info.dir().filePath(found.first()));
    // The offset, without the file it names.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().split(' ').first() : QByteArray("unreadable");
}

// What quarnel-flash says of a publisher, line by line, and the values it
// says it of.
class Said {
public:
    explicit Said(MqttPublisher &publisher)
    {
        QObject::connect(&publisher, &MqttPublisher::status, &publisher,
                         [this, &publisher](const BrokerStatus &status) {
                             m_texts.append(brokerStatusWords(publisher.settings(), status));
                             statuses.append(status);
                         });
    }
    qsizetype count() const { return m_texts.size(); }
    QString at(qsizetype i) const { return m_texts.at(i); }
    QList<BrokerStatus> statuses;

private:
    QStringList m_texts;
};

/// The words for a refused start; empty when it started.
QString startWords(MqttPublisher &publisher) { return publisherProblemWords(publisher.start()); }

MqttSettings settingsFor(const Broker &broker)
{
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = broker.port;
    settings.topicPrefix = Prefix;
    settings.reconnectDelay = 1;
    settings.reconnectDelayMax = 2;
    return settings;
}

int totalDelivered(const QSignalSpy &spy)
{
    int total = 0;
    for (const QList<QVariant> &arguments : spy)
        total += arguments.at(0).toInt();
    return total;
}

} // namespace

class tst_MqttPublisher : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void url_data();
    void url();
    void slot_data();
    void slot();
    void topicLevelsDistinct_data();
    void topicLevelsDistinct();
    void credentials_data();
    void credentials();
    void credentialsPath_data();
    void credentialsPath();

    void recordsDelivered();
    void brokerRestarted();
    void publisherRestarted();
    void retainedStateAndStatus_data();
    void retainedStateAndStatus();
    void stationStatesReachTheBroker();
    void heldVerdictNotOnTheBroker();
    void connectionChecks_data();
    void connectionChecks();
    void neverBlocks_data();
    void neverBlocks();
    void noConnack();
    void reportRotated_data();
    void reportRotated();
    void renamedWhileBehind_data();
    void renamedWhileBehind();
    void publishersOfOneReport();
    void sharedOffsetFileRead();
    void refusedStartChangesNothing_data();
    void refusedStartChangesNothing();
    void refusedRecordSetAside_data();
    void refusedRecordSetAside();
    void descriptorsCloseOnExec();

private:
    QTemporaryDir m_certificates;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_report;
};

void tst_MqttPublisher::initTestCase()
{
    for (const char *tool : {"mosquitto", "mosquitto_sub", "mosquitto_passwd", "openssl"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool),
                                                 {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
                      .isEmpty(),
                 tool);
    QVERIFY(m_certificates.isValid());
    // Two CAs, each with a server certificate for 127.0.0.1.
    const QString d = m_certificates.path() + u'/';
    QFile extensions(d + QStringLiteral("server.ext"));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    extensions.write("subjectAltName=IP:127.0.0.1\n");
    extensions.close();
    for (const QString &ca : {QStringLiteral("ca"), QStringLiteral("other")}) {
        QString output;
        const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                              QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        QVERIFY2(
            run(QStringLiteral("openssl"),
                QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key
                    + QStringList{QStringLiteral("-keyout"), d + ca + QStringLiteral(".key"), QStringLiteral("-out"),
                                  d + ca + QStringLiteral(".crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                  QStringLiteral("-subj"), QStringLiteral("/CN=Test CA ") + ca},
                &output),
            qPrintable(output));
        QVERIFY2(run(QStringLiteral("openssl"),
                     QStringList{QStringLiteral("req")} + key
                         + QStringList{QStringLiteral("-keyout"), d + ca + QStringLiteral("-server.key"),
                                       QStringLiteral("-out"), d + ca + QStringLiteral("-server.csr"),
                                       QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                     &output),
                 qPrintable(output));
        QVERIFY2(run(QStringLiteral("openssl"),
                     {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                      d + ca + QStringLiteral("-server.csr"), QStringLiteral("-CA"), d + ca + QStringLiteral(".crt"),
                      QStringLiteral("-CAkey"), d + ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"),
                      QStringLiteral("-out"), d + ca + QStringLiteral("-server.crt"), QStringLiteral("-days"),
                      QStringLiteral("2"), QStringLiteral("-extfile"), extensions.fileName()},
                     &output),
                 qPrintable(output));
    }
    // From the first CA: certificates with the server's key that expired,
    // that are not valid yet, and one for another host.
    QFile elsewhere(d + QStringLiteral("elsewhere.ext"));
    QVERIFY(elsewhere.open(QIODevice::WriteOnly));
    elsewhere.write("subjectAltName=DNS:broker.elsewhere\n");
    elsewhere.close();
    QString output;
    QVERIFY2(run(QStringLiteral("openssl"),
                 {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"),
                  d + QStringLiteral("ca-server.key"), QStringLiteral("-out"), d + QStringLiteral("elsewhere.csr"),
                  QStringLiteral("-subj"), QStringLiteral("/CN=broker.elsewhere")},
                 &output),
             qPrintable(output));
    QVERIFY2(run(QStringLiteral("openssl"),
                 {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                  d + QStringLiteral("elsewhere.csr"), QStringLiteral("-CA"), d + QStringLiteral("ca.crt"),
                  QStringLiteral("-CAkey"), d + QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                  QStringLiteral("-out"), d + QStringLiteral("elsewhere-server.crt"), QStringLiteral("-days"),
                  QStringLiteral("2"), QStringLiteral("-extfile"), elsewhere.fileName()},
                 &output),
             qPrintable(output));
    // openssl ca sets the dates freely; it wants a database of its own.
    QVERIFY(QDir(d).mkpath(QStringLiteral("issued")));
    append(d + QStringLiteral("issued/index.txt"), QByteArray());
    append(d + QStringLiteral("issued/serial"), "1000\n");
    append(d + QStringLiteral("ca.conf"),
           QStringLiteral("[ca]\ndefault_ca = own\n[own]\ndatabase = %1issued/index.txt\nserial = %1issued/serial\n"
                          "new_certs_dir = %1issued\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                          "[any]\ncommonName = supplied\n[server]\nsubjectAltName = IP:127.0.0.1\n")
               .arg(d)
               .toUtf8());
    const QList<QStringList> periods{
        {QStringLiteral("expired"), QStringLiteral("20200101000000Z"), QStringLiteral("20200102000000Z")},
        {QStringLiteral("future"), QStringLiteral("20900101000000Z"), QStringLiteral("20900102000000Z")}};
    for (const QStringList &period : periods) {
        QVERIFY2(run(QStringLiteral("openssl"),
                     {QStringLiteral("ca"), QStringLiteral("-config"), d + QStringLiteral("ca.conf"),
                      QStringLiteral("-batch"), QStringLiteral("-notext"), QStringLiteral("-in"),
                      d + QStringLiteral("ca-server.csr"), QStringLiteral("-cert"), d + QStringLiteral("ca.crt"),
                      QStringLiteral("-keyfile"), d + QStringLiteral("ca.key"), QStringLiteral("-startdate"), period[1],
                      QStringLiteral("-enddate"), period[2], QStringLiteral("-extensions"), QStringLiteral("server"),
                      QStringLiteral("-out"), d + period[0] + QStringLiteral("-server.crt")},
                     &output),
                 qPrintable(output));
    }
    for (const char *name : {"expired", "future", "elsewhere"})
        QVERIFY(
            QFile::copy(d + QStringLiteral("ca-server.key"), d + QLatin1String(name) + QStringLiteral("-server.key")));
}

void tst_MqttPublisher::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_report = m_dir->filePath(QStringLiteral("results.jsonl"));
    append(m_report, QByteArray());
}

void tst_MqttPublisher::url_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("error");

    QTest::newRow("plain, default port") << "mqtt://broker.line"
                                         << "broker.line" << 1883 << false << "";
    QTest::newRow("plain, port") << "mqtt://10.1.2.3:1884"
                                 << "10.1.2.3" << 1884 << false << "";
    QTest::newRow("tls, default port") << "mqtts://broker"
                                       << "broker" << 8883 << true << "";
    QTest::newRow("tls, port, slash") << "MQTTS://broker:9000/"
                                      << "broker" << 9000 << true << "";
    QTest::newRow("IPv6") << "mqtt://[fd00::1]:1885"
                          << "fd00::1" << 1885 << false << "";
    QTest::newRow("other scheme") << "http://broker"
                                  << "" << 0 << false << "not an MQTT URL: http://broker";
    QTest::newRow("no scheme") << "broker:1883"
                               << "" << 0 << false << "not an MQTT URL";
    QTest::newRow("no host") << "mqtt://:1883"
                             << "" << 0 << false << "no broker host";
    QTest::newRow("password in the URL") << "mqtt://user:secret@broker"
                                         << "" << 0 << false << "user and password go in the --mqtt-credentials file";
    QTest::newRow("path") << "mqtt://broker/topic"
                          << "" << 0 << false << "only a host and a port";
    QTest::newRow("port 0") << "mqtt://broker:0"
                            << "" << 0 << false << "no such port";
    QTest::newRow("port too big") << "mqtt://broker:70000"
                                  << "" << 0 << false << "not an MQTT URL";
}

void tst_MqttPublisher::url()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    QFETCH(QString, error);

    MqttSettings settings;
    QString said;
    QCOMPARE(parseMqttUrl(url, settings, said), error.isEmpty());
    if (error.isEmpty()) {
        QCOMPARE(settings.host, host);
        QCOMPARE(settings.port, port);
        QCOMPARE(settings.tls, tls);
    } else {
        QVERIFY2(said.contains(error), qPrintable(said));
        QVERIFY(!said.contains(QLatin1String("secret")));
    }
}

void tst_MqttPublisher::slot_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("slot");

    QTest::newRow("slot field") << record(1, {{QStringLiteral("slot"), QStringLiteral("7")}}) << "7";
    QTest::newRow("numeric slot") << record(1, {{QStringLiteral("slot"), 12}}) << "12";
    QTest::newRow("address") << record(1) << "192.168.1.200";
    QTest::newRow("address and interface")
        << record(1,
                  {{QStringLiteral("device"),
                    QJsonObject{{QStringLiteral("address"), QStringLiteral("192.168.1.200")},
                                {QStringLiteral("interface"), QStringLiteral("qnl1")}}}})
        << "192.168.1.200%qnl1";
    QTest::newRow("wildcards and levels")
        << record(1, {{QStringLiteral("slot"), QStringLiteral("a/b+c#d")}}) << "a%2Fb%2Bc%23d";
    QTest::newRow("NUL") << record(1, {{QStringLiteral("slot"), QString(QStringLiteral("a") + QChar(0) + u'b')}})
                         << "a%00b";
    QTest::newRow("empty slot") << record(1, {{QStringLiteral("slot"), QString()}}) << "_";
    QTest::newRow("no JSON") << QByteArray("not json") << "unknown";
}

void tst_MqttPublisher::slot()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, slot);
    QCOMPARE(mqttTopicLevel(readRecordLine(line).slotName), slot);
}

void tst_MqttPublisher::topicLevelsDistinct_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other");

    QTest::newRow("'+' and '_'") << "192.168.1.200%eth+1"
                                 << "192.168.1.200%eth_1";
    QTest::newRow("'#' and '/'") << "192.168.1.200%eth#1"
                                 << "192.168.1.200%eth/1";
    QTest::newRow("'/' and its escape") << "a/b"
                                        << "a%2Fb";
    QTest::newRow("NUL and '_'") << QString(QStringLiteral("a") + QChar(0) + u'b') << "a_b";
    QTest::newRow("empty and '_'") << ""
                                   << "_";
}

void tst_MqttPublisher::topicLevelsDistinct()
{
    QFETCH(QString, one);
    QFETCH(QString, other);
    // Two slots never share a topic, where one's retained state would
    // replace the other's.
    const QString oneLevel = mqttTopicLevel(one);
    const QString otherLevel = mqttTopicLevel(other);
    QVERIFY2(oneLevel != otherLevel, qPrintable(oneLevel));
    for (const QString &level : {oneLevel, otherLevel}) {
        QVERIFY2(!level.isEmpty() && !level.contains(u'+') && !level.contains(u'#') && !level.contains(u'/')
                     && !level.contains(QChar(0)),
                 qPrintable(level));
    }
}

void tst_MqttPublisher::credentials_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("error");

    QTest::newRow("owner only") << QByteArray("station\ns3cret\n") << 0600 << "station" << QByteArray("s3cret") << "";
    QTest::newRow("CRLF, no last newline")
        << QByteArray("station\r\ns3cret") << 0400 << "station" << QByteArray("s3cret") << "";
    QTest::newRow("group can read") << QByteArray("station\ns3cret\n") << 0640 << "" << QByteArray()
                                    << "can be read by others than their owner";
    QTest::newRow("others can read") << QByteArray("station\ns3cret\n") << 0604 << "" << QByteArray()
                                     << "can be read by others than their owner";
    QTest::newRow("no password line") << QByteArray("station") << 0600 << "" << QByteArray()
                                      << "need the user on the first line and the password on the second";
    QTest::newRow("no user") << QByteArray("\ns3cret\n") << 0600 << "" << QByteArray()
                             << "need the user on the first line and the password on the second";
    QTest::newRow("group can write") << QByteArray("station\ns3cret\n") << 0620 << "" << QByteArray()
                                     << "can be changed by others than their owner";
    QTest::newRow("others can write") << QByteArray("station\ns3cret\n") << 0602 << "" << QByteArray()
                                      << "can be changed by others than their owner";
    QTest::newRow("missing") << QByteArray() << -1 << "" << QByteArray() << "cannot read the MQTT credentials";
    // Nobody writes into it: opening it must not wait for someone who does.
    QTest::newRow("FIFO") << QByteArray() << Fifo << "" << QByteArray() << "are not a plain file";
}

void tst_MqttPublisher::credentials()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, mode);
    QFETCH(QString, user);
    QFETCH(QByteArray, password);
    QFETCH(QString, error);

    const QString path = m_dir->filePath(QStringLiteral("mqtt-credentials"));
    if (mode == Fifo) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (mode >= 0) {
        append(path, contents);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    }
    MqttCredentials credentials;
    QString said;
    QCOMPARE(readMqttCredentials(path, credentials, said), error.isEmpty());
    if (error.isEmpty()) {
        QCOMPARE(credentials.user, user);
        QCOMPARE(credentials.password, password);
    } else {
        QVERIFY2(said.contains(error), qPrintable(said));
        QVERIFY2(said.contains(path), qPrintable(said));
        QVERIFY(!said.contains(QLatin1String("s3cret")));
    }
}

void tst_MqttPublisher::credentialsPath_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("directory");
    QTest::addColumn<QString>("path");

    QTest::newRow("bare name, systemd") << "mqtt" << QByteArray("/run/credentials/q.service")
                                        << "/run/credentials/q.service/mqtt";
    QTest::newRow("bare name, no systemd") << "mqtt" << QByteArray() << "mqtt";
    QTest::newRow("relative path, systemd") << "./mqtt" << QByteArray("/run/credentials/q.service") << "./mqtt";
    QTest::newRow("absolute path, systemd")
        << "/etc/quarnel/mqtt" << QByteArray("/run/credentials/q.service") << "/etc/quarnel/mqtt";
}

void tst_MqttPublisher::credentialsPath()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, directory);
    QFETCH(QString, path);

    const QByteArray saved = qgetenv("CREDENTIALS_DIRECTORY");
    if (directory.isEmpty())
        qunsetenv("CREDENTIALS_DIRECTORY");
    else
        qputenv("CREDENTIALS_DIRECTORY", directory);
    const QString found = secretFilePath(option);
    if (saved.isEmpty())
        qunsetenv("CREDENTIALS_DIRECTORY");
    else
        qputenv("CREDENTIALS_DIRECTORY", saved);
    QCOMPARE(found, path);
}

void tst_MqttPublisher::recordsDelivered()
{
    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/#"));

    // Lines from before publishing was asked for are not sent.
    append(m_report, record(0) + '\n');
    MqttPublisher publisher(settingsFor(broker), m_report);
    QSignalSpy delivered(&publisher, &MqttPublisher::delivered);
    Said said(publisher);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
    QTRY_VERIFY(publisher.isConnected());

    const QList<QByteArray> lines{
        record(1, {{QStringLiteral("slot"), QStringLiteral("7")}}),
        record(2,
               {{QStringLiteral("device"),
                 QJsonObject{{QStringLiteral("address"), QStringLiteral("192.168.1.200")},
                             {QStringLiteral("interface"), QStringLiteral("qnl1")}}}}),
        record(3, {{QStringLiteral("slot"), QStringLiteral("a/b")}}),
    };
    for (const QByteArray &line : lines)
        append(m_report, line + '\n');
    // A line still being written is not published.
    const QByteArray last = record(4);
    append(m_report, last.left(10));
    publisher.recordsAppended();

    QTRY_COMPARE(totalDelivered(delivered), 3);
    QTRY_COMPARE(subscriber.on(QStringLiteral("/record")),
                 (QList<QByteArray>{"test/line/7/record " + lines[0], "test/line/192.168.1.200%qnl1/record " + lines[1],
                                    "test/line/a%2Fb/record " + lines[2]}));
    // The offset file follows the acknowledgements within a turn of the event loop.
    QTRY_COMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size() - 10));
    QCOMPARE(publisher.deliveredOffset(), QFileInfo(m_report).size() - 10);

    append(m_report, last.mid(10) + '\n');
    publisher.recordsAppended();
    // The last acknowledgement ends the wait, long before its time is up.
    QElapsedTimer waiting;
    waiting.start();
    QVERIFY(publisher.drain(120));
    QVERIFY2(waiting.elapsed() < 60000, "drain() waited out its time after the last acknowledgement");
    QCOMPARE(totalDelivered(delivered), 4);
    QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
    QTRY_COMPARE(subscriber.on(QStringLiteral("/record")).size(), 4);
    QCOMPARE(subscriber.on(QStringLiteral("/record")).last(), "test/line/192.168.1.200/record " + last);
    QCOMPARE(subscriber.on(QStringLiteral("/status")), QList<QByteArray>{"test/line/status online"});
    QCOMPARE(said.count(), 0);
}

void tst_MqttPublisher::brokerRestarted()
{
    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/record"));
    MqttPublisher publisher(settingsFor(broker), m_report);
    QSignalSpy delivered(&publisher, &MqttPublisher::delivered);
    Said said(publisher);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));

    QList<QByteArray> lines;
    for (int n = 1; n <= 2; ++n) {
        lines.append(record(n));
        append(m_report, lines.last() + '\n');
    }
    publisher.recordsAppended();
    QTRY_COMPARE(totalDelivered(delivered), 2);

    broker.stop();
    QTRY_COMPARE(said.count(), 1);
    QCOMPARE(said.at(0),
             QStringLiteral("MQTT broker mqtt://127.0.0.1:%1: connection lost: The connection was lost; the records "
                            "wait in the report until it is back")
                 .arg(broker.port));
    for (int n = 3; n <= 5; ++n) {
        lines.append(record(n));
        append(m_report, lines.last() + '\n');
        publisher.recordsAppended();
    }
    // Waiting its time out, it tries again and again; the outage was said once.
    QVERIFY(!publisher.drain(3));
    QCOMPARE(said.count(), 1);
    QCOMPARE(offsetOf(m_report), QByteArray::number(lines[0].size() + lines[1].size() + 2));

    broker.start();
    QTRY_COMPARE_WITH_TIMEOUT(said.count(), 2, 20000);
    QCOMPARE(said.at(1), QStringLiteral("MQTT broker mqtt://127.0.0.1:%1 is back").arg(broker.port));
    QVERIFY(publisher.drain(10));
    QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.records(), lines, 20000);
}

void tst_MqttPublisher::publisherRestarted()
{
    Broker broker(m_dir->path());
    QList<QByteArray> lines;
    {
        // The broker is away; the program dies with every line undelivered.
        auto first = std::make_unique<MqttPublisher>(settingsFor(broker), m_report);
        Said said(*first);
        QString error;
        QVERIFY2((error = startWords(*first)).isEmpty(), qPrintable(error));
        for (int n = 1; n <= 3; ++n) {
            lines.append(record(n));
            append(m_report, lines.last() + '\n');
            first->recordsAppended();
        }
        QTRY_COMPARE(said.count(), 1);
        QVERIFY2(said.at(0).contains(QLatin1String("Connection refused")), qPrintable(said.at(0)));
        first.reset();
        QCOMPARE(offsetOf(m_report), QByteArray("0"));
    }
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/record"));
    MqttPublisher second(settingsFor(broker), m_report);
    Said said(second);
    QString error;
    QVERIFY2((error = startWords(second)).isEmpty(), qPrintable(error));
    QVERIFY(second.drain(10));
    QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
    QTRY_COMPARE(subscriber.records(), lines);
    QCOMPARE(said.count(), 0);
}

void tst_MqttPublisher::retainedStateAndStatus_data()
{
    QTest::addColumn<bool>("cleanStop");
    QTest::newRow("clean stop") << true;
    QTest::newRow("cut off: the last will") << false;
}

void tst_MqttPublisher::retainedStateAndStatus()
{
    QFETCH(bool, cleanStop);

    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/state"));
    auto publisher = std::make_unique<MqttPublisher>(settingsFor(broker), m_report);
    QString error;
    QVERIFY2((error = startWords(*publisher)).isEmpty(), qPrintable(error));
    QTRY_VERIFY(publisher->isConnected());

    // Percentages at most once a second, the latest one when it is over.
    publisher->publishState(QStringLiteral("3"), SlotState::Updating, 10);
    publisher->publishState(QStringLiteral("3"), SlotState::Updating, 20);
    publisher->publishState(QStringLiteral("3"), SlotState::Updating, 30);
    QTRY_COMPARE(subscriber.messages().size(), 2);
    publisher->publishState(QStringLiteral("3"), SlotState::Verified);
    publisher->publishState(QStringLiteral("a/b"), SlotState::Waiting);
    QVERIFY(publisher->drain(10));
    QTRY_COMPARE(subscriber.messages(),
                 (QList<QByteArray>{R"(test/line/3/state {"percent":10,"state":"updating"})",
                                    R"(test/line/3/state {"percent":30,"state":"updating"})",
                                    R"(test/line/3/state {"state":"verified"})",
                                    R"(test/line/a%2Fb/state {"state":"waiting"})"}));
    QCOMPARE(retained(broker, Prefix + QStringLiteral("/status"), 1), QList<QByteArray>{"test/line/status online"});

    if (cleanStop) {
        QElapsedTimer stopping;
        stopping.start();
        publisher->stop(120);
        QVERIFY2(stopping.elapsed() < 60000, "stop() waited out its time after \"offline\" was acknowledged");
    }
    publisher.reset();
    QTRY_COMPARE(retained(broker, Prefix + QStringLiteral("/#"), 3),
                 (QList<QByteArray>{R"(test/line/3/state {"state":"verified"})",
                                    R"(test/line/a%2Fb/state {"state":"waiting"})", "test/line/status offline"}));
}

// The engine's states as it tells them, paused and fault too: a board
// failing on a slot that faults after one, the slot paused, cleared (still
// paused) and resumed.
void tst_MqttPublisher::stationStatesReachTheBroker()
{
    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/state"));
    MqttPublisher publisher(settingsFor(broker), m_report);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    QTRY_VERIFY(publisher.isConnected());
    testsupport::MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    policy.attempts = 1;
    policy.slotFaultAfter = 1;
    policy.searchIntervalMs = 10;
    policy.timeoutMs = 50;
    Station station(network, {DeviceTarget{testsupport::MemoryNetwork::address(0), {}, 0, {}}}, policy,
                    testsupport::patternImage());
    BrokerStates states(publisher);
    station.addObserver(states);
    testsupport::misprogram(network.attachBoard(0), 1000);
    station.start();
    const QByteArray topic = "test/line/10.0.0.1/state ";
    QTRY_VERIFY(subscriber.messages().contains(topic + R"({"state":"fault"})"));
    network.removeBoard(0);
    QVERIFY(station.setPaused(0, true));
    QVERIFY(station.clearFault(0));
    QTRY_VERIFY(subscriber.messages().contains(topic + R"({"state":"paused"})"));
    QVERIFY(station.setPaused(0, false));
    QTRY_COMPARE(subscriber.messages().last(), topic + R"({"state":"waiting"})");
    QList<QByteArray> told = subscriber.messages();
    told.removeIf([](const QByteArray &message) { return message.contains("updating"); });
    QCOMPARE(told,
             (QList<QByteArray>{topic + R"({"state":"waiting"})", topic + R"({"state":"failed"})",
                                topic + R"({"state":"fault"})", topic + R"({"state":"paused"})",
                                topic + R"({"state":"waiting"})"}));
    station.interrupt();
    QTRY_VERIFY(station.isFinished());
}

// A verdict whose record waits for room is not on the broker: its slot stays
// "updating" there until the record is kept, and only then says "verified".
void tst_MqttPublisher::heldVerdictNotOnTheBroker()
{
    struct Keeper : RecordKeeper {
        bool room = false;
        int asked = 0;
        int kept = 0;
        bool keep(DeviceResult &, QString &reason) override
        {
            ++asked;
            if (!room) {
                reason = QStringLiteral("no room");
                return false;
            }
            ++kept;
            return true;
        }
        bool keepLot(const LotSummary &, QString &) override { return true; }
    } keeper;
    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/state"));
    MqttPublisher publisher(settingsFor(broker), m_report);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    QTRY_VERIFY(publisher.isConnected());
    testsupport::MemoryNetwork network;
    StationPolicy policy;
    policy.station = true;
    policy.searchIntervalMs = 10;
    Station station(network, {DeviceTarget{testsupport::MemoryNetwork::address(0), {}, 0, {}}}, policy,
                    testsupport::patternImage());
    station.setRecordKeeper(&keeper);
    BrokerStates states(publisher);
    station.addObserver(states);
    network.attachBoard(0);
    station.start();
    const QByteArray topic = "test/line/10.0.0.1/state ";
    // Offered again a second later: by then anything told of the verdict
    // would have reached the broker.
    QTRY_VERIFY_WITH_TIMEOUT(keeper.asked >= 2, 10000);
    QTRY_VERIFY(subscriber.messages().contains(topic + R"({"percent":100,"state":"updating"})"));
    for (const QByteArray &message : subscriber.messages())
        QVERIFY2(!message.contains("verified"), message.constData());
    keeper.room = true;
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messages().contains(topic + R"({"state":"verified"})"), 10000);
    QCOMPARE(keeper.kept, 1);
    station.interrupt();
    QTRY_VERIFY(station.isFinished());
}

void tst_MqttPublisher::connectionChecks_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("serverCa"); ///< who signed the broker's certificate
    QTest::addColumn<bool>("trustCa"); ///< the publisher's --mqtt-cafile, else the system's store
    QTest::addColumn<QByteArray>("password"); ///< the broker's is "s3cret"; empty: anonymous
    QTest::addColumn<QString>("refusal"); ///< empty: records are delivered

    QTest::newRow("TLS verified, password") << true << "ca" << true << QByteArray("s3cret") << "";
    QTest::newRow("TLS, certificate from another CA")
        << true << "other" << true << QByteArray()
        << "TLS failed: certificate verify failed (the broker's certificate is not one " + m_certificates.path()
            + "/ca.crt vouches for)";
    // The cause OpenSSL gives, not the CA's.
    QTest::newRow("TLS, expired certificate") << true << "expired" << true << QByteArray()
                                              << "TLS failed: certificate verify failed (certificate has expired)";
    QTest::newRow("TLS, certificate not yet valid")
        << true << "future" << true << QByteArray()
        << "TLS failed: certificate verify failed (certificate is not yet valid)";
    QTest::newRow("TLS, certificate for another host")
        << true << "elsewhere" << true << QByteArray() << "TLS failed: certificate verify failed (IP address mismatch)";
    QTest::newRow("TLS, CA not in the system's store") << true << "ca" << false << QByteArray()
                                                       << "TLS failed: certificate verify failed (the broker's "
                                                          "certificate is not one the system's CA store vouches for)";
    QTest::newRow("wrong password") << false << "" << false << QByteArray("wrong")
                                    << "refused the connection: Not authorized (check the user and password)";
}

void tst_MqttPublisher::connectionChecks()
{
    QFETCH(bool, tls);
    QFETCH(QString, serverCa);
    QFETCH(bool, trustCa);
    QFETCH(QByteArray, password);
    QFETCH(QString, refusal);

    const QString certificates = m_certificates.path() + u'/';
    Broker broker(m_dir->path());
    QString config;
    if (tls)
        config += QStringLiteral("cafile %1ca.crt\ncertfile %1%2-server.crt\nkeyfile %1%2-server.key\n")
                      .arg(certificates, serverCa);
    if (password.isEmpty()) {
        config += QStringLiteral("allow_anonymous true\n");
    } else {
        const QString passwords = m_dir->filePath(QStringLiteral("passwords"));
        QString output;
        QVERIFY2(run(QStringLiteral("mosquitto_passwd"),
                     {QStringLiteral("-c"), QStringLiteral("-b"), passwords, QStringLiteral("station"),
                      QStringLiteral("s3cret")},
                     &output),
                 qPrintable(output));
        config += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords);
    }
    broker.config = config;
    broker.start();

    MqttSettings settings = settingsFor(broker);
    settings.tls = tls;
    if (trustCa)
        settings.caFile = certificates + QStringLiteral("ca.crt");
    if (!password.isEmpty()) {
        const QString file = m_dir->filePath(QStringLiteral("credentials"));
        append(file, "station\n" + password + '\n');
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0600) == 0);
        MqttCredentials credentials;
        QString error;
        QVERIFY2(readMqttCredentials(file, credentials, error), qPrintable(error));
        settings.credentials = credentials;
    }
    MqttPublisher publisher(settings, m_report);
    Said said(publisher);
    QSignalSpy delivered(&publisher, &MqttPublisher::delivered);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    append(m_report, record(1) + '\n');
    publisher.recordsAppended();

    if (refusal.isEmpty()) {
        QVERIFY(publisher.drain(10));
        QCOMPARE(totalDelivered(delivered), 1);
        QCOMPARE(said.count(), 0);
    } else {
        QTRY_COMPARE(said.count(), 1);
        const QString text = said.at(0);
        QVERIFY2(text.startsWith(QStringLiteral("MQTT broker %1://127.0.0.1:%2: ")
                                     .arg(tls ? QLatin1String("mqtts") : QLatin1String("mqtt"))
                                     .arg(broker.port)),
                 qPrintable(text));
        QVERIFY2(text.contains(refusal), qPrintable(text));
        QVERIFY(!text.contains(QLatin1String("wrong")));
        // It keeps trying, and keeps quiet about it.
        QVERIFY(!publisher.drain(3));
        QCOMPARE(said.count(), 1);
        QCOMPARE(totalDelivered(delivered), 0);
        if (tls && serverCa == QLatin1String("other")) {
            // Mended: the broker gets the certificate the publisher trusts.
            broker.stop();
            broker.config.replace(QStringLiteral("other-server"), QStringLiteral("ca-server"));
            broker.start();
            QVERIFY(publisher.drain(20));
            QCOMPARE(totalDelivered(delivered), 1);
            QCOMPARE(said.count(), 2);
            QCOMPARE(said.at(1), QStringLiteral("MQTT broker mqtts://127.0.0.1:%1 is back").arg(broker.port));
        }
    }
}

void tst_MqttPublisher::neverBlocks_data()
{
    QTest::addColumn<bool>("silentBroker");
    QTest::newRow("no route to the broker") << false;
    QTest::newRow("a broker that never answers") << true;
}

void tst_MqttPublisher::neverBlocks()
{
    QFETCH(bool, silentBroker);

    MqttSettings settings;
    settings.topicPrefix = Prefix;
    // Long back-off and keep-alive: whatever waits on them would show.
    settings.reconnectDelay = 120;
    settings.reconnectDelayMax = 120;
    settings.keepAlive = 120;
    QTcpServer silent;
    if (silentBroker) {
        QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = silent.serverPort();
    } else {
        // Only where nothing can leave: a network namespace without routes,
        // as scripts/test makes, where connecting fails at once.
        QFile routes(QStringLiteral("/proc/net/route"));
        QVERIFY(routes.open(QIODevice::ReadOnly));
        const QList<QByteArray> table = routes.readAll().trimmed().split('\n');
        QVERIFY2(table.size() <= 1, "this case needs a network namespace without routes: run it through scripts/test");
        settings.host = QStringLiteral("10.255.255.1");
        settings.port = 1883;
    }

    auto publisher = std::make_unique<MqttPublisher>(settings, m_report);
    Said said(*publisher);
    QString error;
    QVERIFY2((error = startWords(*publisher)).isEmpty(), qPrintable(error));
    append(m_report, record(1) + '\n');
    publisher->recordsAppended();
    publisher->publishState(QStringLiteral("1"), SlotState::Updating, 50);
    if (silentBroker) {
        QTRY_VERIFY(silent.hasPendingConnections());
    } else {
        QTRY_COMPARE(said.count(), 1);
        QCOMPARE(said.at(0),
                 QStringLiteral("MQTT broker mqtt://10.255.255.1:1883: cannot connect: Network is unreachable; the "
                                "records wait in the report until it is back"));
    }
    QVERIFY(!publisher->drain(1));
    QVERIFY(!publisher->isConnected());
    QCOMPARE(offsetOf(m_report), QByteArray("0"));

    // The network thread sleeps out its back-off or waits on the broker: a
    // stop does not wait with it.
    QElapsedTimer stopping;
    stopping.start();
    publisher->stop(1);
    publisher.reset();
    QVERIFY2(stopping.elapsed() < 60000, "the stop waited for the network thread's back-off");
}

void tst_MqttPublisher::noConnack()
{
    // Takes the connection, never answers CONNECT.
    QTcpServer silent;
    QVERIFY2(silent.listen(QHostAddress::LocalHost, 0), qPrintable(silent.errorString()));
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = silent.serverPort();
    settings.topicPrefix = Prefix;
    settings.keepAlive = 120;
    settings.connackTimeout = 1;
    MqttPublisher publisher(settings, m_report);
    Said said(publisher);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    QTRY_VERIFY(silent.hasPendingConnections());
    QTRY_COMPARE_WITH_TIMEOUT(said.count(), 1, 20000);
    QCOMPARE(said.statuses.at(0).reason, BrokerAwayReason::NoConnack);
    QCOMPARE(said.at(0),
             QStringLiteral("MQTT broker mqtt://127.0.0.1:%1: no answer to CONNECT within 1 s; the records wait in "
                            "the report until it is back")
                 .arg(settings.port));
    publisher.stop(1);
}

void tst_MqttPublisher::reportRotated_data()
{
    QTest::addColumn<int>("after"); ///< lines written after the cut
    QTest::newRow("cut, fewer lines after") << 1;
    QTest::newRow("cut, written past the old end before publishing") << 6;
}

void tst_MqttPublisher::reportRotated()
{
    QFETCH(int, after);

    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/record"));
    MqttPublisher publisher(settingsFor(broker), m_report);
    Said said(publisher);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    QList<QByteArray> lines;
    for (int n = 1; n <= 3; ++n) {
        lines.append(record(n));
        append(m_report, lines.last() + '\n');
    }
    QVERIFY(publisher.drain(10));

    // logrotate's copytruncate: the file is copied away and cut to nothing
    // in place, and the station goes on appending to it. The new lines are
    // longer: the old offset falls inside one.
    QVERIFY(QFile::resize(m_report, 0));
    QByteArray written;
    for (int n = 10; n < 10 + after; ++n) {
        lines.append(record(n, {{QStringLiteral("slot"), QStringLiteral("7")}}));
        written += lines.last() + '\n';
    }
    append(m_report, written);
    publisher.recordsAppended();
    QVERIFY(publisher.drain(10));
    QTRY_COMPARE(subscriber.records(), lines);
    QCOMPARE(offsetOf(m_report), QByteArray::number(written.size()));
    QCOMPARE(said.count(), 1);
    QCOMPARE(said.statuses.at(0).kind, BrokerStatus::Kind::Spool);
    QCOMPARE(said.statuses.at(0).spool.kind, SpoolStatus::Kind::ReportRestarted);
}

void tst_MqttPublisher::renamedWhileBehind_data()
{
    QTest::addColumn<QString>("movedTo"); ///< where the old report goes, beside the new one
    QTest::addColumn<bool>("found");
    QTest::newRow("renamed beside it: its rest first") << QStringLiteral("report.jsonl.1") << true;
    QTest::newRow("moved out of its folder: said lost") << QStringLiteral("away/report.jsonl.1") << false;
}

// The broker away, the report renamed and made anew, the program restarted
// before the broker is back: the renamed file's records are not forgotten,
// and the new file is never read from the old one's offset, even where it
// has a line end at that byte.
void tst_MqttPublisher::renamedWhileBehind()
{
    QFETCH(QString, movedTo);
    QFETCH(bool, found);

    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/record"));
    QList<QByteArray> delivered;
    QList<QByteArray> waiting;
    qint64 offset = 0;
    {
        MqttPublisher first(settingsFor(broker), m_report);
        QString error;
        QVERIFY2((error = startWords(first)).isEmpty(), qPrintable(error));
        for (int n = 1; n <= 2; ++n) {
            delivered.append(record(n));
            append(m_report, delivered.last() + '\n');
        }
        QVERIFY(first.drain(10));
        offset = first.deliveredOffset();
        broker.stop();
        QTRY_VERIFY(!first.isConnected());
        for (int n = 3; n <= 4; ++n) {
            waiting.append(record(n));
            append(m_report, waiting.last() + '\n');
        }
        first.recordsAppended();
        // Killed with those two undelivered.
    }
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("away")));
    const QString moved = m_dir->filePath(movedTo);
    QVERIFY(QFile::rename(m_report, moved));
    // The new report's first line ends exactly at the old offset.
    QJsonObject padding{{QStringLiteral("slot"), QStringLiteral("9")}, {QStringLiteral("pad"), QString()}};
    const qsizetype unpadded = record(10, padding).size();
    padding.insert(QStringLiteral("pad"), QString(offset - 1 - unpadded, u'x'));
    const QByteArray first = record(10, padding);
    QCOMPARE(first.size() + 1, offset);
    const QList<QByteArray> fresh{first, record(11)};
    append(m_report, fresh.at(0) + '\n' + fresh.at(1) + '\n');

    broker.start();
    MqttPublisher second(settingsFor(broker), m_report);
    Said said(second);
    QString error;
    QVERIFY2((error = startWords(second)).isEmpty(), qPrintable(error));
    QVERIFY(second.drain(10));
    QList<QByteArray> expected = delivered;
    if (found)
        expected += waiting;
    expected += fresh;
    QTRY_COMPARE(subscriber.records(), expected);
    QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
    QVERIFY(said.count() >= 1);
    QCOMPARE(said.statuses.at(0).kind, BrokerStatus::Kind::Spool);
    if (found) {
        QCOMPARE(said.statuses.at(0).spool.kind, SpoolStatus::Kind::BacklogResumed);
        QCOMPARE(said.statuses.at(0).spool.path, moved);
    } else {
        QCOMPARE(said.statuses.at(0).spool.kind, SpoolStatus::Kind::BacklogLost);
        QCOMPARE(said.statuses.at(0).spool.offset, offset);
        QVERIFY2(said.at(0).contains(QStringLiteral("from byte %1 on cannot be published").arg(offset)),
                 qPrintable(said.at(0)));
    }
}

void tst_MqttPublisher::publishersOfOneReport()
{
    // Two publishers of one report, each to a broker of its own: one away,
    // the other delivering everything.
    Broker broker(m_dir->path());
    broker.start();
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("second")));
    Broker second(m_dir->filePath(QStringLiteral("second")));
    MqttSettings away = settingsFor(second);
    away.topicPrefix = QStringLiteral("test/a");
    MqttSettings delivering = settingsFor(broker);
    delivering.topicPrefix = QStringLiteral("test/b");
    QList<QByteArray> lines;
    {
        MqttPublisher first(away, m_report);
        MqttPublisher other(delivering, m_report);
        QString error;
        QVERIFY2((error = startWords(first)).isEmpty(), qPrintable(error));
        QVERIFY2((error = startWords(other)).isEmpty(), qPrintable(error));
        for (int n = 1; n <= 3; ++n) {
            lines.append(record(n));
            append(m_report, lines.last() + '\n');
        }
        first.recordsAppended();
        other.recordsAppended();
        QVERIFY(other.drain(10));
        QCOMPARE(first.deliveredOffset(), 0);
    }

    // The first one's broker back: what it never delivered goes out.
    second.start();
    Subscriber subscriber;
    subscriber.start(second, QStringLiteral("test/a/+/record"));
    MqttPublisher again(away, m_report);
    QString error;
    QVERIFY2((error = startWords(again)).isEmpty(), qPrintable(error));
    QVERIFY(again.drain(10));
    QTRY_COMPARE(subscriber.records(), lines);
}

void tst_MqttPublisher::sharedOffsetFileRead()
{
    // REPORT.mqtt-offset, as every publisher of the report kept it before:
    // where a publisher without a file of its own starts.
    Broker broker(m_dir->path());
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/record"));
    const QByteArray delivered = record(1) + '\n';
    append(m_report, delivered + record(2) + '\n');
    const QString legacy = MqttPublisher::legacyOffsetPath(m_report);
    append(legacy, QByteArray::number(delivered.size()) + '\n');
    MqttPublisher publisher(settingsFor(broker), m_report);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    QVERIFY(publisher.drain(10));
    QTRY_COMPARE(subscriber.records(), QList<QByteArray>{record(2)});
    QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
    // Left for the report's other publishers.
    QFile kept(legacy);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray::number(delivered.size()) + '\n');
}

void tst_MqttPublisher::refusedStartChangesNothing_data()
{
    QTest::addColumn<QByteArray>("offset"); ///< the offset file's contents
    QTest::addColumn<QByteArray>("setAside"); ///< the set-aside list's; null: none
    QTest::addColumn<QString>("refusal");

    QTest::newRow("empty offset file") << QByteArray() << QByteArray() << "holds no offset";
    QTest::newRow("no number") << QByteArray("twelve\n") << QByteArray() << "holds no offset";
    QTest::newRow("negative") << QByteArray("-5\n") << QByteArray() << "holds no offset";
    QTest::newRow("set-aside list with no number")
        << QByteArray("0\n") << QByteArray("12\nx\n") << "holds no list of offsets";
}

void tst_MqttPublisher::refusedStartChangesNothing()
{
    QFETCH(QByteArray, offset);
    QFETCH(QByteArray, setAside);
    QFETCH(QString, refusal);

    append(m_report, record(1) + '\n' + record(2) + '\n');
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = freePort();
    settings.topicPrefix = Prefix;
    const QString offsetFile = MqttPublisher::offsetPath(m_report, settings);
    append(offsetFile, offset);
    if (!setAside.isNull())
        append(offsetFile + QStringLiteral(".set-aside"), setAside);
    const auto folder = [this] {
        QStringList files;
        for (const QFileInfo &info : QDir(m_dir->path()).entryInfoList(QDir::Files | QDir::Hidden)) {
            QFile file(info.filePath());
            files.append(info.fileName() + u' '
                         + QString::fromLatin1(file.open(QIODevice::ReadOnly) ? file.readAll().toHex() : "?"));
        }
        return files;
    };
    const QStringList before = folder();
    {
        MqttPublisher publisher(settings, m_report);
        const QString words = startWords(publisher);
        QVERIFY2(words.contains(refusal), qPrintable(words));
    }
    QCOMPARE(folder(), before);
}

void tst_MqttPublisher::refusedRecordSetAside_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("offered again while running") << false;
    QTest::newRow("offered again on the next start") << true;
}

void tst_MqttPublisher::refusedRecordSetAside()
{
    QFETCH(bool, restart);

    // The broker's rules refuse one topic: MQTT 5 answers its PUBACK with
    // "not authorized".
    Broker broker(m_dir->path());
    const QString acl = m_dir->filePath(QStringLiteral("acl"));
    append(acl, "topic deny test/line/bad/record\ntopic readwrite #\n");
    broker.config = QStringLiteral("allow_anonymous true\nacl_file %1").arg(acl);
    broker.start();
    Subscriber subscriber;
    subscriber.start(broker, Prefix + QStringLiteral("/+/record"));

    QList<QByteArray> lines;
    QByteArray refused;
    qint64 refusedAt = 0;
    {
        MqttPublisher publisher(settingsFor(broker), m_report);
        Said said(publisher);
        QString error;
        QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
        QTRY_VERIFY(publisher.isConnected());
        // More than a window's worth after it.
        for (int n = 1; n <= MqttPublisher::Window + 8; ++n) {
            if (n == 2) {
                refusedAt = QFileInfo(m_report).size();
                refused = record(n, {{QStringLiteral("slot"), QStringLiteral("bad")}});
                append(m_report, refused + '\n');
            } else {
                lines.append(record(n));
                append(m_report, lines.last() + '\n');
            }
            publisher.recordsAppended();
        }
        QTRY_COMPARE(subscriber.records(), lines);
        QTRY_COMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
        QCOMPARE(said.count(), 1);
        const BrokerStatus status = said.statuses.at(0);
        QCOMPARE(status.kind, BrokerStatus::Kind::RecordRefused);
        QCOMPARE(status.recordId, QStringLiteral("r2"));
        QCOMPARE(status.code, 0x87);
        QCOMPARE(status.offset, refusedAt);
        QCOMPARE(said.at(0),
                 QStringLiteral("MQTT broker mqtt://127.0.0.1:%1 refused the record r2 on test/line/bad/record: Not "
                                "authorized (reason 0x87); it waits in the report and is offered again later")
                     .arg(broker.port));
        // Still refused when it is offered again, and still aside.
        QVERIFY(!publisher.drain(3));
        QCOMPARE(publisher.setAsideCount(), 1);
        QCOMPARE(said.count(), 1);
        if (!restart) {
            // The rules mended, and read again by the broker.
            QFile rules(acl);
            QVERIFY(rules.open(QIODevice::WriteOnly | QIODevice::Truncate));
            rules.write("topic readwrite #\n");
            rules.close();
            broker.reload();
            QVERIFY(publisher.drain(20));
            QTRY_COMPARE(subscriber.records(), lines + QList<QByteArray>{refused});
            QCOMPARE(said.count(), 1);
            QCOMPARE(publisher.setAsideCount(), 0);
            QVERIFY(!QFile::exists(MqttPublisher::offsetPath(m_report, settingsFor(broker))
                                   + QStringLiteral(".set-aside")));
            QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
            return;
        }
    }
    const QString list = MqttPublisher::offsetPath(m_report, settingsFor(broker)) + QStringLiteral(".set-aside");
    QFile kept(list);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray::number(refusedAt) + '\n');
    kept.close();

    // The rules mended: the next start publishes it.
    broker.stop();
    broker.config = QStringLiteral("allow_anonymous true");
    broker.start();
    MqttPublisher publisher(settingsFor(broker), m_report);
    Said said(publisher);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    QVERIFY(publisher.drain(10));
    QTRY_COMPARE(subscriber.records(), lines + QList<QByteArray>{refused});
    QCOMPARE(said.count(), 0);
    QVERIFY(!QFile::exists(list));
    QCOMPARE(offsetOf(m_report), QByteArray::number(QFileInfo(m_report).size()));
}

void tst_MqttPublisher::descriptorsCloseOnExec()
{
    // A result hook, or a helper it leaves running, inherits nothing of the
    // publisher's: no report, no offset file, no socket of the connection.
    const auto descriptors = [] {
        QSet<int> found;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            found.insert(name.toInt());
        return found;
    };
    Broker broker(m_dir->path());
    broker.start();
    const QSet<int> before = descriptors();
    MqttPublisher publisher(settingsFor(broker), m_report);
    QString error;
    QVERIFY2((error = startWords(publisher)).isEmpty(), qPrintable(error));
    append(m_report, record(1) + '\n');
    publisher.recordsAppended();
    QVERIFY(publisher.drain(10));
    QStringList inherited;
    for (const int fd : descriptors() - before) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            inherited.append(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)));
    }
    QVERIFY2(inherited.isEmpty(), qPrintable(inherited.join(QLatin1String(", "))));
}

QTEST_GUILESS_MAIN(tst_MqttPublisher)
#include "tst_mqttpublisher.moc"
