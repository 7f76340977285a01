#pragma once

// A console whose output goes to temporary files, read back by text().

#include "cli/console.h"
#include "support/testsupport.h"

#include <QString>

#include <cstdio>

namespace testsupport {

struct CapturedConsole {
    CapturedConsole()
        : out(std::tmpfile())
        , err(std::tmpfile())
        , console(out, err)
    {
        console.setInteractive(false);
    }
    ~CapturedConsole()
    {
        std::fclose(out);
        std::fclose(err);
    }
    CapturedConsole(const CapturedConsole &) = delete;
    CapturedConsole &operator=(const CapturedConsole &) = delete;
    static QString text(std::FILE *file) { return QString::fromLocal8Bit(fileText(file)); }
    std::FILE *out;
    std::FILE *err;
    quarnel::Console console;
};

} // namespace testsupport
