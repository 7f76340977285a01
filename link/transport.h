#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace quarnel {

class DeviceLink;

/// How frames reach devices and their answers come back: one medium shared
/// by the links of every device it serves. UdpTransport is one; a serial
/// line would be another beside it; the tests use one in memory. A device's
/// DeviceLink sends through it and is handed what its device sent.
class Transport : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    /// Makes the medium ready (binds the port, opens the line). Until it has
    /// succeeded nothing is sent.
    virtual bool start() = 0;
    virtual bool isStarted() const = 0;
    /// Why start() or the last send failed.
    virtual QString errorString() const = 0;

    /// What happens to what link's device sent that has arrived but has not
    /// yet been handed to the link, when a frame goes out.
    enum class Stale {
        Keep, ///< handed over as usual
        Drop, ///< dropped unread first: none of it can pass for the answer to this frame
    };
    /// Sends one encoded frame to link's device. False when the transport is
    /// not started, the link is not attached, or the system refused it.
    virtual bool send(DeviceLink &link, const QByteArray &frame, Stale stale) = 0;
    /// The link is going away: nothing more is sent for it or handed to it.
    virtual void detach(DeviceLink &link) = 0;
};

} // namespace quarnel
