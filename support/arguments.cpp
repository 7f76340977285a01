#include "support/arguments.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>

namespace quarnel {

std::optional<qint64> parseInteger(const QString &text, qint64 min, qint64 max)
{
    bool ok = false;
    const QString trimmed = text.trimmed();
    const qint64 value = trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
        ? trimmed.mid(2).toLongLong(&ok, 16)
        : trimmed.toLongLong(&ok, 10);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<double> parseNumber(const QString &text, double min, double max)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // Written so that a NaN, which compares false with everything, fails too.
    if (!ok || !std::isfinite(value) || !(value >= min && value <= max))
        return std::nullopt;
    return value;
}

std::optional<double> parsePercent(const QString &text) { return parseNumber(text, 0, 100); }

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

QString OptionValues::given(const char *name) const
{
    const QString option = QLatin1String(name);
    return m_parser.isSet(option) ? m_parser.value(option) : QString();
}

void OptionValues::complain(const char *name, const QString &expected)
{
    if (ok())
        m_error = badValueText(QLatin1String(name), given(name), expected);
}

qint64 OptionValues::integer(const char *name, qint64 min, qint64 max, qint64 fallback, const QString &expected)
{
    const QString text = given(name);
    if (text.isNull())
        return fallback;
    const auto value = parseInteger(text, min, max);
    if (!value)
        complain(name,
                 expected.isEmpty() ? QStringLiteral("a whole number from %1 to %2").arg(min).arg(max) : expected);
    return value.value_or(fallback);
}

double OptionValues::percent(const char *name)
{
    const QString text = given(name);
    if (text.isNull())
        return 0;
    const auto value = parsePercent(text);
    if (!value)
        complain(name, QStringLiteral("a percentage from 0 to 100"));
    return value.value_or(0);
}

double OptionValues::positiveNumber(const char *name, double max, double fallback, const QString &expected)
{
    const QString text = given(name);
    if (text.isNull())
        return fallback;
    const auto value = parseNumber(text, 0, max);
    if (!value || *value <= 0) {
        complain(name, expected);
        return fallback;
    }
    return *value;
}

QHostAddress OptionValues::address(const char *name, const QHostAddress &fallback)
{
    const QString text = given(name);
    if (text.isNull())
        return fallback;
    const auto value = parseIPv4(text);
    if (!value)
        complain(name, QStringLiteral("an IPv4 address"));
    return value.value_or(fallback);
}

} // namespace quarnel
