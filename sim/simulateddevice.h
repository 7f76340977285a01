#pragma once

#include "support/hexlog.h"
#include "link/frameassembler.h"

#include <QHostAddress>
#include <QObject>
#include <QRandomGenerator>

#include <vector>

class QUdpSocket;

namespace quarnel {

/// Ways the simulated device can misbehave; all off by default. Shares are
/// percentages of answers, drawn from one generator seeded with seed.
struct DeviceFaults
{
    quint32 seed = 1;
    int latencyMs = 0;            ///< every answer waits this long
    double dropShare = 0;         ///< answers never sent
    double duplicateShare = 0;    ///< answers sent twice
    double lateShare = 0;         ///< answers sent after lateMs more
    int lateMs = 1200;
    double badChecksumShare = 0;  ///< answers preceded by a frame with a bad checksum
    bool split = false;           ///< each answer split over two or three datagrams
    bool noise = false;           ///< junk bytes before each answer's frame
    int stopAfterWritePage = -1;  ///< silent (and not programming) after this page of a write run
    int stopAfterReadPage = -1;   ///< silent after this page of a read run
    int corruptPage = -1;         ///< one byte of this page changed on read-back
    int misnumberPage = -1;       ///< the read answer for this page names the next page
    int unlinkAfterProbes = -1;   ///< answer E4 instead of E6 from this probe on
    int unlinkAtPage = -1;        ///< an E4 before the answer to this page of every run
    bool mutePages = false;       ///< never answer a page (probes and versions still are)
    QHostAddress foreignFrom;     ///< forged answers from this address precede the real ones
};

struct DeviceSettings
{
    QHostAddress address;
    quint16 port = 3000;
    int version = 0x21;
    DeviceFaults faults;
};

/// A flash loader on a UDP port: answers probes, version queries, page
/// writes and reads with the same frames the real device uses.
class SimulatedDevice : public QObject
{
    Q_OBJECT

public:
    static constexpr int Pages = 480;

    explicit SimulatedDevice(const DeviceSettings &settings, QObject *parent = nullptr);
    ~SimulatedDevice() override;

    /// Binds the device's port. False with errorString() when it cannot.
    bool start();
    QString errorString() const { return m_error; }
    quint16 port() const;

    /// Starts the flash from a binary image (shorter images leave 0xFF after them).
    bool loadFlash(const QString &path);
    /// Writes the whole flash as a binary image.
    bool dumpFlash(const QString &path) const;
    bool setLog(const QString &path);

    const std::vector<std::uint8_t> &flash() const { return m_flash; }

signals:
    /// The program said goodbye (E5).
    void left();

private:
    void readPending();
    void handleFrame(int length);
    void answer(const QByteArray &payload);
    void sendLater(const QList<QByteArray> &datagrams, int delayMs, QUdpSocket *socket,
                   const QByteArray &logged);
    bool chance(double share);

    DeviceSettings m_settings;
    QUdpSocket *m_socket = nullptr;
    QUdpSocket *m_foreign = nullptr;
    FrameAssembler m_assembler;
    QRandomGenerator m_random;
    std::vector<std::uint8_t> m_flash;
    QHostAddress m_peer;
    quint16 m_peerPort = 0;
    HexLog m_log;
    QString m_error;

    // The run in progress: E3 starts one, its first page command tells which.
    enum class Run { None, Write, Read } m_run = Run::None;
    bool m_runStopped = false;
    int m_probes = 0;
    bool m_probed = false;
};

} // namespace quarnel
