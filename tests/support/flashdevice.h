#pragma once

#include "control/commands.h"
#include "image/flashimage.h"
#include "support/testsupport.h"

#include <memory>

namespace testsupport {

using namespace quarnel;

// A flash loader in the test: programs pages, returns them, and lets a test
// bend any answer.
struct FlashDevice {
    FlashDevice()
    {
        flash->fill(0xFF);
        device.script = [this](const QByteArray &payload) -> QList<QByteArray> {
            if (payload.isEmpty())
                return {};
            const auto code = std::uint8_t(payload[0]);
            const int page = payload.size() >= 3 ? std::uint8_t(payload[1]) * 256 + std::uint8_t(payload[2]) : -1;
            QByteArray answer;
            if (code == cmdWritePage && payload.size() == PageCommandLength) {
                ++writes;
                std::copy(payload.begin() + 3, payload.end(), flash->begin() + page * PageSize);
                answer = payload.left(3);
            } else if (code == cmdReadPage) {
                ++reads;
                answer = payload.left(3)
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

    ScriptedDevice device;
    std::unique_ptr<FlashImage> flash = std::make_unique<FlashImage>();
    /// Returns the answer to send instead (empty: send nothing).
    std::function<QByteArray(std::uint8_t code, int page, const QByteArray &answer)> bend;
    QByteArray startAnswer;
    int version = 0x21;
    int writes = 0;
    int reads = 0;
    int starts = 0;
};

} // namespace testsupport
