#pragma once

#include <cstdint>

namespace quarnel {

// The first payload byte of every frame, in both directions.
inline constexpr std::uint8_t cmdWritePage = 0xE1; ///< E1, page high, page low, 256 bytes
inline constexpr std::uint8_t cmdReadPage = 0xE2; ///< E2, page high, page low
inline constexpr std::uint8_t cmdStartRun = 0xE3; ///< starts every write and read run
inline constexpr std::uint8_t cmdUnlink = 0xE4; ///< only ever answered by the device
inline constexpr std::uint8_t cmdLeave = 0xE5; ///< the program is going away
inline constexpr std::uint8_t cmdProbe = 0xE6; ///< discovery while not connected
inline constexpr std::uint8_t cmdGetVersion = 0xE7; ///< discovery while connected

} // namespace quarnel
