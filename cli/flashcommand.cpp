/*
 * Runs the command line. It parses the arguments into one action and hands it to its handler:
 * printing help or version text, refusing bad usage, summarising a report, or checking or running
 * firmware through a FlashJob. It also fills closed standard descriptors before anything else can
 * open a file on them.
 */
#include "cli/flashcommand.h"

#include "cli/console.h"
#include "cli/flashjob.h"
#include "cli/options.h"
#include "cli/summary.h"

#include <fcntl.h>
#include <unistd.h>

namespace quarnel {

int reserveStandardDescriptors()
{
    int closed = 0;
    // F_GETFD fails only on a descriptor that is not open; open descriptors are left alone.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        // Output to a closed stream must fail, as it would have: /dev/full
        // refuses every write, so the loss is noticed and told.
        const int opened = fd == 0 ? ::open("/dev/null", O_RDONLY) : ::open("/dev/full", O_WRONLY);
        // Because 0, 1 and 2 are filled in order, open() normally returns fd itself, as it takes
        // the lowest free number. dup2 covers any other result.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
        // Only descriptors 1 and 2 are reported. For example, with both closed the result is 2 | 4
        // = 6.
        if (fd > 0)
            closed |= 1 << fd;
    }
    return closed;
}

int runFlashCommand(const QStringList &arguments, std::FILE *out, std::FILE *err)
{
    // The Console is made before parsing so that every path writes through it. Paths that return
    // without finishOutput, such as Usage, still have their kept lines drained by its destructor.
    Console console(out, err);
    const ParsedCommand command = parseFlashCommand(arguments);
    switch (command.action) {
    case ParsedCommand::Action::Help:
    case ParsedCommand::Action::Version:
        // A newline is added only when the text does not already end with one.
        console.data(command.text.toLocal8Bit() + (command.text.endsWith(QLatin1Char('\n')) ? "" : "\n"));
        return finishOutput(console, ExitVerified);
    case ParsedCommand::Action::Usage:
        console.error(QStringLiteral("quarnel-flash: ") + command.text);
        return ExitUsage;
    case ParsedCommand::Action::Summarize:
        return runSummary(command.summaryPath, command.summary, console);
    case ParsedCommand::Action::Run:
    case ParsedCommand::Action::Check:
        break;
    }
    const FlashOptions &options = command.options;
    console.setVerbosity(options.verbosity);
    // Standard output that carries JSON lines carries nothing else.
    console.setVerdictToErr(options.reportPath == QLatin1String("-") || options.eventsPath == QLatin1String("-"));
    FlashJob job(options, console);
    return command.action == ParsedCommand::Action::Check ? job.check() : job.exec();
}

} // namespace quarnel
