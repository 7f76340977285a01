#pragma once

// The one count of boards that the lot's record, a report's summary and the
// page's totals share, with the one yield rule: a board is a label, judged
// by the last of its tries; a refused board was never tried, so it counts
// in neither yield.

#include "records/result.h"

#include <QByteArray>
#include <QHash>
#include <QStringView>

namespace quarnel {

/// What a device record says of its board.
enum class BoardTry {
    Good, ///< verified, or already current
    Bad, ///< failed, no data, interrupted
    Refused, ///< nothing was sent
    NoBoard, ///< no device, or one only looked for
};

BoardTry boardTry(Outcome outcome);

/// Boards, each counted once.
struct BoardCounts {
    qint64 verified = 0; ///< boards whose last try was verified or already current
    qint64 failed = 0; ///< boards whose last try failed, gave no data or was interrupted
    qint64 refused = 0; ///< boards with refusals only
    qint64 firstPass = 0; ///< boards tried whose first try was good at its first attempt

    qint64 boards() const { return verified + failed + refused; }
    qint64 tried() const { return verified + failed; }
    /// Verified (or first-pass) boards of those tried, as a share; -1 when
    /// none was tried.
    double finalYield() const;
    double firstPassYield() const;
};

/// Boards counted from their tries, in the order they came.
///
/// A record without a label is a board of its own and is only counted, so
/// that a station running for months keeps nothing per unlabelled board; a
/// label is kept as a fixed-size digest, however long its text.
class BoardTally {
public:
    /// One try of the board labelled label (empty: a board of its own).
    void add(QStringView label, BoardTry kind, bool firstAttempt);
    /// The same, from a verdict: its board label, outcome and attempts.
    void add(const DeviceResult &result);
    BoardCounts counts() const;
    /// Labelled boards kept.
    qsizetype labels() const { return m_boards.size(); }

private:
    struct Board {
        bool tried = false; ///< a try other than a refusal has come
        bool firstPass = false; ///< the first of those was good at its first attempt
        bool good = false; ///< the last of those was good
    };
    BoardCounts m_unlabelled;
    QHash<QByteArray, Board> m_boards; ///< by a digest of the label
};

/// A label or a group's value as the tally keeps it: a few bytes, whatever
/// its length.
QByteArray tallyKey(QStringView text);

} // namespace quarnel
