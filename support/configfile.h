#pragma once

// A configuration file of command-line options, for a program run by a
// service manager rather than a person.

#include <QByteArray>
#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

namespace quarnel {

/// Longest line a configuration file may have, in bytes, without its newline.
inline constexpr qsizetype MaxConfigLineLength = 64 * 1024;

/// The one option a configuration file may not set: files do not include files.
inline constexpr char ConfigOptionName[] = "config";

/// One option set by one line of a configuration file.
struct ConfigArgument {
    QString option; ///< its long name, as written: "retries"
    QString value; ///< empty for a flag
    QString argument; ///< as a command line has it: "--retries=5", "--verbose"
    int line = 0; ///< 1 for the file's first line
};

/// What a configuration file sets, in the file's order.
struct ConfigArguments {
    QString path; ///< the file, as the user named it
    QList<ConfigArgument> entries;

    /// The entries' arguments, in order, for the command line.
    QStringList arguments() const;
    /// commandLine with arguments() inserted after the program's name and
    /// before its own options, so that the command line wins for an option
    /// that takes one value (QCommandLineParser::value returns the last) and
    /// adds to an option that may repeat.
    QStringList insertedInto(const QStringList &commandLine) const;
    /// The last line that sets option (any of its names), or nullptr: the
    /// line whose value is in effect, unless the command line sets it too.
    const ConfigArgument *lastSetting(const QCommandLineOption &option) const;
    /// "PATH, line N: what"
    QString at(const ConfigArgument &entry, const QString &what) const;
};

/// What a configuration file may say: the program's options, and which of
/// them are more than a name and a value.
struct ConfigSyntax {
    /// An option is named by one of its names of two or more characters,
    /// and is a flag when it has no value name.
    QList<QCommandLineOption> options;
    /// Those that may be on several lines, by any of their names; any other
    /// is on one line at most.
    QStringList repeatable;
    /// Those whose value is a command to run, split as splitHookCommand()
    /// splits it, by any of their names.
    QStringList commands;
};

/// Reads a configuration file: one `option = value` a line for an option
/// that takes a value, `option` alone (or `option = true|yes|1`) for a flag;
/// `option = false|no|0` leaves the flag out, as if the line were not there
/// (it does not undo the flag set on the command line). The words are
/// matched without regard to case. An option that may repeat may be on
/// several lines; any other, flags included, on one.
///
/// A `#` at the start of a line, or after a space or tab, starts a comment
/// to the end of the line; blank lines are skipped. Spaces and tabs around
/// the name, around the first `=` and at the line's ends are dropped; the
/// value is otherwise kept as written: no quotes, no escapes, no variables.
/// A command's value is read as the command will be: a `#` that its quotes
/// or a backslash keep is part of it, and a command that would not split
/// is refused here rather than when it is run.
///
/// An unknown option, one that does not repeat on a second line, a flag with
/// another value, an option that needs a value and has none, `config` itself,
/// a line longer than MaxConfigLineLength, a NUL byte and text that is not
/// UTF-8 are refused with "PATH, line N: why" in error. Whether any other
/// value is right is the caller's to check; lastSetting() and at() then name
/// its line.
bool readConfigArguments(const QString &path, const ConfigSyntax &syntax, ConfigArguments &result, QString &error);

/// The same, on a file's content already read; path only names it in errors.
bool parseConfigArguments(const QByteArray &content, const QString &path, const ConfigSyntax &syntax,
                          ConfigArguments &result, QString &error);

} // namespace quarnel
