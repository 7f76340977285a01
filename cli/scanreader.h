#pragma once

#include "station/station.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

namespace quarnel {

class Console;

/// Reads the boards' labels for a station as a barcode scanner sends them:
/// from a FIFO, a serial scanner's device (CDC mode) or standard input
/// ("-"), one line a scan: "SLOT CODE", or "CODE" when there is one slot.
/// A slot is named by its target's name or its fixture tag. Each scan goes
/// to Station::scan(); what became of it is said on the console.
///
/// A scanner unplugged (its device hung up, gone or replaced) or a FIFO
/// removed is lost: said once, told to the station, which tells the slots
/// waiting for a label, and looked for again every second, so that the
/// scanner plugged in again (or a FIFO made again) is read again.
class ScanReader : public QObject {
    Q_OBJECT

public:
    ScanReader(Station &station, Console &console, QObject *parent = nullptr);
    ~ScanReader() override;

    /// Opens path; false with errorString() when it cannot be.
    bool open(const QString &path);
    QString errorString() const { return m_error; }

    /// One line as a scanner sent it, without its end.
    void takeLine(const QString &line);

    /// The longest line read; a longer one is dropped, and said.
    static constexpr int MaxLine = 512;
    /// How often a lost scanner is looked for, and a FIFO or device
    /// checked for being the one at its path still.
    static constexpr int RecheckMs = 1000;

private:
    void readable();
    bool openPath(QString &error);
    void closeFd();
    void lose(const QString &why);
    void recheck();

    Station &m_station;
    Console &m_console;
    QString m_path;
    int m_fd = -1;
    bool m_ownFd = false;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_recheck = nullptr;
    QByteArray m_pending;
    bool m_discarding = false;
    QString m_error;
};

} // namespace quarnel
