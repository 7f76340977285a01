#include "app/dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace quarnel;

class tst_Dialogs : public QObject {
    Q_OBJECT

public:
    static void initMain() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }

private slots:
    void firmwareFileChoices();
    void cleanup();
};

namespace {

QStringList filterLabels(QFileDialog *dialog)
{
    QStringList labels;
    if (const auto *combo = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
        for (int i = 0; i < combo->count(); ++i)
            labels.append(combo->itemText(i));
    return labels;
}

/// The names the dialog lists in folder, once its model has read the folder.
QStringList listed(QFileDialog *dialog, const QString &folder, qsizetype expected)
{
    const auto *model = dialog->findChild<QFileSystemModel *>();
    if (!model)
        return {};
    const QModelIndex root = model->index(folder);
    auto names = [&] {
        QStringList out;
        for (int row = 0; row < model->rowCount(root); ++row)
            out.append(model->index(row, 0, root).data().toString());
        out.sort();
        return out;
    };
    // The model reads the folder on a thread of its own.
    if (!QTest::qWaitFor([&] { return names().size() == expected; }, 5000))
        qWarning("the dialog did not list %lld files", qlonglong(expected));
    return names();
}

/// Runs check on the file dialog once it is open, then lets it return.
void whenOpen(const std::function<void(QFileDialog *)> &check)
{
    QTimer::singleShot(0, [check] {
        QFileDialog *dialog = nullptr;
        const bool open = QTest::qWaitFor(
            [&] { return (dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())); }, 5000);
        if (!open) {
            qWarning("no file dialog came up");
            return;
        }
        check(dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
}

} // namespace

// "*.qvx " lists the firmware files, "*.*" every file, one without an
// extension included; the choices read as they always have, and the first
// is preselected.
void tst_Dialogs::firmwareFileChoices()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char *name : {"firmware.qvx", "firmware", "notes.txt"}) {
        QFile file(dir.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QStringList choices{QStringLiteral("*.qvx "), QStringLiteral("*.*")};

    QStringList labels, underFirst, underAll;
    int preselected = -1;
    whenOpen([&](QFileDialog *dialog) {
        labels = filterLabels(dialog);
        if (const auto *combo = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
            preselected = combo->currentIndex();
        // Every file first, so that the folder has been read whole when the
        // first choice narrows it down.
        dialog->selectNameFilter(dialog->nameFilters().value(1));
        underAll = listed(dialog, dir.path(), 3);
        dialog->selectNameFilter(dialog->nameFilters().value(0));
        underFirst = listed(dialog, dir.path(), 1);
        dialog->selectNameFilter(dialog->nameFilters().value(1));
        // As a person would: type the name, press Enter.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
            QTest::keyClicks(name, QStringLiteral("firmware"));
            QTest::keyClick(name, Qt::Key_Return);
        }
    });
    WidgetDialogs dialogs;
    const QString chosen = dialogs.openFirmwareFile(nullptr, dir.path(), choices);

    // Qt shows a label trimmed, the space after "*.qvx" gone, as it always has.
    QCOMPARE(labels, (QStringList{QStringLiteral("*.qvx"), QStringLiteral("*.*")}));
    QCOMPARE(preselected, 0);
    QCOMPARE(underFirst, QStringList{QStringLiteral("firmware.qvx")});
    QCOMPARE(underAll,
             (QStringList{QStringLiteral("firmware"), QStringLiteral("firmware.qvx"), QStringLiteral("notes.txt")}));
    QCOMPARE(chosen, dir.filePath(QStringLiteral("firmware")));
}

void tst_Dialogs::cleanup()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    QVERIFY(std::none_of(windows.cbegin(), windows.cend(), [](QWidget *w) { return w->isVisible(); }));
}

QTEST_MAIN(tst_Dialogs)
#include "tst_dialogs.moc"
