#pragma once

// Why a firmware file did not load, in the words the window has always
// used; the window, the command line and the simulated device say them.

#include <QByteArrayView>
#include <QString>

namespace quarnel {

struct LoadResult;

/// The pair of characters that is not hexadecimal as a message shows it:
/// "$" before it, printable ASCII as it is, control and other bytes escaped
/// ("\t", "\x00"), a backslash doubled, so that a stray byte neither
/// vanishes nor garbles a terminal.
QString badPairText(QByteArrayView pair);

/// Why loading stopped, without its place: "Error of Check Sum", "'$G1' is
/// not a valid integer value", "Record too short"; the platform's own text
/// for a file that did not open or could not be read; empty when complete.
QString hexLoadReason(const LoadResult &result);

/// The same with its line first: "line 7: Error of Check Sum"; the bare
/// reason when no line applies (the file did not open); empty when
/// complete.
QString hexLoadFailure(const LoadResult &result);

} // namespace quarnel
