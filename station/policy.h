#pragma once

#include "image/geometry.h"
#include "link/defaults.h"
#include "station/result.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace quarnel {

/// What a station does with its devices, decided once before it starts:
/// the protocol's knobs, what each device gets, and, for a station that
/// keeps going, how its slots go round.
struct StationPolicy {
    RunMode mode = RunMode::Update;
    /// Each target a slot, updated board after board until stopped; off,
    /// each device is looked for, updated once, and the station ends.
    bool station = false;

    /// The devices' port.
    quint16 port = defaults::DevicePort;
    /// Resends of a page whose answer is missing; 0 is the window's run,
    /// answer rule included.
    int retries = defaults::Retries;
    /// From one probe to the next while a device is looked for or watched.
    int searchIntervalMs = defaults::SearchIntervalMs;
    /// The longest wait for an answer.
    int timeoutMs = defaults::ReplyTimeoutMs;
    /// Every wait is timeoutMs, none learnt.
    bool fixedTimeout = false;
    DeviceGeometry geometry = SensorGeometry;

    /// One-shot: how long each device is looked for.
    double waitSeconds = defaults::WaitSeconds;
    /// Read first, and write nothing to a device that holds the file. A
    /// station always does (but for a verify-only one).
    bool skipIfCurrent = false;
    /// Whole updates a device that failed or fell silent gets, in all.
    int attempts = 1;
    /// Loader versions a device may have ("2.01"); empty: any.
    QStringList requireLoader = {};
    /// Tags of every record; a target's own win over them.
    QMap<QString, QString> tags = {};

    /// A station: silence after which a judged board counts as removed.
    double goneAfterSeconds = defaults::GoneAfterSeconds;
    /// A station: boards begun after which it stops, once each has its
    /// verdict (retries included); 0: never.
    int count = 0;
};

} // namespace quarnel
