#pragma once

#include "image/geometry.h"
#include "link/defaults.h"
#include "records/result.h"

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

    /// The lot every record belongs to; empty: none.
    QString lot = {};
    /// Boards begun after which the lot ends: once their verdicts are in,
    /// its record is kept and the station stops; 0: the lot has no size.
    int lotSize = 0;
    /// A board answers, then waits for its label (Station::scan()) before
    /// any page frame; the label is its record's board.
    bool scan = false;
    /// What a label must match (a regular expression, whole); empty: any
    /// printable text.
    QString scanPattern = {};
    /// A labelled board tried this often already is refused before any
    /// frame; 0: no limit.
    int boardAttempts = 0;
    /// This many failed boards in a row on a slot put it at fault: it
    /// takes no board until cleared; 0: never.
    int slotFaultAfter = 0;
};

} // namespace quarnel
