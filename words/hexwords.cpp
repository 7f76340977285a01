/*
 * Turns a loader's result into the text shown when a firmware file fails to load. The status picks
 * a fixed phrase or the system's own error text. A non-hexadecimal pair is escaped before it is
 * quoted, and the line number is put in front when there is one.
 */
#include "words/hexwords.h"

#include "image/hexloader.h"

#include <cstdint>

namespace quarnel {

QString badPairText(QByteArrayView pair)
{
    QString out = QStringLiteral("$");
    for (const char c : pair) {
        switch (c) {
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        default:
            // Bytes 0x20 to 0x7E pass unchanged. Where char is signed, bytes above 0x7F are
            // negative and take the escape; the uint8_t cast makes 0xFF print as "\xff".
            if (c >= 0x20 && c < 0x7F)
                out += QLatin1Char(c);
            else
                out += QStringLiteral("\\x%1").arg(int(std::uint8_t(c)), 2, 16, QLatin1Char('0'));
        }
    }
    return out;
}

QString hexLoadReason(const LoadResult &result)
{
    switch (result.status) {
    case LoadStatus::Complete:
        return {};
    case LoadStatus::OpenFailed:
    case LoadStatus::ReadFailed:
        return result.systemError;
    case LoadStatus::NotHex:
        return QStringLiteral("'%1' is not a valid integer value").arg(badPairText(result.badPair));
    case LoadStatus::ChecksumError:
        return QStringLiteral("Error of Check Sum");
    case LoadStatus::LineTooShort:
        return QStringLiteral("Record too short");
    case LoadStatus::RecordTooLong:
        return QStringLiteral("Record too long");
    case LoadStatus::OutOfImage:
        return QStringLiteral("Address out of range");
    case LoadStatus::BadAddressRecord:
        // A recordType of 0x02 is called segment and any other type linear. For example, a count
        // of 1 reads "with 1 data byte instead of 2".
        return QStringLiteral("Extended %1 address record with %2 data %3 instead of 2")
            .arg(result.recordType == 0x02 ? QLatin1String("segment") : QLatin1String("linear"))
            .arg(result.recordCount)
            .arg(result.recordCount == 1 ? QLatin1String("byte") : QLatin1String("bytes"));
    case LoadStatus::ByteOrderMark:
        break;
    }
    // ByteOrderMark breaks out of the switch to reach this text, and so does any status value the
    // switch does not name.
    return QStringLiteral("The file starts with a UTF-8 byte-order mark");
}

QString hexLoadFailure(const LoadResult &result)
{
    if (result.complete() || result.line <= 0)
        return hexLoadReason(result);
    return QStringLiteral("line %1: %2").arg(result.line).arg(hexLoadReason(result));
}

} // namespace quarnel
