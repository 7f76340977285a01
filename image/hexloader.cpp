#include "image/hexloader.h"

#include <QFile>

#include <algorithm>
#include <utility>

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

/// The longest line that can hold a record: a mark and two characters for
/// each byte a record holds.
constexpr qsizetype longestLine = 1 + 2 * HexRecordSize;

/// Splits its input into lines ended by LF, CR LF or a lone CR, as other
/// Intel HEX readers and text tools do; the lone CR is what files saved by
/// old Mac tools carry. It reads to the end of the input: on a pipe, a FIFO
/// or a process a moment with nothing buffered is not the end.
class LineReader {
public:
    enum class Got { Line, End, TooLong, Failed };

    explicit LineReader(QIODevice &input)
        : m_input(input)
    {
    }

    Got next(QByteArray &line)
    {
        qsizetype searched = 0;
        for (;;) {
            if (m_lfMayFollow && !m_pending.isEmpty()) {
                // The CR that ended the last line was half of a CR LF.
                if (m_pending.front() == '\n')
                    m_pending.remove(0, 1);
                m_lfMayFollow = false;
            }
            for (qsizetype i = searched; i < m_pending.size(); ++i) {
                const char c = m_pending[i];
                if (c != '\n' && c != '\r')
                    continue;
                if (i > longestLine)
                    return Got::TooLong;
                line = m_pending.left(i);
                m_lfMayFollow = c == '\r';
                m_pending.remove(0, i + 1);
                return Got::Line;
            }
            searched = m_pending.size();
            // No record needs more: a longer line is not read whole.
            if (m_pending.size() > longestLine)
                return Got::TooLong;
            if (m_ended) {
                if (m_failed)
                    return Got::Failed;
                if (m_pending.isEmpty())
                    return Got::End;
                line = std::exchange(m_pending, {}); // a last line without terminator
                return Got::Line;
            }
            fill();
        }
    }

private:
    void fill()
    {
        char chunk[4096];
        for (;;) {
            const qint64 n = m_input.read(chunk, qint64(sizeof chunk));
            if (n > 0) {
                m_pending.append(chunk, qsizetype(n));
                return;
            }
            // A sequential device (a process, a socket) may have nothing
            // yet; its end is when waiting brings nothing more. Reads of a
            // QFile on a pipe or FIFO block by themselves, and its
            // waitForReadyRead says false at once.
            if (n == 0 && m_input.isSequential() && (m_input.waitForReadyRead(-1) || m_input.bytesAvailable() > 0))
                continue;
            break;
        }
        m_ended = true;
        // A process or socket says -1 once its channel is closed, which is
        // its end; only a file tells a failed read apart.
        if (const auto *file = qobject_cast<const QFileDevice *>(&m_input))
            m_failed = file->error() != QFileDevice::NoError;
    }

    QIODevice &m_input;
    QByteArray m_pending;
    bool m_lfMayFollow = false;
    bool m_ended = false;
    bool m_failed = false;
};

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
            result.notHex = pair.size() == 2 ? NotHexReason::NotADigit : NotHexReason::OddLength;
            result.badPair = pair.toByteArray();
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

bool LoadResult::isError() const
{
    return status == LoadStatus::OpenFailed || status == LoadStatus::ReadFailed || status == LoadStatus::NotHex;
}

bool LoadResult::hasUpdateData() const
{
    return !pagesWithDataIn(geometry.firstUpdatePage, geometry.lastUpdatePage).isEmpty();
}

QList<int> LoadResult::pagesWithDataIn(int first, int last) const
{
    QList<int> pages;
    for (int page = std::max(first, 0); page <= last && page < int(pagesWithData.size()); ++page)
        if (pagesWithData[std::size_t(page)])
            pages.append(page);
    return pages;
}

QList<int> LoadResult::pagesBeyondUpdate() const
{
    return pagesWithDataIn(geometry.lastUpdatePage + 1, geometry.imagePages());
}

QList<FileRisk> fileRisks(const LoadResult &result)
{
    if (!result.complete())
        return {FileRisk::Incomplete};
    QList<FileRisk> risks;
    if (!result.sawEndOfFile())
        risks.append(FileRisk::NoEndOfFile);
    if (result.dataAfterEndLine > 0)
        risks.append(FileRisk::DataAfterEnd);
    if (!result.hasUpdateData())
        risks.append(FileRisk::NoUpdateData);
    return risks;
}

LoadResult loadHexFile(const QString &path, FlashImage &image, LoadOptions options)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LoadResult result;
        result.status = LoadStatus::OpenFailed;
        result.systemError = file.errorString();
        return result;
    }
    return loadHex(file, image, options);
}

LoadResult loadHex(QIODevice &input, FlashImage &image, LoadOptions options)
{
    LoadResult result;
    // Where it stopped is result.line; what stopped it, the status and
    // the values set beside it.
    auto stop = [&result](LoadStatus status) {
        result.status = status;
        return result;
    };

    result.geometry = options.geometry;
    const qint64 imageSize = std::min<qint64>(options.geometry.imageSize, FlashImageSize);
    image.fill(0xFF);
    qint64 baseOffset = 0;
    bool afterEnd = false;
    HexRecord record;
    LineReader reader(input);
    QByteArray line;

    for (;;) {
        ++result.line;
        const LineReader::Got got = reader.next(line);
        if (got == LineReader::Got::End) {
            // An empty file is one blank line: it holds no firmware.
            if (result.line > 1) {
                --result.line;
                break;
            }
            line.clear();
        }
        if (got == LineReader::Got::Failed) {
            result.systemError = input.errorString();
            return stop(LoadStatus::ReadFailed);
        }
        if (got == LineReader::Got::TooLong)
            return stop(LoadStatus::RecordTooLong);
        if (afterEnd && line.isEmpty())
            continue; // blank lines after the end are harmless
        // Editors that add it save the file as "UTF-8 with BOM"; the mark
        // would otherwise be taken for the record mark and the two bytes
        // after it for a pair.
        if (result.line == 1 && line.startsWith("\xEF\xBB\xBF"))
            return stop(LoadStatus::ByteOrderMark);

        if (line.size() < MinHexLineLength)
            return stop(LoadStatus::LineTooShort);

        const ParseResult parsed = ParseHexLine(line, record);
        if (parsed.status == ParseStatus::NotHex) {
            result.notHex = parsed.notHex;
            result.badPair = parsed.badPair;
            return stop(LoadStatus::NotHex);
        }
        if (parsed.status == ParseStatus::TooLong)
            return stop(LoadStatus::RecordTooLong);

        const auto &bytes = record.bytes;
        const int count = bytes[0];
        const int address = bytes[1] * 256 + bytes[2];
        const std::uint8_t type = bytes[3];
        // A count that disagrees with the line's length leaves the checksum
        // position outside the record: such a record does not check out.
        if (record.size != count + 5 || bytes[std::size_t(4 + count)] != parsed.K)
            return stop(LoadStatus::ChecksumError);
        // Any other count would take the checksum or a stray byte for part of
        // the address, and every record after it would land elsewhere.
        if ((type == recordSegmentAddress || type == recordLinearAddress) && count != 2) {
            result.recordType = type;
            result.recordCount = count;
            return stop(LoadStatus::BadAddressRecord);
        }

        if (afterEnd) {
            if (type == recordData && count > 0 && result.dataAfterEndLine == 0)
                result.dataAfterEndLine = result.line;
            continue;
        }

        ++result.records;
        switch (type) {
        case recordData:
            if (count > 0) {
                const qint64 first = baseOffset + address;
                const qint64 last = first + count - 1;
                if (last >= imageSize)
                    return stop(LoadStatus::OutOfImage);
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
        case recordEndOfFile:
            result.endOfFileLine = result.line;
            afterEnd = true;
            break;
        default:
            break;
        }
        if (afterEnd && !options.scanAfterEnd)
            break;
    }

    return result;
}

} // namespace quarnel
