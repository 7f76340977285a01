/*
 * Turns bytes into text that a line can show as it is. printable() walks the input and asks
 * utf8Length() whether a well-formed sequence starts at each position. If one does, codePoint()
 * decodes it, and it is either appended or escaped byte by byte as \xNN. A byte that starts no
 * valid sequence is escaped alone and the walk moves one byte on, so one bad byte never swallows
 * the bytes after it.
 */
#include "support/printable.h"

#include <QChar>

namespace quarnel {

namespace {

/// How long the UTF-8 sequence at the start of bytes is, 0 when none starts
/// there: no overlong forms, no surrogates, nothing above U+10FFFF.
qsizetype utf8Length(QByteArrayView bytes)
{
    const auto byte = [&bytes](qsizetype i) { return static_cast<unsigned char>(bytes.at(i)); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After E0 the second byte must be A0 or more, or the sequence is an overlong form of a
        // shorter one; after ED it must be 9F or less, since ED A0..BF would encode surrogates.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // F0 with a second byte below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (bytes.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    }
    return length;
}

/// The code point of a whole sequence utf8Length() took.
char32_t codePoint(QByteArrayView sequence)
{
    const auto byte = [&sequence](qsizetype i) { return char32_t(static_cast<unsigned char>(sequence.at(i))); };
    static constexpr unsigned char leadBits[] = {0x7f, 0x1f, 0x0f, 0x07};
    // The mask keeps the lead byte's payload bits for this length. For E2 82 AC: E2 & 0x0f = 2,
    // then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2c = 0x20AC.
    char32_t point = byte(0) & leadBits[sequence.size() - 1];
    for (qsizetype i = 1; i < sequence.size(); ++i)
        point = (point << 6) | (byte(i) & 0x3f);
    return point;
}

} // namespace

QString printable(QByteArrayView utf8)
{
    QString text;
    text.reserve(utf8.size());
    const auto escape = [&text](QByteArrayView bytes) {
        for (const char byte : bytes)
            text += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(byte), 2, 16, QLatin1Char('0'));
    };
    for (qsizetype i = 0; i < utf8.size();) {
        const QByteArrayView rest = utf8.sliced(i);
        const qsizetype length = utf8Length(rest);
        if (length == 0) {
            escape(rest.first(1));
            ++i;
            continue;
        }
        const QByteArrayView sequence = rest.first(length);
        const char32_t point = codePoint(sequence);
        const bool c0 = (point < 0x20 || point == 0x7f) && point != u'\t';
        const bool c1 = point >= 0x80 && point <= 0x9f;
        if (c0 || c1 || QChar::category(point) == QChar::Other_Format)
            escape(sequence);
        else
            text += QString::fromUtf8(sequence);
        i += length;
    }
    return text;
}

QString printable(QStringView text) { return printable(QByteArrayView(text.toUtf8())); }

} // namespace quarnel
