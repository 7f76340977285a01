// quarnel-flash: the firmware update from a shell.

#include "cli/flashcommand.h"
#include "quarnel/config.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    quarnel::reserveStandardDescriptors();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarnel-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUARNEL_VERSION));
    return quarnel::runFlashCommand(QCoreApplication::arguments());
}
