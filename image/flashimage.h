#pragma once

#include <array>
#include <cstdint>

namespace quarnel {

/// Bytes in one page, the unit of flash transfer.
inline constexpr int PageSize = 256;
/// Entries of a flash image: offsets 0 to 0x1E000.
inline constexpr int FlashImageSize = 0x1E001;
/// Pages that fit whole into an image (0 .. 479).
inline constexpr int ImagePages = FlashImageSize / PageSize;
/// The pages an update writes and reads back.
inline constexpr int FirstUpdatePage = 0;
inline constexpr int LastUpdatePage = 223;

/// One byte per flash byte, all zeros until something fills it.
using FlashImage = std::array<std::uint8_t, FlashImageSize>;

} // namespace quarnel
