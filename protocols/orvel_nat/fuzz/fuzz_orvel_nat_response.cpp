// Proxy answers from outside: the first byte picks a DNS or a connect
// exchange and the chunk size, the rest is fed until the parser stops.
#include <cstddef>
#include <cstdint>

#include "common/ip_address/ip_address.h"
#include "protocols/orvel_nat/orvel_nat_response_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    data++;
    size--;
    OrvelNat::ResponseParser parser;
    IpAddress addresses[2];
    OrvelNat::SrvResult srv[1];
    IpAddress source;
    uint16_t port = 0;
    if (control & 1)
        parser.expectDnsResponse(addresses, 2, srv, 1);
    else
        parser.expectConnectResponse(&source, &port);
    size_t chunk = (control >> 1) + 1u;
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < chunk ? size - at : chunk;
        uint32_t consumed = 0;
        if (!parser.processData(&consumed, data + at, static_cast<uint32_t>(n)))
            break;
        if (consumed > n)
            __builtin_trap();
        at += consumed;
        uint32_t result = 0, count = 0, targets = 0;
        if (parser.isConnectResponseComplete(&result) || parser.isDnsResponseComplete(&result, &count, &targets)) {
            // Start the other kind of exchange on what is left.
            if (control & 1)
                parser.expectConnectResponse(&source, &port);
            else
                parser.expectDnsResponse(addresses, 2, srv, 1);
            control ^= 1;
        }
    }
    return 0;
}
