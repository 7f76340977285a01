#pragma once

#include "link/transport.h"

#include <QHostAddress>
#include <QMap>
#include <QString>

namespace quarnel {

/// One device to update, or one slot of a station: its address, the
/// interface it is reached through when the station has several links to
/// devices of one address, and the tags its records carry.
struct DeviceTarget {
    QHostAddress address;
    QString interfaceName; ///< empty: whichever interface the routes pick
    int interfaceIndex = 0;
    /// The device list's KEY=VALUE words for this target (fixture, line ...).
    QMap<QString, QString> tags;

    /// "192.168.1.200" or "192.168.1.200%eth1".
    QString name() const;
    /// Where its device answers on port: only its own address and port
    /// (and interface, when it names one) speak for it.
    Endpoint endpoint(quint16 port) const
    {
        return Endpoint{.address = address, .port = port, .interfaceIndex = interfaceIndex, .portMustMatch = true};
    }
    friend bool operator==(const DeviceTarget &, const DeviceTarget &) = default;
};

/// A device's name from its address and interface as a record has them:
/// "192.168.1.200", "192.168.1.200%eth1".
QString deviceName(const QString &address, const QString &interfaceName);

} // namespace quarnel
