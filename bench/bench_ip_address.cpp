// ipAddressToString runs inside every %I conversion of every log line, so it
// must stay allocation-free and cheap; parsing runs per SIP/SDP address.
#include "common/ip_address/ip_address.h"

#include <benchmark/benchmark.h>

#include <cstring>

// Formats an IPv4 address into a 64-byte stack buffer. DoNotOptimize keeps the result so the call
// is not dropped.
static void BM_IpAddressToStringV4(benchmark::State& state)
{
    IpAddress a;
    // 15 is the length of the literal.
    ipAddressFromString(&a, "192.168.100.200", 15);
    char buffer[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(ipAddressToString(buffer, sizeof(buffer), &a));
    }
}
BENCHMARK(BM_IpAddressToStringV4);

// The same formatting for an IPv6 address whose text has a compressed run of zero groups.
static void BM_IpAddressToStringV6(benchmark::State& state)
{
    IpAddress a;
    const char text[] = "2001:db8:85a3::8a2e:370:7334";
    ipAddressFromString(&a, text, std::strlen(text));
    char buffer[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(ipAddressToString(buffer, sizeof(buffer), &a));
    }
}
BENCHMARK(BM_IpAddressToStringV6);

// Parses a bracketed IPv6 address with port 5061 into an address and a port on each iteration.
static void BM_IpAddressFromStringWithPort(benchmark::State& state)
{
    const char text[] = "[2001:db8:85a3::8a2e:370:7334]:5061";
    IpAddress a;
    uint16_t port = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ipAddressFromString(&a, &port, text, std::strlen(text), false));
    }
}
BENCHMARK(BM_IpAddressFromStringWithPort);
