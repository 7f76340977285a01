/*
 * Matches a datagram's sender to an endpoint. The interface and the port are checked only when
 * set; IPv4-mapped senders count as IPv4.
 */
#include "link/transport.h"

namespace quarnel {

bool Endpoint::matches(const QHostAddress &sender, quint16 senderPort, int arrivedThrough) const
{
    if (interfaceIndex > 0 && arrivedThrough != interfaceIndex)
        return false;
    if (portMustMatch && senderPort != port)
        return false;
    return sender.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
}

} // namespace quarnel
