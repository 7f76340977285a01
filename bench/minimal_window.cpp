// The start-up reference: a Qt Widgets program that shows a window of the
// main window's size and, once it is on screen, asks for a file with the
// dialog the main window asks with (same folder, filters and options), and
// nothing else: no lock, no socket, no timers.
//
//   minimal_window [FOLDER]     (default: the folder the program is in)

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>

namespace {

class MinimalWindow : public QWidget {
public:
    explicit MinimalWindow(const QString &folder)
        : m_folder(folder)
    {
        setWindowTitle(QStringLiteral("minimal window"));
        setFixedSize(273, 78);
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (!m_shown) {
            m_shown = true;
            // Asked once the window is on screen, as the main window does.
            QTimer::singleShot(0, this, &MinimalWindow::askForFile);
        }
    }

private:
    void askForFile()
    {
        // The main window's choices, "*.qvx " and "*.*", as its dialog shows
        // them: labels trimmed, "*.*" matching every file. Qt's own widget
        // dialog, which is what the main window gets where no desktop
        // offers one of its own (as under the benchmark's Xvfb).
        const QStringList filters{QStringLiteral("*.qvx (*.qvx)"), QStringLiteral("*.* (*)")};
        QFileDialog dialog(this, QStringLiteral("Open"), m_folder);
        dialog.setObjectName(QStringLiteral("OpenDialog1"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setNameFilters(filters);
        dialog.selectNameFilter(filters.first());
        dialog.exec();
        close();
    }

    QString m_folder;
    bool m_shown = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MinimalWindow window(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QCoreApplication::applicationDirPath());
    window.show();
    return app.exec();
}
