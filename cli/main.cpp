// quarnel-flash: the firmware update from a shell.

#include "cli/flashcommand.h"
#include "quarnel/config.h"

#include <QCoreApplication>

#include <csignal>

int main(int argc, char *argv[])
{
    // A closed output pipe must fail a write, never end the program; the
    // update's own signal handling keeps it so.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor must a file size limit: the report and the trace then see EFBIG,
    // take back what did not fit and say so.
    std::signal(SIGXFSZ, SIG_IGN);
    quarnel::reserveStandardDescriptors();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarnel-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUARNEL_VERSION));
    return quarnel::runFlashCommand(QCoreApplication::arguments());
}
