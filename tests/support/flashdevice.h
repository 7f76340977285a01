#pragma once

#include "image/flashimage.h"
#include "link/pagecodec.h"
#include "support/memorytransport.h"
#include "support/testsupport.h"

#include <memory>

namespace testsupport {

using namespace quarnel;

// A flash loader in the test: programs pages, returns them, and lets a test
// bend any answer. Wire is where it listens: a UDP socket on loopback
// (ScriptedDevice) or the in-memory transport.
template <typename Wire> struct BasicFlashDevice {
    BasicFlashDevice()
    {
        flash->fill(0xFF);
        device.script = [this](const QByteArray &payload) -> QList<QByteArray> {
            if (payload.isEmpty())
                return {};
            const auto code = std::uint8_t(payload[0]);
            const int page = pageNumberOf(bytes(payload));
            QByteArray answer;
            if (const auto write = parseWritePage(bytes(payload))) {
                ++writes;
                std::copy(write->contents.begin(), write->contents.end(), flash->begin() + page * PageSize);
                answer = payload.left(PageHeaderLength);
            } else if (code == cmdReadPage) {
                ++reads;
                answer = payload.left(PageHeaderLength)
                    + QByteArray(reinterpret_cast<const char *>(flash->data()) + page * PageSize, PageSize);
            } else if (code == cmdProbe) {
                return {frame(payload.left(1))};
            } else if (code == cmdGetVersion) {
                return {frame(QByteArray("\xE7") + char(version))};
            } else if (code == cmdStartRun) {
                ++starts;
                return startAnswer.isEmpty() ? QList<QByteArray>{} : QList{frame(startAnswer)};
            } else {
                return {};
            }
            if (bend)
                answer = bend(code, page, answer);
            if (answer.isEmpty())
                return {};
            return {frame(answer)};
        };
    }

    Wire device;
    std::unique_ptr<FlashImage> flash = std::make_unique<FlashImage>();
    /// Returns the answer to send instead (empty: send nothing).
    std::function<QByteArray(std::uint8_t code, int page, const QByteArray &answer)> bend;
    QByteArray startAnswer;
    int version = 0x21;
    int writes = 0;
    int reads = 0;
    int starts = 0;
};

using FlashDevice = BasicFlashDevice<ScriptedDevice>;
using MemoryFlashDevice = BasicFlashDevice<MemoryTransport>;

} // namespace testsupport
