// Arbitrary datagram sequences into the frame assembler and decoder.
//
// Input: chunks, each a length byte then that many bytes, one datagram each.
// Every frame the assembler calls good must re-encode to a frame that
// decodes to the same payload.

#include "link/frame.h"
#include "link/frameassembler.h"

#include <cstdlib>
#include <memory>

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static auto assembler = std::make_unique<FrameAssembler>();
    static auto reply = std::make_unique<std::array<std::uint8_t, ReplyBufferSize>>();
    // A fresh assembler each time keeps runs reproducible from one input.
    *assembler = FrameAssembler();
    assembler->setReplyHandler([](int length) {
        if (length <= 0 || length > MaxPayloadLength)
            std::abort();
        const auto payload = std::span(assembler->ReplyBuffer()).first(std::size_t(length));
        QByteArray frame;
        if (!EncodeFrame(payload, frame))
            std::abort();
        const auto bytes
            = std::span(reinterpret_cast<const std::uint8_t *>(frame.constData()), std::size_t(frame.size()));
        if (DecodeFrame(bytes, *reply) != length || !std::equal(payload.begin(), payload.end(), reply->begin()))
            std::abort();
    });

    // The decoder alone, on the raw input.
    DecodeFrame(std::span(data, size), *reply);

    std::size_t at = 0;
    while (at < size) {
        const std::size_t chunk = std::min<std::size_t>(data[at], size - at - 1);
        assembler->AssembleBytes(std::span(data + at + 1, chunk));
        at += 1 + chunk;
    }
    return 0;
}
