#pragma once

// Text from outside (a request's path, a scanner, a hook, a signature's
// comment) as it may stand in a line of the journal or on a terminal.

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace quarnel {

/// utf8 as text that can neither end the line it stands in, move the
/// cursor, clear the screen, write over a line nor turn the text's
/// direction: printable UTF-8 and tabs as they are, and each byte of a
/// control character (C0 but the tab, DEL, C1), of a format character
/// (bidirectional overrides, zero-width characters) or of what is not
/// UTF-8 as \xNN. "a\nb" is shown "a\x0ab".
QString printable(QByteArrayView utf8);
/// The same for text already decoded.
QString printable(QStringView text);

} // namespace quarnel
