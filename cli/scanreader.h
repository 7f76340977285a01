#pragma once

#include "station/station.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace quarnel {

class Console;

/// Reads the boards' labels for a station as a barcode scanner sends them:
/// from a FIFO, a serial scanner's device (CDC mode) or standard input
/// ("-"), one line a scan: "SLOT CODE", or "CODE" when there is one slot.
/// A slot is named by its target's name or its fixture tag. Each scan goes
/// to Station::scan(); what became of it is said on the console.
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

private:
    void readable();

    Station &m_station;
    Console &m_console;
    int m_fd = -1;
    bool m_ownFd = false;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_pending;
    bool m_discarding = false;
    QString m_error;
};

} // namespace quarnel
