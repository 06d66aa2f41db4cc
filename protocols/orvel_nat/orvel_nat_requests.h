#pragma once
// Requests to the NAT proxy. Each writer returns the request length, or -1
// when the request does not fit the buffer (or cannot be expressed); a -1
// request must not be sent.

#include <cstdint>

struct IpAddress;

namespace OrvelNat
{

// Longest name a request can carry: its length travels in one byte.
constexpr uint32_t kMaxNameLength = 255;

int writeDnsRequestA(uint8_t* buffer, uint32_t size, const char* name);
int writeDnsRequestAAAA(uint8_t* buffer, uint32_t size, const char* name);
int writeDnsRequestSrv(uint8_t* buffer, uint32_t size, const char* firstName, const char* secondName);
// 8 bytes for an IPv4 destination, 20 for IPv6; -1 for an invalid address.
int writeConnectRequest(uint8_t* buffer, uint32_t size, const IpAddress* address, uint16_t port);

} // namespace OrvelNat
