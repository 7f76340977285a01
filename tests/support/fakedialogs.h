/*
 * Stands in for the window's dialogs in tests. Each call returns at once and records what it was
 * shown: the file dialog's count, folder and filters, and the text of each warning or error. When
 * onBox is set, a test can act on every message box.
 */
#pragma once

#include "app/dialogs.h"

#include <functional>

// Answers the window's dialogs at once and records what they showed.
struct FakeDialogs : quarnel::Dialogs {
    QString openFirmwareFile(QWidget *, const QString &folder, const QStringList &filters) override
    {
        ++fileDialogs;
        shownFolder = folder;
        shownFilters = filters;
        return nextFile;
    }
    void warning(QWidget *, const QString &text) override
    {
        warnings.append(text);
        if (onBox)
            onBox(text);
    }
    void error(QWidget *, const QString &text) override
    {
        errors.append(text);
        if (onBox)
            onBox(text);
    }

    QString nextFile; ///< empty: the person cancels
    int fileDialogs = 0;
    QString shownFolder;
    QStringList shownFilters;
    QStringList warnings;
    QStringList errors;
    std::function<void(const QString &)> onBox;
};
