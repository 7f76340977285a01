// The start-up reference: a Qt Widgets program that shows an empty window
// of the main window's size, and nothing else.

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal window"));
    window.setFixedSize(273, 78);
    window.show();
    return app.exec();
}
