#pragma once

// What quarnel-flash says about a file and about the devices' results.

#include "records/boardhistory.h"
#include "records/result.h"
#include "station/firmwaregate.h"
#include "support/loaderversion.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace quarnel {

struct DeviceGeometry;
struct LoadResult;

/// "0x00E000" for a flash offset.
QString hexOffset(qint64 offset);
/// "0-223": the pages an update of geometry writes.
QString updatePageRange(const DeviceGeometry &geometry);
/// "0-159, 192" for pages in ascending order.
QString pageRanges(const QList<int> &pages);

/// Why a file did not load, with its line, in the command line's words:
/// hexLoadFailure(), but for what the window's text does not make plain (a
/// line with an odd number of digits).
QString loadFailureText(const LoadResult &result);
/// Why the gate would not flash firmware, one sentence for what refusal
/// names.
QString firmwareRefusalText(FirmwareRefusal refusal, const Firmware &firmware, const GateVerdict &verdict = {});
/// Why a key, a signature or a file was refused by the release check;
/// what names the key or signature file concerned.
QString releaseRefusalText(const Refusal &refusal, const ReleaseVerdict &verdict, const QString &what);

/// A warning naming the pages beyond the update that hold data, which an
/// update never writes; empty when there are none.
QString beyondUpdateWarning(const LoadResult &result);

/// --check: what the file holds, and whether it loads. Data beyond the
/// update is beyondUpdateWarning()'s, as in a run.
QStringList checkLines(const QString &path, const LoadResult &result);

/// A refusal of the gate as a JSON word: "no_end_of_file".
QString firmwareRefusalName(FirmwareRefusal refusal);

/// --check --json: what the file holds, whether it would be flashed and
/// why not (each refusal, and whether --force lets it pass), what --force
/// let pass, the warnings of a run, and the signer when one was asked for.
QJsonObject checkObject(const Firmware &firmware, const GateVerdict &verdict);

/// After a failed device: the pages that differ (the first few, with their
/// first differing byte) and the pages that never came back.
QStringList failureDetails(const VerifyReport &report);

/// What a problem reading or keeping the retest limit's history leaves
/// uncounted; reportPath is the report's, detail the problem's.
QString boardHistoryWords(BoardHistory::Problem problem, const QString &reportPath, const QString &detail);

/// The closing table of a batch: device, loader, result, pages not read
/// back, pages that differ, time.
QStringList batchTable(const QList<DeviceResult> &results);

} // namespace quarnel
