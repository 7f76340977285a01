#include "support/instancelock.h"

#include <QDir>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quarnel;

namespace {

// The documented way for the sibling program: a stream socket bound to a
// NUL and the seven letters, nothing more. Returns the socket or -errno.
int bindLikeTheSibling()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "\0Tulvane", 8);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 8)) != 0) {
        const int reason = errno;
        ::close(fd);
        return -reason;
    }
    return fd;
}

// A lock holder in another process, and how to hear from it.
struct Holder {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();

    ~Holder()
    {
        if (process->state() != QProcess::NotRunning)
            release();
    }

    // "NAME=value" sets, "-NAME" removes, "-*" empties the environment.
    void start(const QStringList &environment)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &change : environment) {
            if (change == QLatin1String("-*"))
                env.clear();
            else if (change.startsWith(QLatin1Char('-')))
                env.remove(change.mid(1));
            else
                env.insert(change.section(QLatin1Char('='), 0, 0), change.section(QLatin1Char('='), 1));
        }
        process->setProcessEnvironment(env);
        process->start(QStringLiteral(QUARNEL_LOCKHOLDER));
    }
    // Its one line: "acquired", "taken" or "failed: ...".
    QByteArray answer()
    {
        if (!process->canReadLine())
            process->waitForReadyRead(10000);
        return process->readLine().trimmed();
    }
    // Lets a holder that took the lock go, and waits for its end.
    bool release()
    {
        process->closeWriteChannel();
        return process->waitForFinished(10000);
    }
};

// Where a lock holder runs.
enum class Where { ThisProcess, OtherProcess };

} // namespace

Q_DECLARE_METATYPE(Where)

// The single-instance lock, in this process and across real processes.
class tst_InstanceLock : public QObject {
    Q_OBJECT

private slots:
    void init();
    void secondHolderIsTaken_data();
    void secondHolderIsTaken();
    void endOfTheHolderFreesTheLock_data();
    void endOfTheHolderFreesTheLock();
    void environmentDoesNotSplitTheLock_data();
    void environmentDoesNotSplitTheLock();
    void siblingMeetsTheSameName_data();
    void siblingMeetsTheSameName();
    void failureSaysWhyAndIsNotTaken();
    void windowProgramIsRefusedWhileTheLockIsHeld();

private:
    QString expand(const QString &text) const { return QString(text).replace(QLatin1String("%T"), m_scratch->path()); }
    QStringList expand(const QStringList &texts) const
    {
        QStringList out;
        for (const QString &text : texts)
            out << expand(text);
        return out;
    }

    std::unique_ptr<QTemporaryDir> m_scratch;
};

void tst_InstanceLock::init()
{
    m_scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(m_scratch->isValid());
}

void tst_InstanceLock::secondHolderIsTaken_data()
{
    QTest::addColumn<Where>("first");
    QTest::addColumn<Where>("second");
    QTest::newRow("another process, then a process") << Where::OtherProcess << Where::OtherProcess;
    QTest::newRow("another process, then this one") << Where::OtherProcess << Where::ThisProcess;
    QTest::newRow("this process, then another") << Where::ThisProcess << Where::OtherProcess;
    // A second lock object is refused too: the name is taken, not the object.
    QTest::newRow("this process twice") << Where::ThisProcess << Where::ThisProcess;
}

void tst_InstanceLock::secondHolderIsTaken()
{
    QFETCH(Where, first);
    QFETCH(Where, second);

    InstanceLock ours;
    Holder theirs;
    if (first == Where::ThisProcess) {
        QCOMPARE(ours.acquire(), InstanceLock::Result::Acquired);
        QCOMPARE(ours.acquire(), InstanceLock::Result::Acquired); // held already: no change
    } else {
        theirs.start({});
        QCOMPARE(theirs.answer(), QByteArray("acquired"));
    }

    if (second == Where::ThisProcess) {
        InstanceLock again;
        QCOMPARE(again.acquire(), InstanceLock::Result::Taken);
        QVERIFY2(again.errorString().isEmpty(), qPrintable(again.errorString()));
    } else {
        Holder refused;
        refused.start({});
        QCOMPARE(refused.answer(), QByteArray("taken"));
        QVERIFY(refused.process->waitForFinished());
        QCOMPARE(refused.process->exitCode(), 1);
    }

    if (first == Where::OtherProcess)
        QVERIFY(theirs.release());
}

void tst_InstanceLock::endOfTheHolderFreesTheLock_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("holder exits") << "exit";
    QTest::newRow("holder killed by SIGKILL") << "kill";
    QTest::newRow("holder terminated by SIGTERM") << "term";
    QTest::newRow("lock object in this process destroyed") << "destroy";
}

void tst_InstanceLock::endOfTheHolderFreesTheLock()
{
    QFETCH(QString, end);

    if (end == QLatin1String("destroy")) {
        {
            InstanceLock first;
            QCOMPARE(first.acquire(), InstanceLock::Result::Acquired);
        }
    } else {
        Holder first;
        first.start({});
        QCOMPARE(first.answer(), QByteArray("acquired"));
        if (end == QLatin1String("exit")) {
            QVERIFY(first.release());
            QCOMPARE(first.process->exitStatus(), QProcess::NormalExit);
        } else {
            ::kill(pid_t(first.process->processId()), end == QLatin1String("kill") ? SIGKILL : SIGTERM);
            QVERIFY(first.process->waitForFinished());
            QCOMPARE(first.process->exitStatus(), QProcess::CrashExit);
        }
    }

    InstanceLock next;
    QCOMPARE(next.acquire(), InstanceLock::Result::Acquired);
}

void tst_InstanceLock::environmentDoesNotSplitTheLock_data()
{
    // %T: a scratch folder of this test. The runtime folder once decided
    // where the lock lived; sudo, su, cron and services start programs with
    // another one or none.
    QTest::addColumn<QStringList>("firstEnvironment");
    QTest::addColumn<QStringList>("secondEnvironment");
    QTest::newRow("runtime folder set, then unset")
        << QStringList{"XDG_RUNTIME_DIR=%T"} << QStringList{"-XDG_RUNTIME_DIR"};
    QTest::newRow("runtime folder unset, then set")
        << QStringList{"-XDG_RUNTIME_DIR"} << QStringList{"XDG_RUNTIME_DIR=%T"};
    QTest::newRow("two different runtime folders")
        << QStringList{"XDG_RUNTIME_DIR=%T"} << QStringList{"XDG_RUNTIME_DIR=" + QDir::tempPath()};
    QTest::newRow("runtime folder that does not exist")
        << QStringList{"XDG_RUNTIME_DIR=%T"} << QStringList{"XDG_RUNTIME_DIR=%T/missing"};
    QTest::newRow("another temporary folder and home")
        << QStringList{} << QStringList{"TMPDIR=%T", "HOME=%T", "-XDG_RUNTIME_DIR"};
    QTest::newRow("empty environment, then a full one") << QStringList{"-*"} << QStringList{};
}

void tst_InstanceLock::environmentDoesNotSplitTheLock()
{
    QFETCH(QStringList, firstEnvironment);
    QFETCH(QStringList, secondEnvironment);

    Holder first;
    first.start(expand(firstEnvironment));
    QCOMPARE(first.answer(), QByteArray("acquired"));
    Holder second;
    second.start(expand(secondEnvironment));
    QCOMPARE(second.answer(), QByteArray("taken"));
    QVERIFY(first.release());
    // Nothing was left behind in any folder the environment named.
    QVERIFY(QDir(m_scratch->path()).isEmpty());
}

void tst_InstanceLock::siblingMeetsTheSameName_data()
{
    // The sibling sensor program takes the lock with the documented bytes,
    // by hand or through Qt; either way both sides must see each other.
    QTest::addColumn<QString>("sibling");
    QTest::newRow("bind to NUL + Tulvane, length offsetof(sun_path)+8") << "posix";
    QTest::newRow("QLocalServer, abstract namespace") << "qt";
}

void tst_InstanceLock::siblingMeetsTheSameName()
{
    QFETCH(QString, sibling);
    const bool viaQt = sibling == QLatin1String("qt");

    // The sibling first: we are refused.
    {
        QLocalServer server;
        server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        int fd = -1;
        if (viaQt)
            QVERIFY2(server.listen(QStringLiteral("Tulvane")), qPrintable(server.errorString()));
        else
            QVERIFY2((fd = bindLikeTheSibling()) >= 0, std::strerror(-fd));
        InstanceLock ours;
        QCOMPARE(ours.acquire(), InstanceLock::Result::Taken);
        Holder theirs;
        theirs.start({});
        QCOMPARE(theirs.answer(), QByteArray("taken"));
        if (fd >= 0)
            ::close(fd);
    }

    // We first: the sibling is refused with "address in use".
    InstanceLock ours;
    QCOMPARE(ours.acquire(), InstanceLock::Result::Acquired);
    if (viaQt) {
        QLocalServer server;
        server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        QVERIFY(!server.listen(QStringLiteral("Tulvane")));
        QCOMPARE(server.serverError(), QAbstractSocket::AddressInUseError);
    } else {
        QCOMPARE(bindLikeTheSibling(), -EADDRINUSE);
    }
}

void tst_InstanceLock::failureSaysWhyAndIsNotTaken()
{
    // With no descriptor left to this process, the system cannot make the
    // lock's socket: nobody holds the name, and the message must say what
    // really happened.
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    InstanceLock starved;
    const InstanceLock::Result result = starved.acquire();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    QCOMPARE(result, InstanceLock::Result::Failed);
    QVERIFY2(starved.errorString().contains(QString::fromLocal8Bit(std::strerror(EMFILE))),
             qPrintable(starved.errorString()));
    QVERIFY(starved.errorString().contains(QLatin1String("@Tulvane")));
    QVERIFY(!starved.errorString().contains(instanceRefusedText()));

    // Nothing of the failure is left: the next try takes it.
    QCOMPARE(starved.acquire(), InstanceLock::Result::Acquired);
    QVERIFY(starved.errorString().isEmpty());
}

void tst_InstanceLock::windowProgramIsRefusedWhileTheLockIsHeld()
{
    // The program itself would probe the device's address if it started;
    // run it only where no real network can be reached.
    if (qgetenv("QUARNEL_PRIVATE_NETNS") != "1")
        QSKIP("runs only inside the test command's private network namespace");

    Holder first;
    first.start(expand(QStringList{"XDG_RUNTIME_DIR=%T"}));
    QCOMPARE(first.answer(), QByteArray("acquired"));

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QUARNEL_PROGRAM));
    // The refusal is printed before its box is shown; the box waits for a
    // person, so the test ends the process once the text is out.
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT(
        (errors += second.readAllStandardError()).contains("Enable only 1 copy of sensor program at a time"), 10000);
    second.kill();
    second.waitForFinished();
    QVERIFY(first.release());
}

QTEST_GUILESS_MAIN(tst_InstanceLock)
#include "tst_instancelock.moc"
