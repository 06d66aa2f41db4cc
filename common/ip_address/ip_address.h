#pragma once

// One IPv4 or IPv6 address as a plain value. The port never lives here: it
// travels beside the address as a uint16_t in host byte order.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct IpAddress
{
    enum IP_ADDRESS_TYPE : uint32_t
    {
        IP_ADDRESS_INVALID = 0,
        IP_ADDRESS_V4 = 4,
        IP_ADDRESS_V6 = 6,
    };

    // Network byte order; IPv4 uses the first 4 bytes only.
    uint8_t address[16];
    IP_ADDRESS_TYPE type;
};

// Longest text form: a full IPv6 address without compression.
constexpr size_t IP_ADDRESS_MAX_TEXT_LENGTH = 39;

// Making and testing.
void ipAddressMakeInvalid(IpAddress* ip_address);
bool ipAddressIsValid(const IpAddress* ip_address);
void ipAddressMakeUnspecified(IpAddress* ip_address, IpAddress::IP_ADDRESS_TYPE type);
bool ipAddressIsUnspecified(const IpAddress* ip_address);
bool ipAddressIsLoopback(const IpAddress* ip_address);
bool ipAddressIsLinkLocal(const IpAddress* ip_address);

// Converting.
void ipAddressMapToV6(IpAddress* ip_address);
bool ipAddressIsV6MappedV4(IpAddress* out, const IpAddress* in);
void ipAddressFromInAddr(IpAddress* ip_address, const in_addr* addr);
void ipAddressFromInAddr(IpAddress* ip_address, const in6_addr* addr);
void ipAddressToInAddr(in_addr* addr, const IpAddress* ip_address);
void ipAddressToInAddr(in6_addr* addr, const IpAddress* ip_address);
void ipPortFromSockaddrStorage(IpAddress* ip_address, uint16_t* port, const sockaddr_storage* storage);
void ipPortToSockaddrStorage(sockaddr_storage* storage, const IpAddress* ip_address, uint16_t port);

// Comparing.
bool ipAddressesEqual(const IpAddress* a, const IpAddress* b);
int ipAddressCompare(const IpAddress* a, const IpAddress* b);
bool ipAddressesEqualType(const IpAddress* a, const IpAddress* b);

// Parsing. Counted text: no terminator is needed.
bool ipAddressFromString(IpAddress* ip_address, const char* text, size_t length);
bool ipAddressFromString(IpAddress* ip_address, const std::string& text);
bool ipAddressFromString(IpAddress* ip_address, uint16_t* port, const char* text, size_t length,
                         bool bracketsRequired);
bool parseGroup(uint16_t* value, const char** next, const char* text, size_t length);

// Printing. Writes no terminator; returns the characters written, or 0 when
// the text does not fit into size characters.
size_t ipAddressToString(char* buffer, size_t size, const IpAddress* ip_address);
std::string ipAddressToStdString(const IpAddress* ip_address);
std::string ipAddressToStdString(const IpAddress& ip_address);
