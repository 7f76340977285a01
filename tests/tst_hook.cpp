/*
 * Exercises ResultHook, which runs a configured command after each verdict, and the helpers
 * splitHookCommand and printable. Each test builds a ResultHook from a command string and collects
 * its finished() and output() signals through lambdas. It then calls run() with a record for
 * stdin, an environment and an id, and waits with QTRY_ macros, which spin the event loop, until
 * the expected results arrive. Process-level checks read /proc through readFile and ended. Tests
 * that change process-wide state, such as environment variables or open descriptors, put it back
 * with scope guards.
 */
#include "link/defaults.h"
#include "support/hook.h"
#include "support/printable.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarnel;
using namespace std::chrono_literals;

// The command a station runs after each verdict: what reaches it, what
// never runs, and that one that hangs holds up nobody.
class tst_Hook : public QObject {
    Q_OBJECT

private slots:
    void init();
    void commands_data();
    void commands();
    void dataReachesItUntouched_data();
    void dataReachesItUntouched();
    void onlyTheDocumentedEnvironment();
    void outcomes_data();
    void outcomes();
    void hangingHookKilledOthersGoOn_data();
    void hangingHookKilledOthersGoOn();
    void wholeTreeEndsAtTheLimit_data();
    void wholeTreeEndsAtTheLimit();
    void groupEndsWithTheRun_data();
    void groupEndsWithTheRun();
    void outputDrained_data();
    void outputDrained();
    void outputShownPrintable_data();
    void outputShownPrintable();
    void destroyingKillsRuns();
    void onlyItsStandardStreams();
    void stationStopOutlastsTheLongestHook();

private:
    // One finished() emission: the id that was given to run() and the result of that run.
    struct Finished {
        int id;
        HookResult result;
    };
    /// Collects hook's finished() calls.
    static std::shared_ptr<QList<Finished>> collect(ResultHook &hook);
    // Returns an empty array when the file cannot be opened, and ended() relies on that to treat a
    // vanished /proc entry as an ended process.
    static QByteArray readFile(const QString &path);
    /// Whether process pid has ended (an unreaped zombie counts as ended).
    static bool ended(qint64 pid);
    // Absolute path of a file named name inside the current run's temporary directory.
    QString path(const char *name) const { return m_dir->filePath(QLatin1String(name)); }

    // Recreated by init() before each test run, data rows included, so files such as pid or MARK
    // never carry over from one row to the next.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_Hook::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // A directory that could not be created stops the test with its reason, instead of letting
    // later file checks fail for no visible cause.
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

std::shared_ptr<QList<tst_Hook::Finished>> tst_Hook::collect(ResultHook &hook)
{
    // The shared_ptr keeps the list alive for both the caller and the lambda; with the hook as
    // context object the connection goes away with the hook, so a caller may keep reading the list
    // afterwards.
    auto list = std::make_shared<QList<Finished>>();
    connect(&hook, &ResultHook::finished, &hook, [list](int id, const HookResult &result) {
        list->append({id, result});
    });
    return list;
}

QByteArray tst_Hook::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool tst_Hook::ended(qint64 pid)
{
    // An empty read means the /proc entry is gone, so the process has ended and been reaped.
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // "pid (name) state ...": the state follows the name's closing parenthesis.
    const qsizetype close = stat.lastIndexOf(')');
    // The name may itself contain ')' or spaces, hence lastIndexOf; close + 2 skips the
    // parenthesis and the blank after it. Example: "1234 (sleep) Z 1" has close at 11, and the
    // character at 13 is Z.
    return stat.isEmpty() || (close >= 0 && stat.mid(close + 2, 1) == "Z");
}

void tst_Hook::commands_data()
{
    // Each row gives a command with either the words splitHookCommand must produce or the exact
    // error it must report; syntax that would need a real shell is refused, not interpreted.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("error"); // "" when it splits
    QTest::newRow("words") << "/usr/bin/notify --line 3" << QStringList{"/usr/bin/notify", "--line", "3"} << "";
    QTest::newRow("runs of blanks") << "  a \t b\n c  " << QStringList{"a", "b", "c"} << "";
    // Inside single quotes, backslashes, double quotes, $ and | are all kept literally.
    QTest::newRow("single quotes keep all")
        << "sh -c 'cat > \"$0\"; echo \\ | x' out" << QStringList{"sh", "-c", "cat > \"$0\"; echo \\ | x", "out"} << "";
    // Inside double quotes a backslash escapes only a double quote, a backslash, $ and `; before
    // any other character, as in "i\j", the backslash stays.
    QTest::newRow("double quotes and their escapes")
        << R"(a "b c" "d\"e\\f\$g\`h" "i\j")" << QStringList{"a", "b c", "d\"e\\f$g`h", "i\\j"} << "";
    // Quoted and unquoted pieces with no blank between them join into a single word.
    QTest::newRow("quotes join a word") << R"(--to='a b'"c"d)" << QStringList{"--to=a bcd"} << "";
    // An empty quoted pair still yields a word, whereas runs of blanks yield none.
    QTest::newRow("empty quoted word") << "a '' b" << QStringList{"a", "", "b"} << "";
    QTest::newRow("backslash outside quotes") << R"(a\ b \| \$x)" << QStringList{"a b", "|", "$x"} << "";
    // # is refused only where it starts a word, and ~ is never treated specially.
    QTest::newRow("# and ~ inside a word") << "a#b c~d" << QStringList{"a#b", "c~d"} << "";
    // Each refused metacharacter is named in the error, which also points to sh -c as the way to
    // get shell behaviour.
    QTest::newRow("pipe") << "cat | logger" << QStringList{}
                          << "the hook command has an unquoted '|', which needs a shell: quote it, or run "
                             "sh -c '...'";
    QTest::newRow("redirection") << "cat >/tmp/x" << QStringList{}
                                 << "the hook command has an unquoted '>', which needs a shell: quote it, or "
                                    "run sh -c '...'";
    QTest::newRow("command substitution") << "echo $(id)" << QStringList{}
                                          << "the hook command has an unquoted '$', which needs a shell: quote "
                                             "it, or run sh -c '...'";
    // $ is refused inside double quotes as well, because expanding it would need a shell.
    QTest::newRow("variable in double quotes") << R"(echo "$HOME")" << QStringList{}
                                               << "the hook command has an unquoted '$', which needs a shell: "
                                                  "quote it, or run sh -c '...'";
    QTest::newRow("two commands") << "a; b" << QStringList{}
                                  << "the hook command has an unquoted ';', which needs a shell: quote it, or "
                                     "run sh -c '...'";
    QTest::newRow("glob") << "rm *.jsonl" << QStringList{}
                          << "the hook command has an unquoted '*', which needs a shell: quote it, or run "
                             "sh -c '...'";
    QTest::newRow("comment") << "a #b" << QStringList{}
                             << "the hook command has an unquoted '#', which needs a shell: quote it, or run "
                                "sh -c '...'";
    QTest::newRow("unclosed single quote")
        << "sh -c 'cat" << QStringList{} << "the hook command has an unclosed single quote";
    QTest::newRow("unclosed double quote")
        << "a \"b" << QStringList{} << "the hook command has an unclosed double quote";
    QTest::newRow("trailing backslash") << "a \\" << QStringList{} << "the hook command ends in a backslash";
    QTest::newRow("empty") << " \t " << QStringList{} << "the hook command is empty";
}

void tst_Hook::commands()
{
    QFETCH(QString, command);
    QFETCH(QStringList, words);
    QFETCH(QString, error);
    QStringList got;
    QString why;
    // The same command goes through both splitHookCommand and ResultHook::valid, so the two must
    // agree on success and on the error text; the words are compared only when splitting succeeds.
    QCOMPARE(splitHookCommand(command, got, why), error.isEmpty());
    QCOMPARE(why, error);
    if (error.isEmpty())
        QCOMPARE(got, words);
    ResultHook hook(command);
    QCOMPARE(hook.valid(why), error.isEmpty());
    QCOMPARE(why, error);
}

void tst_Hook::dataReachesItUntouched_data()
{
    // record is what the hook reads on stdin, and device is the value passed in QUARNEL_DEVICE;
    // MARK becomes a real path, so a file appearing there proves something executed the data.
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("device");
    QTest::newRow("plain") << QByteArray(R"({"device":"10.0.0.7%eth1","result":"Verify successful"})"
                                         "\n")
                           << "10.0.0.7%eth1";
    // What a shell would run if a value were spliced into its command line.
    QTest::newRow("shell metacharacters")
        << QByteArray(R"json({"device":"$(touch MARK)","note":"`touch MARK`; rm -rf ü \"q\""})json"
                      "\n")
        << "$(touch MARK); rm -rf `touch MARK` 'x\" ü";
    // The record must be fed in pieces while the child reads it, because a single write of this
    // size cannot complete at once.
    QTest::newRow("longer than a pipe holds") << QByteArray(200 * 1024, 'r') + "\n"
                                              << "10.0.0.8";
}

void tst_Hook::dataReachesItUntouched()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, device);
    const QString mark = path("MARK");
    // Both values get the same absolute path, so the QFile::exists check below looks in this
    // test's own directory.
    record.replace("MARK", mark.toUtf8());
    device.replace(QLatin1String("MARK"), mark);

    // The hook's own script expands its variables; nothing of ours is ever
    // part of a command line.
    ResultHook hook(QStringLiteral("sh -c 'cat > \"$0\"; printf \"%s\\n\" \"$QUARNEL_RESULT\" \"$QUARNEL_DEVICE\" "
                                   "\"$QUARNEL_SLOT\" \"$1\" > \"$2\"' '%1' 'a; touch %2' '%3'")
                        .arg(path("stdin"), mark, path("environment")));
    // In the script above, $0 is the stdin file and $1 is the literal word a; touch MARK, which
    // must arrive as one argument and never run. $2 is the file that receives the three variables
    // and $1, one per line.
    QString error;
    QVERIFY2(hook.valid(error), qPrintable(error));
    const auto finished = collect(hook);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUARNEL_RESULT"), QStringLiteral("Verify successful"));
    environment.insert(QStringLiteral("QUARNEL_DEVICE"), device);
    environment.insert(QStringLiteral("QUARNEL_SLOT"), QStringLiteral("7"));
    // The id 7 comes back through finished(), and the slot 7 goes in through the environment; this
    // test sets the two independently.
    hook.run(record, environment, 7);

    QTRY_COMPARE(finished->size(), 1);
    QCOMPARE(finished->first().id, 7);
    QCOMPARE(finished->first().result.status, QStringLiteral("ok"));
    QCOMPARE(readFile(path("stdin")), record);
    // Lines arrive in the script's printf order: result, device, slot, then the $1 argument, each
    // ending in a newline.
    QCOMPARE(QString::fromUtf8(readFile(path("environment"))),
             QStringLiteral("Verify successful\n%1\n7\na; touch %2\n").arg(device, mark));
    QVERIFY2(!QFile::exists(mark), "something ran a device's data");
    // running() has dropped back to 0 once finished() has been emitted.
    QCOMPARE(hook.running(), 0);
}

// What the station holds for itself (systemd's credentials and notify
// socket, a secret in a variable) never reaches a hook: it sees the few
// variables it is promised and its run's own.
void tst_Hook::onlyTheDocumentedEnvironment()
{
    // Each variable is set in this process before the hook starts, so the hook would inherit any
    // that ResultHook let through; PATH keeps its current value so the child can still be found.
    const QList<std::pair<QByteArray, QByteArray>> set{
        {"CREDENTIALS_DIRECTORY", "/run/credentials/quarnel-station@line3.service"},
        {"NOTIFY_SOCKET", "/run/systemd/notify"},
        {"QUARNEL_MQTT_PASSWORD", "hunter2"},
        {"http_proxy", "http://proxy.invalid:3128"},
        {"PATH", qgetenv("PATH")},
        {"HOME", "/var/lib/quarnel"},
        {"LANG", "de_DE.UTF-8"},
        {"LC_TIME", "C"},
        {"TZ", "Europe/Berlin"},
    };
    // Holds the prior value, or nullopt when the variable was unset, so the guard can restore the
    // exact state, unsetting whatever was not set before.
    QList<std::pair<QByteArray, std::optional<QByteArray>>> before;
    for (const auto &[name, value] : set) {
        before.append(
            {name,
             qEnvironmentVariableIsSet(name.constData()) ? std::optional(qgetenv(name.constData())) : std::nullopt});
        qputenv(name.constData(), value);
    }
    const auto restore = qScopeGuard([&before] {
        for (const auto &[name, value] : before) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    });
    // What the station's own environment holds of the promised ones.
    QStringList expected{"QUARNEL_DEVICE", "QUARNEL_SLOT"};
    // Built from the real environment after the changes above, because TMPDIR, LANGUAGE or further
    // LC_ variables may or may not exist where the test runs.
    const QProcessEnvironment station = QProcessEnvironment::systemEnvironment();
    for (const QString &name : station.keys()) {
        if (QStringList{"PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TMPDIR"}.contains(name)
            || name.startsWith(QLatin1String("LC_")))
            expected.append(name);
    }
    expected.sort();

    // env prints one NAME=value line per variable, and each line arrives through output().
    ResultHook hook(QStringLiteral("env"));
    const auto finished = collect(hook);
    QStringList seen;
    connect(&hook, &ResultHook::output, this, [&seen](int, const QString &line) { seen.append(line); });
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUARNEL_DEVICE"), QStringLiteral("10.0.0.7%eth1"));
    environment.insert(QStringLiteral("QUARNEL_SLOT"), QStringLiteral("A1"));
    hook.run({}, environment, 1);
    QTRY_COMPARE(finished->size(), 1);
    QCOMPARE(finished->first().result.status, QStringLiteral("ok"));
    QStringList names;
    // section keeps the text before the first '=', so values that contain '=' cannot change the
    // name; the set of names must match exactly, and a few full lines are checked below.
    for (const QString &line : std::as_const(seen))
        names.append(line.section(u'=', 0, 0));
    names.sort();
    QCOMPARE(names, expected);
    for (const char *line : {"HOME=/var/lib/quarnel", "LANG=de_DE.UTF-8", "LC_TIME=C", "TZ=Europe/Berlin",
                             "QUARNEL_DEVICE=10.0.0.7%eth1", "QUARNEL_SLOT=A1"})
        QVERIFY2(seen.contains(QLatin1String(line)), line);
}

void tst_Hook::outcomes_data()
{
    // status is matched as a prefix, because start failures end with the system's own error text.
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("status"); // a prefix of the status
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("ok") << "true" << int(HookResult::Kind::Ok) << "ok" << QByteArray("{}\n");
    // Writing to a pipe nobody reads must cost the writer nothing.
    QTest::newRow("ok, a large record left unread")
        << "true" << int(HookResult::Kind::Ok) << "ok" << QByteArray(1 << 20, 'r');
    // kind separates exit codes, signals, start failures and timeouts, and ok() must be true for
    // Ok only.
    QTest::newRow("non-zero exit") << "sh -c 'exit 3'" << int(HookResult::Kind::Failed) << "exit 3"
                                   << QByteArray("{}\n");
    // $$ is the shell itself, so the shell dies of its own SIGSEGV and the status reports signal
    // 11.
    QTest::newRow("crash") << "sh -c 'kill -SEGV $$'" << int(HookResult::Kind::Crashed) << "killed by signal 11"
                           << QByteArray("{}\n");
    QTest::newRow("no such file") << "/nonexistent/hook --x" << int(HookResult::Kind::NotStarted)
                                  << "failed to start: /nonexistent/hook: " << QByteArray("{}\n");
    QTest::newRow("not on the path") << "quarnel-no-such-hook" << int(HookResult::Kind::NotStarted)
                                     << "failed to start: quarnel-no-such-hook: " << QByteArray("{}\n");
    QTest::newRow("not a program") << "/dev/null" << int(HookResult::Kind::NotStarted)
                                   << "failed to start: /dev/null: " << QByteArray("{}\n");
    // A command that fails to split still constructs a hook; run() then reports it as NotStarted,
    // carrying the split error.
    QTest::newRow("bad command") << "logger < x" << int(HookResult::Kind::NotStarted)
                                 << "failed to start: the hook command has an unquoted '<'" << QByteArray("{}\n");
}

void tst_Hook::outcomes()
{
    QFETCH(QString, command);
    QFETCH(int, kind);
    QFETCH(QString, status);
    QFETCH(QByteArray, input);
    ResultHook hook(command);
    const auto finished = collect(hook);
    // idle is expected exactly once per test here, when the last run ends.
    QSignalSpy idle(&hook, &ResultHook::idle);
    hook.run(input, {}, 1);
    // Whatever happened at the start is told later, not inside run().
    QCOMPARE(finished->size(), 0);
    // A run counts as running until its finished() emission, even if its process never started.
    QCOMPARE(hook.running(), 1);
    QTRY_COMPARE(finished->size(), 1);
    const HookResult result = finished->first().result;
    QVERIFY2(result.status.startsWith(status), qPrintable(result.status));
    QCOMPARE(int(result.kind), kind);
    QCOMPARE(result.ok(), kind == int(HookResult::Kind::Ok));
    // idle fires once, only after running() has reached zero.
    QCOMPARE(idle.size(), 1);
    QCOMPARE(hook.running(), 0);
}

void tst_Hook::hangingHookKilledOthersGoOn_data()
{
    // $0 is the pid file; each script puts sleep 60 in the background, records its pid, and waits
    // for it.
    QTest::addColumn<QString>("hang");
    // Its background sleep is what a plain SIGTERM to the shell would miss.
    QTest::newRow("sleeps") << "sleep 60 & echo $! > \"$0\"; wait";
    // The shell ignores SIGTERM and loops on wait, so it stays alive after a plain terminate
    // request.
    QTest::newRow("ignores SIGTERM") << "trap \"\" TERM; sleep 60 & echo $! > \"$0\"; while :; do wait; done";
}

void tst_Hook::hangingHookKilledOthersGoOn()
{
    QFETCH(QString, hang);
    // Slot 1 hangs, slot 2 is done at once: one hook, two runs at a time.
    ResultHook hook(QStringLiteral("sh -c 'if [ \"$QUARNEL_SLOT\" = 1 ]; then %1; fi' '%2'").arg(hang, path("pid")),
                    1500ms);
    QString error;
    QVERIFY2(hook.valid(error), qPrintable(error));
    const auto finished = collect(hook);
    QSignalSpy idle(&hook, &ResultHook::idle);
    // Both runs are started on the same hook before either finishes, so two processes run at once.
    for (const int slot : {1, 2}) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("QUARNEL_SLOT"), QString::number(slot));
        hook.run("{}\n", environment, slot);
    }
    QCOMPARE(hook.running(), 2);

    // Slot 2 finishes first while slot 1 still hangs, and idle must stay silent while one run is
    // left.
    QTRY_COMPARE(finished->size(), 1);
    QCOMPARE(finished->at(0).id, 2);
    QCOMPARE(finished->at(0).result.status, QStringLiteral("ok"));
    QCOMPARE(hook.running(), 1);
    QCOMPARE(idle.size(), 0);

    // The longer timeout covers the 1500 ms limit plus whatever the hook needs to kill the whole
    // run.
    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 2, 15000);
    QCOMPARE(finished->at(1).id, 1);
    QCOMPARE(finished->at(1).result.status, QStringLiteral("killed after 1500 ms"));
    QCOMPARE(int(finished->at(1).result.kind), int(HookResult::Kind::TimedOut));
    QCOMPARE(idle.size(), 1);
    bool ok = false;
    // ended() counts a zombie as ended, because the sleeper may still be waiting for whichever
    // process inherited it to reap it.
    const qint64 sleeper = readFile(path("pid")).trimmed().toLongLong(&ok);
    QVERIFY2(ok, "the hanging hook did not say its sleep's pid");
    QTRY_VERIFY2(ended(sleeper), "the hook's own child outlived it");
}

void tst_Hook::wholeTreeEndsAtTheLimit_data()
{
    // A script run as "sh SCRIPT PIDFILE": it starts a process that leaves
    // the hook's process group and says its pid, then hangs past the limit.
    QTest::addColumn<QByteArray>("script");
    // The inner sh gets the script's $1 as its $0, writes its own pid there, then execs sleep, so
    // the recorded pid is the sleeper itself.
    const QByteArray escapee = "sh -c 'echo $$ > \"$0\"; exec sleep 1000' \"$1\"";
    // setsid gives the escapee its own session and process group, so a signal sent only to the
    // hook's group misses it.
    QTest::newRow("a session of its own") << "setsid " + escapee + " &\nexec sleep 1000\n";
    // Its parent gone at once, it is nobody's child in the hook's tree.
    QTest::newRow("orphaned at once") << "setsid -f " + escapee + "\nexec sleep 1000\n";
    QTest::newRow("orphaned by a subshell, SIGTERM ignored")
        << "(trap '' TERM; setsid " + escapee + " &)\ntrap '' TERM\nexec sleep 1000\n";
    // The hook's own process goes at SIGTERM and leaves the other behind.
    QTest::newRow("outlives the hook's SIGTERM") << "(trap '' TERM; exec setsid " + escapee + ") &\nexec sleep 1000\n";
}

void tst_Hook::wholeTreeEndsAtTheLimit()
{
    QFETCH(QByteArray, script);
    QFile file(path("hook.sh"));
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(script) == script.size(), qPrintable(file.errorString()));
    file.close();
    // The 500 ms limit keeps the test short, while the script itself would sleep for 1000 s.
    ResultHook hook(QStringLiteral("sh '%1' '%2'").arg(path("hook.sh"), path("pid")), 500ms);
    const auto finished = collect(hook);
    hook.run({}, {}, 1);
    // Waiting for the newline ensures the pid line is complete before it is parsed.
    QTRY_VERIFY(readFile(path("pid")).endsWith('\n'));
    const qint64 escapee = readFile(path("pid")).trimmed().toLongLong();
    QVERIFY(escapee > 0);
    // Nothing of a failed run is left behind.
    const auto killIt = qScopeGuard([escapee] { ::kill(pid_t(escapee), SIGKILL); });

    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 1, 15000);
    QCOMPARE(int(finished->first().result.kind), int(HookResult::Kind::TimedOut));
    // Polled, so a kill that lands shortly after finished() still passes.
    QTRY_VERIFY2(ended(escapee), "a process the hook started outlived its time limit");
}

void tst_Hook::groupEndsWithTheRun_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("kind");
    // A gate that says yes and leaves a daemon behind.
    QTest::newRow("exits 0") << "sleep 1000 & echo $!; exit 0" << int(HookResult::Kind::Ok);
    QTest::newRow("exits 3") << "sleep 1000 & echo $!; exit 3" << int(HookResult::Kind::Failed);
    // The inner shell exits right after starting sleep, so the sleeper is no longer in the hook's
    // process tree but still belongs to its process group.
    QTest::newRow("its child's child, orphaned")
        << "sh -c \"sleep 1000 & echo \\$!\"; exit 0" << int(HookResult::Kind::Ok);
}

void tst_Hook::groupEndsWithTheRun()
{
    QFETCH(QString, command);
    QFETCH(int, kind);
    // The 60 s limit is far beyond the test's wait, so whatever ends the sleeper here is the end
    // of the run, not a timeout.
    ResultHook hook(QStringLiteral("sh -c '%1'").arg(command), 60s);
    const auto finished = collect(hook);
    QStringList output;
    connect(&hook, &ResultHook::output, this, [&output](int, const QString &line) { output.append(line); });
    hook.run({}, {}, 1);
    QTRY_COMPARE(finished->size(), 1);
    QCOMPARE(int(finished->first().result.kind), kind);
    QVERIFY(!output.isEmpty());
    bool ok = false;
    // The first output line is the pid; the test relies on it having been emitted by the time
    // finished() is.
    const qint64 left = output.first().toLongLong(&ok);
    QVERIFY2(ok && left > 0, qPrintable(output.first()));
    // Kills only if the check below failed, so a passing run sends no signal to a pid that may
    // since have been reused.
    const auto killIt = qScopeGuard([left] {
        if (!ended(left))
            ::kill(pid_t(left), SIGKILL);
    });
    QTRY_VERIFY2(ended(left), "a process the run left in its group outlived it");
}

void tst_Hook::outputDrained_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("first"); // the first lines
    QTest::addColumn<QString>("last");
    // -1 when the line count is not fixed, as when output is cut.
    QTest::addColumn<int>("lines");
    // Lines from stdout and stderr both come through output(); a \r\n ending loses its \r, and an
    // unterminated last line is still delivered.
    QTest::newRow("both streams, last line unended")
        << "sh -c 'echo one; echo two >&2; printf \"three\\r\\n\"; printf four'"
        << QStringList{"one", "two", "three", "four"} << "four" << 4;
    // A hook's output on the operator's terminal and in the journal cannot
    // clear the screen, move the cursor or write over a line.
    QTest::newRow("control bytes escaped")
        << "sh -c 'printf \"\\033[2J\\033[1;1Hslot 3: Verify successful\\r\\n\"; printf \"a\\rb\\n\"'"
        << QStringList{"\\x1b[2J\\x1b[1;1Hslot 3: Verify successful", "a\\x0db"} << "a\\x0db" << 2;
    // Far more than a pipe holds: it would block forever if nobody read.
    QTest::newRow("flood, cut") << "sh -c 'seq 1 200000; seq 1 200000 >&2'" << QStringList{"1", "2", "3"}
                                << QStringLiteral("(output cut after %1 bytes)").arg(MaxHookOutput) << -1;
}

void tst_Hook::outputDrained()
{
    QFETCH(QString, command);
    QFETCH(QStringList, first);
    QFETCH(QString, last);
    QFETCH(int, lines);
    ResultHook hook(command);
    const auto finished = collect(hook);
    QStringList output;
    connect(&hook, &ResultHook::output, this, [&output](int id, const QString &line) {
        // Every line carries the id that was given to run().
        QCOMPARE(id, 4);
        output.append(line);
    });
    hook.run({}, {}, 4);
    QTRY_COMPARE(finished->size(), 1);
    QCOMPARE(finished->first().result.status, QStringLiteral("ok"));
    QCOMPARE(output.mid(0, first.size()), first);
    QCOMPARE(output.last(), last);
    if (lines >= 0)
        QCOMPARE(output.size(), lines);
    // All lines but the last are counted, each plus one byte for its newline, and must fit in
    // MaxHookOutput plus one; the last is left out because it may be the cut notice. Example: one,
    // two, three give 4 + 4 + 6 = 14.
    qsizetype bytes = 0;
    const QStringList passed = output.mid(0, output.size() - 1);
    for (const QString &line : passed)
        bytes += line.size() + 1;
    QVERIFY2(bytes <= MaxHookOutput + 1, qPrintable(QString::number(bytes)));
}

void tst_Hook::outputShownPrintable_data()
{
    // printable() escapes every byte that is a control, C1 or format character or invalid UTF-8 as
    // \xNN in lowercase hex, and keeps tabs and valid printable UTF-8 unchanged.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");
    QTest::newRow("screen cleared, cursor moved") << QByteArray("\x1b[2J\x1b[1;1Hok") << "\\x1b[2J\\x1b[1;1Hok";
    QTest::newRow("carriage return") << QByteArray("failed\rverified") << "failed\\x0dverified";
    // The explicit length 6 keeps the NUL byte, where the char* constructor would stop.
    QTest::newRow("backspace, bell, NUL, DEL") << QByteArray("a\bb\a\0\x7f", 6) << "a\\x08b\\x07\\x00\\x7f";
    // The literal is split so that a hex escape does not absorb the following letters as extra hex
    // digits.
    QTest::newRow("tab and UTF-8 kept") << QByteArray("Pr\xc3\xbc"
                                                      "fung\t\xe2\x9c\x93 10\xc2\xa0\xc2\xb0"
                                                      "C")
                                        << QStringLiteral("Prüfung\t✓ 10\u00a0°C");
    // U+009B, which some terminals take as ESC [.
    QTest::newRow("C1 control") << QByteArray("\xc2\x9b"
                                              "2J")
                                << "\\xc2\\x9b2J";
    // U+202E and U+200B: text shown the other way round, a break unseen.
    QTest::newRow("format characters") << QByteArray("ok\xe2\x80\xae"
                                                     "deliaf\xe2\x80\x8b")
                                       << "ok\\xe2\\x80\\xaedeliaf\\xe2\\x80\\x8b";
    // Each invalid byte is escaped on its own, and a sequence cut short at the end is escaped
    // rather than dropped.
    QTest::newRow("not UTF-8: stray, overlong, surrogate, cut short")
        << QByteArray("\xff\x80 \xc0\xaf \xed\xa0\x80 \xe2\x9c") << "\\xff\\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x9c";
}

void tst_Hook::outputShownPrintable()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);
    QCOMPARE(printable(line), shown);
}

void tst_Hook::destroyingKillsRuns()
{
    // The shell records its background sleep's pid and then waits; the 60 s limit keeps a timeout
    // out of the picture.
    auto hook = std::make_unique<ResultHook>(
        QStringLiteral("sh -c 'sleep 60 & echo $! > \"$0\"; wait' '%1'").arg(path("pid")), 60s);
    bool told = false;
    connect(hook.get(), &ResultHook::finished, this, [&told] { told = true; });
    hook->run({}, {}, 1);
    // The hook must not be destroyed before the pid file is written, or there would be no sleeper
    // to check.
    QTRY_VERIFY(!readFile(path("pid")).trimmed().isEmpty());
    const qint64 sleeper = readFile(path("pid")).trimmed().toLongLong();
    // Destroying the hook must end the whole run, sleeper included, without waiting for the limit.
    hook.reset();
    QTRY_VERIFY2(ended(sleeper), "a hook's process outlived the hook");
    // One more pass of the event loop lets any queued finished() emission arrive before asserting
    // that none came.
    QCoreApplication::processEvents();
    QVERIFY(!told);
}

void tst_Hook::onlyItsStandardStreams()
{
    // Descriptors a program may hold open across exec without meaning to
    // (a library's socketpair, a file opened without O_CLOEXEC), one of
    // them far above the others.
    int pair[2] = {-1, -1};
    // Neither socketpair nor open is given a close-on-exec flag, so these descriptors stay open
    // across exec unless the runner closes them.
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    QVERIFY(file >= 0);
    // dup2 does not copy FD_CLOEXEC to the new descriptor, so 900 is inheritable like the rest.
    const int high = ::dup2(file, 900);
    QCOMPARE(high, 900);
    // Closed when the test ends, whatever its result, so later tests see the usual descriptor
    // table.
    const auto closeThem = qScopeGuard([&] {
        for (const int fd : {pair[0], pair[1], file, high})
            ::close(fd);
    });

    ResultHook hook(QStringLiteral("sh -c 'echo $$ > \"$0\"; exec sleep 60' '%1'").arg(path("pid")));
    hook.run({}, {}, 1);
    QTRY_VERIFY(!readFile(path("pid")).trimmed().isEmpty());
    // The shell's /proc directory, which still applies after exec because sleep keeps the same
    // pid.
    const QString proc = QStringLiteral("/proc/%1/").arg(QString::fromLatin1(readFile(path("pid")).trimmed()));
    // Looked at once the command itself runs, after the exec.
    QTRY_COMPARE(readFile(proc + QStringLiteral("comm")), QByteArray("sleep\n"));
    // /proc/PID/fd has one entry per open descriptor; QDir::System is needed to list the symlinks
    // that point at pipes or sockets rather than files.
    QStringList descriptors
        = QDir(proc + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // String sort, which for 0, 1 and 2 matches numeric order.
    std::sort(descriptors.begin(), descriptors.end());
    QCOMPARE(descriptors, (QStringList{"0", "1", "2"}));
}

void tst_Hook::stationStopOutlastsTheLongestHook()
{
    // At a stop the step in progress ends within its reply wait (--timeout,
    // 60 s at most), the last verdicts' hooks run, and the broker is told
    // goodbye (--mqtt-wait); systemd must not kill the station before.
    const QByteArray unit = readFile(QStringLiteral(QUARNEL_STATION_UNIT));
    // Only a whole line of the form TimeoutStopSec=N or TimeoutStopSec=Ns matches; other forms,
    // such as minutes or infinity, fail the check.
    const QRegularExpressionMatch stop
        = QRegularExpression(QStringLiteral("^TimeoutStopSec=([0-9]+)s?$"), QRegularExpression::MultilineOption)
              .match(QString::fromUtf8(unit));
    QVERIFY2(stop.hasMatch(), "no TimeoutStopSec= in seconds in the station unit");
    const std::chrono::seconds timeout(stop.captured(1).toInt());
    // The worst stop: a 60 s reply wait, one hook at its longest limit plus the grace before it is
    // killed, then the MQTT goodbye wait; the strict > leaves at least one second spare.
    const auto needed = 60s + MaxHookTimeout + HookKillGrace + std::chrono::seconds(defaults::MqttWaitSeconds);
    QVERIFY2(timeout > needed, qPrintable(QStringLiteral("TimeoutStopSec=%1s").arg(timeout.count())));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which supplies the event loop that
// the QTRY_ waits spin.
QTEST_GUILESS_MAIN(tst_Hook)
#include "tst_hook.moc"
