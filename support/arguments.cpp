/*
 * Turns command-line text into checked values and finds clashes between the files a program is
 * given. The free parse functions return an empty optional on text that does not parse or lies out
 * of range. OptionValues applies them to a parsed QCommandLineParser, giving a fallback when an
 * option is absent or bad and keeping only the first bad value as its error. sameFileProblem
 * compares files by device and inode, or by canonical folder and name for files not yet made.
 * isOpenAs compares a path with an open descriptor by device and inode.
 */
#include "support/arguments.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

#include <cmath>

namespace quarnel {

std::optional<qint64> parseInteger(const QString &text, qint64 min, qint64 max)
{
    bool ok = false;
    const QString trimmed = text.trimmed();
    // Only a leading 0x or 0X selects base 16 for the rest, so " 0x1F " trims to 0x1F and gives
    // 31. Anything else is read as decimal, so "017" is 17.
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

void addHelpAndVersionOptions(QCommandLineParser &parser)
{
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("print this help and exit")});
    parser.addOption({QStringLiteral("version"), QStringLiteral("print the version and exit")});
}

namespace {

/// What makes a file the same file as another.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    /// For a file still to be made: its folder, canonical, and its name.
    QString futurePath;

    // A file that exists never equals one still to be made. Two that exist compare by device and
    // inode, and two that do not compare by their future paths.
    bool operator==(const FileIdentity &other) const
    {
        if (exists != other.exists)
            return false;
        return exists ? device == other.device && inode == other.inode : futurePath == other.futurePath;
    }
};

// stat() follows links, so on success the device and inode name the file. Otherwise up to 40 links
// are followed by hand, and the file is named by its folder's canonical path plus its name. When
// that folder does not exist either, the cleaned absolute folder is used instead.
FileIdentity identify(const QString &path)
{
    FileIdentity identity;
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) == 0) {
        identity.exists = true;
        identity.device = status.st_dev;
        identity.inode = status.st_ino;
        return identity;
    }
    // A dangling link is written through: the file made is its target's.
    QString resolved = QFileInfo(path).absoluteFilePath();
    for (int hops = 0; hops < 40 && QFileInfo(resolved).isSymLink(); ++hops)
        resolved = QFileInfo(resolved).symLinkTarget();
    const QFileInfo target(resolved);
    QString folder = QFileInfo(target.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        folder = QDir::cleanPath(target.absolutePath());
    identity.futurePath = folder + QLatin1Char('/') + target.fileName();
    return identity;
}

} // namespace

QString sameFileProblem(const QList<NamedFile> &files)
{
    QList<FileIdentity> identities;
    identities.reserve(files.size());
    for (const NamedFile &file : files)
        identities.append(file.path.isEmpty() || file.path == QLatin1String("-") ? FileIdentity{}
                                                                                 : identify(file.path));
    for (qsizetype j = 0; j < files.size(); ++j) {
        if (!identities[j].exists && identities[j].futurePath.isEmpty())
            continue;
        for (qsizetype i = 0; i < j; ++i) {
            if (!(identities[i] == identities[j]))
                continue;
            const QString first
                = files[i].path == files[j].path ? QString() : QStringLiteral(" (%1)").arg(files[i].path);
            return QStringLiteral("%1 is the %2%3; it cannot also be the %4")
                .arg(files[j].path, files[i].role, first, files[j].role);
        }
    }
    return {};
}

bool isOpenAs(const QString &path, int fd)
{
    struct stat open {
    }, named{};
    // Returns false when either the descriptor or the path cannot be examined, so a path that does
    // not exist is never reported as open.
    if (::fstat(fd, &open) != 0 || ::stat(QFile::encodeName(path).constData(), &named) != 0)
        return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

QString OptionValues::given(const char *name) const
{
    const QString option = QLatin1String(name);
    // isSet() is asked first, so an absent option gives a null string, which the readers tell
    // apart from a given value.
    return m_parser.isSet(option) ? m_parser.value(option) : QString();
}

void OptionValues::complain(const char *name, const QString &expected)
{
    // Only the first bad value is recorded; later ones leave error() and failedOption() as they
    // were.
    if (!ok())
        return;
    m_error = badValueText(QLatin1String(name), given(name), expected);
    m_failedOption = QLatin1String(name);
}

qint64 OptionValues::integer(const char *name, qint64 min, qint64 max, qint64 fallback, const QString &expected)
{
    const QString text = given(name);
    if (text.isNull())
        return fallback;
    const auto value = parseInteger(text, min, max);
    // With min 1 and max 10 and no expected text, a bad value reports "a whole number from 1 to
    // 10".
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
    // parseNumber admits 0, so zero itself is refused here, and the result lies in (0, max].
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
