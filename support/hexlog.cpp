/*
 * Writes timestamped lines to a file that open() truncates, also starting the clock behind each
 * stamp. Writes are unbuffered, and they are skipped while no file is open.
 */
#include "support/hexlog.h"

namespace quarnel {

bool HexLog::open(const QString &path)
{
    m_file.setFileName(path);
    m_clock.start();
    return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
}

QByteArray HexLog::stamp() const
{
    const qint64 us = m_clock.nsecsElapsed() / 1000;
    // Splits microseconds into seconds and a zero-padded six-digit fraction: 12345678 µs gives
    // "12.345678 ".
    return QStringLiteral("%1.%2 ").arg(us / 1000000).arg(us % 1000000, 6, 10, QLatin1Char('0')).toLatin1();
}

void HexLog::write(const QString &words, const QByteArray &bytes)
{
    if (isOpen())
        m_file.write(stamp() + words.toLatin1() + ' ' + bytes.toHex(' ') + '\n');
}

void HexLog::note(const QString &words)
{
    if (isOpen())
        m_file.write(stamp() + words.toLatin1() + '\n');
}

} // namespace quarnel
