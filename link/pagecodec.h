#pragma once

// Page commands and their answers: the code, the page number (high byte
// first), and for a write or a read answer the page's bytes. Every program
// and test that speaks pages builds and reads them here.

#include "image/flashimage.h"
#include "link/commands.h"

#include <cstdint>
#include <optional>
#include <span>

namespace quarnel {

/// The code and the page number.
inline constexpr int PageHeaderLength = 3;
/// A page write or a read answer: the header and one page.
inline constexpr int PageCommandLength = PageHeaderLength + PageSize;
/// Room for the longest command the programs send: a page write.
inline constexpr int CommandBufferSize = PageCommandLength;

/// The page number a page command or answer names; -1 when payload is
/// shorter than a header.
int pageNumberOf(std::span<const std::uint8_t> payload);

/// The page's bytes of a page write or read answer: the PageSize bytes after
/// the header. payload must hold at least PageCommandLength bytes (the
/// reply buffer always does; what lies beyond a short answer is what earlier
/// frames left there).
std::span<const std::uint8_t, PageSize> pageContentsOf(std::span<const std::uint8_t> payload);

/// Writes the header of a page command for code into out; returns its length.
int encodePageHeader(std::span<std::uint8_t> out, std::uint8_t code, int page);
/// A page write: header and contents; returns PageCommandLength.
int encodeWritePage(std::span<std::uint8_t> out, int page, std::span<const std::uint8_t, PageSize> contents);
/// A read request: the header alone; returns PageHeaderLength.
int encodeReadPage(std::span<std::uint8_t> out, int page);

/// A whole read answer: code E2, and at least a header and a page.
struct ReadAnswer {
    int page = 0;
    std::span<const std::uint8_t, PageSize> contents;
};
/// payload is exactly the frame's payload; nothing when it is not a whole
/// read answer.
std::optional<ReadAnswer> parseReadAnswer(std::span<const std::uint8_t> payload);

/// A page write as received: the page and its contents; nothing when the
/// payload is not exactly a page write.
struct WritePage {
    int page = 0;
    std::span<const std::uint8_t, PageSize> contents;
};
std::optional<WritePage> parseWritePage(std::span<const std::uint8_t> payload);

/// The page a write acknowledgement names: code E1 and at least a header.
/// Nothing for any other frame, which may still be the acknowledgement: any
/// good frame acknowledges a write.
std::optional<int> acknowledgedPage(std::span<const std::uint8_t> payload);

} // namespace quarnel
