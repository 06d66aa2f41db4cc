// The 56-byte header that the loopback SIP relay puts before a relayed connection:
// the connection's local and foreign socket addresses, 28 bytes each, in the host's
// own sockaddr layout (IPv4 padded with zeros).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace async_network {

constexpr size_t kTraversalHeaderSize = 56;
constexpr size_t kTraversalHalfSize = kTraversalHeaderSize / 2;

// A connection that starts like SIP (upper-case letter) or TLS (0x16) carries no header.
bool traversal_direct_first_byte(uint8_t byte);

// Splits a header into zero-filled storages. False when the length is wrong or either
// half is not an IPv4 or IPv6 address: the connection is then dropped.
bool parse_traversal_header(const uint8_t* data, size_t length, sockaddr_storage* local,
                            sockaddr_storage* foreign);

} // namespace async_network
