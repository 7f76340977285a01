#include "cli/flashcommand.h"

#include "support/arguments.h"
#include "support/hexlog.h"
#include "cli/terminalview.h"
#include "support/termination.h"
#include "control/devicecontrol.h"
#include "support/instancelock.h"
#include "control/updaterun.h"
#include "image/hexloader.h"
#include "link/datagramlink.h"
#include "quarnel/config.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace quarnel {

namespace {

void complain(const QString &message)
{
    std::fprintf(stderr, "quarnel-flash: %s\n", qPrintable(message));
}

/// "0-159, 192" for a sorted list of pages.
QString pageRanges(const QList<int> &pages)
{
    QStringList parts;
    for (qsizetype i = 0; i < pages.size();) {
        qsizetype j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1)
            ++j;
        parts.append(j == i ? QString::number(pages[i])
                            : QStringLiteral("%1-%2").arg(pages[i]).arg(pages[j]));
        i = j + 1;
    }
    return parts.join(QLatin1String(", "));
}

QString hexNumber(qint64 value, int digits)
{
    return QLatin1String("0x") + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}
QString hexOffset(qint64 offset) { return hexNumber(offset, 6); }
QString hexByte(int value) { return hexNumber(value, 2); }

int checkFile(const QString &path, const LoadResult &result)
{
    std::printf("%s: %s, %d records (%d data)\n", qPrintable(path),
                result.complete() ? "loads completely" : "does not load", result.records, result.dataRecords);
    if (result.lowest >= 0)
        std::printf("data from %s to %s\n", qPrintable(hexOffset(result.lowest)),
                    qPrintable(hexOffset(result.highest)));
    QList<int> written, beyond;
    for (int page = 0; page < int(result.pagesWithData.size()); ++page) {
        if (result.pagesWithData[std::size_t(page)])
            (page <= LastUpdatePage ? written : beyond).append(page);
    }
    std::printf("pages holding data: %s (%lld of the %d an update writes)\n",
                written.isEmpty() ? "none" : qPrintable(pageRanges(written)), qlonglong(written.size()),
                LastUpdatePage + 1);
    if (!beyond.isEmpty())
        std::printf("not written by an update: pages %s\n", qPrintable(pageRanges(beyond)));
    if (!result.complete()) {
        complain(result.message);
        return ExitUsage;
    }
    return ExitVerified;
}

void reportFailure(const VerifyReport &report)
{
    constexpr int shown = 5;
    if (!report.differences.isEmpty()) {
        QStringList items;
        for (qsizetype i = 0; i < report.differences.size() && i < shown; ++i) {
            const PageDifference &d = report.differences[i];
            items.append(QStringLiteral("%1 at %2 (device %3, file %4)")
                             .arg(d.page)
                             .arg(hexOffset(d.offset), hexByte(d.device), hexByte(d.file)));
        }
        QString line = QStringLiteral("pages that differ: ") + items.join(QLatin1String(", "));
        if (report.differences.size() > shown)
            line += QStringLiteral(", ... (%1 pages in all)").arg(report.differences.size());
        std::fprintf(stderr, "%s\n", qPrintable(line));
    }
    if (!report.unansweredPages.isEmpty())
        std::fprintf(stderr, "pages not read back: %s (%lld pages)\n", qPrintable(pageRanges(report.unansweredPages)),
                     qlonglong(report.unansweredPages.size()));
}

} // namespace

int runFlashCommand()
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes an Intel HEX firmware file to the device's flash (pages 0-223), reads it\n"
        "back and verifies it.\n\n"
        "Exit status: 0 verify successful, 1 verify failed or no data from the device,\n"
        "2 bad usage or a file that did not load, 3 no device found, 4 another copy runs."));
    parser.addHelpOption();
    parser.addVersionOption();
    const LinkSettings defaults = deviceLinkSettings();
    parser.addOptions({
        {QStringLiteral("device"), QStringLiteral("device address (default %1)").arg(defaults.RemoteHost.toString()),
         QStringLiteral("ADDRESS")},
        {QStringLiteral("port"), QStringLiteral("device's UDP port (default 3000)"), QStringLiteral("N")},
        {QStringLiteral("local-port"), QStringLiteral("local UDP port (default 3000)"), QStringLiteral("N")},
        {QStringLiteral("wait"), QStringLiteral("seconds to look for the device (default 10)"), QStringLiteral("SECONDS")},
        {QStringLiteral("retries"), QStringLiteral("send a page again up to N times when its answer is missing (default 0)"),
         QStringLiteral("N")},
        {QStringLiteral("verify-only"), QStringLiteral("read back and compare without writing")},
        {QStringLiteral("trace"), QStringLiteral("write a timestamped hex line for every datagram"), QStringLiteral("FILE")},
        {QStringLiteral("check"), QStringLiteral("only load FILE and report what it holds; no network traffic")},
    });
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("the firmware file (Intel HEX)"));

    if (!parser.parse(QCoreApplication::arguments())) {
        complain(parser.errorText());
        return ExitUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return ExitVerified;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("quarnel-flash %s\n", QUARNEL_VERSION);
        return ExitVerified;
    }

    // Every value is checked before anything touches the network.
    LinkSettings settings = defaults;
    RunOptions options;
    double waitSeconds = 10;
    auto usage = [](const QString &message) {
        complain(message);
        return ExitUsage;
    };
    OptionValues values(parser);
    settings.RemoteHost = values.address("device", defaults.RemoteHost);
    settings.RemotePort = quint16(values.integer("port", 1, 65535, defaults.RemotePort,
                                                 QStringLiteral("a port from 1 to 65535")));
    settings.LocalPort = quint16(values.integer("local-port", 0, 65535, defaults.LocalPort,
                                                QStringLiteral("a port from 0 to 65535")));
    if (!values.ok())
        return usage(values.error());
    if (parser.isSet(QStringLiteral("wait"))) {
        bool ok = false;
        waitSeconds = parser.value(QStringLiteral("wait")).toDouble(&ok);
        if (!ok || waitSeconds <= 0 || waitSeconds > 86400)
            return usage(badValueText(QStringLiteral("wait"), parser.value(QStringLiteral("wait")),
                                      QStringLiteral("seconds, more than 0")));
    }
    options.Retries = int(values.integer("retries", 0, 100, 0));
    if (!values.ok())
        return usage(values.error());
    options.VerifyOnly = parser.isSet(QStringLiteral("verify-only"));

    const QStringList files = parser.positionalArguments();
    if (files.isEmpty())
        return usage(QStringLiteral("no firmware file given (see --help)"));
    if (files.size() > 1)
        return usage(QStringLiteral("one firmware file at a time, not %1").arg(files.size()));
    const QString path = files.first();

    auto fileImage = std::make_unique<FlashImage>();
    const LoadResult loaded = loadHexFile(path, *fileImage);
    if (parser.isSet(QStringLiteral("check")))
        return checkFile(path, loaded);
    if (!loaded.complete())
        return usage(QStringLiteral("%1: %2").arg(path, loaded.message));

    HexLog trace;
    if (parser.isSet(QStringLiteral("trace")) && !trace.open(parser.value(QStringLiteral("trace"))))
        return usage(QStringLiteral("cannot write %1: %2").arg(parser.value(QStringLiteral("trace")), trace.errorString()));

    // The window and this program bind the same port: one of them at a time.
    InstanceLock lock;
    if (lock.acquire() != InstanceLock::Result::Acquired) {
        if (!lock.errorString().isEmpty())
            complain(lock.errorString());
        std::fprintf(stderr, "%s\n", qPrintable(instanceRefusedText()));
        return ExitLocked;
    }

    DatagramLink link(settings);
    if (!link.bind())
        return usage(QStringLiteral("cannot use local UDP port %1: %2").arg(settings.LocalPort).arg(link.errorString()));
    if (parser.isSet(QStringLiteral("trace"))) {
        const QString device = QStringLiteral("%1:%2").arg(settings.RemoteHost.toString()).arg(settings.RemotePort);
        QObject::connect(&link, &DatagramLink::datagramSent, &link,
                         [&trace, device](const QByteArray &datagram) { trace.write(QStringLiteral("tx ") + device, datagram); });
        QObject::connect(&link, &DatagramLink::datagramReceived, &link,
                         [&trace](const QByteArray &datagram, const QHostAddress &sender, quint16 port) {
                             trace.write(QStringLiteral("rx %1:%2").arg(sender.toString()).arg(port), datagram);
                         });
    }

    TerminalView view(stdout, stderr, ::isatty(STDOUT_FILENO) == 1);
    DeviceControl control(link, view);
    control.setFirmwareReady(true);

    QEventLoop probing;
    bool interrupted = false;
    onTermination(&link, [&] {
        interrupted = true;
        control.FormCloseQuery();
        probing.quit();
    });
    view.setOnUpdateOffered([&probing] { probing.quit(); });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &probing, &QEventLoop::quit);
    deadline.start(int(waitSeconds * 1000));
    control.startDiscovery();
    probing.exec();

    if (interrupted)
        return ExitInterrupted;
    if (!view.updateOffered()) {
        control.FormCloseQuery();
        complain(QStringLiteral("no device answered at %1:%2 within %3 s")
                     .arg(settings.RemoteHost.toString())
                     .arg(settings.RemotePort)
                     .arg(waitSeconds));
        return ExitNoDevice;
    }
    std::printf("%s\n", qPrintable(loaderVersionText(control.LoaderVersion())));
    std::fflush(stdout);

    auto readBack = std::make_unique<FlashImage>();
    UpdateRun run(control, *fileImage, *readBack, options);
    const VerifyReport report = run.ButtonUpDateClick();
    control.FormCloseQuery();
    if (report.aborted || interrupted)
        return ExitInterrupted;
    if (!report.successful) {
        reportFailure(report);
        return ExitFailed;
    }
    return ExitVerified;
}

} // namespace quarnel
