#pragma once

#include "link/frame.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace quarnel {

/// The reply buffer holds the longest payload a frame can state.
inline constexpr int ReplyBufferSize = MaxPayloadLength;
/// Last index of the raw frame buffer: bytes past it overwrite this index.
inline constexpr int RawFrameLimit = 49153;

/// Finds frames in the received byte stream and decodes them.
///
/// A push-bytes state machine: it has no socket and no timer. State carries
/// over from one call to the next, so a frame may span datagrams or share one
/// with other frames. Each call stands for one datagram: after a bad frame
/// the rest of that call's bytes are dropped.
class FrameAssembler {
public:
    /// Called for each good frame; the payload is in ReplyBuffer[0 .. length-1].
    using ReplyHandler = std::function<void(int length)>;
    /// Called after each bad frame with the new error count.
    using ErrorHandler = std::function<void(int exchangeErrors)>;

    void setReplyHandler(ReplyHandler handler) { m_onReply = std::move(handler); }
    void setErrorHandler(ErrorHandler handler) { m_onError = std::move(handler); }

    /// Feeds the bytes of one datagram, in order.
    void AssembleBytes(std::span<const std::uint8_t> bytes);

    int ExchangeErrors() const { return m_exchangeErrors; }

    /// Payload of the last good frame. Bytes beyond its length keep what
    /// earlier frames left there; readers of a short answer see them.
    const std::array<std::uint8_t, ReplyBufferSize> &ReplyBuffer() const { return m_replyBuffer; }

private:
    std::array<std::uint8_t, RawFrameLimit + 1> m_rawFrameBuffer{};
    int m_rawLength = 0;
    std::uint8_t m_prevByte = 0;
    int m_exchangeErrors = 0;
    std::array<std::uint8_t, ReplyBufferSize> m_replyBuffer{};
    ReplyHandler m_onReply;
    ErrorHandler m_onError;
};

} // namespace quarnel
