#pragma once

// Where quarnel-flash publishes its records and slot states: the broker's
// address, the topics' prefix, the credentials and the TLS trust.

#include <QByteArray>
#include <QString>

#include <optional>

namespace quarnel {

struct MqttCredentials {
    QString user;
    QByteArray password; ///< never printed, never logged
};

constexpr int MqttDefaultPort = 1883;
constexpr int MqttTlsDefaultPort = 8883;

struct MqttSettings {
    QString host;
    int port = MqttDefaultPort;
    bool tls = false;
    QString topicPrefix; ///< defaultMqttTopicPrefix() unless given
    QString caFile; ///< with tls: empty means the system's CA store
    std::optional<MqttCredentials> credentials;
    /// Reconnect back-off: the first delay and the longest, in seconds.
    int reconnectDelay = 1;
    int reconnectDelayMax = 30;
    int keepAlive = 30; ///< seconds
    /// Seconds to wait for the broker's CONNACK once the connection is made.
    int connackTimeout = 10;
};

/// Reads "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (IPv6 literals in
/// brackets) into host, port and tls. False with a reason otherwise.
bool parseMqttUrl(const QString &url, MqttSettings &settings, QString &error);

/// The URL again, for messages: "mqtt://host:1883".
QString mqttUrl(const MqttSettings &settings);

/// "quarnel/HOSTNAME", the host name made topic-safe.
QString defaultMqttTopicPrefix();

/// A prefix one can publish under: not empty, no wildcard, no NUL, no
/// empty leading or trailing level. False with a reason otherwise.
bool checkMqttTopicPrefix(const QString &prefix, QString &error);

/// Reads the user (first line) and password (second line) from the file
/// --mqtt-credentials names (option, a path or a systemd credential's
/// name), as readSecretFile() reads a secret: a plain file (without waiting
/// on a FIFO), no more than 64 KiB, that neither its group nor others can
/// read or write. Refuses, naming the file and never quoting it, what that
/// refuses. A file of no more than a line end (systemd's fallback for a
/// credential not set) holds none: true, with an empty user.
bool readMqttCredentials(const QString &option, MqttCredentials &credentials, QString &error);

/// Text as one topic level, one-to-one: '+', '#', '/' and NUL are written
/// %2B, %23, %2F and %00, and so is a '%' followed by two hexadecimal
/// digits (%25); everything else stays ("192.168.1.200%qnl1"). A text of
/// nothing but '_' gets one more, so the empty text is "_".
QString mqttTopicLevel(const QString &text);

} // namespace quarnel
