/*
 * Decides whether a relayed connection starts without a traversal header, and splits a 56-byte
 * header into two socket address storages. Each storage gets one 28-byte half copied unchanged,
 * after that half's leading family field has been checked.
 */
#include "common/network_socket_async/traversal_header.h"

#include <cstring>
#include <netinet/in.h>

namespace async_network {

bool traversal_direct_first_byte(uint8_t byte)
{
    return (byte >= 'A' && byte <= 'Z') || byte == 0x16;
}

namespace {

bool parse_half(const uint8_t* half, sockaddr_storage* out)
{
    sa_family_t family;
    // memcpy reads the family without assuming the half is aligned for sa_family_t.
    memcpy(&family, half, sizeof(family));
    if (family != AF_INET && family != AF_INET6)
        return false;
    // Zeroing first leaves every byte past the 28 copied ones at zero.
    memset(out, 0, sizeof(*out));
    memcpy(out, half, kTraversalHalfSize);
    return true;
}

} // namespace

bool parse_traversal_header(const uint8_t* data, size_t length, sockaddr_storage* local, sockaddr_storage* foreign)
{
    if (data == nullptr || length != kTraversalHeaderSize)
        return false;
    // If local fails, foreign is never touched. If only foreign fails, local has already been
    // filled even though the result is false.
    return parse_half(data, local) && parse_half(data + kTraversalHalfSize, foreign);
}

} // namespace async_network
