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
