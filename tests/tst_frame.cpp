/*
 * Checks the link's frame codec by encoding payloads with EncodeFrame and reading frames back with
 * DecodeFrame. The tables give exact wire bytes: two 0x05 marks, two bytes carrying the length,
 * the escaped body, two check bytes and two 0x06 marks. DecodeFrame returns the payload length,
 * and it returns 0 both for a bad frame and for an empty payload, so a zero-length frame counts as
 * bad. Random payloads from a fixed seed cover round trips up to MaxPayloadLength.
 */
#include "link/frame.h"
#include "link/frameassembler.h"
#include "support/testsupport.h"

#include <QRandomGenerator>
#include <QTest>

using namespace quarnel;
using testsupport::bytes;
using testsupport::hex;

class tst_Frame : public QObject {
    Q_OBJECT

private slots:
    void workedFrames_data();
    void workedFrames();
    void escaping_data();
    void escaping();
    void longestEscapedPayload();
    void zeroLengthIsBad();
    void corruptedFramesAreBad_data();
    void corruptedFramesAreBad();
    void anyByteAfterEscapeDecodes();
    void tooLongPayloadIsRefused();
    void randomPayloadsRoundTrip();
};

void tst_Frame::workedFrames_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("frame");
    // In every row the byte after the marks is 0x80 plus the payload length: 0x81 for one byte,
    // 0x82 for two, 0x83 for three.
    QTest::newRow("probe") << hex("E6") << hex("05 05 81 80 E6 99 FC 06 06");
    QTest::newRow("get version") << hex("E7") << hex("05 05 81 80 E7 98 FC 06 06");
    QTest::newRow("leave") << hex("E5") << hex("05 05 81 80 E5 9A FC 06 06");
    QTest::newRow("start run") << hex("E3") << hex("05 05 81 80 E3 9C FC 06 06");
    // The payload's 0x05 goes out as 04 0D, so three payload bytes take four body bytes, while the
    // length byte still counts the three unescaped ones.
    QTest::newRow("read page 5") << hex("E2 00 05") << hex("05 05 83 80 E2 00 04 0D 8A FC 06 06");
    QTest::newRow("version answer") << hex("E7 21") << hex("05 05 82 80 E7 21 F6 FB 06 06");
}

void tst_Frame::workedFrames()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, frame);

    QByteArray encoded;
    QVERIFY(EncodeFrame(bytes(payload), encoded));
    // Comparing spaced hex strings makes a failure print both frames readably.
    QCOMPARE(encoded.toHex(' '), frame.toHex(' '));

    std::array<std::uint8_t, ReplyBufferSize> reply{};
    // Decoding returns the payload length and writes the payload to the front of reply, so only
    // that many bytes are compared.
    QCOMPARE(DecodeFrame(bytes(frame), reply), int(payload.size()));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply.data()), payload.size()), payload);
}

void tst_Frame::escaping_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("body");
    // An escaped byte goes out as 0x04 followed by the byte plus 8, so 0x05 becomes 04 0D and 0x0B
    // becomes 04 13; 0x0C and 0x03 lie outside 0x04..0x0B and pass unchanged.
    QTest::newRow("0x05 escaped") << hex("05") << hex("04 0D");
    QTest::newRow("0x04 escaped") << hex("04") << hex("04 0C");
    QTest::newRow("0x0B escaped") << hex("0B") << hex("04 13");
    QTest::newRow("0x0C plain") << hex("0C") << hex("0C");
    QTest::newRow("0x03 plain") << hex("03") << hex("03");
}

void tst_Frame::escaping()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, body);
    QByteArray encoded;
    QVERIFY(EncodeFrame(bytes(payload), encoded));
    // mid(4, size - 8) drops the marks and length bytes in front and the check bytes and marks
    // behind, leaving only the body.
    QCOMPARE(encoded.mid(4, encoded.size() - 8).toHex(' '), body.toHex(' '));
}

void tst_Frame::longestEscapedPayload()
{
    QByteArray payload;
    // Every byte lies in 0x04..0x0B, so each one doubles: 259 × 2 = 518 body bytes plus 8 framing
    // bytes gives 526.
    for (int i = 0; i < 259; ++i)
        payload.append(char(0x04 + i % 8));
    QByteArray encoded;
    QVERIFY(EncodeFrame(bytes(payload), encoded));
    QCOMPARE(encoded.size(), 526);
    // Marks can only be marks: no 0x05 or 0x06 inside.
    QCOMPARE(encoded.mid(2, encoded.size() - 4).count(char(0x05)), 0);
    QCOMPARE(encoded.mid(2, encoded.size() - 4).count(char(0x06)), 0);

    std::array<std::uint8_t, ReplyBufferSize> reply{};
    QCOMPARE(DecodeFrame(bytes(encoded), reply), 259);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply.data()), 259), payload);
}

void tst_Frame::zeroLengthIsBad()
{
    QByteArray encoded;
    // Encoding an empty payload succeeds; only decoding refuses it, because 0 is also
    // DecodeFrame's failure value.
    QVERIFY(EncodeFrame({}, encoded));
    QCOMPARE(encoded.toHex(' '), hex("05 05 80 80 80 FE 06 06").toHex(' '));
    std::array<std::uint8_t, ReplyBufferSize> reply{};
    QCOMPARE(DecodeFrame(bytes(encoded), reply), 0);
}

void tst_Frame::corruptedFramesAreBad_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::newRow("check low wrong") << hex("05 05 81 80 E6 98 FC 06 06");
    QTest::newRow("check high wrong") << hex("05 05 81 80 E6 99 FD 06 06");
    QTest::newRow("body byte changed") << hex("05 05 81 80 E7 99 FC 06 06");
    // The length byte claims five payload bytes, and the closing marks are missing.
    QTest::newRow("length says more than there is") << hex("05 05 85 80 E6 99 FC");
    // A trailing 0x04 has no byte to pair with.
    QTest::newRow("escape at the very end") << hex("05 05 81 80 04");
    QTest::newRow("only marks") << hex("05 05");
}

void tst_Frame::corruptedFramesAreBad()
{
    QFETCH(QByteArray, received);
    std::array<std::uint8_t, ReplyBufferSize> reply{};
    QCOMPARE(DecodeFrame(bytes(received), reply), 0);
}

void tst_Frame::anyByteAfterEscapeDecodes()
{
    // Only senders keep escapes to 0x04..0x0B; a receiver takes any pair.
    // Body 04 00: sum 0x81 + 0x80 + 0x04 + 0x00 = 0x105, check 0xFEFB.
    std::array<std::uint8_t, ReplyBufferSize> reply{};
    // A sender never escapes 0x00, yet the receiver still subtracts 8, and 0x00 wraps to 0xF8.
    QCOMPARE(DecodeFrame(bytes(hex("05 05 81 80 04 00 FB FD 06 06")), reply), 1);
    QCOMPARE(reply[0], std::uint8_t(0xF8));
}

void tst_Frame::tooLongPayloadIsRefused()
{
    const QByteArray payload(MaxPayloadLength + 1, 'x');
    // Starting from stale text shows that a refused encode clears the output instead of leaving it
    // in place.
    QByteArray encoded("stale");
    FrameError error = FrameError::None;
    QVERIFY(!EncodeFrame(bytes(payload), encoded, &error));
    QVERIFY(encoded.isEmpty());
    QCOMPARE(error, FrameError::PayloadTooLong);

    // A payload of exactly MaxPayloadLength is accepted, and success writes FrameError::None over
    // the earlier PayloadTooLong.
    QVERIFY(EncodeFrame(bytes(QByteArray(MaxPayloadLength, 'x')), encoded, &error));
    QCOMPARE(error, FrameError::None);
}

void tst_Frame::randomPayloadsRoundTrip()
{
    // A fixed seed draws the same payloads on every run, so a failure repeats.
    QRandomGenerator random(20261216);
    // reply is reused across rounds; only the first length bytes are compared, so leftovers from a
    // longer round do not matter.
    std::array<std::uint8_t, ReplyBufferSize> reply{};
    for (int round = 0; round < 500; ++round) {
        // Round 0 pins the longest allowed payload; every other round draws 1 to 600 bytes, and
        // each of them must encode.
        const int length = round == 0 ? MaxPayloadLength : 1 + int(random.bounded(600));
        QByteArray payload(length, Qt::Uninitialized);
        for (auto &b : payload)
            b = char(random.bounded(256));
        QByteArray encoded;
        QVERIFY(EncodeFrame(bytes(payload), encoded));
        QCOMPARE(DecodeFrame(bytes(encoded), reply), length);
        QVERIFY(std::equal(payload.cbegin(), payload.cend(), reinterpret_cast<const char *>(reply.data())));
    }
}

QTEST_GUILESS_MAIN(tst_Frame)
#include "tst_frame.moc"
