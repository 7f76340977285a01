// Arbitrary firmware files into the Intel HEX loader, and each of their
// lines into the line parser.

#include "image/hexloader.h"

#include <QBuffer>

#include <cstdlib>
#include <memory>

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static auto image = std::make_unique<FlashImage>();
    const QByteArray file = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));

    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    const LoadResult result = loadHex(buffer, *image);
    if (result.highest >= FlashImageSize || result.lowest > result.highest)
        std::abort();
    // A load that stopped says where, and a pair that is not hex is one.
    if (!result.complete() && result.line <= 0)
        std::abort();
    if (result.status == LoadStatus::NotHex && (result.badPair.isEmpty() || result.badPair.size() > 2))
        std::abort();

    HexRecord record;
    for (const QByteArray &line : file.split('\n')) {
        ParseHexLine(line, record);
        if (record.size < 0 || record.size > HexRecordSize)
            std::abort();
    }
    return 0;
}
