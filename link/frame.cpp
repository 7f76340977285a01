#include "link/frame.h"

namespace quarnel {

namespace {

// Each of the length and check fields carries 14 bits as two 7-bit groups,
// bit 7 forced on so that neither can be mistaken for a mark.
std::uint8_t lowGroup(unsigned value) { return std::uint8_t((value & 0xFF) | 0x80); }
std::uint8_t highGroup(unsigned value) { return std::uint8_t(((value >> 7) & 0xFF) | 0x80); }

bool mustEscape(std::uint8_t byte) { return byte >= 0x04 && byte <= 0x0B; }

} // namespace

bool EncodeFrame(std::span<const std::uint8_t> payload, QByteArray &frame, FrameError *error)
{
    frame.clear();
    if (error)
        *error = FrameError::None;
    if (payload.size() > std::size_t(MaxPayloadLength)) {
        if (error)
            *error = FrameError::PayloadTooLong;
        return false;
    }

    const auto length = unsigned(payload.size());
    // Written in place into room for the longest frame the payload can make
    // (every byte escaped), then cut to what was written.
    frame.resize(qsizetype(2 * payload.size() + FrameOverhead));
    char *out = frame.data();
    std::uint16_t sum = 0;
    auto put = [&](std::uint8_t byte, bool counted) {
        *out++ = char(byte);
        if (counted)
            sum = std::uint16_t(sum + byte);
    };

    put(StartMark, false);
    put(StartMark, false);
    put(lowGroup(length), true);
    put(highGroup(length), true);
    for (std::uint8_t byte : payload) {
        if (mustEscape(byte)) {
            put(EscapeMark, true);
            put(std::uint8_t(byte + 8), true);
        } else {
            put(byte, true);
        }
    }
    const unsigned check = std::uint16_t(0x10000 - sum);
    put(lowGroup(check), false);
    put(highGroup(check), false);
    put(EndMark, false);
    put(EndMark, false);
    frame.resize(out - frame.constData());
    return true;
}

int DecodeFrame(std::span<const std::uint8_t> raw, std::span<std::uint8_t> reply)
{
    if (raw.size() < 4)
        return 0;
    const int length = (raw[2] & 0x7F) + ((raw[3] & 0x7F) << 7);
    std::uint16_t sum = std::uint16_t(raw[2] + raw[3]);

    std::size_t i = 4;
    for (int j = 0; j < length; ++j, ++i) {
        if (i >= raw.size())
            return 0;
        std::uint8_t byte = raw[i];
        if (byte == EscapeMark) {
            if (++i >= raw.size())
                return 0;
            sum = std::uint16_t(sum + EscapeMark + raw[i]);
            byte = std::uint8_t(raw[i] - 8);
        } else {
            sum = std::uint16_t(sum + byte);
        }
        if (std::size_t(j) < reply.size())
            reply[std::size_t(j)] = byte;
    }

    if (i + 1 >= raw.size())
        return 0;
    const unsigned check = std::uint16_t(0x10000 - sum);
    if (raw[i] != lowGroup(check) || raw[i + 1] != highGroup(check))
        return 0;
    return length;
}

} // namespace quarnel
