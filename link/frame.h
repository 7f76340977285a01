#pragma once

#include <QByteArray>

#include <cstdint>
#include <span>

namespace quarnel {

inline constexpr std::uint8_t EscapeMark = 0x04;
inline constexpr std::uint8_t StartMark = 0x05;
inline constexpr std::uint8_t EndMark = 0x06;

/// The longest payload the 14-bit length field can state.
inline constexpr int MaxPayloadLength = 16383;
/// Bytes a frame adds around its body: two start marks, two length bytes,
/// two check bytes, two end marks.
inline constexpr int FrameOverhead = 8;

/// Why a payload was not framed.
enum class FrameError {
    None,
    PayloadTooLong, ///< longer than MaxPayloadLength, the most the length field can state
};

/// Wraps a payload into a frame: start marks, length, escaped body, checksum,
/// end marks. Returns false and leaves frame empty when the payload cannot be
/// framed; error, when given, then says why.
bool EncodeFrame(std::span<const std::uint8_t> payload, QByteArray &frame, FrameError *error = nullptr);

/// Decodes the frame that starts at raw[0] (its first start mark) into reply.
/// Returns the payload length when the checksum holds, 0 when the frame is bad
/// (a wrong checksum, a zero length, or a frame running off the end of raw).
/// Only reply[0 .. length-1] is written; later bytes keep what they held.
int DecodeFrame(std::span<const std::uint8_t> raw, std::span<std::uint8_t> reply);

} // namespace quarnel
