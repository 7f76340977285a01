#include "support/termination.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace quarnel;

namespace {

void setDisposition(int signal, void (*disposition)(int))
{
    struct sigaction action { };
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

bool isDisposition(int signal, void (*disposition)(int))
{
    struct sigaction action { };
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == disposition;
}

// A program of its own for signals sent from outside: it says "ready",
// reports each signal on standard error, and ends on SIGTERM.
int childMain(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool installed = onTermination(&app, [](int signal) {
        std::fprintf(stderr, "signal %d\n", signal);
        std::fflush(stderr);
        if (signal == SIGTERM)
            QCoreApplication::exit(0);
    });
    if (!installed)
        return 3;
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}

} // namespace

// Termination signals reach a handler on the event loop; SIGPIPE is ignored.
class tst_Termination : public QObject {
    Q_OBJECT

private slots:
    void init();
    void signalRunsTheHandlerOnTheEventLoop_data();
    void signalRunsTheHandlerOnTheEventLoop();
    void noSignalIsLostOrNested_data();
    void noSignalIsLostOrNested();
    void writeToClosedPipeFailsWithEpipe();
    void ignoredSignalStaysIgnored();
    void oneContextAtATime();
    void signalsFromAnotherProcess();
};

void tst_Termination::init()
{
    // Whoever started the tests (nohup, a background job) may have left
    // some of them ignored; these cases start from the defaults.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        setDisposition(signal, SIG_DFL);
}

void tst_Termination::signalRunsTheHandlerOnTheEventLoop_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGHUP: terminal closed, ssh session dropped") << int(SIGHUP);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void tst_Termination::signalRunsTheHandlerOnTheEventLoop()
{
    QFETCH(int, signal);
    QObject context;
    QList<int> received;
    bool onMainThread = false;
    QVERIFY(onTermination(&context, [&](int number) {
        received << number;
        onMainThread = QThread::currentThread() == context.thread();
    }));

    QCOMPARE(::raise(signal), 0);
    // Not from inside the signal handler: from the event loop, later.
    QVERIFY(received.isEmpty());
    QTRY_COMPARE(received, QList<int>{signal});
    QVERIFY(onMainThread);
}

void tst_Termination::noSignalIsLostOrNested_data()
{
    QTest::addColumn<bool>("duringHandler");
    QTest::newRow("three before the event loop runs") << false;
    QTest::newRow("two more while the handler runs a nested event loop") << true;
}

void tst_Termination::noSignalIsLostOrNested()
{
    QFETCH(bool, duringHandler);
    QObject context;
    QList<int> received;
    int depth = 0;
    int deepest = 0;
    QVERIFY(onTermination(&context, [&](int number) {
        deepest = std::max(deepest, ++depth);
        received << number;
        if (duringHandler && received.size() == 1) {
            ::raise(SIGTERM);
            ::raise(SIGHUP);
            // What a handler that tells the device goodbye does: the event
            // loop runs on inside it.
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCOMPARE(received.size(), 1);
        }
        --depth;
    }));

    ::raise(SIGINT);
    if (!duringHandler) {
        ::raise(SIGTERM);
        ::raise(SIGHUP);
    }
    QTRY_COMPARE(received, (QList<int>{SIGINT, SIGTERM, SIGHUP}));
    QCOMPARE(deepest, 1);
}

void tst_Termination::writeToClosedPipeFailsWithEpipe()
{
    QObject context;
    QVERIFY(onTermination(&context, [](int) {}));
    int ends[2] = {-1, -1};
    QCOMPARE(::pipe(ends), 0);
    ::close(ends[0]);
    // Without SIGPIPE ignored the process would end here.
    const char byte = 'x';
    errno = 0;
    QCOMPARE(::write(ends[1], &byte, 1), ssize_t(-1));
    QCOMPARE(errno, EPIPE);
    ::close(ends[1]);
}

void tst_Termination::ignoredSignalStaysIgnored()
{
    // nohup leaves SIGHUP ignored on purpose: the update goes on, and the
    // handler hears nothing of it.
    setDisposition(SIGHUP, SIG_IGN);
    {
        QObject context;
        QList<int> received;
        QVERIFY(onTermination(&context, [&](int number) { received << number; }));
        ::raise(SIGHUP);
        ::raise(SIGTERM); // a marker: had SIGHUP been caught, it came first
        QTRY_COMPARE(received, QList<int>{SIGTERM});
    }
    // The context is gone: the signals have what they had before.
    QVERIFY(isDisposition(SIGHUP, SIG_IGN));
    QVERIFY(isDisposition(SIGTERM, SIG_DFL));
    QVERIFY(isDisposition(SIGPIPE, SIG_DFL));
}

void tst_Termination::oneContextAtATime()
{
    auto first = std::make_unique<QObject>();
    QObject second;
    QVERIFY(onTermination(first.get(), [] {}));
    QVERIFY(!onTermination(&second, [] {}));
    first.reset();
    QList<int> received;
    QVERIFY(onTermination(&second, [&](int number) { received << number; }));
    ::raise(SIGTERM);
    QTRY_COMPARE(received, QList<int>{SIGTERM});
}

void tst_Termination::signalsFromAnotherProcess()
{
    // Sent while the program sleeps in its event loop, as a closed terminal
    // or `kill` sends them: two SIGHUPs, each handled, then SIGTERM.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    QVERIFY(child.waitForReadyRead());
    QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
    const auto pid = pid_t(child.processId());

    QByteArray reported;
    for (const QByteArray &expected : {QByteArray("signal 1\n"), QByteArray("signal 1\nsignal 1\n")}) {
        QCOMPARE(::kill(pid, SIGHUP), 0);
        QTRY_COMPARE((reported += child.readAllStandardError()), expected);
    }
    QCOMPARE(::kill(pid, SIGTERM), 0);
    QVERIFY(child.waitForFinished());
    reported += child.readAllStandardError();
    QCOMPARE(reported, QByteArray("signal 1\nsignal 1\nsignal 15\n"));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    tst_Termination test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_termination.moc"
