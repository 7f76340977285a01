/*
 * Maps outcomes to board tries and folds tries into per-board counts. Unlabelled records go
 * straight into running totals. Labelled ones go into a hash keyed by a 16-byte SHA-256 prefix of
 * the label. counts() adds the two together, and yields divide by tried boards only.
 */
#include "records/boardtally.h"

#include <QCryptographicHash>

namespace quarnel {

namespace {

// -1 marks an empty denominator: verified 3 and failed 1 give a final yield of 3/4 = 0.75, and
// nothing tried gives -1.
double share(qint64 part, qint64 whole) { return whole > 0 ? double(part) / double(whole) : -1; }

} // namespace

BoardTry boardTry(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Verified:
    case Outcome::AlreadyCurrent:
        return BoardTry::Good;
    case Outcome::Failed:
    case Outcome::NoData:
    case Outcome::Interrupted:
        return BoardTry::Bad;
    case Outcome::Refused:
        return BoardTry::Refused;
    case Outcome::NoDevice:
    case Outcome::Found:
        break;
    }
    return BoardTry::NoBoard;
}

double BoardCounts::finalYield() const { return share(verified, tried()); }

double BoardCounts::firstPassYield() const { return share(firstPass, tried()); }

QByteArray tallyKey(QStringView text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).first(16);
}

void BoardTally::add(QStringView label, BoardTry kind, bool firstAttempt)
{
    const bool good = kind == BoardTry::Good;
    if (label.isEmpty()) {
        switch (kind) {
        case BoardTry::Good:
            ++m_unlabelled.verified;
            break;
        case BoardTry::Bad:
            ++m_unlabelled.failed;
            break;
        case BoardTry::Refused:
            ++m_unlabelled.refused;
            break;
        case BoardTry::NoBoard:
            return;
        }
        if (good && firstAttempt)
            ++m_unlabelled.firstPass;
        return;
    }
    if (kind == BoardTry::NoBoard)
        return;
    // The entry is made before the refusal check, so a label seen only in refusals stays in the
    // hash with tried false, and counts() counts it as refused.
    Board &board = m_boards[tallyKey(label)];
    // A refusal sends nothing: a board that was tried is judged by its tries.
    if (kind == BoardTry::Refused)
        return;
    // firstPass is fixed by the first non-refusal try, while good is overwritten by each one, so
    // the last try decides.
    if (!board.tried)
        board.firstPass = good && firstAttempt;
    board.tried = true;
    board.good = good;
}

void BoardTally::add(const DeviceResult &result) { add(result.board, boardTry(result.outcome), result.attempts <= 1); }

BoardCounts BoardTally::counts() const
{
    BoardCounts counts = m_unlabelled;
    for (const Board &board : m_boards) {
        if (!board.tried)
            ++counts.refused;
        else if (board.good)
            ++counts.verified;
        else
            ++counts.failed;
        if (board.tried && board.firstPass)
            ++counts.firstPass;
    }
    return counts;
}

} // namespace quarnel
