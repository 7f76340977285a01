#include "support/instancelock.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace quarnel;

// The single-instance lock, across real processes.
class tst_InstanceLock : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void secondProcessIsRefused();
    void killedHolderLeavesNoStaleLock();
    void windowProgramIsRefusedWhileTheLockIsHeld();
    void symlinkIsNotFollowed();

private:
    QProcess *holder(const QString &runtimeDir);
    QString runHolder(const QString &runtimeDir, int *exitCode = nullptr);

    std::unique_ptr<QTemporaryDir> m_runtime;
};

void tst_InstanceLock::init()
{
    m_runtime = std::make_unique<QTemporaryDir>();
    QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcess *tst_InstanceLock::holder(const QString &runtimeDir)
{
    auto *process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    process->setProcessEnvironment(env);
    process->start(QStringLiteral(QUARNEL_LOCKHOLDER));
    return process;
}

QString tst_InstanceLock::runHolder(const QString &runtimeDir, int *exitCode)
{
    QProcess *process = holder(runtimeDir);
    process->closeWriteChannel();
    process->waitForFinished();
    if (exitCode)
        *exitCode = process->exitCode();
    const QString out = QString::fromLocal8Bit(process->readAllStandardOutput()).trimmed();
    delete process;
    return out;
}

void tst_InstanceLock::secondProcessIsRefused()
{
    QProcess *first = holder(m_runtime->path());
    QVERIFY(first->waitForReadyRead());
    QCOMPARE(first->readLine().trimmed(), QByteArray("acquired"));

    int exitCode = 0;
    QCOMPARE(runHolder(m_runtime->path(), &exitCode), QStringLiteral("taken"));
    QCOMPARE(exitCode, 1);
    // The lock lives in the runtime folder, where the sibling program finds it.
    QVERIFY(QFile::exists(m_runtime->filePath(QStringLiteral("Tulvane"))));

    first->closeWriteChannel();
    QVERIFY(first->waitForFinished());
    QCOMPARE(runHolder(m_runtime->path()), QStringLiteral("acquired"));
}

void tst_InstanceLock::killedHolderLeavesNoStaleLock()
{
    QProcess *first = holder(m_runtime->path());
    QVERIFY(first->waitForReadyRead());
    ::kill(pid_t(first->processId()), SIGKILL);
    QVERIFY(first->waitForFinished());
    QCOMPARE(first->exitStatus(), QProcess::CrashExit);
    QCOMPARE(runHolder(m_runtime->path()), QStringLiteral("acquired"));
}

void tst_InstanceLock::windowProgramIsRefusedWhileTheLockIsHeld()
{
    // The program itself would probe the device's address if it started;
    // run it only where no real network can be reached.
    if (qgetenv("QUARNEL_PRIVATE_NETNS") != "1")
        QSKIP("runs only inside the test command's private network namespace");

    QProcess *first = holder(m_runtime->path());
    QVERIFY(first->waitForReadyRead());

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QUARNEL_PROGRAM));
    // The refusal is printed before its box is shown; the box waits for a
    // person, so the test ends the process once the text is out.
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT((errors += second.readAllStandardError()).contains(
                                 "Enable only 1 copy of sensor program at a time"),
                             10000);
    second.kill();
    second.waitForFinished();
    first->closeWriteChannel();
    QVERIFY(first->waitForFinished());
}

void tst_InstanceLock::symlinkIsNotFollowed()
{
    const QString target = m_runtime->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QFile::link(target, m_runtime->filePath(QStringLiteral("Tulvane"))));
    int exitCode = 0;
    QVERIFY(runHolder(m_runtime->path(), &exitCode).startsWith(QLatin1String("failed:")));
    QCOMPARE(exitCode, 2);
    QVERIFY(!QFile::exists(target));
}

QTEST_GUILESS_MAIN(tst_InstanceLock)
#include "tst_instancelock.moc"
