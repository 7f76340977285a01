#pragma once

// quarnel-flash's words for what the broker publisher tells (publish/).

#include "publish/brokerstatus.h"
#include "publish/mqttsettings.h"

#include <QString>

namespace quarnel {

/// A line for standard error, without the program's name: "MQTT broker
/// mqtt://host:1883: connection lost: ...; the records wait in the report
/// until it is back".
QString brokerStatusWords(const MqttSettings &settings, const BrokerStatus &status);

/// Why publishing could not start.
QString publisherProblemWords(const PublisherProblem &problem);

/// At the end of a one-shot run: what the broker has not acknowledged.
QString undeliveredWords(const MqttSettings &settings, qsizetype records, int waitSeconds);

} // namespace quarnel
