#include "app/UnitMain.h"
#include "app/dialogs.h"
#include "support/instancelock.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarnel"));

    quarnel::InstanceLock lock;
    if (lock.acquire() != quarnel::InstanceLock::Result::Acquired) {
        if (!lock.errorString().isEmpty())
            std::fprintf(stderr, "quarnel: %s\n", qPrintable(lock.errorString()));
        const QString text = quarnel::instanceRefusedText();
        std::fprintf(stderr, "%s\n", qPrintable(text));
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(quarnel::InstanceLockName), text,
                        QMessageBox::Ok);
        box.exec();
        return 1;
    }

    quarnel::WidgetDialogs dialogs;
    quarnel::TForm1 form(quarnel::deviceLinkSettings(), dialogs);
    form.show();
    return app.exec();
}
