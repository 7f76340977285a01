#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace quarnel {

/// The window's modal dialogs, behind one seam so that tests can answer them.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    /// Asks for the firmware file; an empty result means cancelled.
    virtual QString openFirmwareFile(QWidget *parent, const QString &folder, const QStringList &filters) = 0;
    /// A warning box: title "Warning", warning icon, one OK button.
    virtual void warning(QWidget *parent, const QString &text) = 0;
    /// An error box for errors of the system (file input, conversion).
    virtual void error(QWidget *parent, const QString &text) = 0;
};

/// The real dialogs: QFileDialog and QMessageBox.
class WidgetDialogs : public Dialogs {
public:
    QString openFirmwareFile(QWidget *parent, const QString &folder, const QStringList &filters) override;
    void warning(QWidget *parent, const QString &text) override;
    void error(QWidget *parent, const QString &text) override;
};

/// A message box text with its "\r\n" and "\r" line breaks as Qt wants them.
QString displayText(const QString &text);

} // namespace quarnel
