/*
 * Tests readConfigArguments and parseConfigArguments. They turn a station's configuration file
 * into command-line arguments, each with the line it came from, and refuse a bad file with a
 * message naming the file and the line. syntax() is the option set every test passes in: options
 * with values, flags, one repeatable option and one hook command. lines() runs each table row
 * twice, from memory and from a written file, and expects the same outcome both times. The other
 * tests check merging with a real command line, finding the line of a bad value, and refusal of
 * unreadable or endless files.
 */
#include "support/configfile.h"

#include <QCommandLineParser>
#include <QTemporaryDir>
#include <QTest>

using namespace quarnel;

// A station's configuration file: what each kind of line becomes on the
// command line, and which line a refusal names.
class tst_ConfigFile : public QObject {
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
    void commandLineWins();
    void valueErrorNamesItsLine();
    void fileBounds_data();
    void fileBounds();

private:
    static ConfigSyntax syntax();
};

// device is the only repeatable option and on-result the only one read as a hook command. Options
// without a value name are the flags, and verbose alone also has the short name v.
ConfigSyntax tst_ConfigFile::syntax()
{
    return {
        .options = {
            {QStringLiteral("device"), QStringLiteral("a device"), QStringLiteral("ADDRESS")},
            {QStringLiteral("retries"), QStringLiteral("resends"), QStringLiteral("N")},
            {QStringLiteral("report"), QStringLiteral("the record"), QStringLiteral("FILE")},
            {QStringLiteral("on-result"), QStringLiteral("a hook"), QStringLiteral("COMMAND")},
            {QStringLiteral("config"), QStringLiteral("this file"), QStringLiteral("FILE")},
            {QStringLiteral("station"), QStringLiteral("a flag")},
            {QStringLiteral("force"), QStringLiteral("a flag")},
            {QStringLiteral("list"), QStringLiteral("a flag")},
            {{QStringLiteral("v"), QStringLiteral("verbose")}, QStringLiteral("a flag with a short name")},
        },
        .repeatable = {QStringLiteral("device")},
        .commands = {QStringLiteral("on-result")},
    };
}

void tst_ConfigFile::lines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<int>>("lines");
    QTest::addColumn<QString>("error"); // "" when the file is taken

    QTest::newRow("option = value") << QByteArray("retries = 5\n") << QStringList{"--retries=5"} << QList<int>{1} << "";
    QTest::newRow("no spaces, no final newline")
        << QByteArray("retries=5") << QStringList{"--retries=5"} << QList<int>{1} << "";
    // Only the ends of name and value are trimmed; the space inside the path stays part of the
    // value.
    QTest::newRow("tabs and spaces trimmed, inner kept")
        << QByteArray("\t report \t=\t /var/lib/quarnel/line 3.jsonl  \t\n")
        << QStringList{"--report=/var/lib/quarnel/line 3.jsonl"} << QList<int>{1} << "";
    QTest::newRow("CR LF line ends") << QByteArray("retries = 5\r\nstation\r\n")
                                     << QStringList{"--retries=5", "--station"} << QList<int>{1, 2} << "";
    QTest::newRow("comments and blank lines keep the numbering")
        << QByteArray("# line 3\n\n   # indented\n\t\nretries = 2 # resends\ndevice = 10.0.0.7#not a comment\n")
        << QStringList{"--retries=2", "--device=10.0.0.7#not a comment"} << QList<int>{5, 6} << "";
    // Only the first = splits name from value. Quotes, $ and later = signs pass through untouched.
    QTest::newRow("value kept as written: quotes, dollars, second =")
        << QByteArray("on-result = sh -c 'echo \"$QUARNEL_RESULT\" >> /tmp/a=b'\n")
        << QStringList{"--on-result=sh -c 'echo \"$QUARNEL_RESULT\" >> /tmp/a=b'"} << QList<int>{1} << "";
    // An empty value still yields the argument --report=, left for the option's own check.
    QTest::newRow("empty value passed on for the caller to judge")
        << QByteArray("report =\n") << QStringList{"--report="} << QList<int>{1} << "";
    QTest::newRow("repeated option, in order")
        << QByteArray("device = 10.0.0.7%eth1\ndevice = 10.0.0.8%eth2\n")
        << QStringList{"--device=10.0.0.7%eth1", "--device=10.0.0.8%eth2"} << QList<int>{1, 2} << "";
    // Flag values are matched regardless of case, and a flag written alone also counts as set.
    QTest::newRow("flags: alone, true, yes, 1, any case")
        << QByteArray("station\nverbose = true\nforce = YES\nlist=1\n")
        << QStringList{"--station", "--verbose", "--force", "--list"} << QList<int>{1, 2, 3, 4} << "";
    // A flag set false yields no argument at all. retries = 0 is an ordinary value and is kept.
    QTest::newRow("flags: false, no, 0 leave the line out")
        << QByteArray("station = false\nverbose = No\nforce=0\nretries = 0\n") << QStringList{"--retries=0"}
        << QList<int>{4} << "";
    // A hook's command is read as it will be split: its quotes and
    // backslashes keep a #, and the comment after it is dropped.
    QTest::newRow("# kept by a hook command's quotes")
        << QByteArray("on-result = notify --label 'line #3' \"slot #2\" \\#4 # after a verdict\n")
        << QStringList{"--on-result=notify --label 'line #3' \"slot #2\" \\#4"} << QList<int>{1} << "";
    QTest::newRow("empty file") << QByteArray() << QStringList{} << QList<int>{} << "";

    // From here on every row is refused. The message starts with the name given to the parser,
    // then the line number.
    QTest::newRow("unknown option, named with its line")
        << QByteArray("# line 3\nretries = 2\n\nretrys = 3\n") << QStringList{} << QList<int>{}
        << "line3.conf, line 4: unknown option 'retrys'";
    QTest::newRow("an option that does not repeat, twice")
        << QByteArray("retries = 2\n# more\nretries = 3\n") << QStringList{} << QList<int>{}
        << "line3.conf, line 3: retries is already set on line 1; it may be set once";
    // A flag counts as set even when it says false, so station followed by station = no is still a
    // repeat.
    QTest::newRow("a flag twice, once as false")
        << QByteArray("station\nstation = no\n") << QStringList{} << QList<int>{}
        << "line3.conf, line 2: station is already set on line 1; it may "
           "be set once";
    // Refused here, so that --check tells, rather than when a verdict runs it.
    QTest::newRow("hook command with an unclosed quote")
        << QByteArray("\non-result = notify 'line #3\n") << QStringList{} << QList<int>{}
        << "line3.conf, line 2: the hook command has an unclosed single quote";
    QTest::newRow("hook command that needs a shell")
        << QByteArray("on-result = logger < /tmp/x # the line's log\n") << QStringList{} << QList<int>{}
        << "line3.conf, line 1: the hook command has an unquoted '<', which needs a shell: quote it, or run "
           "sh -c '...'";
    QTest::newRow("flag with another value") << QByteArray("station = maybe\n") << QStringList{} << QList<int>{}
                                             << "line3.conf, line 1: station is a flag: 'maybe' is none of "
                                                "true, yes, 1, false, no, 0";
    // The hint uses the value name from syntax(), N for retries.
    QTest::newRow("option without its value") << QByteArray("\nretries\n") << QStringList{} << QList<int>{}
                                              << "line3.conf, line 2: retries needs a value (retries = N)";
    // config is itself an option in syntax(), so a file naming another file is refused rather than
    // followed.
    QTest::newRow("no includes") << QByteArray("station\nconfig = /etc/quarnel/other.conf\n") << QStringList{}
                                 << QList<int>{}
                                 << "line3.conf, line 2: a configuration file cannot name another (config)";
    QTest::newRow("dashes before the name") << QByteArray("--retries = 2\n") << QStringList{} << QList<int>{}
                                            << "line3.conf, line 1: '--retries': write the option's name "
                                               "without dashes";
    // The short name v is refused, and the message offers the long name of the same option.
    QTest::newRow("short name") << QByteArray("v\n") << QStringList{} << QList<int>{}
                                << "line3.conf, line 1: write the option's long name: verbose";
    QTest::newRow("no name") << QByteArray("= 5\n") << QStringList{} << QList<int>{}
                             << "line3.conf, line 1: '' is not an option name (expected option = value)";
    // With no = on the line, the whole line is taken as the name and quoted back.
    QTest::newRow("a firmware file by mistake")
        << QByteArray(":100000000C9434000C9446000C9446000C9446006A\n") << QStringList{} << QList<int>{}
        << "line3.conf, line 1: ':100000000C9434000C9446000C9446000C9446006A' is not an option name "
           "(expected option = value)";
    QTest::newRow("NUL byte") << QByteArray("station\nretries = 2\0 3\n", 22) << QStringList{} << QList<int>{}
                              << "line3.conf, line 2: holds a NUL byte";
    QTest::newRow("not UTF-8") << QByteArray("report = /tmp/r\xe9sultat\n") << QStringList{} << QList<int>{}
                               << "line3.conf, line 1: not UTF-8 text";
    // "report=" is 7 bytes, so with MaxConfigLineLength - 7 x's the line without its newline is
    // exactly MaxConfigLineLength bytes long and still taken.
    QTest::newRow("line at the bound") << QByteArray("report=") + QByteArray(MaxConfigLineLength - 7, 'x')
            + "\n" << QStringList{QStringLiteral("--report=") + QString(MaxConfigLineLength - 7, u'x')}
                                       << QList<int>{1} << "";
    // "# " plus MaxConfigLineLength - 1 x's is one byte past the bound. Even a comment line is
    // measured and refused.
    QTest::newRow("line past the bound") << QByteArray("station\n# ") + QByteArray(MaxConfigLineLength - 1, 'x') + "\n"
                                         << QStringList{} << QList<int>{}
                                         << "line3.conf, line 2: longer than 65536 bytes";
}

void tst_ConfigFile::lines()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, lines);
    QFETCH(QString, error);

    // The same content from memory and from a file.
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("line3.conf"));
    QFile file(path);
    // The content is written as raw bytes, so the NUL, CR and non-UTF-8 rows reach the file reader
    // unchanged.
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(content) == content.size(), qPrintable(file.errorString()));
    file.close();

    for (const bool fromFile : {false, true}) {
        ConfigArguments result;
        QString why;
        const bool ok = fromFile ? readConfigArguments(path, syntax(), result, why)
                                 : parseConfigArguments(content, QStringLiteral("line3.conf"), syntax(), result, why);
        // For the file, messages name the full path. Replacing it with the bare name lets one
        // expected text serve both runs.
        if (fromFile)
            why.replace(path, QStringLiteral("line3.conf"));
        QCOMPARE(why, error);
        // ok must be true exactly when no error text is expected.
        QCOMPARE(ok, error.isEmpty());
        if (!ok)
            continue;
        QCOMPARE(result.arguments(), arguments);
        QList<int> got;
        // std::as_const keeps the range-for from detaching the Qt list.
        for (const ConfigArgument &entry : std::as_const(result.entries))
            got.append(entry.line);
        QCOMPARE(got, lines);
    }
}

void tst_ConfigFile::commandLineWins()
{
    ConfigArguments config;
    QString error;
    QVERIFY2(parseConfigArguments("retries = 5\ndevice = 10.0.0.7\nreport = /var/lib/quarnel/line3.jsonl\n",
                                  QStringLiteral("line3.conf"), syntax(), config, error),
             qPrintable(error));
    const QStringList commandLine{QStringLiteral("quarnel-flash"), QStringLiteral("--retries"), QStringLiteral("1"),
                                  QStringLiteral("--device=10.0.0.8"), QStringLiteral("firmware.hex")};
    // The file's arguments are placed after the program name, which must stay first for the
    // parser.
    const QStringList merged = config.insertedInto(commandLine);
    QCOMPARE(merged.first(), QStringLiteral("quarnel-flash"));

    QCommandLineParser parser;
    parser.addOptions(syntax().options);
    QVERIFY2(parser.parse(merged), qPrintable(parser.errorText()));
    // QCommandLineParser::value returns the last value given. The command line's 1 beating the
    // file's 5 shows that the file's arguments come before the user's.
    QCOMPARE(parser.value(QStringLiteral("retries")), QStringLiteral("1"));
    // For the repeatable device both values are kept, the file's first.
    QCOMPARE(parser.values(QStringLiteral("device")), (QStringList{"10.0.0.7", "10.0.0.8"}));
    QCOMPARE(parser.value(QStringLiteral("report")), QStringLiteral("/var/lib/quarnel/line3.jsonl"));
    // firmware.hex remains the only positional argument, so none of the inserted arguments was
    // taken as one.
    QCOMPARE(parser.positionalArguments(), QStringList{"firmware.hex"});
}

void tst_ConfigFile::valueErrorNamesItsLine()
{
    ConfigArguments config;
    QString error;
    // retries = many is accepted here because values are not judged at this stage. lastSetting
    // later finds its entry, so that config.at can prefix file and line to the caller's own
    // message.
    QVERIFY2(parseConfigArguments("device = 10.0.0.7\n# more\nverbose\nretries = many\ndevice = 10.0.0.8\n",
                                  QStringLiteral("line3.conf"), syntax(), config, error),
             qPrintable(error));
    const QCommandLineOption retries(QStringLiteral("retries"), {}, QStringLiteral("N"));
    const ConfigArgument *setting = config.lastSetting(retries);
    QVERIFY(setting);
    QCOMPARE(config.at(*setting, QStringLiteral("bad value '%1'").arg(setting->value)),
             QStringLiteral("line3.conf, line 4: bad value 'many'"));
    // Any of an option's names finds it.
    const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")});
    QVERIFY(config.lastSetting(verbose));
    QCOMPARE(config.lastSetting(verbose)->line, 3);
    // A repeated option's last line.
    QCOMPARE(config.lastSetting(QCommandLineOption(QStringLiteral("device")))->line, 5);
    // An option the file never sets yields a null pointer.
    QVERIFY(!config.lastSetting(QCommandLineOption(QStringLiteral("report"))));
}

void tst_ConfigFile::fileBounds_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing") << "/nonexistent/line3.conf"
                             << "cannot read /nonexistent/line3.conf: No such file or directory";
    QTest::newRow("a folder") << "/"
                              << "cannot read /: file to open is a directory";
    // A file with no line ends at all is refused after one line's bound.
    QTest::newRow("endless") << "/dev/zero"
                             << "/dev/zero, line 1: longer than 65536 bytes";
}

void tst_ConfigFile::fileBounds()
{
    QFETCH(QString, path);
    QFETCH(QString, error);
    ConfigArguments result;
    QString why;
    // Each path must fail to read, with why naming either the path and the system's reason or the
    // path and the line.
    QVERIFY(!readConfigArguments(path, syntax(), result, why));
    QCOMPARE(why, error);
}

QTEST_GUILESS_MAIN(tst_ConfigFile)
#include "tst_configfile.moc"
