/*
 * Builds each fixed text the window shows from run kinds, outcomes, load results and counts;
 * displayText turns their "\r" breaks into real ones when they are shown.
 */
#include "app/windowtexts.h"

#include "image/hexloader.h"
#include "words/hexwords.h"

namespace quarnel {

QString connectedText(int loaderVersion)
{
    return QStringLiteral("Successfully connected to device.\r") + loaderVersionText(loaderVersion);
}

QString noDataText() { return QStringLiteral("No data from device\r\nDisconnect power and try again"); }
QString verifySuccessfulText() { return QStringLiteral("Verify successful"); }
QString verifyFailedText() { return QStringLiteral("Verify Failed"); }
QString writeRunText() { return QStringLiteral("Write Program Flash ..."); }
QString readRunText() { return QStringLiteral("Verify Program Flash ..."); }

// Any kind other than Write reads as the verify run.
QString runText(RunKind kind) { return kind == RunKind::Write ? writeRunText() : readRunText(); }

QString outcomeText(Outcome outcome)
{
    // Only NoData and Verified have texts of their own; every other outcome falls through to
    // "Verify Failed".
    switch (outcome) {
    case Outcome::NoData:
        return noDataText();
    case Outcome::Verified:
        return verifySuccessfulText();
    default:
        break;
    }
    return verifyFailedText();
}

QString loadErrorText(const LoadResult &result)
{
    switch (result.status) {
    case LoadStatus::LineTooShort:
    case LoadStatus::RecordTooLong:
    case LoadStatus::OutOfImage:
    case LoadStatus::BadAddressRecord:
        return QStringLiteral("%1 in line %2").arg(hexLoadReason(result)).arg(result.line);
    default:
        break;
    }
    return hexLoadReason(result);
}

// The count follows the label as a plain decimal number.
QString exchangeErrorsText(int exchangeErrors) { return QStringLiteral("Ошибок обмена: %1").arg(exchangeErrors); }

} // namespace quarnel
