/*
 * Sets a fresh socket's IPv6 traffic class or IPv4 DSCP from a service descriptor, chosen by the
 * address's family.
 */
#include "common/network_interface/network_interface_service_support.h"

#include "common/network_socket/network_socket.h"

void network_service_apply_traffic_class(NetworkSocket* socket, const IpAddress* address, uint32_t ipv4_dscp,
                                         uint32_t ipv6_tclass)
{
    // An IPv6 address never gets the IPv4 value, even when its own class is 0.
    if (address->type == IpAddress::IP_ADDRESS_V6) {
        if (ipv6_tclass)
            socket->setIPV6tclass(static_cast<int>(ipv6_tclass));
    } else if (ipv4_dscp) {
        socket->setIPV4dscp(static_cast<int>(ipv4_dscp));
    }
}
