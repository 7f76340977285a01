// The protocol's limit, device side: a flash loader in one blocking loop,
// nothing else. Logs like quarnel-devicesim ("sec.usec rx|tx payload-hex").
//
//   minimal_device ADDRESS PORT LOG

#include "link/frame.h"
#include "link/frameassembler.h"
#include "link/pagecodec.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace quarnel;

// Answers framed UDP commands in one blocking receive loop. It keeps a 480-page flash image of 256
// bytes per page in memory, which starts erased to 0xFF. Each datagram goes to a FrameAssembler,
// and for each complete frame the reply handler logs it, acts on its first byte, and sends a
// framed answer to the address the latest datagram came from. Every frame received or sent becomes
// one log line: the time since start, the direction, and at most the first three payload bytes.
// The loop never ends; the process runs until it is killed.
int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: minimal_device ADDRESS PORT LOG\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(std::uint16_t(std::atoi(argv[2])));
    ::inet_pton(AF_INET, argv[1], &self.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
        std::perror("bind");
        return 2;
    }
    std::FILE *log = std::fopen(argv[3], "w");
    // Line buffering puts each entry in the file as soon as its newline is written, which matters
    // because the program never closes the file.
    std::setvbuf(log, nullptr, _IOLBF, 0);
    std::fprintf(stderr, "minimal_device: listening\n");

    const auto start = std::chrono::steady_clock::now();
    auto note = [&](const char *direction, const std::uint8_t *payload, int length) {
        const auto us
            = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        // Seconds and microseconds are split, e.g. 2,500,123 µs is logged as "2.500123".
        std::fprintf(log, "%lld.%06lld %s", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000),
                     direction);
        // Only the command byte and the page number are logged, never the page data.
        for (int i = 0; i < length && i < 3; ++i)
            std::fprintf(log, " %02x", payload[i]);
        std::fputc('\n', log);
    };

    std::vector<std::uint8_t> flash(480 * 256, 0xFF);
    FrameAssembler assembler;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    auto reply = [&](const std::uint8_t *payload, int length) {
        QByteArray frame;
        EncodeFrame(std::span(payload, std::size_t(length)), frame);
        ::sendto(fd, frame.constData(), std::size_t(frame.size()), 0, reinterpret_cast<sockaddr *>(&peer), peerLength);
        note("tx", payload, length);
    };
    assembler.setReplyHandler([&](int length) {
        const auto &in = assembler.ReplyBuffer();
        note("rx", in.data(), length);
        std::uint8_t out[3 + 256];
        // The page number is read big-endian from bytes 1 and 2. A frame shorter than 3 bytes gets
        // page 0.
        const int page = length >= 3 ? in[1] * 256 + in[2] : 0;
        switch (in[0]) {
        case cmdProbe:
            // A probe is answered by echoing its first byte only.
            reply(in.data(), 1);
            break;
        case cmdGetVersion:
            out[0] = cmdGetVersion;
            out[1] = 0x21;
            reply(out, 2);
            break;
        case cmdWritePage:
            // The data is stored only for a full 259-byte frame with a page below 480. Either way
            // the first three bytes are echoed as the acknowledgement.
            if (length == 259 && page < 480)
                std::copy(in.begin() + 3, in.begin() + 259, flash.begin() + page * 256);
            reply(in.data(), 3);
            break;
        case cmdReadPage:
            std::copy(in.begin(), in.begin() + 3, out);
            // Reads wrap the page number modulo 480, e.g. page 500 reads page 20.
            std::copy(flash.begin() + (page % 480) * 256, flash.begin() + (page % 480 + 1) * 256, out + 3);
            reply(out, 259);
            break;
        // Unknown commands get no reply at all.
        default:
            break;
        }
    });

    std::uint8_t datagram[2048];
    for (;;) {
        // Reset before each receive, because recvfrom overwrites it with the actual address
        // length.
        peerLength = sizeof peer;
        const ssize_t got
            = ::recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&peer), &peerLength);
        // A failed receive is skipped, and the loop goes on waiting.
        if (got > 0)
            assembler.AssembleBytes(std::span(datagram, std::size_t(got)));
    }
}
