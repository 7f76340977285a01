/*
 * Main window: the constructor builds the transport, link, control and update run in member order,
 * binds the UDP port and starts device discovery only if the bind worked. On first show, a
 * deferred step either asks for the firmware file or warns about the port and closes. The update
 * button runs an UpdateRun inside a nested event loop. The ControlObserver callbacks drive the
 * status label, the gauge and the swap from the update button to the close button. Closing tells
 * the control through FormCloseQuery.
 */
#include "app/UnitMain.h"

#include "app/dialogs.h"
#include "app/gauge.h"
#include "app/windowtexts.h"
#include "control/updaterun.h"
#include "image/hexloader.h"
#include "quarnel/config.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace quarnel {

namespace {

// The window was laid out for an 8-point MS Sans Serif; where that is
// missing, a sans-serif of close metrics takes its place.
QFont formFont()
{
    const QString family = QStringLiteral("MS Sans Serif");
    QFont::insertSubstitutions(family,
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
    QFont font(family);
    // A pixel size, not a point size, keeps the text matched to the fixed pixel geometry below
    // whatever the screen's DPI.
    font.setPixelSize(11);
    return font;
}

QLabel *makeLabel(QWidget *parent, const char *name, const QString &text, QPoint at)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->move(at);
    label->adjustSize();
    return label;
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &text)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    // Both buttons get this same rectangle; only one is visible at a time, and updateFinished
    // swaps them.
    button->setGeometry(96, 48, 75, 25);
    return button;
}

} // namespace

QString TForm1::caption() { return QStringLiteral(QUARNEL_CAPTION); }

QStringList TForm1::firmwareFilters() { return {QStringLiteral("*.qvx "), QStringLiteral("*.*")}; }

// m_run dereferences m_fileImage and m_readBackImage, which are valid here only because they are
// declared, and so built, before m_run.
TForm1::TForm1(const LinkSettings &settings, Dialogs &dialogs, Timings timings, QWidget *parent)
    : QWidget(parent,
              Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
    , m_dialogs(dialogs)
    , m_transport(settings.localAddress, settings.LocalPort)
    , m_link(m_transport)
    , m_control(m_link, timings)
    , m_run(std::make_unique<UpdateRun>(m_control, *m_fileImage, *m_readBackImage))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(caption());
    setFont(formFont());
    setFixedSize(273, 78);

    Label1 = makeLabel(this, "Label1", QStringLiteral("Searching for device"), {16, 8});
    LabelError = makeLabel(this, "LabelError", QStringLiteral("LabelError"), {179, 48});
    // Stays hidden; its text still follows the link's error count through the connection below.
    LabelError->hide();

    Gauge1 = new Gauge(this);
    Gauge1->setObjectName(QStringLiteral("Gauge1"));
    Gauge1->setGeometry(8, 28, 257, 14);
    Gauge1->setAlignment(Qt::AlignCenter);
    Gauge1->setRange(0, 100);
    Gauge1->setValue(0);
    QPalette gaugeColours = Gauge1->palette();
    gaugeColours.setColor(QPalette::Highlight, QColor(0, 0, 128));
    Gauge1->setPalette(gaugeColours);
    Gauge1->hide();

    ButtonUpDate = makeButton(this, "ButtonUpDate", QStringLiteral("UpDate"));
    // Enabled only when the control emits updateOffered(true).
    ButtonUpDate->setEnabled(false);
    ButtonClose = makeButton(this, "ButtonClose", QStringLiteral("Close"));
    ButtonClose->hide();
    setTabOrder(ButtonUpDate, ButtonClose);

    connect(ButtonUpDate, &QPushButton::clicked, this, &TForm1::ButtonUpDateClick);
    connect(ButtonClose, &QPushButton::clicked, this, &TForm1::ButtonCloseClick);
    // Kept for the warning FormShow shows if the bind failed.
    m_localPort = settings.LocalPort;
    m_transport.attach(m_link, settings.endpoint());
    m_control.addObserver(*this);
    connect(&m_control, &DeviceControl::updateOffered, ButtonUpDate, &QPushButton::setEnabled);
    connect(&m_link, &DeviceLink::exchangeErrorsChanged, this, [this](int errors) {
        LabelError->setText(exchangeErrorsText(errors));
        LabelError->adjustSize();
    });

    // Centred on the primary screen's free area; left where it is when there is no screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // Without the port the device's answers could only reach a port chosen
    // at random: the window then says why, once shown, and stays silent.
    m_bound = m_transport.start();
    // Discovery needs the bound port; m_bound also tells FormShow which path to take.
    if (m_bound)
        m_control.startDiscovery();
}

TForm1::~TForm1() = default;

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Later shows, such as after a restore, must not ask for the file again.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TForm1::FormShow()
{
    // Asked once the window is on screen, not from inside its show event.
    QTimer::singleShot(0, this, [this] {
        if (m_bound) {
            LoadFile();
            return;
        }
        m_dialogs.warning(this,
                          QStringLiteral("Cannot use local UDP port %1: %2\r\nIs another program using it?")
                              .arg(m_localPort)
                              .arg(m_transport.errorString()));
        // Goes through closeEvent, so the control is told as well.
        close();
    });
}

void TForm1::LoadFile()
{
    const QString path = m_dialogs.openFirmwareFile(this, QCoreApplication::applicationDirPath(), firmwareFilters());
    // An empty path means the dialog was cancelled: the window warns, then closes.
    if (path.isEmpty()) {
        m_dialogs.warning(this, QStringLiteral("Not define file"));
        close();
        return;
    }
    // For example the caption, two spaces, then the file's absolute path with the platform's
    // separators.
    setWindowTitle(windowTitle() + QStringLiteral("  ") + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));

    const LoadResult result = loadHexFile(path, *m_fileImage);
    // Called before any box, so a partial or failed load leaves the control with no firmware
    // ready.
    m_control.setFirmwareReady(result.complete());
    if (result.complete())
        return;
    // Errors of the system get an error box; the loader's own complaints get a warning.
    if (result.isError())
        m_dialogs.error(this, loadErrorText(result));
    else
        m_dialogs.warning(this, loadErrorText(result));
}

void TForm1::ButtonUpDateClick()
{
    // The nested loop below still delivers clicks, so a second click during a run lands here and
    // returns.
    if (m_run->running() || m_control.runInProgress())
        return;
    QEventLoop loop;
    connect(m_run.get(), &UpdateRun::finished, &loop, &QEventLoop::quit);
    m_run->start();
    // The loop is entered only if the run is still going after start(), so it never waits for a
    // finished signal that will not come.
    if (m_run->running())
        loop.exec();
}

void TForm1::ButtonCloseClick() { close(); }

void TForm1::FormCloseQuery() { m_control.close(); }

bool TForm1::WaitReply()
{
    // Once closing, no wait happens and the answer is "no reply".
    if (m_control.closing())
        return false;
    QEventLoop loop;
    connect(&m_control, &DeviceControl::replyWaitEnded, &loop, &QEventLoop::quit);
    m_control.beginReplyWait();
    loop.exec();
    // The result is read from the control after the wait has ended, not from the signal.
    return m_control.ReplyReceived();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // The close is always accepted, after the control has been told.
    FormCloseQuery();
    event->accept();
}

void TForm1::setStatusText(const QString &text)
{
    // displayText turns "\r" into a real break, so connectedText's "\r" gives a second line.
    Label1->setText(displayText(text));
    Label1->adjustSize();
}

void TForm1::connected(int loaderVersion) { setStatusText(connectedText(loaderVersion)); }

void TForm1::runStarted(RunKind kind, int first, int last)
{
    setStatusText(runText(kind));
    // startRun paints the first value at once, before the gauge becomes visible.
    Gauge1->startRun(first, last);
    Gauge1->show();
}

void TForm1::pageDone(int page) { Gauge1->setProgress(page); }

// Hiding the gauge flushes any paint still pending, through Gauge::hideEvent.
void TForm1::runEnded(RunKind) { Gauge1->hide(); }

// Each outcome, success included, is reported in a modal warning box.
void TForm1::outcome(Outcome outcome) { m_dialogs.warning(this, outcomeText(outcome)); }

void TForm1::updateFinished(const VerifyReport &)
{
    ButtonUpDate->hide();
    ButtonClose->show();
}

} // namespace quarnel
