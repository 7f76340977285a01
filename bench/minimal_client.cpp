// The protocol's limit, program side: the same 448 exchanges as an update
// (E3, 224 page writes, E3, 224 page reads), one blocking socket, no event
// loop, no display.
//
//   minimal_client DEVICE_ADDRESS PORT

#include "link/frame.h"
#include "link/frameassembler.h"
#include "link/pagecodec.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarnel;

// Drives a device through the same 448 exchanges as an update, over UDP with one blocking socket.
// It sends a start-run command, then 224 page writes, then another start-run command and 224 page
// reads. After each page it waits for one framed reply before sending the next page. `send` frames
// a payload with EncodeFrame and sends it as one datagram, and `await` feeds received datagrams to
// a FrameAssembler until its reply handler fires. The program exits with 1 at the first page left
// unanswered for a second, and with 0 once every page is answered.
int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: minimal_client DEVICE_ADDRESS PORT\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(std::uint16_t(std::atoi(argv[2])));
    ::inet_pton(AF_INET, argv[1], &device.sin_addr);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    // The socket is bound to the device's port number on any local address. The device answers to
    // the sender's address, so its replies arrive on this port.
    self.sin_port = device.sin_port;
    ::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
    // With a one-second receive timeout, recv fails instead of blocking forever, and `await` then
    // reports the page as unanswered.
    timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);

    FrameAssembler assembler;
    bool answered = false;
    // The handler runs for each complete reply frame. Only the reply's arrival counts; its
    // contents are never looked at.
    assembler.setReplyHandler([&](int) { answered = true; });
    auto send = [&](const std::uint8_t *payload, int length) {
        QByteArray frame;
        EncodeFrame(std::span(payload, std::size_t(length)), frame);
        ::sendto(fd, frame.constData(), std::size_t(frame.size()), 0, reinterpret_cast<sockaddr *>(&device),
                 sizeof device);
    };
    auto await = [&] {
        // Cleared first, so that only a reply completed during this wait can end it.
        answered = false;
        std::uint8_t datagram[2048];
        while (!answered) {
            const ssize_t got = ::recv(fd, datagram, sizeof datagram, 0);
            // A timeout or an error (got ≤ 0) ends the wait as unanswered.
            if (got <= 0)
                return false;
            // A datagram may carry only part of a frame, so reading goes on until the assembler
            // completes one.
            assembler.AssembleBytes(std::span(datagram, std::size_t(got)));
        }
        return true;
    };

    // Sized for 3 header bytes plus 256 data bytes.
    std::uint8_t command[259] = {};
    for (std::uint8_t code : {cmdWritePage, cmdReadPage}) {
        command[0] = cmdStartRun;
        // The start-run command is sent without waiting for any answer.
        send(command, 1);
        for (int page = 0; page < 224; ++page) {
            command[0] = code;
            // The page number goes big-endian into bytes 1 and 2, e.g. page 200 gives 0x00, 0xC8.
            command[1] = std::uint8_t(page >> 8);
            command[2] = std::uint8_t(page);
            for (int i = 0; i < 256; ++i)
                command[3 + i] = std::uint8_t(page + i);
            // A read sends only the 3-byte header, even though the data bytes are still filled in.
            send(command, code == cmdWritePage ? 259 : 3);
            if (!await()) {
                std::fprintf(stderr, "minimal_client: no answer for page %d\n", page);
                return 1;
            }
        }
    }
    return 0;
}
