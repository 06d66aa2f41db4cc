#include "common/ip_address/ip_address.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Any text must either fail or give an address whose printed form parses back
// to the same address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    IpAddress a;
    ipAddressMakeInvalid(&a);
    if (ipAddressFromString(&a, text, size)) {
        char buffer[IP_ADDRESS_MAX_TEXT_LENGTH];
        const size_t n = ipAddressToString(buffer, sizeof(buffer), &a);
        if (n == 0) {
            std::abort();
        }
        IpAddress back;
        if (!ipAddressFromString(&back, buffer, n) || !ipAddressesEqual(&a, &back)) {
            std::abort();
        }
    }
    uint16_t port = 0;
    ipAddressFromString(&a, &port, text, size, (size & 1) != 0);
    return 0;
}
