// SRV and TXT record data as a DNS server may send it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/dns_resolver/dns_record_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint16_t priority, weight, port;
    char target[Dns::kDnsNameSize];
    if (Dns::parseSrvRecord(data, size, &priority, &weight, &port, target)) {
        size_t length = strnlen(target, sizeof(target));
        if (length >= sizeof(target))
            __builtin_trap();
    }
    // The first byte picks the key length; the key is the next bytes as text.
    if (size > 0) {
        size_t keyLength = data[0] % 8;
        if (keyLength + 1 <= size) {
            std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
            std::string value;
            Dns::txtRecordValue(data + 1 + keyLength, size - 1 - keyLength, key.c_str(), &value);
            if (value.size() > size)
                __builtin_trap();
        }
    }
    return 0;
}
