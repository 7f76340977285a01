/*
 * Turns a loader version byte into text, with the high nibble before the dot and the low nibble
 * after it.
 */
#include "support/loaderversion.h"

namespace quarnel {

QString loaderVersionNumber(int loaderVersion)
{
    // Only the low byte counts, and the minor part is padded to two digits: 0x123 gives 2 and 3,
    // so "2.03".
    return QStringLiteral("%1.%2").arg((loaderVersion & 0xFF) >> 4).arg(loaderVersion & 0x0F, 2, 10, QLatin1Char('0'));
}

QString loaderVersionText(int loaderVersion)
{
    return QStringLiteral("Flash Loader v") + loaderVersionNumber(loaderVersion);
}

} // namespace quarnel
