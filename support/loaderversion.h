#pragma once

#include <QString>

namespace quarnel {

/// "X.YY" for a loader version byte (high nibble major, low nibble minor).
QString loaderVersionNumber(int loaderVersion);
/// "Flash Loader vX.YY".
QString loaderVersionText(int loaderVersion);

} // namespace quarnel
