#pragma once

// What quarnel-flash says about a file and about the devices' results.

#include "cli/result.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quarnel {

class Console;
struct LoadResult;

/// "0x00E000" for a flash offset.
QString hexOffset(qint64 offset);

/// --check: what the file holds, and whether it would be flashed.
QStringList checkLines(const QString &path, const LoadResult &result);

/// After a failed device: the pages that differ (the first few, with their
/// first differing byte) and the pages that never came back.
QStringList failureDetails(const VerifyReport &report);

/// The closing table of a batch: device, loader, result, pages not read
/// back, pages that differ, time.
QStringList batchTable(const QList<DeviceResult> &results);

} // namespace quarnel
