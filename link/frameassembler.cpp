#include "link/frameassembler.h"

#include "link/frame.h"

namespace quarnel {

void FrameAssembler::AssembleBytes(std::span<const std::uint8_t> bytes)
{
    for (std::uint8_t b : bytes) {
        // A 0x05 never occurs inside a body, so the first of a pair of them
        // starts a frame; the second lands at index 1 where it belongs.
        if (b == StartMark && m_prevByte != StartMark)
            m_rawLength = 0;

        m_rawFrameBuffer[std::size_t(m_rawLength)] = b;
        if (m_rawLength < RawFrameLimit)
            ++m_rawLength;

        if (b == EndMark && m_prevByte == EndMark) {
            const int length = DecodeFrame(m_rawFrameBuffer, m_replyBuffer);
            if (length == 0) {
                ++m_exchangeErrors;
                if (m_onError)
                    m_onError(m_exchangeErrors);
                // The rest of the datagram is not trusted; the previous byte
                // stays an end mark.
                return;
            }
            if (m_onReply)
                m_onReply(length);
        }
        m_prevByte = b;
    }
}

} // namespace quarnel
