#include "records/target.h"

namespace quarnel {

QString DeviceTarget::name() const
{
    return interfaceName.isEmpty() ? address.toString() : address.toString() + QLatin1Char('%') + interfaceName;
}

} // namespace quarnel
