// Feeds arbitrary first bytes of a relayed connection to the traversal-header parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include "common/network_socket_async/traversal_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace async_network;
    if (size > 0)
        (void)traversal_direct_first_byte(data[0]);
    sockaddr_storage local;
    sockaddr_storage foreign;
    if (parse_traversal_header(data, size, &local, &foreign)) {
        // An accepted header always names an IPv4 or IPv6 address on both sides.
        if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
            (foreign.ss_family != AF_INET && foreign.ss_family != AF_INET6))
            __builtin_trap();
        if (memcmp(&local, data, kTraversalHalfSize) != 0 ||
            memcmp(&foreign, data + kTraversalHalfSize, kTraversalHalfSize) != 0)
            __builtin_trap();
    }
    return 0;
}
