#include "app/dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLoggingCategory>
#include <QMessageBox>

// Off unless asked for (QT_LOGGING_RULES="quarnel.dialogs.info=true"):
// what each box said, for whoever watches the program from outside.
Q_LOGGING_CATEGORY(lcDialogs, "quarnel.dialogs", QtWarningMsg)

namespace quarnel {

QString displayText(const QString &text)
{
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

QString WidgetDialogs::openFirmwareFile(QWidget *parent, const QString &folder, const QStringList &filters)
{
    QFileDialog dialog(parent, QStringLiteral("Open"), folder);
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty())
        dialog.selectNameFilter(filters.first());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

namespace {

void messageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    qCInfo(lcDialogs, "%s: %s", qPrintable(title), qPrintable(displayText(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    QMessageBox box(icon, title, displayText(text), QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void WidgetDialogs::warning(QWidget *parent, const QString &text)
{
    messageBox(parent, QMessageBox::Warning, QStringLiteral("Warning"), text);
}

void WidgetDialogs::error(QWidget *parent, const QString &text)
{
    messageBox(parent, QMessageBox::Critical, QCoreApplication::applicationName(), text);
}

} // namespace quarnel
