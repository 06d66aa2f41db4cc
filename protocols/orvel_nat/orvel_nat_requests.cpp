/*
 * Writes requests to the NAT proxy into caller buffers. Each request starts with one code byte.
 * DNS requests carry one or two names, each behind a length byte, and end with two zero bytes.
 * Connect requests carry the address length, the address and a big-endian port. Every check runs
 * before the first byte is written, so a -1 result leaves the buffer untouched.
 */
#include "protocols/orvel_nat/orvel_nat_requests.h"

#include <cstring>

#include "common/ip_address/ip_address.h"

namespace OrvelNat
{

namespace
{

enum RequestCode : uint8_t
{
    REQUEST_DNS_A = 0x00,
    REQUEST_DNS_AAAA = 0x01,
    REQUEST_DNS_SRV = 0x02,
    REQUEST_CONNECT_V4 = 0x04,
    REQUEST_CONNECT_V6 = 0x06,
};

// A name whose length does not fit its length byte would go out with a
// wrong length, so it is refused like a request that does not fit.
bool nameLength(const char* name, uint32_t* length)
{
    if (name == nullptr)
        return false;
    // The bound of kMaxNameLength + 1 keeps the scan to at most 256 bytes and still tells a
    // 255-character name from a longer one.
    size_t n = strnlen(name, kMaxNameLength + 1);
    if (n > kMaxNameLength)
        return false;
    *length = static_cast<uint32_t>(n);
    return true;
}

uint32_t putName(uint8_t* out, const char* name, uint32_t length)
{
    out[0] = static_cast<uint8_t>(length);
    memcpy(out + 1, name, length);
    return length + 1;
}

int writeDnsRequest(uint8_t code, uint8_t* buffer, uint32_t size, const char* name)
{
    uint32_t n = 0;
    // Room is the code byte, the length byte, n name bytes and two zero bytes, so "h.t" needs 3 +
    // 4 = 7 bytes.
    if (buffer == nullptr || !nameLength(name, &n) || size < n + 4)
        return -1;
    uint32_t at = 0;
    buffer[at++] = code;
    at += putName(buffer + at, name, n);
    buffer[at++] = 0;
    buffer[at++] = 0;
    return static_cast<int>(at);
}

} // namespace

int writeDnsRequestA(uint8_t* buffer, uint32_t size, const char* name)
{
    return writeDnsRequest(REQUEST_DNS_A, buffer, size, name);
}

int writeDnsRequestAAAA(uint8_t* buffer, uint32_t size, const char* name)
{
    return writeDnsRequest(REQUEST_DNS_AAAA, buffer, size, name);
}

int writeDnsRequestSrv(uint8_t* buffer, uint32_t size, const char* firstName, const char* secondName)
{
    uint32_t n1 = 0;
    uint32_t n2 = 0;
    // The code byte, two length bytes and two zero bytes add 5, so "ab" and "c" need 2 + 1 + 5 = 8
    // bytes.
    if (buffer == nullptr || !nameLength(firstName, &n1) || !nameLength(secondName, &n2) || size < n1 + n2 + 5)
        return -1;
    uint32_t at = 0;
    buffer[at++] = REQUEST_DNS_SRV;
    at += putName(buffer + at, firstName, n1);
    at += putName(buffer + at, secondName, n2);
    buffer[at++] = 0;
    buffer[at++] = 0;
    return static_cast<int>(at);
}

int writeConnectRequest(uint8_t* buffer, uint32_t size, const IpAddress* address, uint16_t port)
{
    if (buffer == nullptr || address == nullptr)
        return -1;
    uint32_t addressLength = 0;
    uint8_t code = 0;
    if (address->type == IpAddress::IP_ADDRESS_V4) {
        addressLength = 4;
        code = REQUEST_CONNECT_V4;
    } else if (address->type == IpAddress::IP_ADDRESS_V6) {
        addressLength = 16;
        code = REQUEST_CONNECT_V6;
    } else {
        return -1;
    }
    // The code, the length and two port bytes add 4 to the address, giving 8 bytes for IPv4 and 20
    // for IPv6.
    uint32_t total = addressLength + 4;
    if (size < total)
        return -1;
    buffer[0] = code;
    buffer[1] = static_cast<uint8_t>(addressLength);
    memcpy(buffer + 2, address->address, addressLength);
    // The high byte goes first, so port 5061 (0x13C5) is written as 0x13, 0xC5.
    buffer[2 + addressLength] = static_cast<uint8_t>(port >> 8);
    buffer[3 + addressLength] = static_cast<uint8_t>(port & 0xFF);
    return static_cast<int>(total);
}

} // namespace OrvelNat
