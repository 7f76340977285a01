/*
 * Tells whether text is a non-empty run of letters, digits, underscores, dots or hyphens.
 */
#include "cli/choices.h"

#include <QRegularExpression>

namespace quarnel {

bool isTagKey(const QString &text)
{
    static const QRegularExpression key(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return key.match(text).hasMatch();
}

} // namespace quarnel
