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

namespace {

/// The choices as QFileDialog filters, "label (patterns)", shown with their
/// details hidden so that each reads as the choice itself. "*.*" is the
/// customary choice for every file, but QFileDialog matches it literally,
/// which would hide files without an extension: its pattern is "*". (Qt
/// shows every label trimmed: "*.qvx " reads "*.qvx", with or without this.)
QStringList nameFilters(const QStringList &choices)
{
    QStringList filters;
    for (const QString &choice : choices) {
        const QString label = choice.trimmed();
        const QString patterns = label == QLatin1String("*.*") ? QStringLiteral("*") : label;
        filters.append(QStringLiteral("%1 (%2)").arg(label, patterns));
    }
    return filters;
}

} // namespace

QString WidgetDialogs::openFirmwareFile(QWidget *parent, const QString &folder, const QStringList &filters)
{
    QFileDialog dialog(parent, QStringLiteral("Open"), folder);
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    const QStringList shown = nameFilters(filters);
    dialog.setNameFilters(shown);
    if (!shown.isEmpty())
        dialog.selectNameFilter(shown.first());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

namespace {

void messageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    qCInfo(lcDialogs, "%s: %s", qPrintable(title),
           qPrintable(displayText(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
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
