/*
 * Turns the broker's URL into MqttSettings and back into text for messages, checks a topic prefix,
 * makes any text into one topic level, and reads the login from a secret file. The functions share
 * no state. Each parser fills its output only on success and otherwise returns false with a
 * readable reason in error. defaultMqttTopicPrefix builds on mqttTopicLevel, so a host name with
 * '/' or '+' still gives one valid level.
 */
#include "publish/mqttsettings.h"

#include "support/secretfile.h"

#include <QSysInfo>
#include <QUrl>

namespace quarnel {

bool parseMqttUrl(const QString &url, MqttSettings &settings, QString &error)
{
    // In strict mode a malformed URL comes out invalid instead of being repaired, so the isValid()
    // check below catches it.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))) {
        error = QStringLiteral("not an MQTT URL: %1 (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])").arg(url);
        return false;
    }
    if (parsed.host().isEmpty()) {
        error = QStringLiteral("no broker host in %1").arg(url);
        return false;
    }
    // A password in the URL would show in the process list.
    if (!parsed.userInfo().isEmpty()) {
        error = QStringLiteral("user and password go in the --mqtt-credentials file, not in the URL");
        return false;
    }
    if ((!parsed.path().isEmpty() && parsed.path() != QLatin1String("/")) || parsed.hasQuery()
        || parsed.hasFragment()) {
        error = QStringLiteral("an MQTT URL has only a host and a port: %1").arg(url);
        return false;
    }
    const bool tls = scheme == QLatin1String("mqtts");
    const int port = parsed.port(tls ? MqttTlsDefaultPort : MqttDefaultPort);
    if (port < 1 || port > 65535) {
        error = QStringLiteral("no such port in %1").arg(url);
        return false;
    }
    settings.host = parsed.host();
    settings.port = port;
    settings.tls = tls;
    return true;
}

QString mqttUrl(const MqttSettings &settings)
{
    const QString host = settings.host.contains(u':') ? u'[' + settings.host + u']' : settings.host;
    return QStringLiteral("%1://%2:%3")
        .arg(settings.tls ? QLatin1String("mqtts") : QLatin1String("mqtt"), host)
        .arg(settings.port);
}

QString defaultMqttTopicPrefix() { return QStringLiteral("quarnel/") + mqttTopicLevel(QSysInfo::machineHostName()); }

bool checkMqttTopicPrefix(const QString &prefix, QString &error)
{
    if (prefix.isEmpty()) {
        error = QStringLiteral("the MQTT topic prefix is empty");
        return false;
    }
    if (prefix.contains(u'+') || prefix.contains(u'#') || prefix.contains(QChar(0))) {
        error = QStringLiteral("the MQTT topic prefix may not hold '+', '#' or NUL: %1").arg(prefix);
        return false;
    }
    // Each of these would make an empty topic level: "/a", "a/" and "a//b" are all refused.
    if (prefix.startsWith(u'/') || prefix.endsWith(u'/') || prefix.contains(QLatin1String("//"))) {
        error = QStringLiteral("the MQTT topic prefix has an empty level: %1").arg(prefix);
        return false;
    }
    return true;
}

bool readMqttCredentials(const QString &option, MqttCredentials &credentials, QString &error)
{
    // A user and a password take a few hundred bytes; more is no such file.
    constexpr qint64 Limit = 64 * 1024;
    // The file's checks are made by readSecretFile; each of its problems is reported here by path
    // and never by contents.
    const SecretFile file = readSecretFile(option, Limit);
    const QString &path = file.path;
    switch (file.problem) {
    case SecretFile::Problem::None:
        break;
    case SecretFile::Problem::CannotOpen:
        error = QStringLiteral("cannot read the MQTT credentials %1: %2").arg(path, file.error);
        return false;
    case SecretFile::Problem::NotAFile:
        error = QStringLiteral("the MQTT credentials %1 are not a plain file").arg(path);
        return false;
    case SecretFile::Problem::ReadableByOthers:
        error = QStringLiteral("the MQTT credentials %1 can be read by others than their owner "
                               "(chmod go-rw %1)")
                    .arg(path);
        return false;
    case SecretFile::Problem::WritableByOthers:
        // Whoever may write it chooses the login the station uses.
        error = QStringLiteral("the MQTT credentials %1 can be changed by others than their owner "
                               "(chmod go-rw %1)")
                    .arg(path);
        return false;
    case SecretFile::Problem::TooLarge:
        error = QStringLiteral("the MQTT credentials %1 are too long for a user and a password").arg(path);
        return false;
    }
    // No credentials, and no secret to guard.
    if (file.contents.isEmpty()) {
        credentials = {};
        return true;
    }
    // Splitting on '\n' keeps a trailing empty part: "user\npass\n" gives "user", "pass" and "".
    QList<QByteArray> lines = file.contents.split('\n');
    for (QByteArray &line : lines) {
        // Dropping the '\r' lets a file saved with CRLF line ends give the same user and password.
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // Only the user must be non-empty: "user\n" is accepted with an empty password, and any lines
    // after the second are ignored.
    if (lines.size() < 2 || lines.at(0).isEmpty()) {
        error = QStringLiteral("the MQTT credentials %1 need the user on the first line and the password "
                               "on the second")
                    .arg(path);
        return false;
    }
    credentials.user = QString::fromUtf8(lines.at(0));
    // The password is kept as raw bytes, with no text decoding.
    credentials.password = lines.at(1);
    return true;
}

QString mqttTopicLevel(const QString &text)
{
    // One-to-one: what cannot stand in a level is written %XX, and so is a
    // '%' that would read as such; a level of nothing but '_' (the empty
    // text too) gets one more.
    const auto isHex
        = [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); };
    bool underscores = true;
    QString level;
    level.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // This stays true only while every character so far is '_', and it starts true, so the
        // empty text counts too.
        underscores = underscores && c == u'_';
        // A '%' is escaped only when it could be read as an escape: "%41" becomes "%2541", while
        // "%qnl1" stays as it is.
        const bool escape = c == u'+' || c == u'#' || c == u'/' || c == QChar(0)
            || (c == u'%' && i + 2 < text.size() && isHex(text.at(i + 1)) && isHex(text.at(i + 2)));
        if (escape)
            level += u'%' + QString::number(c.unicode(), 16).rightJustified(2, u'0').toUpper();
        else
            level += c;
    }
    // The extra '_' keeps the mapping one-to-one: "" becomes "_", "_" becomes "__", and no result
    // is empty.
    if (underscores)
        level += u'_';
    return level;
}

} // namespace quarnel
