/*
 * Simulates a flash loader on a UDP port. readPending feeds each datagram to the FrameAssembler
 * that assemblerFor keeps for its sender, and each complete frame reaches handleFrame, which
 * answers probes and version queries and writes or reads pages of the in-memory flash. Every
 * answer goes through answer, which applies the configured faults from one seeded generator, and
 * then through sendLater, which sends it at once or on a timer. The run state (m_run,
 * m_runStopped, m_probes) is shared by frames from all senders. start binds the sockets, and
 * nothing is received until it succeeds.
 */
#include "sim/simulateddevice.h"

#include "image/flashimage.h"
#include "image/hexloader.h"
#include "link/frame.h"
#include "link/pagecodec.h"
#include "words/hexwords.h"

#include <QNetworkDatagram>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <memory>

namespace quarnel {

namespace {

// Every answer is wrapped here, including the forged answers and the corrupted copies built in
// answer.
QByteArray encode(const QByteArray &payload)
{
    QByteArray frame;
    EncodeFrame({reinterpret_cast<const std::uint8_t *>(payload.constData()), std::size_t(payload.size())}, frame);
    return frame;
}

} // namespace

// The flash starts as Pages * PageSize bytes of 0xFF. The generator is seeded from faults.seed, so
// the same seed and the same requests draw the same faults.
SimulatedDevice::SimulatedDevice(const DeviceSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_socket(new QUdpSocket(this))
    , m_random(settings.faults.seed)
    , m_flash(std::size_t(Pages) * PageSize, 0xFF)
{
    connect(m_socket, &QUdpSocket::readyRead, this, &SimulatedDevice::readPending);
}

SimulatedDevice::~SimulatedDevice() = default;

bool SimulatedDevice::start()
{
    if (!m_socket->bind(m_settings.address, m_settings.port)) {
        m_error = QStringLiteral("cannot bind %1:%2: %3")
                      .arg(m_settings.address.toString())
                      .arg(m_settings.port)
                      .arg(m_socket->errorString());
        return false;
    }
    if (!m_settings.faults.foreignFrom.isNull()) {
        m_foreign = new QUdpSocket(this);
        // Port 0 lets the system pick any free port. Only the address matters, because it is the
        // source of forged answers.
        if (!m_foreign->bind(m_settings.faults.foreignFrom, 0)) {
            m_error = QStringLiteral("cannot bind the foreign address %1: %2")
                          .arg(m_settings.faults.foreignFrom.toString(), m_foreign->errorString());
            return false;
        }
    }
    return true;
}

quint16 SimulatedDevice::port() const { return m_socket->localPort(); }

bool SimulatedDevice::loadFlash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // At most the flash's size is read, so a longer file is cut off. A shorter file leaves the
    // bytes after it as they were.
    const QByteArray image = file.read(qint64(m_flash.size()));
    std::copy(image.begin(), image.end(), m_flash.begin());
    return true;
}

bool SimulatedDevice::loadFlashFromHex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    auto image = std::make_unique<FlashImage>();
    const LoadResult result = loadHex(file, *image);
    if (!result.complete()) {
        m_error = QStringLiteral("cannot load %1: %2").arg(path, hexLoadFailure(result));
        return false;
    }
    // The image is loaded into its own object first, so a failed load leaves m_flash untouched. An
    // image larger than the flash is cut to the flash's size.
    const auto size = std::min(m_flash.size(), image->size());
    std::copy_n(image->begin(), size, m_flash.begin());
    return true;
}

bool SimulatedDevice::dumpFlash(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Returns true only when every byte of the flash was written.
    return file.write(reinterpret_cast<const char *>(m_flash.data()), qint64(m_flash.size())) == qint64(m_flash.size());
}

bool SimulatedDevice::setLog(const QString &path)
{
    if (!m_log.open(path)) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, m_log.errorString());
        return false;
    }
    return true;
}

void SimulatedDevice::readPending()
{
    while (m_socket->hasPendingDatagrams()) {
        // Empty datagrams are skipped and not counted. m_datagrams also serves as the clock that
        // assemblerFor stamps into lastHeard.
        const QNetworkDatagram datagram = m_socket->receiveDatagram(MaxPayloadLength);
        if (datagram.data().isEmpty())
            continue;
        ++m_datagrams;
        const Sender sender{datagram.senderAddress(), quint16(datagram.senderPort())};
        const QByteArray data = datagram.data();
        assemblerFor(sender).AssembleBytes(
            {reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size())});
    }
}

// Finds the sender by a linear search on port and address, and refreshes its lastHeard. A new
// sender gets a new assembler. When maxPeers are already kept, the one with the smallest lastHeard
// is evicted first; a maxPeers of 0 or less counts as 1.
FrameAssembler &SimulatedDevice::assemblerFor(const Sender &sender)
{
    for (Peer &peer : m_peers) {
        if (peer.sender.port == sender.port && peer.sender.address.isEqual(sender.address)) {
            peer.lastHeard = m_datagrams;
            return *peer.assembler;
        }
    }
    // A new sender. Never called from inside an assembler, so the one
    // evicted here is not in use.
    if (m_peers.size() >= std::size_t(std::max(1, m_settings.maxPeers))) {
        const auto oldest = std::min_element(m_peers.begin(), m_peers.end(),
                                             [](const Peer &a, const Peer &b) { return a.lastHeard < b.lastHeard; });
        m_peers.erase(oldest);
    }
    auto assembler = std::make_unique<FrameAssembler>();
    // The raw pointer stays valid when m_peers reallocates, because the assembler itself lives on
    // the heap and only its unique_ptr moves.
    FrameAssembler *raw = assembler.get();
    assembler->setReplyHandler([this, sender, raw](int length) { handleFrame(sender, raw->ReplyBuffer(), length); });
    assembler->setErrorHandler([this](int) { m_log.note(QStringLiteral("rx bad frame")); });
    m_peers.push_back({sender, std::move(assembler), m_datagrams});
    return *raw;
}

// share is a percentage drawn from [0, 100). A share of 0 never fires, 100 always fires, and 25
// fires for about a quarter of the calls.
bool SimulatedDevice::chance(double share) { return share > 0 && m_random.bounded(100.0) < share; }

// Handles one complete frame. The first byte is the command, and pageNumberOf gives the page, or a
// negative value for a frame that is not a valid page command.
void SimulatedDevice::handleFrame(const Sender &sender, std::span<const std::uint8_t> reply, int length)
{
    const QByteArray payload(reinterpret_cast<const char *>(reply.data()), length);
    m_log.write(QStringLiteral("rx"), payload);

    const DeviceFaults &faults = m_settings.faults;
    const std::uint8_t code = reply[0];
    const auto received = reply.first(std::size_t(length));
    const int page = pageNumberOf(received);

    switch (code) {
    case cmdProbe:
        ++m_probes;
        // With unlinkAfterProbes = 2, probes 1 and 2 are answered normally, and every later probe
        // gets cmdUnlink.
        if (faults.unlinkAfterProbes >= 0 && m_probes > faults.unlinkAfterProbes)
            answer(sender, QByteArray(1, char(cmdUnlink)));
        else
            answer(sender, QByteArray(1, char(cmdProbe)));
        return;
    case cmdGetVersion:
        answer(sender, QByteArray(1, char(cmdGetVersion)) + char(m_settings.version));
        return;
    // Resets the run so that its next page command decides its type. Nothing is answered.
    case cmdStartRun:
        m_run = Run::None;
        m_runStopped = false;
        return;
    case cmdLeave:
        m_run = Run::None;
        emit left();
        return;
    case cmdWritePage:
    case cmdReadPage:
        break;
    default:
        return;
    }

    if (page < 0)
        return;
    // Only the first page command after a reset sets the run type. Later commands of the other
    // kind do not change it, so stopAfter is taken from that first kind.
    if (m_run == Run::None)
        m_run = code == cmdWritePage ? Run::Write : Run::Read;
    // A stopped or muted run answers nothing, and a write is not programmed because this returns
    // before the copy.
    if (m_runStopped || faults.mutePages)
        return;

    // The answer starts with the request's own page header. For a write, that header is the whole
    // answer.
    QByteArray answerPayload = payload.left(PageHeaderLength);
    QString altered;
    if (code == cmdWritePage) {
        const auto write = parseWritePage(received);
        if (!write)
            return;
        // A write to unwrittenPage, or to a page beyond the flash, is still acknowledged but
        // changes nothing.
        if (page == faults.unwrittenPage)
            m_log.note(QStringLiteral("write of page %1 acknowledged, not programmed").arg(page));
        else if (page < Pages)
            std::copy(write->contents.begin(), write->contents.end(),
                      m_flash.begin() + std::ptrdiff_t(page) * PageSize);
    } else {
        // A read beyond the flash answers 0xFF bytes.
        QByteArray contents(PageSize, char(0xFF));
        if (page < Pages)
            contents = QByteArray(reinterpret_cast<const char *>(m_flash.data()) + page * PageSize, PageSize);
        QStringList changes;
        if (page == faults.corruptPage) {
            // XOR with 0x5A always changes the byte; for example, 0xFF becomes 0xA5. The change is
            // logged only when the answer is sent.
            const int at = int(m_random.bounded(PageSize));
            const auto was = std::uint8_t(contents[at]);
            contents[at] = char(was ^ 0x5A);
            changes.append(QStringLiteral("byte %1 changed from %2 to %3")
                               .arg(at)
                               .arg(was, 2, 16, QLatin1Char('0'))
                               .arg(std::uint8_t(contents[at]), 2, 16, QLatin1Char('0')));
        }
        if (page == faults.misnumberPage) {
            // Rewrites only the header copied into the answer, so the contents still come from the
            // page that was asked for.
            encodePageHeader(std::span(reinterpret_cast<std::uint8_t *>(answerPayload.data()), PageHeaderLength),
                             cmdReadPage, page + 1);
            changes.append(QStringLiteral("names page %1").arg(page + 1));
        }
        if (!changes.isEmpty())
            altered = QStringLiteral("altered answer to page %1: %2").arg(page).arg(changes.join(QStringLiteral(", ")));
        answerPayload += contents;
    }

    // Programming takes its time; reading does not.
    int programmingMs = 0;
    // With slowWritesFromPage = 10, writes of pages 10 and up wait slowWriteLatencyMs, and earlier
    // pages wait writeLatencyMs. Reads add nothing.
    if (code == cmdWritePage)
        programmingMs = faults.slowWritesFromPage >= 0 && page >= faults.slowWritesFromPage ? faults.slowWriteLatencyMs
                                                                                            : faults.writeLatencyMs;
    // The unlink is a separate answer with its own loss, faults and delay, and it gets no
    // programming time. With jitter, lateness or loss, it can still arrive after the page's answer
    // or not at all.
    if (page == faults.unlinkAtPage)
        answer(sender, QByteArray(1, char(cmdUnlink)));
    answer(sender, answerPayload, altered, programmingMs);

    // The page that reaches stopAfter is still answered. With stopAfterWritePage = 5, pages 0 to 5
    // get answers, and after that the device stays silent until cmdStartRun.
    const int stopAfter = m_run == Run::Write ? faults.stopAfterWritePage : faults.stopAfterReadPage;
    if (stopAfter >= 0 && page >= stopAfter)
        m_runStopped = true;
}

// No new draw is made while a burst lasts. With dropBurst = 3, a drop sets m_burstLeft to 0, 1 or
// 2, so 1 to 3 answers are lost in a row.
bool SimulatedDevice::lose()
{
    if (m_burstLeft > 0) {
        --m_burstLeft;
    } else if (chance(m_settings.faults.dropShare)) {
        // This one and 0 .. dropBurst - 1 more.
        if (m_settings.faults.dropBurst > 1)
            m_burstLeft = int(m_random.bounded(quint32(m_settings.faults.dropBurst)));
    } else {
        return false;
    }
    ++m_lostAnswers;
    return true;
}

// Loss is decided first, so a lost answer draws no further faults and gets no forged copy.
void SimulatedDevice::answer(const Sender &to, const QByteArray &payload, const QString &altered, int extraDelayMs)
{
    const DeviceFaults &faults = m_settings.faults;
    if (lose())
        return;

    QList<QByteArray> frames;
    if (chance(faults.badChecksumShare)) {
        QByteArray bad = encode(payload);
        // Flips the lowest bit of the fourth byte from the end. This corrupted copy is sent ahead
        // of the good frame.
        bad[bad.size() - 4] = char(bad[bad.size() - 4] ^ 0x01);
        frames.append(bad);
    }
    frames.append(encode(payload));
    if (chance(faults.duplicateShare))
        frames.append(encode(payload));

    QList<QByteArray> datagrams;
    // Each frame is taken by value, so prepending junk does not change the list.
    for (QByteArray frame : frames) {
        if (faults.noise) {
            // Junk without marks: dropped when the frame's start mark comes.
            QByteArray junk(1 + int(m_random.bounded(12)), Qt::Uninitialized);
            for (auto &b : junk) {
                do
                    b = char(m_random.bounded(256));
                while (b == char(StartMark) || b == char(EndMark));
            }
            frame.prepend(junk);
        }
        if (faults.split && frame.size() >= 3) {
            // Two or three pieces, cut at distinct places.
            const int pieces = 2 + int(m_random.bounded(2));
            QList<int> cuts;
            while (cuts.size() < pieces - 1) {
                // Each cut falls in [1, size - 1], so every piece is non-empty. A size of at least
                // 3 guarantees two distinct cuts exist. For example, size 10 with cuts {4, 7}
                // gives bytes 0–3, 4–6 and 7–9.
                const int cut = 1 + int(m_random.bounded(int(frame.size()) - 1));
                if (!cuts.contains(cut))
                    cuts.append(cut);
            }
            std::sort(cuts.begin(), cuts.end());
            int at = 0;
            for (int cut : cuts) {
                datagrams.append(frame.mid(at, cut - at));
                at = cut;
            }
            datagrams.append(frame.mid(at));
        } else {
            datagrams.append(frame);
        }
    }

    int delay = faults.latencyMs + extraDelayMs + (chance(faults.lateShare) ? faults.lateMs : 0);
    // Jitter may let a later answer overtake an earlier one, as on a real link.
    if (faults.jitterMs > 0)
        delay += int(m_random.bounded(quint32(faults.jitterMs) + 1));
    // The forged payload has its byte 3 inverted, and it is followed by an unlink frame. Both go
    // out from the foreign socket with the same delay, and nothing is logged for them.
    if (m_foreign) {
        // A stranger on the network answers first, with something harmful.
        QByteArray forged = payload;
        if (forged.size() > 3)
            forged[3] = char(forged[3] ^ 0xFF);
        sendLater(to, {encode(forged), encode(QByteArray(1, char(cmdUnlink)))}, delay, m_foreign, {}, {});
    }
    sendLater(to, datagrams, delay, m_socket, payload, altered);
}

// Logging happens when the datagrams go out, so the log follows send order, not request order.
void SimulatedDevice::sendLater(const Sender &to, const QList<QByteArray> &datagrams, int delayMs, QUdpSocket *socket,
                                const QByteArray &logged, const QString &altered)
{
    auto send = [this, datagrams, socket, to, logged, altered] {
        for (const QByteArray &datagram : datagrams)
            socket->writeDatagram(datagram, to.address, to.port);
        if (!altered.isEmpty())
            m_log.note(altered);
        if (!logged.isEmpty())
            m_log.write(QStringLiteral("tx"), logged);
    };
    // Undelayed answers bypass the pending count and the maxPendingAnswers limit.
    if (delayMs <= 0) {
        send();
        return;
    }
    // What is held back is bounded: a sender that floods the device with
    // requests loses answers instead of growing the device's memory.
    if (m_pendingAnswers >= m_settings.maxPendingAnswers) {
        ++m_droppedAnswers;
        m_log.note(QStringLiteral("dropped answer: %1 held back already, %2 dropped so far")
                       .arg(m_pendingAnswers)
                       .arg(m_droppedAnswers));
        return;
    }
    ++m_pendingAnswers;
    // Precise: a coarse timer may fire a little early, and an answer must
    // never come sooner than its delay says.
    QTimer::singleShot(delayMs, Qt::PreciseTimer, socket, [this, send] {
        --m_pendingAnswers;
        send();
    });
}

} // namespace quarnel
