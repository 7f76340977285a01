#pragma once

// A network in memory for in-process tests of a station: a fixture per
// device address, each holding a board (a flash loader in the test) or
// nothing. What a link sends reaches the board at its endpoint's address;
// its answers reach the link attached there from the event loop, one per
// turn (or after a board's delay), as a socket would hand them over.

#include "link/commands.h"
#include "link/devicelink.h"
#include "link/transport.h"
#include "support/flashdevice.h"

#include <QHash>
#include <QTimer>

#include <map>
#include <memory>

namespace testsupport {

/// The wire of a board in memory: its script alone.
struct ScriptWire {
    std::function<QList<QByteArray>(const QByteArray &payload)> script;
};
using MemoryBoard = BasicFlashDevice<ScriptWire>;

/// A firmware image whose every page differs from an erased one.
inline const FlashImage &patternImage()
{
    static const auto image = [] {
        auto filled = std::make_unique<FlashImage>();
        for (std::size_t i = 0; i < filled->size(); ++i)
            (*filled)[i] = std::uint8_t((i * 7 + i / PageSize) & 0xFF);
        return filled;
    }();
    return *image;
}

/// A board that stores page 5 with one byte wrong, for its first attempts
/// writes of it: its read-back then differs from the file.
inline void misprogram(MemoryBoard &board, int attempts)
{
    auto left = std::make_shared<int>(attempts);
    board.bend = [left, &board](std::uint8_t code, int page, const QByteArray &answer) {
        if (code == quarnel::cmdWritePage && page == 5 && *left > 0) {
            --*left;
            (*board.flash)[std::size_t(5 * PageSize)] ^= 0xFF;
        }
        return answer;
    };
}

class MemoryNetwork : public quarnel::Transport {
public:
    struct Fixture {
        std::unique_ptr<MemoryBoard> board; ///< null: nothing attached
        int pageFrames = 0; ///< write and read frames it was sent, boards alike
        int probes = 0; ///< probes and version queries a board answered
        int frames = 0; ///< every frame sent to the fixture, a board on it or not
        int answerDelayMs = 0; ///< how long each answer takes
    };

    static QHostAddress address(int fixture) { return QHostAddress(quint32(0x0A000001 + fixture)); }
    Fixture &fixture(int index) { return m_fixtures[address(index).toIPv4Address()]; }
    /// Puts a fresh board on the fixture (its flash erased); returns it.
    MemoryBoard &attachBoard(int index)
    {
        fixture(index).board = std::make_unique<MemoryBoard>();
        return *fixture(index).board;
    }
    /// Takes the board off; it is returned, to be put back later.
    std::unique_ptr<MemoryBoard> removeBoard(int index) { return std::move(fixture(index).board); }
    void putBack(int index, std::unique_ptr<MemoryBoard> board) { fixture(index).board = std::move(board); }

    bool start() override { return true; }
    bool isStarted() const override { return true; }
    QString errorString() const override { return {}; }
    void attach(quarnel::DeviceLink &link, const quarnel::Endpoint &endpoint) override
    {
        m_links.insert(&link, Attached{endpoint, 0});
    }
    void detach(quarnel::DeviceLink &link) override { m_links.remove(&link); }

    bool send(quarnel::DeviceLink &link, const QByteArray &frameBytes, Stale stale) override
    {
        auto attached = m_links.find(&link);
        if (attached == m_links.end())
            return false;
        // Answers not yet handed over are dropped, as a socket's would be.
        if (stale == Stale::Drop)
            ++attached->generation;
        const quint32 at = attached->endpoint.address.toIPv4Address();
        Fixture &f = m_fixtures[at];
        const QByteArray payload = payloadOf(frameBytes);
        ++f.frames;
        if (!payload.isEmpty()
            && (quint8(payload[0]) == quarnel::cmdWritePage || quint8(payload[0]) == quarnel::cmdReadPage))
            ++f.pageFrames;
        if (!f.board || !f.board->device.script)
            return true;
        if (!payload.isEmpty()
            && (quint8(payload[0]) == quarnel::cmdProbe || quint8(payload[0]) == quarnel::cmdGetVersion))
            ++f.probes;
        const int generation = attached->generation;
        for (const QByteArray &answer : f.board->device.script(payload)) {
            auto hand = [this, linkPointer = &link, generation, answer] {
                const auto still = m_links.constFind(linkPointer);
                if (still != m_links.constEnd() && still->generation == generation)
                    linkPointer->deliver(bytes(answer));
            };
            if (f.answerDelayMs > 0)
                QTimer::singleShot(f.answerDelayMs, this, hand);
            else
                QMetaObject::invokeMethod(this, hand, Qt::QueuedConnection);
        }
        return true;
    }

private:
    struct Attached {
        quarnel::Endpoint endpoint;
        int generation = 0;
    };
    QHash<quarnel::DeviceLink *, Attached> m_links;
    std::map<quint32, Fixture> m_fixtures;
};

} // namespace testsupport
