/*
 * Tests of the main window, driven against a scripted flash loader, with a fake answering its
 * file, warning and error dialogs. WindowUnderTest builds the device, the fake dialogs and the
 * form, then shows the form, and showing it opens the file dialog that the fake answers. Each test
 * waits with QTRY for discovery to reach the device, then clicks buttons or closes the window. It
 * then checks the labels, the gauge, the texts the fake collected and the commands the device
 * received. cleanup requires that no modal window is left showing, and initTestCase keeps closed
 * forms from quitting the program between tests.
 */
#include "app/UnitMain.h"
#include "app/gauge.h"
#include "app/windowtexts.h"
#include "control/updaterun.h"
#include "support/fakedialogs.h"
#include "support/flashdevice.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUdpSocket>

#include <functional>

using namespace quarnel;
using namespace testsupport;

// The main window against a scripted flash loader, its dialogs answered by
// a fake.
class tst_Window : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void initialState();
    void versionShowsOnTwoLines();
    void exchangeErrorsOnTheHiddenLabel();
    void closeSendsLeaveOnce_data();
    void closeSendsLeaveOnce();
    void cancelledFileDialogEndsTheProgram();
    void fileLoading_data();
    void fileLoading();
    void wholeUpdate();
    void runAndResultTexts_data();
    void runAndResultTexts();
    void closeDuringTheRun();
    void portTakenSaysWhyAndStaysSilent();
};

/// How the device bends its answers for one row (see FlashDevice::bend).
using Bend = std::function<QByteArray(std::uint8_t code, int page, const QByteArray &answer)>;
// Registered as a metatype so that a Bend can be a QTest data column and be taken back with
// QFETCH.
Q_DECLARE_METATYPE(Bend)

namespace {

// QUARNEL_TEST_DATA must be a string literal, since it is joined to "/" at compile time inside
// QStringLiteral; the name is appended at run time.
QString fixture(const char *name) { return QStringLiteral(QUARNEL_TEST_DATA "/") + QLatin1String(name); }

// Members are built in declaration order, so flash and dialogs exist before form's initializer
// reads flash.device.linkSettings() and takes dialogs; moving form above them would hand it
// unbuilt objects.
struct WindowUnderTest {
    explicit WindowUnderTest(const QString &file, Timings timings = {.searchIntervalMs = 300, .replyTimeoutMs = 1000})
        : form(flash.device.linkSettings(), dialogs, timings)
    {
        // Set before show(), so the file dialog that showing opens is answered with this path.
        dialogs.nextFile = file;
        form.show();
    }
    // True once exactly one file dialog was shown, whether or not the file then parsed;
    // fileLoading relies on this for its bad files too.
    bool loaded() const { return dialogs.fileDialogs == 1; }

    FlashDevice flash;
    FakeDialogs dialogs;
    TForm1 form;
};

// Counts leave command bytes among everything the device received; each close test expects exactly
// one.
int leaves(const ScriptedDevice &device) { return int(device.commands().count(char(cmdLeave))); }

} // namespace

void tst_Window::initTestCase()
{
    // Keeps every dialog a Qt widget, so cleanup's check of top-level widgets can see it.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // Closing a form must not quit the application while later test functions still have to run.
    QApplication::setQuitOnLastWindowClosed(false);
}

void tst_Window::cleanup()
{
    // A modal box still showing after a test would block every test after it; the failing widget's
    // object name is printed.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible() || !widget->isModal(), qPrintable(widget->objectName()));
}

void tst_Window::initialState()
{
    FlashDevice flash;
    FakeDialogs dialogs;
    // Built directly and never shown, so no file dialog opens, as the last check confirms.
    TForm1 form(flash.device.linkSettings(), dialogs);

    QCOMPARE(form.windowTitle(), QStringLiteral("Quarnel v3.00"));
    QCOMPARE(form.size(), QSize(273, 78));
    // Equal minimum and maximum sizes make the window fixed in size.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.font().pixelSize(), 11);

    QCOMPARE(form.Label1->text(), QStringLiteral("Searching for device"));
    QCOMPARE(form.Label1->pos(), QPoint(16, 8));
    QVERIFY(!form.Label1->isHidden());
    QCOMPARE(form.LabelError->text(), QStringLiteral("LabelError"));
    QCOMPARE(form.LabelError->pos(), QPoint(179, 48));
    QVERIFY(form.LabelError->isHidden());
    QCOMPARE(form.Gauge1->geometry(), QRect(8, 28, 257, 14));
    QVERIFY(form.Gauge1->isHidden());
    QCOMPARE(form.Gauge1->value(), 0);
    // UpDate and Close share one rectangle: only one of them shows at a time, Close being hidden
    // until a run ends.
    QCOMPARE(form.ButtonUpDate->geometry(), QRect(96, 48, 75, 25));
    QCOMPARE(form.ButtonUpDate->text(), QStringLiteral("UpDate"));
    QVERIFY(!form.ButtonUpDate->isEnabled());
    QVERIFY(!form.ButtonUpDate->isHidden());
    QCOMPARE(form.ButtonClose->geometry(), QRect(96, 48, 75, 25));
    QCOMPARE(form.ButtonClose->text(), QStringLiteral("Close"));
    QVERIFY(form.ButtonClose->isHidden());
    QCOMPARE(form.ButtonUpDate->nextInFocusChain(), form.ButtonClose);

    // Discovery starts at construction, at the 300 ms interval of the default Timings.
    QVERIFY(form.control().TimerSearchDevice().isActive());
    QCOMPARE(form.control().TimerSearchDevice().interval(), 300);
    // The local socket is already bound when the constructor returns.
    QVERIFY(form.NMUDP1().localPort() != 0);
    // No dialog before the window is shown.
    QCOMPARE(dialogs.fileDialogs, 0);
}

void tst_Window::versionShowsOnTwoLines()
{
    WindowUnderTest under(fixture("block_0100.hex"));
    QTRY_VERIFY(under.form.Label1->text().contains(QLatin1String("v2.01")));
    QCOMPARE(under.form.Label1->text(), QStringLiteral("Successfully connected to device.\nFlash Loader v2.01"));
    // Both lines fit in the window, beside nothing they would cover.
    const QRect label = under.form.Label1->geometry();
    // At least two font lines of height, so the newline in the text is not clipped.
    QVERIFY(label.height() >= 2 * under.form.Label1->fontMetrics().height());
    QVERIFY(label.right() < under.form.width());
    QTRY_VERIFY(under.form.ButtonUpDate->isEnabled());
}

void tst_Window::exchangeErrorsOnTheHiddenLabel()
{
    WindowUnderTest under(fixture("block_0100.hex"));
    // The device knows where to send only once it has received a datagram from the window.
    QTRY_VERIFY(under.flash.device.peerPort != 0);
    for (int i = 0; i < 3; ++i)
        under.flash.device.send(hex("05 05 81 80 E6 98 FC 06 06"));
    QTRY_COMPARE(under.form.LabelError->text(), QStringLiteral("Ошибок обмена: 3"));
    QVERIFY(under.form.LabelError->isHidden());
}

void tst_Window::closeSendsLeaveOnce_data()
{
    QTest::addColumn<bool>("deviceAnswers");
    QTest::newRow("device never found") << false;
    QTest::newRow("device connected") << true;
}

void tst_Window::closeSendsLeaveOnce()
{
    QFETCH(bool, deviceAnswers);
    WindowUnderTest under(fixture("block_0100.hex"));
    // With no script the device answers nothing, so the window never connects.
    if (!deviceAnswers)
        under.flash.device.script = {};
    // Two received datagrams show discovery is already sending before the close.
    QTRY_VERIFY(under.flash.device.received.size() >= 2);
    if (deviceAnswers)
        QTRY_VERIFY(under.form.control().Connected());

    // Closed twice; the leave command must still go out only once.
    under.form.close();
    under.form.close();
    QTRY_COMPARE(leaves(under.flash.device), 1);
    QVERIFY(!under.form.control().TimerSearchDevice().isActive());
    // Nothing may follow the leave, since the search timer is stopped.
    QCOMPARE(under.flash.device.commands().back(), char(cmdLeave));
}

void tst_Window::cancelledFileDialogEndsTheProgram()
{
    // The fake answers with no path, the warning below is shown and the window is hidden, yet the
    // leave still goes out once.
    WindowUnderTest under(QString{});
    QTRY_VERIFY(under.loaded());
    QCOMPARE(under.dialogs.shownFolder, QCoreApplication::applicationDirPath());
    QCOMPARE(under.dialogs.shownFilters, (QStringList{QStringLiteral("*.qvx "), QStringLiteral("*.*")}));
    QCOMPARE(under.dialogs.warnings, QStringList{QStringLiteral("Not define file")});
    QVERIFY(!under.form.isVisible());
    QTRY_COMPARE(leaves(under.flash.device), 1);
}

void tst_Window::fileLoading_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("good file") << fixture("block_0100.hex") << QStringList{} << QStringList{};
    // A file without its end record still loads without warnings or errors, so its button is
    // enabled like the good file's.
    QTest::newRow("file without end record") << fixture("no_eof.hex") << QStringList{} << QStringList{};
    QTest::newRow("checksum error") << fixture("checksum_error.hex") << QStringList{"Error of Check Sum"}
                                    << QStringList{};
    QTest::newRow("missing file") << fixture("missing.hex") << QStringList{}
                                  << QStringList{"No such file or directory"};
    QTest::newRow("not hex") << fixture("bad_pair.hex") << QStringList{}
                             << QStringList{"'$G1' is not a valid integer value"};
    QTest::newRow("blank line") << fixture("blank_line.hex") << QStringList{"Record too short in line 2"}
                                << QStringList{};
    QTest::newRow("beyond the image") << fixture("out_of_image.hex") << QStringList{"Address out of range in line 3"}
                                      << QStringList{};
    QTest::newRow("record too long") << fixture("too_long.hex") << QStringList{"Record too long in line 1"}
                                     << QStringList{};
}

void tst_Window::fileLoading()
{
    QFETCH(QString, file);
    QFETCH(QStringList, warnings);
    QFETCH(QStringList, errors);

    WindowUnderTest under(file);
    QTRY_VERIFY(under.loaded());
    QCOMPARE(under.form.windowTitle(), QStringLiteral("Quarnel v3.00  ") + QFileInfo(file).absoluteFilePath());
    QCOMPARE(under.dialogs.warnings, warnings);
    QCOMPARE(under.dialogs.errors, errors);
    QVERIFY(under.form.isVisible());

    // Discovery goes on and the version shows, but only a file that loaded
    // completely may be written to the device.
    const bool good = warnings.isEmpty() && errors.isEmpty();
    QTRY_VERIFY(under.form.Label1->text().contains(QLatin1String("Flash Loader v2.01")));
    // Counts the version queries so far; the next wait needs at least two more, proving discovery
    // keeps running after the load.
    const int versionAnswers = int(under.flash.device.commands().count(char(cmdGetVersion)));
    QTRY_VERIFY(under.flash.device.commands().count(char(cmdGetVersion)) > versionAnswers + 1);
    QCOMPARE(under.form.ButtonUpDate->isEnabled(), good);
}

void tst_Window::wholeUpdate()
{
    WindowUnderTest under(fixture("block_0100.hex"));
    QStringList gaugeTexts;
    // The device calls this as it handles each write, so the gauge text is captured as it read
    // when that page arrived.
    auto bend = [&](std::uint8_t code, int, const QByteArray &answer) {
        if (code == cmdWritePage)
            gaugeTexts.append(under.form.Gauge1->text());
        return answer;
    };
    under.flash.bend = bend;
    QTRY_VERIFY(under.form.ButtonUpDate->isEnabled());

    // The checks below follow without waiting, so the whole run, including its result box,
    // completes within the click.
    QTest::mouseClick(under.form.ButtonUpDate, Qt::LeftButton);

    QCOMPARE(under.dialogs.warnings, QStringList{verifySuccessfulText()});
    // 224 pages of 256 bytes, 57344 bytes in all, compared from the start of the device's flash.
    QVERIFY(std::equal(under.form.FileImage().begin(), under.form.FileImage().begin() + 224 * 256,
                       under.flash.flash->begin()));
    QCOMPARE(gaugeTexts.size(), 224);
    QCOMPARE(gaugeTexts.first(), QStringLiteral("0%")); // before page 0 is acknowledged
    QCOMPARE(gaugeTexts.last(), QStringLiteral("99%")); // page 222 acknowledged
    QCOMPARE(under.form.Gauge1->text(), QStringLiteral("100%"));
    QCOMPARE(under.form.Gauge1->value(), 223); // the bar itself was brought up to date
    QVERIFY(under.form.Gauge1->isHidden());

    // After the run UpDate is hidden and Close takes its place, while discovery runs again and
    // restores the version text.
    QVERIFY(under.form.ButtonUpDate->isHidden());
    QVERIFY(!under.form.ButtonClose->isHidden());
    QVERIFY(under.form.control().TimerSearchDevice().isActive());
    QTRY_COMPARE(under.form.Label1->text(), QStringLiteral("Successfully connected to device.\nFlash Loader v2.01"));

    QTest::mouseClick(under.form.ButtonClose, Qt::LeftButton);
    QVERIFY(!under.form.isVisible());
    QTRY_COMPARE(leaves(under.flash.device), 1);
}

void tst_Window::runAndResultTexts_data()
{
    // The words a person reads, spelled out here rather than taken from the
    // code that shows them, so that a changed text cannot pass unseen.
    QTest::addColumn<Bend>("bend");
    QTest::addColumn<QStringList>("warnings");

    // The \r\n splits the text into two lines in the warning box.
    const QString noData = QStringLiteral("No data from device\r\nDisconnect power and try again");
    const QString failed = QStringLiteral("Verify Failed");
    // An empty Bend leaves every answer as it is, because the bend installed in runAndResultTexts
    // tests it before calling.
    QTest::newRow("device verifies") << Bend() << QStringList{QStringLiteral("Verify successful")};
    // Byte 40 of page 3's data sits after the three-byte header, hence 3 + 40; one flipped bit
    // must fail the verify.
    QTest::newRow("read-back differs") << Bend([](std::uint8_t code, int page, QByteArray answer) {
        if (code == cmdReadPage && page == 3)
            answer[3 + 40] = char(answer[3 + 40] ^ 0x80);
        return answer;
    }) << QStringList{failed};
    // Silent from page 0: the run stops before the file's data (page 1) goes out.
    QTest::newRow("device silent in the write run") << Bend([](std::uint8_t code, int, const QByteArray &answer) {
        return code == cmdWritePage ? QByteArray() : answer;
    }) << QStringList{noData, failed};
    QTest::newRow("device silent in the read run") << Bend([](std::uint8_t code, int page, const QByteArray &answer) {
        return code == cmdReadPage && page > 10 ? QByteArray() : answer;
    }) << QStringList{noData, failed};
}

void tst_Window::runAndResultTexts()
{
    QFETCH(Bend, bend);
    QFETCH(QStringList, warnings);

    // The short reply time-out keeps the rows with a silent device quick.
    WindowUnderTest under(fixture("block_0100.hex"), Timings{.searchIntervalMs = 300, .replyTimeoutMs = 150});
    // The status line as it reads while the device gets each page.
    QStringList whileWriting;
    QStringList whileReading;
    under.flash.bend = [&](std::uint8_t code, int page, const QByteArray &answer) {
        QStringList &seen = code == cmdWritePage ? whileWriting : whileReading;
        // The status text is recorded only when it changes, so a single entry means it held steady
        // through every page of that run.
        if (seen.isEmpty() || seen.last() != under.form.Label1->text())
            seen.append(under.form.Label1->text());
        return bend ? bend(code, page, answer) : answer;
    };
    QTRY_VERIFY(under.form.ButtonUpDate->isEnabled());

    QTest::mouseClick(under.form.ButtonUpDate, Qt::LeftButton);

    // Even in the silent rows both runs take place, each under its own status text.
    QCOMPARE(whileWriting, QStringList{QStringLiteral("Write Program Flash ...")});
    QCOMPARE(whileReading, QStringList{QStringLiteral("Verify Program Flash ...")});
    QCOMPARE(under.dialogs.warnings, warnings);
    QVERIFY(under.dialogs.errors.isEmpty());
}

void tst_Window::closeDuringTheRun()
{
    WindowUnderTest under(fixture("block_0100.hex"));
    under.flash.bend = [&](std::uint8_t code, int page, const QByteArray &answer) {
        // Queued, so the close is handled by the event loop during the run rather than inside the
        // device's answer to page 5.
        if (code == cmdWritePage && page == 5)
            QMetaObject::invokeMethod(&under.form, &QWidget::close, Qt::QueuedConnection);
        return answer;
    };
    QTRY_VERIFY(under.form.ButtonUpDate->isEnabled());

    QTest::mouseClick(under.form.ButtonUpDate, Qt::LeftButton);

    // The run returned at once: no more pages, no result box.
    QVERIFY(!under.form.isVisible());
    QVERIFY(under.dialogs.warnings.isEmpty());
    QTRY_COMPARE(leaves(under.flash.device), 1);
    // Pages 0 to 5 make six writes; the bound of seven leaves room for one page sent before the
    // queued close takes effect.
    QVERIFY(under.flash.writes <= 7);
    QVERIFY(!under.form.control().TimerSearchDevice().isActive());
}

void tst_Window::portTakenSaysWhyAndStaysSilent()
{
    // Another program holds the local port: the toolkit would bind a random
    // port at the first send and the device would answer there, so the
    // window says why and sends nothing at all, not even the leave command.
    QUdpSocket holder;
    // Port 0 makes the system pick a free port, which the form is then told to use as well.
    QVERIFY2(holder.bind(QHostAddress::LocalHost, 0), qPrintable(holder.errorString()));
    FlashDevice flash;
    LinkSettings settings = flash.device.linkSettings();
    settings.LocalPort = holder.localPort();
    FakeDialogs dialogs;
    dialogs.nextFile = fixture("block_0100.hex");
    // Timers of 5 ms would make any send show up quickly, and the checks below require none.
    TForm1 form(settings, dialogs, Timings{.searchIntervalMs = 5, .replyTimeoutMs = 50});
    form.show();

    QTRY_COMPARE(dialogs.warnings.size(), 1);
    QVERIFY2(
        dialogs.warnings.first().startsWith(QStringLiteral("Cannot use local UDP port %1: ").arg(holder.localPort())),
        qPrintable(dialogs.warnings.first()));
    QTRY_VERIFY(!form.isVisible());
    // The port problem is reported before any file dialog, and nothing at all reaches the device.
    QCOMPARE(dialogs.fileDialogs, 0);
    QVERIFY(!form.control().TimerSearchDevice().isActive());
    QVERIFY(flash.device.received.isEmpty());
}

// A full QApplication, since these tests create and show widgets.
QTEST_MAIN(tst_Window)
#include "tst_window.moc"
