#pragma once

// Every text the window shows about the device and the update, as the
// window shows it: "\r" starts a second line.

#include "control/controlobserver.h"
#include "support/loaderversion.h"

#include <QString>

namespace quarnel {

struct LoadResult;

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

/// The message box's text for a firmware file that did not load: the
/// platform's errors, the checksum and the not-hex texts as they are, the
/// loader's own warnings with their line ("Record too short in line 2").
QString loadErrorText(const LoadResult &result);

/// The hidden label's text for a count of rejected frames.
QString exchangeErrorsText(int exchangeErrors);

} // namespace quarnel
