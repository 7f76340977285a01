#pragma once

// Checked reading of command-line values, shared by the command-line tools.

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

class QCommandLineParser;

namespace quarnel {

/// An integer in [min, max], decimal or 0x-prefixed hexadecimal.
std::optional<qint64> parseInteger(const QString &text, qint64 min, qint64 max);
/// A finite number in [min, max], fractions allowed; never "nan" or "inf".
std::optional<double> parseNumber(const QString &text, double min, double max);
/// A percentage from 0 to 100, fractions allowed.
std::optional<double> parsePercent(const QString &text);
/// A dotted-quad IPv4 address.
std::optional<QHostAddress> parseIPv4(const QString &text);

/// "bad value for --name: 'text' (expected what)"
QString badValueText(const QString &option, const QString &text, const QString &expected);

/// Adds -h/--help and --version. Unlike QCommandLineParser::addHelpOption(),
/// no --help-all: these programs take none of Qt's options worth listing.
void addHelpAndVersionOptions(QCommandLineParser &parser);

/// A file a program is told to read or write, with what it is to the
/// program ("firmware file", "--report").
struct NamedFile {
    QString role;
    QString path;
};

/// Whether two of files are one file: the same device and inode once links
/// are followed, or, for paths that do not exist yet, the same name in the
/// same folder. Empty when all differ, otherwise a message naming both roles.
/// An empty path or "-" (a standard stream) is no file and is skipped.
QString sameFileProblem(const QList<NamedFile> &files);

/// Whether path, once links are followed, is the file that descriptor fd
/// has open (/dev/stdout for 1, a terminal, a file 1 was redirected to).
bool isOpenAs(const QString &path, int fd);

/// Reads checked values from a parsed command line. An option that is not
/// given yields its fallback; a bad value yields the fallback too, and the
/// first such problem is kept as error().
class OptionValues {
public:
    explicit OptionValues(const QCommandLineParser &parser)
        : m_parser(parser)
    {
    }

    /// expected defaults to "a whole number from MIN to MAX".
    qint64 integer(const char *name, qint64 min, qint64 max, qint64 fallback, const QString &expected = {});
    double percent(const char *name);
    /// A finite number above min (exclusive) up to max.
    double positiveNumber(const char *name, double max, double fallback, const QString &expected);
    QHostAddress address(const char *name, const QHostAddress &fallback = {});

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    /// The option whose value was bad; empty when none was.
    QString failedOption() const { return m_failedOption; }

private:
    /// The option's text, or a null string when it is not given.
    QString given(const char *name) const;
    void complain(const char *name, const QString &expected);

    const QCommandLineParser &m_parser;
    QString m_error;
    QString m_failedOption;
};

} // namespace quarnel
