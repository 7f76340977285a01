/*
 * Reads command-line values into optionals that are empty for malformed or out-of-range text, and
 * formats the matching error line.
 */
#include "cli/arguments.h"

#include <QRegularExpression>

namespace quarnel {

std::optional<qint64> parseInteger(const QString &text, qint64 min, qint64 max)
{
    bool ok = false;
    const QString trimmed = text.trimmed();
    // A "0x" or "0X" prefix switches to base 16 for the rest, e.g. " 0x1F " gives 31. Anything
    // else is read as decimal.
    const qint64 value = trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
        ? trimmed.mid(2).toLongLong(&ok, 16)
        : trimmed.toLongLong(&ok, 10);
    // Both bounds are inclusive.
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<double> parsePercent(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || value < 0 || value > 100)
        return std::nullopt;
    return value;
}

std::optional<QHostAddress> parseIPv4(const QString &text)
{
    static const QRegularExpression dottedQuad(
        QStringLiteral("^(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}$"));
    if (!dottedQuad.match(text).hasMatch())
        return std::nullopt;
    return QHostAddress(text);
}

QString badValueText(const QString &option, const QString &text, const QString &expected)
{
    return QStringLiteral("bad value for --%1: '%2' (expected %3)").arg(option, text, expected);
}

} // namespace quarnel
