#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QString>

namespace quarnel {

/// A log of one line per datagram or frame: seconds since the log opened
/// (microseconds after the point), some words, then bytes in hex. Lines are
/// written through at once, so that a reader can follow the log live.
class HexLog {
public:
    bool open(const QString &path);
    bool isOpen() const { return m_file.isOpen(); }
    QString errorString() const { return m_file.errorString(); }
    /// "12.345678 words 05 05 81 ..."
    void write(const QString &words, const QByteArray &bytes);
    /// "12.345678 words" with no bytes.
    void note(const QString &words);

private:
    QByteArray stamp() const;

    QFile m_file;
    QElapsedTimer m_clock;
};

} // namespace quarnel
