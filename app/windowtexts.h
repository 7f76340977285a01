#pragma once

// Every text the window shows about the device and the update, as the
// window shows it: "\r" starts a second line.

#include "control/controlobserver.h"
#include "support/loaderversion.h"

#include <QString>

namespace quarnel {

/// The status line once the device answered a version query.
QString connectedText(int loaderVersion);

QString noDataText();
QString verifySuccessfulText();
QString verifyFailedText();
QString writeRunText();
QString readRunText();
/// The status line's text for a run.
QString runText(RunKind kind);
/// The message box text for what the run reported.
QString outcomeText(Outcome outcome);

/// The hidden label's text for a count of rejected frames.
QString exchangeErrorsText(int exchangeErrors);

} // namespace quarnel
