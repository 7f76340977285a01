/*
 * Watches a descriptor with a QSocketNotifier, gathers bytes into lines in m_pending, and hands
 * each line to takeLine. takeLine picks the slot, passes the code to the station and reports the
 * answer. For a named path, a timer calls recheck every RecheckMs to reopen a lost scanner or to
 * notice that the path now names another file; standard input gets no timer. lose() and closeFd()
 * drop the descriptor, the notifier and any partial line. open() must come first.
 */
#include "cli/scanreader.h"

#include "cli/console.h"
#include "cli/reporting.h"
#include "support/printable.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

ScanReader::ScanReader(Station &station, Console &console, QObject *parent)
    : QObject(parent)
    , m_station(station)
    , m_console(console)
{
}

// Only a descriptor opened here is closed; standard input is left open.
ScanReader::~ScanReader()
{
    delete m_notifier;
    if (m_ownFd && m_fd >= 0)
        ::close(m_fd);
}

bool ScanReader::open(const QString &path)
{
    m_path = path;
    if (path == QLatin1String("-")) {
        // Standard input gets no recheck timer, so once lost or ended it is never read again.
        m_fd = 0;
        m_ownFd = false;
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &ScanReader::readable);
        return true;
    }
    if (!openPath(m_error))
        return false;
    m_recheck = new QTimer(this);
    connect(m_recheck, &QTimer::timeout, this, &ScanReader::recheck);
    m_recheck->start(RecheckMs);
    return true;
}

bool ScanReader::openPath(QString &error)
{
    // Read and write: a FIFO whose scanner closes it does not read as
    // its end, and opening never waits for a writer.
    const QByteArray name = QFile::encodeName(m_path);
    m_fd = ::open(name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Falls back to read-only when read-write is refused. O_NONBLOCK keeps each read from stalling
    // the event loop.
    if (m_fd < 0)
        m_fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (m_fd < 0) {
        error = qt_error_string(errno);
        return false;
    }
    m_ownFd = true;
    // Each open makes a new notifier; when recheck reopens, closeFd has already released the old
    // one.
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ScanReader::readable);
    return true;
}

void ScanReader::closeFd()
{
    // Maybe from inside the notifier's own signal: it goes once that is over.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->disconnect(this);
        m_notifier->deleteLater();
    }
    m_notifier = nullptr;
    if (m_ownFd && m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Dropping the partial line keeps a scan cut short by the loss from being joined to bytes from
    // the next scanner.
    m_pending.clear();
    m_discarding = false;
}

void ScanReader::lose(const QString &why)
{
    closeFd();
    m_console.error(
        QStringLiteral("quarnel-flash: scanner %1: %2; read again once it is back").arg(printable(m_path), why));
    m_station.setScannerLost(true);
}

// Without a descriptor, it tries to reopen quietly on each tick and speaks only on success, so a
// missing scanner is said once, by lose. With one, it compares the device and inode of the open
// descriptor with those the path names now.
void ScanReader::recheck()
{
    if (m_fd < 0) {
        QString error;
        if (!openPath(error))
            return;
        m_console.info(QStringLiteral("quarnel-flash: scanner %1: back").arg(printable(m_path)));
        m_station.setScannerLost(false);
        return;
    }
    // A device node or FIFO removed, or another made at its path (a
    // scanner plugged in again), is no longer what is read.
    struct stat held { };
    struct stat named { };
    // When the open descriptor cannot be examined, nothing is decided on this tick.
    if (::fstat(m_fd, &held) != 0)
        return;
    if (::stat(QFile::encodeName(m_path).constData(), &named) != 0) {
        lose(QStringLiteral("gone (%1)").arg(qt_error_string(errno)));
        return;
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        lose(QStringLiteral("replaced"));
        // Tries the new file at once rather than on the next tick; m_fd is now -1, so this call
        // takes the reopening branch.
        recheck();
    }
}

void ScanReader::readable()
{
    char chunk[1024];
    // Reads at most 1024 bytes per notification; bytes still waiting fire the notifier again.
    const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
    if (got == 0) {
        // A serial device hung up: its scanner was unplugged.
        struct stat held { };
        if (m_ownFd && ::fstat(m_fd, &held) == 0 && S_ISCHR(held.st_mode)) {
            lose(QStringLiteral("hung up"));
            return;
        }
        // Standard input or a file at its end: no more scans come from it.
        m_notifier->setEnabled(false);
        return;
    }
    if (got < 0) {
        // A read that would block or was interrupted just waits for the next notification. Other
        // errors give up only a descriptor of its own; on standard input they are ignored.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && m_ownFd)
            lose(qt_error_string(errno));
        return;
    }
    for (ssize_t i = 0; i < got; ++i) {
        const char c = chunk[i];
        // CR or LF ends a scan, so CR LF gives one line, and the empty line between the two is
        // skipped. A line end also ends the discarding of an overlong line.
        if (c == '\n' || c == '\r') {
            if (!m_discarding && !m_pending.isEmpty())
                takeLine(QString::fromUtf8(m_pending));
            m_pending.clear();
            m_discarding = false;
            continue;
        }
        if (m_discarding)
            continue;
        // A line reaching MaxLine bytes is dropped whole and said once, and the rest up to its end
        // is ignored. With 600 bytes and then LF, the 513th byte finds 512 pending and drops them
        // all.
        if (m_pending.size() >= MaxLine) {
            m_console.error(QStringLiteral("quarnel-flash: a scan longer than %1 bytes was dropped").arg(MaxLine));
            m_pending.clear();
            m_discarding = true;
            continue;
        }
        m_pending.append(c);
    }
}

// A line with a space is SLOT CODE; without one, only a one-slot station takes it as a bare code.
// The station's answer is then said on the console. UnknownSlot, and any answer not listed, falls
// through to the closing error.
void ScanReader::takeLine(const QString &raw)
{
    const QString line = raw.trimmed();
    if (line.isEmpty())
        return;
    int slot = -1;
    QString code = line;
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    // space is never 0, since the line was trimmed. Extra spaces before the code are removed when
    // the code is trimmed.
    if (space > 0) {
        const QString name = line.left(space);
        code = line.mid(space + 1).trimmed();
        slot = m_station.slotIndex(name);
        // Fixture tags are searched only when no target name matched, and the first slot carrying
        // the tag wins.
        for (int i = 0; slot < 0 && i < m_station.slotCount(); ++i) {
            if (m_station.slot(i).target.tags.value(QStringLiteral("fixture")) == name)
                slot = i;
        }
        if (slot < 0) {
            m_console.error(
                QStringLiteral("quarnel-flash: scan '%1': no slot %2").arg(printable(line), printable(name)));
            return;
        }
    } else if (m_station.slotCount() == 1) {
        slot = 0;
    } else {
        m_console.error(QStringLiteral("quarnel-flash: scan '%1': name the slot first (SLOT CODE), the station has %2")
                            .arg(printable(line))
                            .arg(m_station.slotCount()));
        return;
    }
    const QString who = m_station.slot(slot).name;
    switch (m_station.scan(slot, code)) {
    case Station::ScanOutcome::Taken:
        m_console.info(QStringLiteral("%1: board %2").arg(who, code));
        return;
    case Station::ScanOutcome::NoBoard:
        m_console.error(
            QStringLiteral("%1: scan %2 refused: no board waits for a label on this slot").arg(who, printable(code)));
        return;
    case Station::ScanOutcome::AlreadyScanned:
        m_console.error(QStringLiteral("%1: scan %2 refused: the board on this slot has its label already")
                            .arg(who, printable(code)));
        return;
    case Station::ScanOutcome::OnAnotherSlot: {
        const int other = m_station.slotWithLabel(code);
        m_console.error(QStringLiteral("%1: scan %2 refused: the board on slot %3 has this label")
                            .arg(who, printable(code), other >= 0 ? m_station.slot(other).name : QStringLiteral("?")));
        return;
    }
    case Station::ScanOutcome::Invalid:
        m_console.error(QStringLiteral("%1: scan %2 refused: not a label (printable, at most %3 characters%4)")
                            .arg(who, printable(code))
                            .arg(Station::MaxLabelLength)
                            .arg(m_station.policy().scanPattern.isEmpty()
                                     ? QString()
                                     : QStringLiteral(", matching %1").arg(m_station.policy().scanPattern)));
        return;
    case Station::ScanOutcome::UnknownSlot:
        break;
    }
    m_console.error(QStringLiteral("quarnel-flash: scan '%1': no such slot").arg(printable(line)));
}

} // namespace quarnel
