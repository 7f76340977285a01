#pragma once

#include "image/flashimage.h"

#include <QByteArrayView>
#include <QString>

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
struct HexRecord
{
    std::array<std::uint8_t, HexRecordSize> bytes{};
    int size = 0;
};

enum class ParseStatus { Ok, NotHex, TooLong };

struct ParseResult
{
    ParseStatus status = ParseStatus::Ok;
    /// The checksum the record should carry: the two's complement of the sum
    /// of every byte before the last.
    std::uint8_t K = 0;
    /// For NotHex: the offending pair with "$" before it, as it stood.
    QString badPair;
};

/// Decodes one line, its terminator already removed. The first character,
/// the record mark, is not examined; every following pair of characters is
/// one hexadecimal byte.
ParseResult ParseHexLine(QByteArrayView line, HexRecord &record);

/// How loading a firmware file ended.
enum class LoadStatus {
    Complete,       ///< reached the end-of-file record or the last line
    OpenFailed,     ///< the file could not be opened; the image is untouched
    ReadFailed,     ///< reading stopped on an input error
    NotHex,         ///< a pair of characters is not a hexadecimal number
    ChecksumError,  ///< a record does not check out
    LineTooShort,   ///< a line too short to hold a record
    RecordTooLong,  ///< a line decodes to more bytes than a record holds
    OutOfImage,     ///< data for an offset beyond the image
};

struct LoadResult
{
    LoadStatus status = LoadStatus::Complete;
    int line = 0;          ///< the line loading stopped at, counted from 1
    QString message;       ///< what to show a person; empty when Complete
    int records = 0;       ///< records read and acted on
    int dataRecords = 0;
    qint64 lowest = -1;    ///< lowest and highest offset that data went to
    qint64 highest = -1;
    std::array<bool, ImagePages + 1> pagesWithData{};

    bool complete() const { return status == LoadStatus::Complete; }
    /// The platform's own errors (input and conversion) as against the
    /// loader's warnings about the file's content.
    bool isError() const;
};

/// The message for a checksum mismatch.
QString checkSumErrorText();

/// Loads an Intel HEX file into image: once the file is open every entry is
/// set to 0xFF, then data records fill it, 02 and 04 records move the base
/// offset, and 01 ends the file. Loading stops at the first problem; what was
/// stored before it stays.
LoadResult loadHexFile(const QString &path, FlashImage &image);
/// The same from an open device, read line by line from where it stands.
LoadResult loadHex(QIODevice &input, FlashImage &image);

} // namespace quarnel
