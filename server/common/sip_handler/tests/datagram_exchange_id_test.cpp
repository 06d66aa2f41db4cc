// The name a datagram exchange carries in SIP trace lines: "local-port remote-port"
// with the addresses as text and "-" for a local address not set, and nothing else,
// whatever the stack held before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/tests/malloc_allocator.h"
#include "server/common/sip_handler/server_sip_handler_network_datagram_provider.h"
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

namespace
{

IpAddress address(const char* text)
{
    IpAddress a{};
    if (text == nullptr)
        ipAddressMakeInvalid(&a);
    else
        EXPECT_TRUE(ipAddressFromString(&a, text, strlen(text))) << text;
    return a;
}

// Leaves non-zero bytes in the stack below the caller's frame, where the next
// call's locals will be.
__attribute__((noinline)) void dirtyStack()
{
    volatile char area[16384];
    for (size_t i = 0; i < sizeof(area); ++i)
        area[i] = char(0x41 + i % 26);
    (void)area[0];
}

__attribute__((noinline)) std::string exchangeId(const IpAddress& local, unsigned local_port, const IpAddress& remote,
                                                 unsigned remote_port, size_t size = 128)
{
    char out[128];
    memset(out, 0x5a, sizeof(out));
    dirtyStack();
    ServerSipHandlerNetworkDatagramProvider::makeCallId(out, size, &local, local_port, &remote, remote_port);
    return std::string(out, strnlen(out, sizeof(out)));
}

struct IdCase
{
    const char* name;
    const char* local;
    unsigned local_port;
    const char* remote;
    unsigned remote_port;
    size_t size;
    const char* expected;
};

TEST(DatagramExchangeId, IsTheAddressesAndPortsAndNothingElse)
{
    const IdCase cases[] = {
        {"IPv4 both ends", "127.0.0.1", 5060, "127.0.0.2", 40123, 128, "127.0.0.1-5060 127.0.0.2-40123"},
        {"no local address", nullptr, 5060, "127.0.0.1", 5060, 128, "--5060 127.0.0.1-5060"},
        {"IPv6 both ends", "::1", 5060, "2001:db8::17", 5062, 128, "::1-5060 2001:db8::17-5062"},
        {"longest addresses", "2001:db8:1111:2222:3333:4444:5555:6666", 65535, "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff",
         65535, 128, "2001:db8:1111:2222:3333:4444:5555:6666-65535 2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff-65535"},
        // A short buffer keeps what fits, terminated.
        {"local part only fits", "127.0.0.1", 5060, "127.0.0.2", 5060, 15, "127.0.0.1-5060"},
        {"cut in the remote part", "127.0.0.1", 5060, "127.0.0.2", 5060, 20, "127.0.0.1-5060 127."},
    };
    for (const IdCase& c : cases)
        EXPECT_EQ(exchangeId(address(c.local), c.local_port, address(c.remote), c.remote_port, c.size), c.expected)
            << c.name;
}

void discard(void*, const IpAddress*, const IpAddress*, uint16_t, const char*, size_t) {}

// What a trace over UDP prints: every line of a sent datagram names the exchange by
// exactly that identifier, also with no local address.
TEST(DatagramExchangeId, TraceLinesOfASentDatagramCarryIt)
{
    MallocAllocator allocator;
    CaptureLogger log;
    ServerSipNetworkDatagramHost host;
    host.allocator = &allocator;
    host.logger = &log;
    ServerSipHandlerNetworkDatagramProvider* provider =
        ServerSipHandlerNetworkDatagramProvider::Create(host, discard, nullptr);
    ASSERT_NE(provider, nullptr);
    const std::string options = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    const IpAddress remote = address("127.0.0.1");
    struct
    {
        const char* local;
        std::string id;
    } cases[] = {{"127.0.0.1", "127.0.0.1-5060 127.0.0.1-5062"}, {nullptr, "--5060 127.0.0.1-5062"}};
    server_sip_traffic_trace_enabled = true;
    for (const auto& c : cases) {
        const size_t before = log.size();
        const IpAddress local = address(c.local);
        dirtyStack();
        provider->sendMessage(&local, &remote, 5062, options.data(), options.size());
        const std::vector<std::string> lines = log.lines();
        ASSERT_GT(lines.size(), before) << c.id;
        const std::string opening = "SIP trace #" + c.id + ">: outgoing SIP UDP data to 127.0.0.1:5062 from ";
        EXPECT_EQ(lines[before].compare(0, opening.size(), opening), 0) << lines[before];
        // The message's own lines too.
        const std::string prefix = "SIP trace #" + c.id + ">: ";
        for (size_t i = before + 1; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].compare(0, prefix.size(), prefix), 0) << lines[i];
    }
    server_sip_traffic_trace_enabled = false;
    provider->Destroy();
}

} // namespace
