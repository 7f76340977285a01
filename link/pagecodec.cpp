/*
 * Builds and reads page commands in buffers the caller supplies, with no framing. A command is a
 * code and a high-byte-first page number, followed by one page for a write or a read answer. The
 * parsers check the code and the length, then return views into the payload, so their contents
 * stay valid only while that buffer is unchanged.
 */
#include "link/pagecodec.h"

#include <algorithm>

namespace quarnel {

int pageNumberOf(std::span<const std::uint8_t> payload)
{
    if (payload.size() < std::size_t(PageHeaderLength))
        return -1;
    // High byte first: the payload bytes 0x01 and 0x2C give page 300.
    return payload[1] * 256 + payload[2];
}

std::span<const std::uint8_t, PageSize> pageContentsOf(std::span<const std::uint8_t> payload)
{
    return payload.subspan(PageHeaderLength).first<PageSize>();
}

int encodePageHeader(std::span<std::uint8_t> out, std::uint8_t code, int page)
{
    out[0] = code;
    // Only the page's low 16 bits are kept: page 0x12345 is written as 0x23, 0x45.
    out[1] = std::uint8_t((page >> 8) & 0xFF);
    out[2] = std::uint8_t(page & 0xFF);
    return PageHeaderLength;
}

int encodeWritePage(std::span<std::uint8_t> out, int page, std::span<const std::uint8_t, PageSize> contents)
{
    encodePageHeader(out, cmdWritePage, page);
    std::copy(contents.begin(), contents.end(), out.begin() + PageHeaderLength);
    return PageCommandLength;
}

int encodeReadPage(std::span<std::uint8_t> out, int page) { return encodePageHeader(out, cmdReadPage, page); }

std::optional<ReadAnswer> parseReadAnswer(std::span<const std::uint8_t> payload)
{
    // A read answer may run past a header and a page, and the extra bytes are ignored; a write
    // must be exactly PageCommandLength long.
    if (payload.size() < std::size_t(PageCommandLength) || payload[0] != cmdReadPage)
        return std::nullopt;
    return ReadAnswer{pageNumberOf(payload), pageContentsOf(payload)};
}

std::optional<WritePage> parseWritePage(std::span<const std::uint8_t> payload)
{
    if (payload.size() != std::size_t(PageCommandLength) || payload[0] != cmdWritePage)
        return std::nullopt;
    return WritePage{pageNumberOf(payload), pageContentsOf(payload)};
}

std::optional<int> acknowledgedPage(std::span<const std::uint8_t> payload)
{
    if (payload.size() < std::size_t(PageHeaderLength) || payload[0] != cmdWritePage)
        return std::nullopt;
    return pageNumberOf(payload);
}

} // namespace quarnel
