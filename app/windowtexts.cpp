#include "app/windowtexts.h"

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

QString runText(RunKind kind) { return kind == RunKind::Write ? writeRunText() : readRunText(); }

QString outcomeText(Outcome outcome)
{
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

QString exchangeErrorsText(int exchangeErrors) { return QStringLiteral("Ошибок обмена: %1").arg(exchangeErrors); }

} // namespace quarnel
