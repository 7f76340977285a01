// quarnel-devicesim: a flash loader on UDP, for trying the programs and for
// testing them without hardware.

#include "link/defaults.h"
#include "quarnel/config.h"
#include "sim/simulateddevice.h"
#include "support/arguments.h"
#include "support/termination.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace quarnel;

namespace {

// Exits with status 2 at once, without returning to the event loop; every bad option and every
// start-up failure ends here.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "quarnel-devicesim: %s\n", qPrintable(message));
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarnel-devicesim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Plays the device's flash loader on a UDP port: answers probes, version queries,\n"
                       "page writes and reads. Shares are percentages of answers; faults draw from --seed."));
    addHelpAndVersionOptions(parser);
    // Each entry becomes an option that takes one value, named by value in the help; the three
    // flags without values are added after the loop.
    struct Option {
        const char *name;
        const char *value;
        QString help;
    };
    // The help for the loader version prints the default as two hex digits, padded with '0'.
    const Option options[] = {
        {"address", "ADDRESS", QStringLiteral("IPv4 address to listen on (default " QUARNEL_DEVICE_ADDRESS ")")},
        {"port", "N", QStringLiteral("UDP port (default %1)").arg(defaults::DevicePort)},
        {"loader-version", "BYTE",
         QStringLiteral("loader version byte, high nibble major (default 0x%1)")
             .arg(defaults::LoaderVersion, 2, 16, QLatin1Char('0'))},
        {"image", "FILE", "start the flash from this binary image (default all 0xFF)"},
        {"image-from-hex", "FILE",
         "start the flash from this Intel HEX file, loaded as quarnel-flash loads its firmware (0xFF where the file "
         "has no data)"},
        {"dump", "FILE", "write the flash here on SIGTERM, SIGINT, SIGHUP or the program's leave command"},
        {"log", "FILE",
         "one line per frame received and sent, in hex; a line \"altered answer to page P: ...\" "
         "before each read answer a fault changed"},
        {"seed", "N", "seed of the fault generator (default 1)"},
        {"latency", "MS", "every answer waits this long (at most 256 wait at once; more are dropped and logged)"},
        {"jitter", "MS", "every answer waits a further 0 to MS, drawn uniformly (a later answer may overtake)"},
        {"write-latency", "MS", "answers to page writes wait this much more, as programming flash does"},
        {"write-latency-from", "PAGE:MS",
         "writes of PAGE and later pages wait MS instead of --write-latency: programming that slows down in mid-run"},
        {"drop", "PERCENT", "answers lost"},
        {"drop-burst", "N",
         "each answer lost by --drop starts a burst of 1 to N lost answers, drawn uniformly "
         "(default 1)"},
        {"duplicate", "PERCENT", "answers sent twice"},
        {"late", "PERCENT", "answers sent more than a second late"},
        {"bad-checksum", "PERCENT", "answers preceded by a frame with a bad checksum"},
        {"stop-after-write", "PAGE", "fall silent after this page of each write run"},
        {"stop-after-read", "PAGE", "fall silent after this page of each read run"},
        {"unwritten-page", "PAGE", "acknowledge writes of this page but leave its flash as it was"},
        {"corrupt-page", "PAGE", "change one byte of this page on read-back"},
        {"misnumber-page", "PAGE", "answer the read of this page naming the next page"},
        {"unlink-after", "N", "answer E4 instead of E6 after N probes"},
        {"unlink-at-page", "PAGE", "send E4 before the answer to this page"},
        {"foreign-from", "ADDRESS", "forged answers from this address precede the real ones"},
    };
    for (const Option &o : options)
        parser.addOption(QCommandLineOption(QLatin1String(o.name), o.help, QLatin1String(o.value)));
    parser.addOption(
        QCommandLineOption(QStringLiteral("split"), QStringLiteral("split each answer over two or three datagrams")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("noise"), QStringLiteral("junk bytes before each answer's frame")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("mute-pages"), QStringLiteral("never answer a page write or read")));

    // An unknown option or one missing its value ends the program with Qt's error text.
    if (!parser.parse(QCoreApplication::arguments()))
        fail(parser.errorText());
    // Help and the version end here, before anything binds.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("quarnel-devicesim %s\n", QUARNEL_VERSION);
        return 0;
    }
    // Positional arguments are refused, and only the first is named.
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    // OptionValues gathers the errors from all the lookups below, which are checked together once
    // all the settings are read.
    OptionValues values(parser);
    auto integer = [&values](const char *name, qint64 min, qint64 max, qint64 fallback) {
        return values.integer(name, min, max, fallback);
    };
    auto percent = [&values](const char *name) { return values.percent(name); };

    // PAGE options accept pages 0 to Pages - 1; the fallback -1 lies below each range's minimum of
    // 0.
    const int lastPage = SimulatedDevice::Pages - 1;
    DeviceSettings settings;
    settings.address = values.address("address", QHostAddress(QStringLiteral(QUARNEL_DEVICE_ADDRESS)));
    settings.port = quint16(integer("port", 1, 65535, defaults::DevicePort));
    settings.version = int(integer("loader-version", 0, 255, defaults::LoaderVersion));
    DeviceFaults &faults = settings.faults;
    // The seed may be any 32-bit value.
    faults.seed = quint32(integer("seed", 0, 0xFFFFFFFF, 1));
    faults.latencyMs = int(integer("latency", 0, 60000, 0));
    faults.jitterMs = int(integer("jitter", 0, 60000, 0));
    faults.writeLatencyMs = int(integer("write-latency", 0, 60000, 0));
    faults.dropShare = percent("drop");
    faults.dropBurst = int(integer("drop-burst", 1, 1000, 1));
    faults.duplicateShare = percent("duplicate");
    faults.lateShare = percent("late");
    faults.badChecksumShare = percent("bad-checksum");
    faults.stopAfterWritePage = int(integer("stop-after-write", 0, lastPage, -1));
    faults.stopAfterReadPage = int(integer("stop-after-read", 0, lastPage, -1));
    faults.unwrittenPage = int(integer("unwritten-page", 0, lastPage, -1));
    faults.corruptPage = int(integer("corrupt-page", 0, lastPage, -1));
    faults.misnumberPage = int(integer("misnumber-page", 0, lastPage, -1));
    faults.unlinkAfterProbes = int(integer("unlink-after", 0, 1000000, -1));
    faults.unlinkAtPage = int(integer("unlink-at-page", 0, lastPage, -1));
    faults.foreignFrom = values.address("foreign-from");
    faults.split = parser.isSet(QStringLiteral("split"));
    faults.noise = parser.isSet(QStringLiteral("noise"));
    faults.mutePages = parser.isSet(QStringLiteral("mute-pages"));
    // A bad value in any option above stops the program here, before --write-latency-from is
    // looked at.
    if (!values.ok())
        fail(values.error());
    // PAGE:MS, the one value made of two.
    if (parser.isSet(QStringLiteral("write-latency-from"))) {
        const QString text = parser.value(QStringLiteral("write-latency-from"));
        const QStringList parts = text.split(QLatin1Char(':'));
        // "3:40" splits into two parts, giving page 3 and 40 ms. "3" or "3:4:5" does not split
        // into two and is refused, as is a page beyond lastPage.
        const auto from = parts.size() == 2 ? parseInteger(parts[0], 0, lastPage) : std::nullopt;
        const auto ms = parts.size() == 2 ? parseInteger(parts[1], 0, 60000) : std::nullopt;
        if (!from || !ms)
            fail(badValueText(QStringLiteral("write-latency-from"), text,
                              QStringLiteral("PAGE:MS, a page from 0 to %1 and 0 to 60000 ms").arg(lastPage)));
        faults.slowWritesFromPage = int(*from);
        faults.slowWriteLatencyMs = int(*ms);
    }

    // Both images would set the same flash, so asking for both is refused before the device is
    // built.
    if (parser.isSet(QStringLiteral("image")) && parser.isSet(QStringLiteral("image-from-hex")))
        fail(QStringLiteral("--image and --image-from-hex exclude each other"));

    // The flash image and the log are set up before start, and any failure among them exits before
    // the device listens.
    SimulatedDevice device(settings);
    if (parser.isSet(QStringLiteral("image")) && !device.loadFlash(parser.value(QStringLiteral("image"))))
        fail(device.errorString());
    if (parser.isSet(QStringLiteral("image-from-hex"))
        && !device.loadFlashFromHex(parser.value(QStringLiteral("image-from-hex"))))
        fail(device.errorString());
    if (parser.isSet(QStringLiteral("log")) && !device.setLog(parser.value(QStringLiteral("log"))))
        fail(device.errorString());
    if (!device.start())
        fail(device.errorString());

    // Empty when --dump is not given, in which case dump does nothing.
    const QString dumpPath = parser.value(QStringLiteral("dump"));
    auto dump = [&] {
        // A failed dump is only reported; it does not change how the program ends.
        if (!dumpPath.isEmpty() && !device.dumpFlash(dumpPath))
            std::fprintf(stderr, "quarnel-devicesim: cannot write %s\n", qPrintable(dumpPath));
    };
    // On the device's left signal the flash is dumped, but the program is not stopped.
    QObject::connect(&device, &SimulatedDevice::left, &app, dump);

    // On termination the flash is dumped first and then the event loop is quit.
    onTermination(&app, [&] {
        dump();
        QCoreApplication::quit();
    });

    // The port printed is the one the device reports after start succeeded.
    std::fprintf(stderr, "quarnel-devicesim: listening on %s:%u\n", qPrintable(settings.address.toString()),
                 unsigned(device.port()));
    return app.exec();
}
