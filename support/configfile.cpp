/*
 * Reads configuration files of command-line options, line by line, into entries that can be
 * spliced into a command line. readConfigArguments and parseConfigArguments differ only in where
 * the bytes come from. Both reset the result, then hand each line, without its newline, to one
 * LineParser. That parser keeps the line count and the lines of once-only options across calls.
 * Parsing stops at the first refused line, leaving the entries of earlier lines in the result.
 * ConfigArguments then yields the arguments, and lastSetting() and at() name the line behind a
 * value the caller rejects.
 */
#include "support/configfile.h"

#include "support/hook.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace quarnel {

QStringList ConfigArguments::arguments() const
{
    QStringList list;
    list.reserve(entries.size());
    for (const ConfigArgument &entry : entries)
        list.append(entry.argument);
    return list;
}

QStringList ConfigArguments::insertedInto(const QStringList &commandLine) const
{
    if (commandLine.isEmpty())
        return arguments();
    // With ["prog", "--x"] and an entry "--retries=5", the result is ["prog", "--retries=5",
    // "--x"]. An empty command line gives the arguments alone, with no program name.
    QStringList list{commandLine.first()};
    list += arguments();
    list += commandLine.mid(1);
    return list;
}

const ConfigArgument *ConfigArguments::lastSetting(const QCommandLineOption &option) const
{
    const QStringList names = option.names();
    // Scanning from the end returns the last of several lines for a repeatable option. An entry
    // matches when the name it was written with is any of the option's names.
    for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry) {
        if (names.contains(entry->option))
            return &*entry;
    }
    return nullptr;
}

QString ConfigArguments::at(const ConfigArgument &entry, const QString &what) const
{
    return QStringLiteral("%1, line %2: %3").arg(path).arg(entry.line).arg(what);
}

namespace {

/// Reads one line after another, each with its number.
class LineParser {
public:
    LineParser(const QString &path, const ConfigSyntax &syntax, ConfigArguments &result)
        : m_path(path)
        , m_syntax(syntax)
        , m_result(result)
    {
    }

    /// line without its newline. False with error set when it is refused.
    bool parse(QByteArrayView line, QString &error);

private:
    QString where(int line, const QString &what) const
    {
        return QStringLiteral("%1, line %2: %3").arg(m_path).arg(line).arg(what);
    }
    const QCommandLineOption *find(const QString &name) const;
    static bool named(const QCommandLineOption &option, const QStringList &names);

    // These are held by reference, so path, syntax and result must outlive the parser. The
    // pointers kept in m_lineOf point into syntax's option list.
    const QString &m_path;
    const ConfigSyntax &m_syntax;
    ConfigArguments &m_result;
    // Counts every line passed to parse(), blank, comment and refused lines included, so the
    // numbers match the file's own.
    int m_number = 0;
    /// The line each option that does not repeat was on.
    QHash<const QCommandLineOption *, int> m_lineOf;
};

/// Where a comment starts: a # at the start, or after a space or tab.
qsizetype commentStart(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "a#b" has no comment, while "a #b" has one starting at index 2.
        if (text.at(i) == u'#' && (i == 0 || text.at(i - 1) == u' ' || text.at(i - 1) == u'\t'))
            return i;
    }
    return -1;
}

const QCommandLineOption *LineParser::find(const QString &name) const
{
    for (const QCommandLineOption &option : m_syntax.options) {
        if (option.names().contains(name))
            return &option;
    }
    return nullptr;
}

bool LineParser::named(const QCommandLineOption &option, const QStringList &names)
{
    const QStringList own = option.names();
    return std::any_of(own.begin(), own.end(), [&names](const QString &name) { return names.contains(name); });
}

bool LineParser::parse(QByteArrayView bytes, QString &error)
{
    const int number = ++m_number;
    // Length is checked on the raw bytes before anything else, then NUL, then UTF-8. The decoder
    // is stateless, so each line is judged on its own.
    if (bytes.size() > MaxConfigLineLength) {
        error = where(number, QStringLiteral("longer than %1 bytes").arg(MaxConfigLineLength));
        return false;
    }
    if (bytes.contains('\0')) {
        error = where(number, QStringLiteral("holds a NUL byte"));
        return false;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        error = where(number, QStringLiteral("not UTF-8 text"));
        return false;
    }
    // A command's value says itself where its comment starts.
    const qsizetype comment = commentStart(text);
    const qsizetype firstEquals = text.indexOf(u'=');
    const QCommandLineOption *command = nullptr;
    // A command value is handled only when a plain comment mark follows the first '=' and
    // something comes before that '='; the name must also belong to a command option. For such an
    // option, "name = notify '#1' # note" has hookCommentStart find the second #, so the value
    // kept is notify '#1'.
    if (comment > firstEquals && firstEquals > 0) {
        const QCommandLineOption *option = find(text.left(firstEquals).trimmed());
        if (option && named(*option, m_syntax.commands))
            command = option;
    }
    if (command) {
        const qsizetype inValue = hookCommentStart(QStringView(text).sliced(firstEquals + 1));
        // When the scanner finds no comment outside quotes, the whole line is kept, # included.
        if (inValue >= 0)
            text.truncate(firstEquals + 1 + inValue);
    } else if (comment >= 0) {
        text.truncate(comment);
    }
    // trimmed() also drops the carriage return of a line that ends in CR LF.
    text = text.trimmed();
    if (text.isEmpty())
        return true;

    const qsizetype equals = text.indexOf(u'=');
    const bool hasValue = equals >= 0;
    const QString name = (hasValue ? text.left(equals) : text).trimmed();
    const QString value = hasValue ? text.mid(equals + 1).trimmed() : QString();

    static const QRegularExpression optionName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9-]*$"));
    // "--retries" or "-v" is refused with a hint here, ahead of the generic name check that would
    // also refuse it.
    if (name.startsWith(u'-') && optionName.match(name.mid(name.startsWith(QLatin1String("--")) ? 2 : 1)).hasMatch()) {
        error = where(number, QStringLiteral("'%1': write the option's name without dashes").arg(name));
        return false;
    }
    if (!optionName.match(name).hasMatch()) {
        error = where(number, QStringLiteral("'%1' is not an option name (expected option = value)").arg(name));
        return false;
    }
    if (name == QLatin1String(ConfigOptionName)) {
        error = where(number, QStringLiteral("a configuration file cannot name another (%1)").arg(name));
        return false;
    }
    const QCommandLineOption *option = find(name);
    if (!option) {
        error = where(number, QStringLiteral("unknown option '%1'").arg(name));
        return false;
    }
    // find() matches short names too, so a one-character name is found and then refused, pointing
    // at the option's last name.
    if (name.size() < 2) {
        const QStringList names = option->names();
        error = where(number, QStringLiteral("write the option's long name: %1").arg(names.last()));
        return false;
    }

    // The once-only check comes before a flag's value is read, so a flag set to false still uses
    // up its one line. "verbose = no" followed by "verbose" is refused.
    if (!named(*option, m_syntax.repeatable)) {
        const auto earlier = m_lineOf.constFind(option);
        if (earlier != m_lineOf.cend()) {
            error = where(number,
                          QStringLiteral("%1 is already set on line %2; it may be set once").arg(name).arg(*earlier));
            return false;
        }
        m_lineOf.insert(option, number);
    }

    ConfigArgument entry{.option = name, .value = {}, .argument = {}, .line = number};
    if (option->valueName().isEmpty()) {
        static const QStringList yes{QStringLiteral("true"), QStringLiteral("yes"), QStringLiteral("1")};
        static const QStringList no{QStringLiteral("false"), QStringLiteral("no"), QStringLiteral("0")};
        // A false word drops the line and adds no entry. Matching ignores case, so "No" and
        // "FALSE" count.
        if (hasValue && no.contains(value, Qt::CaseInsensitive))
            return true;
        if (hasValue && !yes.contains(value, Qt::CaseInsensitive)) {
            error = where(number,
                          QStringLiteral("%1 is a flag: '%2' is none of true, yes, 1, false, no, 0").arg(name, value));
            return false;
        }
        entry.argument = QStringLiteral("--") + name;
    } else {
        if (!hasValue) {
            error = where(number, QStringLiteral("%1 needs a value (%1 = %2)").arg(name, option->valueName()));
            return false;
        }
        QStringList words;
        QString why;
        // An empty value is stored without splitting. Any other command value must split now, so a
        // bad command fails at load time with the splitter's reason.
        if (named(*option, m_syntax.commands) && !value.isEmpty() && !splitHookCommand(value, words, why)) {
            error = where(number, why);
            return false;
        }
        entry.value = value;
        // The whole value becomes one argument, inner spaces included: "retries = 5" gives
        // "--retries=5".
        entry.argument = QStringLiteral("--%1=%2").arg(name, value);
    }
    m_result.entries.append(entry);
    return true;
}

// Only a trailing \n is removed; a \r before it is left for parse() to trim.
QByteArrayView withoutNewline(QByteArrayView line) { return line.endsWith('\n') ? line.chopped(1) : line; }

} // namespace

bool parseConfigArguments(const QByteArray &content, const QString &path, const ConfigSyntax &syntax,
                          ConfigArguments &result, QString &error)
{
    // A trailing newline leaves start at the end, so it adds no empty line. Empty content parses
    // to no entries and succeeds.
    result = ConfigArguments{.path = path, .entries = {}};
    LineParser parser(path, syntax, result);
    qsizetype start = 0;
    while (start < content.size()) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        if (!parser.parse(QByteArrayView(content).sliced(start, end - start), error))
            return false;
        start = end + 1;
    }
    return true;
}

bool readConfigArguments(const QString &path, const ConfigSyntax &syntax, ConfigArguments &result, QString &error)
{
    result = ConfigArguments{.path = path, .entries = {}};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    LineParser parser(path, syntax, result);
    // Read a line at a time, never more than one line's bound, so that a
    // wrong file (a firmware image, a device) is refused without being
    // held in memory.
    // A line cut at the bound is longer than it, and parse() says so.
    for (;;) {
        // readLine() reads at most one byte less than its limit, which is MaxConfigLineLength + 1
        // bytes. A line of exactly the bound fits along with its newline. A longer line arrives
        // cut and without its newline, one byte over the bound.
        const QByteArray line = file.readLine(MaxConfigLineLength + 2);
        // An empty read means either end of file or a read error; the error check after the loop
        // tells them apart.
        if (line.isEmpty())
            break;
        if (!parser.parse(withoutNewline(line), error))
            return false;
    }
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace quarnel
