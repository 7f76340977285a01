#pragma once

#include "image/flashimage.h"
#include "link/defaults.h"
#include "link/frameassembler.h"
#include "support/hexlog.h"

#include <QHostAddress>
#include <QObject>
#include <QRandomGenerator>

#include <memory>
#include <span>
#include <vector>

class QUdpSocket;

namespace quarnel {

/// Ways the simulated device can misbehave; all off by default. Shares are
/// percentages of answers, drawn from one generator seeded with seed.
struct DeviceFaults {
    quint32 seed = 1;
    int latencyMs = 0; ///< every answer waits this long
    int jitterMs = 0; ///< and a further 0 .. jitterMs, uniformly drawn
    int writeLatencyMs = 0; ///< answers to page writes wait this much more
    /// Writes of this page and later ones wait slowWriteLatencyMs instead of
    /// writeLatencyMs: a device whose programming slows down in mid-run.
    int slowWritesFromPage = -1;
    int slowWriteLatencyMs = 0;
    double dropShare = 0; ///< answers never sent
    /// A lost answer starts a burst of 1 .. dropBurst lost answers, its
    /// length uniformly drawn.
    int dropBurst = 1;
    double duplicateShare = 0; ///< answers sent twice
    double lateShare = 0; ///< answers sent after lateMs more
    int lateMs = 1200;
    double badChecksumShare = 0; ///< answers preceded by a frame with a bad checksum
    bool split = false; ///< each answer split over two or three datagrams
    bool noise = false; ///< junk bytes before each answer's frame
    int stopAfterWritePage = -1; ///< silent (and not programming) after this page of a write run
    int stopAfterReadPage = -1; ///< silent after this page of a read run
    int unwrittenPage = -1; ///< writes of this page acknowledged, its flash left as it was
    int corruptPage = -1; ///< one byte of this page changed on read-back
    int misnumberPage = -1; ///< the read answer for this page names the next page
    int unlinkAfterProbes = -1; ///< answer E4 instead of E6 from this probe on
    int unlinkAtPage = -1; ///< an E4 before the answer to this page of every run
    bool mutePages = false; ///< never answer a page (probes and versions still are)
    QHostAddress foreignFrom; ///< forged answers from this address precede the real ones
};

struct DeviceSettings {
    QHostAddress address;
    quint16 port = defaults::DevicePort;
    int version = defaults::LoaderVersion;
    DeviceFaults faults;
    /// Answers held back at once (latency, late answers); a flood of
    /// requests beyond this gets its answers dropped, not queued.
    int maxPendingAnswers = 256;
    /// Senders whose partial frames are kept apart; the one heard from
    /// least recently makes room for a new one.
    int maxPeers = 16;
};

/// A flash loader on a UDP port: answers probes, version queries, page
/// writes and reads with the same frames the real device uses.
///
/// Each sender's bytes are assembled on their own, so a stranger's partial
/// frames cannot spoil those of the program the device talks to, and every
/// answer goes to the sender of the request it answers. With a log open,
/// a read answer that a fault changed is preceded by a line "altered answer
/// to page P: ..." saying what was changed, written when the answer goes out.
class SimulatedDevice : public QObject {
    Q_OBJECT

public:
    static constexpr int Pages = ImagePages;

    explicit SimulatedDevice(const DeviceSettings &settings, QObject *parent = nullptr);
    ~SimulatedDevice() override;

    /// Binds the device's port. False with errorString() when it cannot.
    bool start();
    QString errorString() const { return m_error; }
    quint16 port() const;

    /// Starts the flash from a binary image (shorter images leave 0xFF after them).
    bool loadFlash(const QString &path);
    /// Starts the flash from an Intel HEX file, loaded as the updater loads
    /// its firmware: 0xFF wherever the file has no data. A file that does
    /// not load leaves the flash as it was; errorString() names the line.
    bool loadFlashFromHex(const QString &path);
    /// Writes the whole flash as a binary image.
    bool dumpFlash(const QString &path) const;
    bool setLog(const QString &path);

    const std::vector<std::uint8_t> &flash() const { return m_flash; }

    /// Answers waiting for their time to go out.
    int pendingAnswers() const { return m_pendingAnswers; }
    /// Answers dropped because maxPendingAnswers were already waiting.
    int droppedAnswers() const { return m_droppedAnswers; }
    /// Answers lost on purpose (dropShare and its bursts).
    int lostAnswers() const { return m_lostAnswers; }
    /// Senders with an assembler of their own (at most maxPeers).
    int peerCount() const { return int(m_peers.size()); }
    /// Datagrams received so far, from anyone.
    quint64 datagramsReceived() const { return m_datagrams; }

signals:
    /// The program said goodbye (E5).
    void left();

private:
    /// Where a request came from, and so where its answer goes.
    struct Sender {
        QHostAddress address;
        quint16 port = 0;
    };
    struct Peer {
        Sender sender;
        std::unique_ptr<FrameAssembler> assembler;
        quint64 lastHeard = 0;
    };

    void readPending();
    FrameAssembler &assemblerFor(const Sender &sender);
    void handleFrame(const Sender &sender, std::span<const std::uint8_t> reply, int length);
    /// altered, when not empty, says how a fault changed this answer.
    /// extraDelayMs is added to the latency, as a write's programming time.
    void answer(const Sender &to, const QByteArray &payload, const QString &altered = {}, int extraDelayMs = 0);
    /// Whether this answer is lost: a new burst or one still going on.
    bool lose();
    void sendLater(const Sender &to, const QList<QByteArray> &datagrams, int delayMs, QUdpSocket *socket,
                   const QByteArray &logged, const QString &altered);
    bool chance(double share);

    DeviceSettings m_settings;
    QUdpSocket *m_socket = nullptr;
    QUdpSocket *m_foreign = nullptr;
    std::vector<Peer> m_peers;
    quint64 m_datagrams = 0;
    QRandomGenerator m_random;
    std::vector<std::uint8_t> m_flash;
    HexLog m_log;
    QString m_error;
    int m_pendingAnswers = 0;
    int m_droppedAnswers = 0;
    int m_lostAnswers = 0;
    int m_burstLeft = 0; ///< answers still to lose in the current burst

    // The run in progress: E3 starts one, its first page command tells which.
    enum class Run { None, Write, Read } m_run = Run::None;
    bool m_runStopped = false;
    int m_probes = 0;
};

} // namespace quarnel
