#pragma once

// What the publishing side tells about itself, as values: the program that
// uses it chooses the words (quarnel-flash's are in cli/brokerwords.h).

#include "records/spoolstatus.h"

#include <QString>

#include <optional>

#include <cstdint>

namespace quarnel {

/// Why a broker cannot be reached or used.
enum class BrokerAwayReason {
    CannotConnect, ///< no TCP connection; detail: the system's or libmosquitto's text
    ConnectionLost, ///< detail: libmosquitto's text
    ConnectionRefused, ///< CONNACK with a reason: code, detail its name
    Tls, ///< the handshake failed: detail OpenSSL's text, verifyCode and verifyText its verdict on the certificate
    NoConnack, ///< connected, CONNECT sent, and no CONNACK within MqttSettings::connackTimeout
    NoNetworkThread,
};

/// What the MQTT side met while it ran.
struct BrokerStatus {
    enum class Kind {
        /// Once per outage, with the reason; the records wait in the report.
        Away,
        /// Connected again after an outage.
        Back,
        /// The broker refused a record (a PUBACK reason code of 0x80 or
        /// more): it is set aside, retried later and on the next start.
        /// Once for each record.
        RecordRefused,
        /// libmosquitto would not send a record (too big, not UTF-8): it is
        /// set aside like a refused one.
        RecordNotSent,
        /// The broker refused a state or the status; once until a state or
        /// status goes through again.
        StateRefused,
        /// The spool's own news.
        Spool,
    };
    Kind kind = Kind::Away;
    BrokerAwayReason reason = BrokerAwayReason::CannotConnect; ///< with Away
    int code = 0; ///< the MQTT reason code, the libmosquitto or errno value
    QString detail{}; ///< the library's or the system's text for it
    long verifyCode = 0; ///< with Tls: OpenSSL's X509_V_ERR_* value, 0 if the certificate was not the cause
    QString verifyText{}; ///< with Tls: OpenSSL's text for verifyCode
    /// with Tls: OpenSSL found no trusted CA for the certificate (verifyCode
    /// says which way)
    bool untrustedCertificate = false;
    bool withCredentials = false; ///< with ConnectionRefused: a user and password were given
    bool loginRefused = false; ///< with ConnectionRefused: for the user and password, or their absence
    QString recordId{}; ///< with RecordRefused, RecordNotSent: the record's record_id, if it has one
    QString topic{}; ///< with RecordRefused, RecordNotSent, StateRefused
    std::int64_t offset = -1; ///< with RecordRefused, RecordNotSent: where its line starts in the report
    SpoolStatus spool{}; ///< with Spool
};

/// Why MqttPublisher::start() refused; nothing was connected nor changed.
struct PublisherProblem {
    enum class Kind {
        None,
        NoClient, ///< libmosquitto could not make a client; detail: the system's text
        AlreadyStarted,
        BadTopicPrefix, ///< detail: the prefix
        Spool, ///< spool says why
        CaFileUnreadable, ///< path
        CaFileUnusable, ///< path, detail: libmosquitto's text
        UserNotUtf8,
    };
    Kind kind = Kind::None;
    QString path{};
    QString detail{};
    SpoolProblem spool{};
    explicit operator bool() const { return kind != Kind::None; }
};

/// Tells a run of refused states or statuses once: until one goes through
/// again.
class StateRefusals {
public:
    /// A state's acknowledgement with its MQTT reason code: the status to
    /// tell, when this refusal begins a run.
    std::optional<BrokerStatus> acknowledged(int reason, const QString &detail, const QString &topic)
    {
        if (reason < 0x80) {
            m_told = false;
            return std::nullopt;
        }
        if (m_told)
            return std::nullopt;
        m_told = true;
        return BrokerStatus{.kind = BrokerStatus::Kind::StateRefused, .code = reason, .detail = detail, .topic = topic};
    }

private:
    bool m_told = false;
};

} // namespace quarnel
