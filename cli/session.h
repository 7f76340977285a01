#pragma once

#include "cli/options.h"
#include "cli/result.h"
#include "image/flashimage.h"

#include <QObject>

#include <memory>
#include <vector>

class QEventLoop;

namespace quarnel {

class Console;
class LineBoard;
class UdpTransport;

/// One run of quarnel-flash over its devices: one socket serves them all,
/// each device is looked for, updated as soon as it is found, read back and
/// judged on its own, with the same steps as the window's update.
class FlashSession : public QObject {
    Q_OBJECT

public:
    FlashSession(const FlashOptions &options, const FlashImage &image, Console &console, QObject *parent = nullptr);
    ~FlashSession() override;

    /// Binds the local port. Nothing is sent without it.
    bool bind();
    QString errorString() const;
    UdpTransport &transport() { return *m_transport; }

    /// Looks for every device and updates each; returns when all are done.
    QList<DeviceResult> run();
    /// Stops everything: each device is told goodbye at once, and each run
    /// ends at its next step. Safe to call more than once.
    void interrupt();
    bool interrupted() const { return m_interrupted; }

signals:
    /// A device's result is final.
    void deviceDone(const DeviceResult &result);

private:
    struct Unit;

    void startUpdate(Unit &unit);
    void giveUp(Unit &unit);
    void done(Unit &unit);
    void sayInterrupted(const Unit &unit) const;
    /// "192.168.1.200: " before a device's lines in a batch; nothing for one.
    QString prefixFor(const Unit &unit) const;

    FlashOptions m_options;
    const FlashImage &m_image;
    Console &m_console;
    std::unique_ptr<UdpTransport> m_transport;
    std::unique_ptr<LineBoard> m_board;
    std::vector<std::unique_ptr<Unit>> m_units;
    QEventLoop *m_loop = nullptr;
    int m_remaining = 0;
    bool m_interrupted = false;
};

} // namespace quarnel
