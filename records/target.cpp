/*
 * Builds a device's name, appending "%interface" to the address only when an interface is named.
 */
#include "records/target.h"

namespace quarnel {

QString deviceName(const QString &address, const QString &interfaceName)
{
    return interfaceName.isEmpty() ? address : address + QLatin1Char('%') + interfaceName;
}

QString DeviceTarget::name() const { return deviceName(address.toString(), interfaceName); }

} // namespace quarnel
