// The Wireshark dissector (packaging/wireshark/quarnel.lua) against
// datagrams of every kind, written with PcapTrace and read by tshark.

#include "support/pcaptrace.h"
#include "support/testsupport.h"

#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quarnel;
using testsupport::frame;
using testsupport::hex;

namespace {

// Each case is one datagram plus what tshark is expected to show for it; fromDevice decides which
// way the datagram is traced, and an empty expected string means tshark printed nothing for that
// field.
struct Case {
    const char *name;
    QByteArray datagram;
    bool fromDevice = false;
    // What tshark shows: the Info column, then fields (occurrences joined
    // by commas) and the severities of the expert infos.
    QString info;
    QString commands;
    QString directions;
    QString pages;
    QString loaderVersion;
    QString severities;
};

// Builds a page command payload: the code byte, then the page number high byte first, low byte
// second. For example, page 261 gives 01 05. With contents, 256 bytes follow, counting up from
// 0x00 to 0xFF.
QByteArray pagePayload(std::uint8_t code, int page, bool withContents)
{
    QByteArray payload;
    payload += char(code);
    payload += char(page >> 8);
    payload += char(page & 0xFF);
    if (withContents) {
        for (int i = 0; i < 256; ++i)
            payload += char(i); // 04..0B among them, so escapes too
    }
    return payload;
}

// A frame from its length bytes and body as they go on the wire, with the
// check bytes computed over them: for bodies no sender would make.
QByteArray rawFrame(const QByteArray &lengthAndBody)
{
    // The bytes are taken as they stand, with no escaping, so a test can put on the wire a length
    // or body that frame() would never produce.
    unsigned sum = 0;
    for (char c : lengthAndBody)
        sum += quint8(c);
    // The check is the 16-bit two's complement of the byte sum, split into two bytes with bit 7
    // set. For 81 80 E6 the sum is 0x1E7 and the check is 0xFE19. The first byte is 0x19|0x80 =
    // 0x99 and the second is (0xFE19>>7)&0xFF|0x80 = 0xFC, which matches the probe frame in
    // cases().
    const unsigned check = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    QByteArray out = hex("05 05") + lengthAndBody;
    out += char((check & 0xFF) | 0x80);
    out += char(((check >> 7) & 0xFF) | 0x80);
    return out + hex("06 06");
}

QByteArray badChecksum(QByteArray frameBytes)
{
    // Flips bit 0 of the first check byte, which sits four bytes from the end, before the second
    // check byte and the two end marks. Bit 7 stays set, so only the checksum comparison fails.
    frameBytes[frameBytes.size() - 4] = char(frameBytes[frameBytes.size() - 4] ^ 0x01);
    return frameBytes;
}

// The bad-checksum case and the three split-frame cases all use this one page answer, so the split
// pieces cut exactly these bytes.
const QByteArray pageAnswer = frame(pagePayload(0xE2, 7, true));

// Built once on first use. A case's position in the list is also its packet's position in the
// capture and its row in m_rows, so the list's order ties a case to its output.
const QList<Case> &cases()
{
    static const QList<Case> all = {
        // Each command, each way.
        {"probe", hex("05 05 81 80 E6 99 FC 06 06"), false, "Probe", "0xe6", "request", "", "", ""},
        {"probe answer", frame(hex("E6")), true, "Probe answer", "0xe6", "answer", "", "", ""},
        {"version query", hex("05 05 81 80 E7 98 FC 06 06"), false, "Version query", "0xe7", "request", "", "", ""},
        {"version 0x21 is 2.01", hex("05 05 82 80 E7 21 F6 FB 06 06"), true, "Version 2.01", "0xe7", "answer", "",
         "2.01", ""},
        {"version 0x1A is 1.10", frame(hex("E7 1A")), true, "Version 1.10", "0xe7", "answer", "", "1.10", ""},
        {"escaped version 0x05 is 0.05", frame(hex("E7 05")), true, "Version 0.05", "0xe7", "answer", "", "0.05", ""},
        {"start run", hex("05 05 81 80 E3 9C FC 06 06"), false, "Start run", "0xe3", "request", "", "", ""},
        {"leave", hex("05 05 81 80 E5 9A FC 06 06"), false, "Leave", "0xe5", "request", "", "", ""},
        {"unlink", frame(hex("E4")), true, "Unlink", "0xe4", "answer", "", "", ""},
        {"write page 0", frame(pagePayload(0xE1, 0, true)), false, "Write page 0", "0xe1", "request", "0", "", ""},
        {"write page 223", frame(pagePayload(0xE1, 223, true)), false, "Write page 223", "0xe1", "request", "223", "",
         ""},
        {"write acknowledged", frame(pagePayload(0xE1, 12, false)), true, "Write page 12 acknowledged", "0xe1",
         "answer", "12", "", ""},
        {"read page 5, its number escaped", hex("05 05 83 80 E2 00 04 0D 8A FC 06 06"), false, "Read page 5", "0xe2",
         "request", "5", "", ""},
        {"read page 261, high byte first", frame(pagePayload(0xE2, 261, false)), false, "Read page 261", "0xe2",
         "request", "261", "", ""},
        {"read page contents", pageAnswer, true, "Read page 7 contents", "0xe2", "answer", "7", "", ""},

        // Several frames and what lies between them.
        {"two frames in one datagram", frame(hex("E6")) + frame(hex("E7 21")), true, "Probe answer, Version 2.01",
         "0xe6,0xe7", "answer,answer", "", "2.01", ""},
        {"noise before and between frames", hex("11 22 F0") + frame(hex("E4")) + hex("33") + frame(hex("E7 21")), true,
         "[Noise], Unlink, [Noise], Version 2.01", "0xe4,0xe7", "answer,answer", "", "2.01", "note,note"},
        {"bad checksum, not decoded, then the good frame", badChecksum(pageAnswer) + pageAnswer, true,
         "[Bad checksum], Read page 7 contents", "0xe2", "answer", "7", "", "error"},
        {"bad checksum of a version answer", badChecksum(frame(hex("E7 21"))), true, "[Bad checksum]", "", "", "", "",
         "error"},

        // A frame split over datagrams: each piece is incomplete, none an error.
        {"first piece of a split frame", pageAnswer.left(100), true, "[Incomplete frame]", "", "", "", "", "note"},
        {"middle piece of a split frame", pageAnswer.mid(100, 100), true, "[Incomplete frame]", "", "", "", "", "note"},
        {"last piece of a split frame", pageAnswer.mid(200), true, "[Incomplete frame]", "", "", "", "", "note"},
        {"split after the first start mark", hex("05"), true, "[Incomplete frame]", "", "", "", "", "note"},
        {"the rest after the first start mark", frame(hex("E7 21")).mid(1), true, "[Incomplete] Version 2.01", "0xe7",
         "answer", "", "2.01", "note"},
        {"split between the end marks", frame(hex("E7 21")).chopped(1), true, "[Incomplete] Version 2.01", "0xe7",
         "answer", "", "2.01", "note"},
        {"the last end mark alone", hex("06"), true, "[Incomplete frame]", "", "", "", "", "note"},

        // Frames no sender of ours makes.
        {"empty frame", rawFrame(hex("80 80")), true, "[Empty frame]", "", "", "", "", "warn"},
        {"unknown command", frame(hex("42 01")), true, "Unknown command 0x42", "0x42", "", "", "", "warn"},
        {"version answer of three bytes", frame(hex("E7 21 00")), true, "Version 2.01", "0xe7", "", "", "2.01", "warn"},
        {"escape of a byte that needs none", rawFrame(hex("82 80 E7 04 00")), true, "Version 15.08", "0xe7", "answer",
         "", "15.08", "warn"},
        {"length byte without bit 7", rawFrame(hex("01 80 E6")), true, "Probe answer", "0xe6", "answer", "", "",
         "warn"},
        {"start mark inside a frame", frame(pagePayload(0xE2, 9, true)).left(40) + frame(hex("E6")), true,
         "[Broken frame], Probe answer", "0xe6", "answer", "", "", "error"},
    };
    return all;
}

// Every traced datagram runs between these two hosts. Which one is the source is what makes a
// datagram a request or an answer.
const QHostAddress program(QStringLiteral("192.168.1.10"));
const QHostAddress device(QStringLiteral("192.168.1.200"));

// Maps the expert severity number that tshark prints to the label used in cases(). Any value the
// switch does not list, including text that does not parse, comes back unchanged, so a mismatch
// shows the raw number.
QString severityName(const QString &number)
{
    switch (number.toInt()) {
    case 0x00800000:
        return QStringLiteral("error");
    case 0x00600000:
        return QStringLiteral("warn");
    case 0x00400000:
        return QStringLiteral("note");
    case 0x00200000:
        return QStringLiteral("chat");
    default:
        return number;
    }
}

} // namespace

// initTestCase writes every case into one capture and runs tshark on it once. datagrams() then
// checks each case against its own row, and the other two slots rerun tshark in verbose mode.
class tst_Dissector : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void datagrams_data();
    void datagrams();
    void noLuaErrorsOrMalformedPackets();
    void arbitraryDatagramsNeverBreakIt();

private:
    // Runs tshark with the dissector script loaded, on the shared capture unless another path is
    // given. It returns standard output split into lines and puts what standard error held into
    // warnings.
    QStringList tshark(const QStringList &arguments, QString *warnings, const QString &capture = {});

    // The temporary folder and both capture files last for the whole run and are removed with the
    // test object.
    QTemporaryDir m_dir;
    QString m_capture;
    QList<QStringList> m_rows; // tshark's fields, one list per packet
};

QStringList tst_Dissector::tshark(const QStringList &arguments, QString *warnings, const QString &capture)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("tshark")),
                  QStringList{QStringLiteral("-n"), QStringLiteral("-X"),
                              QStringLiteral("lua_script:" QUARNEL_DISSECTOR), QStringLiteral("-r"),
                              capture.isEmpty() ? m_capture : capture}
                      + arguments);
    // If tshark takes longer than two minutes or exits with a nonzero code, no lines come back and
    // warnings carries tshark's error text. Callers compare warnings to an empty string, so that
    // text ends up in the failure message.
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        *warnings = QStringLiteral("tshark failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    // On success every non-blank stderr line counts as a warning, except the notice printed when
    // running as root.
    QStringList noise;
    for (const QByteArray &line : process.readAllStandardError().split('\n')) {
        // Root's tshark says so on every run.
        if (!line.trimmed().isEmpty() && !line.startsWith("Running as user \"root\""))
            noise.append(QString::fromLocal8Bit(line));
    }
    *warnings = noise.join(QLatin1Char('\n'));
    // SkipEmptyParts drops the empty piece left after the final newline, so the result has one
    // entry per output line.
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void tst_Dissector::initTestCase()
{
    // Without tshark the test is skipped on a local machine. When the CI variable is set it fails
    // instead, so the check cannot quietly disappear there.
    if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty()) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL("tshark is missing; CI installs it");
        QSKIP("tshark is not installed");
    }
    QVERIFY(m_dir.isValid());
    m_capture = m_dir.filePath(QStringLiteral("cases.pcap"));
    // Each case becomes one record on interface 2, with port 3000 at both ends, in the same order
    // as cases().
    PcapTrace trace;
    QVERIFY2(trace.open(m_capture), qPrintable(trace.errorString()));
    // As quarnel-flash traces them, each way through one interface; the
    // arbitrary datagrams below go without (index 0).
    for (const Case &c : cases()) {
        if (c.fromDevice)
            QVERIFY(trace.write(c.datagram, device, 3000, program, 3000, PcapTrace::Direction::Received, 2));
        else
            QVERIFY(trace.write(c.datagram, program, 3000, device, 3000, PcapTrace::Direction::Sent, 2));
    }
    trace.close();

    QString warnings;
    // Asks for seven tab-separated fields per packet, in order: Info, command, direction, page,
    // loader version, expert severity and expert message. datagrams() reads them by position 0 to
    // 6.
    const QStringList lines
        = tshark({QStringLiteral("-T"), QStringLiteral("fields"), QStringLiteral("-E"), QStringLiteral("separator=/t"),
                  QStringLiteral("-e"), QStringLiteral("_ws.col.Info"), QStringLiteral("-e"),
                  QStringLiteral("quarnel.command"), QStringLiteral("-e"), QStringLiteral("quarnel.direction"),
                  QStringLiteral("-e"), QStringLiteral("quarnel.page"), QStringLiteral("-e"),
                  QStringLiteral("quarnel.loader_version"), QStringLiteral("-e"), QStringLiteral("_ws.expert.severity"),
                  QStringLiteral("-e"), QStringLiteral("_ws.expert.message")},
                 &warnings);
    // Any stray stderr output counts as a failure, and the capture must produce exactly one line
    // per case.
    QCOMPARE(warnings, QString());
    QCOMPARE(lines.size(), cases().size());
    for (const QString &line : lines)
        m_rows.append(line.split(QLatin1Char('\t')));
}

void tst_Dissector::datagrams_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < cases().size(); ++i)
        QTest::newRow(cases()[i].name) << i;
}

void tst_Dissector::datagrams()
{
    QFETCH(int, index);
    const Case &c = cases()[index];
    // value() returns an empty list when a row is missing, so the size check fails instead of
    // reading out of range.
    const QStringList fields = m_rows.value(index);
    QCOMPARE(fields.size(), 7);
    // The expert messages are used only as the failure text when the severities differ.
    const QString messages = fields[6];

    QCOMPARE(fields[0], c.info);
    QCOMPARE(fields[1], c.commands);
    QCOMPARE(fields[2], c.directions);
    QCOMPARE(fields[3], c.pages);
    QCOMPARE(fields[4], c.loaderVersion);
    QStringList severities;
    // tshark joins the severities of several expert infos with commas. Each one is turned into its
    // label and rejoined, giving strings such as note,note for the noise case.
    for (const QString &s : fields[5].split(QLatin1Char(','), Qt::SkipEmptyParts))
        severities.append(severityName(s));
    QVERIFY2(severities.join(QLatin1Char(',')) == c.severities, qPrintable(messages));
}

void tst_Dissector::noLuaErrorsOrMalformedPackets()
{
    QString warnings;
    // In verbose mode every decoded tree is printed, so errors raised anywhere in the dissector
    // show up as text in these lines.
    const QStringList lines = tshark({QStringLiteral("-V")}, &warnings);
    QCOMPARE(warnings, QString());
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(QLatin1String("Lua Error")), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("Malformed")), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("Dissector bug")), qPrintable(line));
    }
}

void tst_Dissector::arbitraryDatagramsNeverBreakIt()
{
    // Frames with bytes changed or cut anywhere, and short runs of the
    // bytes that matter most (marks, escapes, length groups), from a fixed
    // seed: whatever arrives, the dissector explains it without a Lua error.
    QRandomGenerator random(20240601);
    // Seven draws in ten come from this list and the rest are any byte, so damaged input keeps
    // hitting the bytes the parser acts on.
    const char alphabet[] = {0x04,       0x05,       0x06,       char(0x80), char(0x81), char(0xFC), char(0xE1),
                             char(0xE2), char(0xE6), char(0xE7), 0x00,       0x0D,       char(0xFF)};
    auto anyByte = [&] {
        return random.bounded(10) < 7 ? alphabet[random.bounded(int(sizeof alphabet))] : char(random.bounded(256));
    };
    const QString path = m_dir.filePath(QStringLiteral("arbitrary.pcap"));
    PcapTrace trace;
    QVERIFY2(trace.open(path), qPrintable(trace.errorString()));
    // Even rounds are pure runs of 0 to 40 drawn bytes. Odd rounds start from a well-formed frame
    // and then damage it.
    for (int i = 0; i < 1500; ++i) {
        QByteArray datagram;
        if (i % 2 == 0) {
            const int size = random.bounded(41);
            for (int j = 0; j < size; ++j)
                datagram += anyByte();
        } else {
            // The payload length is 1, 2, 3, 259 or a random 0 to 299, so empty payloads and long
            // ones that need several length bytes both occur.
            const int lengths[] = {1, 2, 3, 259, random.bounded(300)};
            QByteArray payload(lengths[random.bounded(5)], Qt::Uninitialized);
            for (auto &b : payload)
                b = char(random.bounded(256));
            datagram = frame(payload);
            // Up to three bytes of the frame are overwritten with drawn bytes.
            for (int k = random.bounded(4); k > 0 && !datagram.isEmpty(); --k)
                datagram[random.bounded(int(datagram.size()))] = anyByte();
            // Keeps a random slice: from lies in 0 to size and the length in 0 to size minus from,
            // so the slice can be empty. A good probe answer is then appended, so each datagram
            // ends with a frame the parser must still find after the damage.
            const int from = random.bounded(int(datagram.size()) + 1);
            datagram = datagram.mid(from, random.bounded(int(datagram.size()) - from + 1)) + frame(hex("E6"));
        }
        // These datagrams are traced from the device to the program, with no direction or
        // interface given.
        QVERIFY(trace.write(datagram, device, 3000, program, 3000));
    }
    trace.close();

    QString warnings;
    // Reads this capture rather than the one holding the fixed cases.
    const QStringList lines = tshark({QStringLiteral("-V")}, &warnings, path);
    QCOMPARE(warnings, QString());
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(QLatin1String("Lua Error")), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("Malformed")), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(tst_Dissector)
#include "tst_dissector.moc"
