#pragma once

// Checked reading of command-line values, shared by the command-line tools.

#include <QHostAddress>
#include <QString>

#include <optional>

namespace quarnel {

/// An integer in [min, max], decimal or 0x-prefixed hexadecimal.
std::optional<qint64> parseInteger(const QString &text, qint64 min, qint64 max);
/// A percentage from 0 to 100, fractions allowed.
std::optional<double> parsePercent(const QString &text);
/// A dotted-quad IPv4 address.
std::optional<QHostAddress> parseIPv4(const QString &text);

/// "bad value for --name: 'text' (expected what)"
QString badValueText(const QString &option, const QString &text, const QString &expected);

} // namespace quarnel
