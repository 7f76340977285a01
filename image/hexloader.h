#pragma once

#include "image/flashimage.h"
#include "image/geometry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;

#include <array>
#include <cstdint>

namespace quarnel {

/// Room for the longest Intel HEX record (260 bytes) and some to spare.
inline constexpr int HexRecordSize = 264;
/// Shortest line that can hold a record: mark, count, address, type, checksum.
inline constexpr int MinHexLineLength = 11;

/// The bytes decoded from one line: count, address high and low, type,
/// data, checksum.
struct HexRecord {
    std::array<std::uint8_t, HexRecordSize> bytes{};
    int size = 0;
};

enum class ParseStatus { Ok, NotHex, TooLong };

/// Why a line is not hexadecimal (ParseStatus::NotHex, LoadStatus::NotHex).
enum class NotHexReason {
    None,
    NotADigit, ///< a pair holds a character that is no hexadecimal digit
    OddLength, ///< the line ends in a character without its pair: a digit too few or too many
};

struct ParseResult {
    ParseStatus status = ParseStatus::Ok;
    NotHexReason notHex = NotHexReason::None;
    /// The checksum the record should carry: the two's complement of the sum
    /// of every byte before the last.
    std::uint8_t K = 0;
    /// For NotHex: the offending pair as the line holds it (one character
    /// when the line ends in the middle of a pair).
    QByteArray badPair;
};

/// Decodes one line, its terminator already removed. The first character,
/// the record mark, is not examined; every following pair of characters is
/// one hexadecimal byte.
ParseResult ParseHexLine(QByteArrayView line, HexRecord &record);

/// How loading a firmware file ended.
enum class LoadStatus {
    Complete, ///< reached the end-of-file record or the end of input
    OpenFailed, ///< the file could not be opened; the image is untouched
    ReadFailed, ///< reading stopped on an input error
    NotHex, ///< a pair of characters is not a hexadecimal number
    ChecksumError, ///< a record does not check out
    LineTooShort, ///< a line too short to hold a record
    RecordTooLong, ///< a line longer than any record
    OutOfImage, ///< data for an offset beyond the image
    BadAddressRecord, ///< an extended address record without exactly 2 data bytes
    ByteOrderMark, ///< the file starts with a UTF-8 byte-order mark
};

struct LoadOptions {
    /// Reads on after the end-of-file record to the end of input: the lines
    /// there are checked like the others (an error fails the load) and the
    /// first one holding data is noted in LoadResult::dataAfterEndLine, but
    /// nothing of them is stored. Off, loading ends at that record, as the
    /// window loads.
    bool scanAfterEnd = false;
    /// The image the file loads into and the pages an update writes.
    DeviceGeometry geometry = SensorGeometry;
};

struct LoadResult {
    LoadStatus status = LoadStatus::Complete;
    /// The line loading stopped at, counted from 1: the failing line, or
    /// the last line read. 0 when the file did not open.
    int line = 0;
    /// For OpenFailed and ReadFailed: the platform's own reason, as the
    /// file says it.
    QString systemError;
    /// For NotHex: which way the line is not hexadecimal, and the pair that
    /// is not (ParseResult::badPair).
    NotHexReason notHex = NotHexReason::None;
    QByteArray badPair;
    /// For BadAddressRecord: the record's type (02 segment, 04 linear) and
    /// the count of data bytes it has instead of 2.
    int recordType = 0;
    int recordCount = 0;
    int records = 0; ///< records read and acted on, up to the end record
    int dataRecords = 0;
    qint64 lowest = -1; ///< lowest and highest offset that data went to
    qint64 highest = -1;
    std::array<bool, ImagePages + 1> pagesWithData{};
    /// The line of the end-of-file record (01); 0 when there was none.
    int endOfFileLine = 0;
    /// With LoadOptions::scanAfterEnd: the first line after the end-of-file
    /// record whose data record holds at least one byte; 0 when none.
    int dataAfterEndLine = 0;
    /// The geometry the file was loaded for.
    DeviceGeometry geometry = SensorGeometry;

    bool complete() const { return status == LoadStatus::Complete; }
    /// The platform's own errors (input and conversion) as against the
    /// loader's warnings about the file's content.
    bool isError() const;
    bool sawEndOfFile() const { return endOfFileLine > 0; }
    /// Whether any page an update writes holds data.
    bool hasUpdateData() const;
    /// Pages after the last one an update writes that hold data, ascending.
    QList<int> pagesBeyondUpdate() const;
    /// Pages first .. last that hold data.
    QList<int> pagesWithDataIn(int first, int last) const;
};

/// Why writing an image would likely leave a device without working
/// firmware.
enum class FileRisk {
    Incomplete, ///< the load did not complete (LoadResult::status says why)
    NoEndOfFile, ///< no end-of-file record: a file cut short looks just like this
    DataAfterEnd, ///< data after the end-of-file record (seen only with LoadOptions::scanAfterEnd)
    NoUpdateData, ///< no data in the pages an update writes
};

/// What speaks against writing this image; empty when nothing does. A load
/// that did not complete is its only risk.
QList<FileRisk> fileRisks(const LoadResult &result);

/// Loads an Intel HEX file into image: once the file is open every entry is
/// set to 0xFF, then data records fill it, 02 and 04 records move the base
/// offset, and 01 ends the file. Loading stops at the first problem; what was
/// stored before it stays. Pipes, FIFOs and /dev/stdin are read to their end.
LoadResult loadHexFile(const QString &path, FlashImage &image, LoadOptions options = {});
/// The same from an open device, read from where it stands to the end of its
/// input; on a sequential device that is when no more bytes will come, not
/// when none are buffered yet.
LoadResult loadHex(QIODevice &input, FlashImage &image, LoadOptions options = {});

} // namespace quarnel
