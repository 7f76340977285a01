#pragma once

#include "control/controlobserver.h"
#include "control/devicecontrol.h"
#include "image/flashimage.h"
#include "link/devicelink.h"
#include "link/udptransport.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace quarnel {

class Dialogs;
class Gauge;
class UpdateRun;

/// The main window: a status line, a progress gauge and one button. Its
/// handlers call into the device control; it shows what the control reports.
class TForm1 : public QWidget, public ControlObserver {
    Q_OBJECT

public:
    TForm1(const LinkSettings &settings, Dialogs &dialogs, Timings timings = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    static QString caption();
    /// The open dialog's filter choices: firmware files first, then all.
    static QStringList firmwareFilters();

    QLabel *Label1 = nullptr;
    QLabel *LabelError = nullptr;
    Gauge *Gauge1 = nullptr;
    QPushButton *ButtonUpDate = nullptr;
    QPushButton *ButtonClose = nullptr;

    UdpTransport &NMUDP1() { return m_transport; }
    DeviceLink &link() { return m_link; }
    DeviceControl &control() { return m_control; }
    const FlashImage &FileImage() const { return *m_fileImage; }
    const FlashImage &ReadBackImage() const { return *m_readBackImage; }

    /// Asks for the firmware file and loads it; cancelling closes the window.
    void LoadFile();
    /// The whole update, inside the click: events are processed until it
    /// is over, and its message boxes are modal.
    void ButtonUpDateClick();
    void ButtonCloseClick();
    /// The window is closing: the device is told, once.
    void FormCloseQuery();
    /// Processes events until any good frame arrives (true) or the reply
    /// time-out passes (false). Sleeps while nothing is pending.
    bool WaitReply();

    // ControlObserver
    void connected(int loaderVersion) override;
    void runStarted(RunKind kind, int first, int last) override;
    void pageDone(int page) override;
    void runEnded(RunKind kind) override;
    void outcome(Outcome outcome) override;
    void updateFinished(const VerifyReport &report) override;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void FormShow();
    /// The status line. A "\r" in the text starts a second line.
    void setStatusText(const QString &text);

    Dialogs &m_dialogs;
    std::unique_ptr<FlashImage> m_fileImage = std::make_unique<FlashImage>();
    std::unique_ptr<FlashImage> m_readBackImage = std::make_unique<FlashImage>();
    UdpTransport m_transport;
    DeviceLink m_link;
    DeviceControl m_control;
    std::unique_ptr<UpdateRun> m_run;
    quint16 m_localPort = 0;
    bool m_bound = false;
    bool m_shown = false;
};

} // namespace quarnel
