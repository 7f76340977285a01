#include "app/UnitMain.h"
#include "app/dialogs.h"
#include "quarnel/config.h"
#include "support/arguments.h"
#include "support/instancelock.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

#include <cstdio>
#include <optional>

namespace {

/// Answers --help and --version, or nullopt to go on. Runs before any
/// QApplication: the window binds the port and probes as it is built, and
/// a shell may have no display.
std::optional<int> answerHelpOrVersion(int &argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Updates the sensor device's firmware over the network, in a window: finds the device,\n"
                       "loads an Intel HEX file, writes it, reads it back and verifies it. Qt's options\n"
                       "(-platform, -display, -style ...) are taken as every Qt program takes them."));
    quarnel::addHelpAndVersionOptions(parser);
    // Qt's options are single-dash words: read as words, never as letters
    // (-graphicssystem holds an h).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Whatever else the line holds is QApplication's to read.
    parser.parse(arguments);
    if (!parser.isSet(QStringLiteral("help")) && !parser.isSet(QStringLiteral("version")))
        return std::nullopt;
    // Only for the program's name in the usage line.
    const QCoreApplication core(argc, argv);
    const QString text
        = parser.isSet(QStringLiteral("help")) ? parser.helpText() : QStringLiteral("quarnel " QUARNEL_VERSION "\n");
    std::fputs(qPrintable(text), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (const std::optional<int> status = answerHelpOrVersion(argc, argv))
        return *status;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarnel"));
    quarnel::WidgetDialogs dialogs;

    quarnel::InstanceLock lock;
    switch (lock.acquire()) {
    case quarnel::InstanceLock::Result::Acquired:
        break;
    case quarnel::InstanceLock::Result::Taken: {
        // Another copy, or the sibling sensor program: a plain box with no
        // owner, then the end.
        const QString text = quarnel::instanceRefusedText();
        std::fprintf(stderr, "%s\n", qPrintable(text));
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(quarnel::InstanceLockName), text, QMessageBox::Ok);
        box.exec();
        return 1;
    }
    case quarnel::InstanceLock::Result::Failed:
        // Nobody else holds it; the system said no. Its reason is what the
        // user can act on, so the box says that, not "another copy".
        std::fprintf(stderr, "quarnel: %s\n", qPrintable(lock.errorString()));
        dialogs.error(nullptr, lock.errorString());
        return 1;
    }

    quarnel::TForm1 form(quarnel::deviceLinkSettings(), dialogs);
    form.show();
    return app.exec();
}
