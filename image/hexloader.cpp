#include "image/hexloader.h"

#include <QFile>

namespace quarnel {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

constexpr std::uint8_t recordData = 0x00;
constexpr std::uint8_t recordEndOfFile = 0x01;
constexpr std::uint8_t recordSegmentAddress = 0x02;
constexpr std::uint8_t recordLinearAddress = 0x04;

QByteArrayView withoutTerminator(QByteArrayView line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

ParseResult ParseHexLine(QByteArrayView line, HexRecord &record)
{
    ParseResult result;
    record.bytes.fill(0); // nothing of an earlier line shows through
    record.size = 0;
    std::uint8_t sum = 0;
    std::uint8_t last = 0;
    for (qsizetype i = 1; i < line.size(); i += 2) {
        const QByteArrayView pair = line.sliced(i, std::min<qsizetype>(2, line.size() - i));
        const int high = hexDigit(pair[0]);
        const int low = pair.size() == 2 ? hexDigit(pair[1]) : -1;
        if (high < 0 || low < 0) {
            result.status = ParseStatus::NotHex;
            result.badPair = QLatin1Char('$') + QString::fromLatin1(pair);
            return result;
        }
        if (record.size == HexRecordSize) {
            result.status = ParseStatus::TooLong;
            return result;
        }
        const auto byte = std::uint8_t(high * 16 + low);
        record.bytes[std::size_t(record.size++)] = byte;
        sum = std::uint8_t(sum + last);
        last = byte;
    }
    // Before the loop's first pass "last" is zero, so sum holds every byte
    // but the final one.
    result.K = std::uint8_t(0x100 - sum);
    return result;
}

QString checkSumErrorText() { return QStringLiteral("Error of Check Sum"); }

bool LoadResult::isError() const
{
    return status == LoadStatus::OpenFailed || status == LoadStatus::ReadFailed
        || status == LoadStatus::NotHex;
}

LoadResult loadHexFile(const QString &path, FlashImage &image)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LoadResult result;
        result.status = LoadStatus::OpenFailed;
        result.message = file.errorString();
        return result;
    }
    return loadHex(file, image);
}

LoadResult loadHex(QIODevice &file, FlashImage &image)
{
    LoadResult result;
    auto stop = [&result](LoadStatus status, QString message) {
        result.status = status;
        result.message = std::move(message);
        return result;
    };

    image.fill(0xFF);
    qint64 baseOffset = 0;
    HexRecord record;

    // The file is read at least once: an empty file is one blank line.
    do {
        ++result.line;
        // No record needs more than this; a longer line is not read whole.
        constexpr qint64 longestLine = 1 + 2 * HexRecordSize + 2;
        const QByteArray raw = file.readLine(longestLine + 1);
        if (raw.isEmpty() && !file.atEnd())
            return stop(LoadStatus::ReadFailed, file.errorString());
        if (raw.size() > longestLine && !raw.endsWith('\n'))
            return stop(LoadStatus::RecordTooLong,
                        QStringLiteral("Record too long in line %1").arg(result.line));
        const QByteArrayView line = withoutTerminator(raw);

        if (line.size() < MinHexLineLength)
            return stop(LoadStatus::LineTooShort,
                        QStringLiteral("Record too short in line %1").arg(result.line));

        const ParseResult parsed = ParseHexLine(line, record);
        if (parsed.status == ParseStatus::NotHex)
            return stop(LoadStatus::NotHex,
                        QStringLiteral("'%1' is not a valid integer value").arg(parsed.badPair));
        if (parsed.status == ParseStatus::TooLong)
            return stop(LoadStatus::RecordTooLong,
                        QStringLiteral("Record too long in line %1").arg(result.line));

        const auto &bytes = record.bytes;
        const int count = bytes[0];
        const int address = bytes[1] * 256 + bytes[2];
        const std::uint8_t type = bytes[3];
        // A count that disagrees with the line's length leaves the checksum
        // position outside the record: such a record does not check out.
        if (record.size != count + 5 || bytes[std::size_t(4 + count)] != parsed.K)
            return stop(LoadStatus::ChecksumError, checkSumErrorText());

        ++result.records;
        switch (type) {
        case recordData:
            if (count > 0) {
                const qint64 first = baseOffset + address;
                const qint64 last = first + count - 1;
                if (last >= FlashImageSize)
                    return stop(LoadStatus::OutOfImage,
                                QStringLiteral("Address out of range in line %1").arg(result.line));
                for (int i = 0; i < count; ++i)
                    image[std::size_t(first + i)] = bytes[std::size_t(4 + i)];
                result.lowest = result.lowest < 0 ? first : std::min(result.lowest, first);
                result.highest = std::max(result.highest, last);
                for (qint64 page = first / PageSize; page <= last / PageSize; ++page)
                    result.pagesWithData[std::size_t(page)] = true;
            }
            ++result.dataRecords;
            break;
        case recordSegmentAddress:
            baseOffset = qint64(bytes[4] * 256 + bytes[5]) * 16;
            break;
        case recordLinearAddress:
            baseOffset = qint64(bytes[4] * 256 + bytes[5]) * 65536;
            break;
        default:
            break;
        }
        if (type == recordEndOfFile)
            break;
    } while (!file.atEnd());

    return result;
}

} // namespace quarnel
