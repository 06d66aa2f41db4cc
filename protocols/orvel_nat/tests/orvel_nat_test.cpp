// The NAT proxy's wire format both ways: request bytes, and answers parsed
// whole and in pieces down to one byte per call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ip_address/ip_address.h"
#include "protocols/orvel_nat/orvel_nat_requests.h"
#include "protocols/orvel_nat/orvel_nat_response_parser.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// A text that does not parse records a test failure and returns the zeroed address.
IpAddress address(const char* text)
{
    IpAddress a{};
    EXPECT_TRUE(ipAddressFromString(&a, std::string(text)));
    return a;
}

std::string text(const IpAddress& a)
{
    return ipAddressToStdString(&a);
}

// A -1 result becomes an empty vector, so a refused write never equals the expected bytes.
Bytes written(int length, const uint8_t* buffer)
{
    return length < 0 ? Bytes{} : Bytes(buffer, buffer + length);
}

TEST(OrvelNatRequests, ConnectRequestsCarryFamilyAddressAndBigEndianPort)
{
    uint8_t buffer[1000];
    IpAddress v4 = address("192.0.2.10");
    EXPECT_EQ(written(OrvelNat::writeConnectRequest(buffer, sizeof(buffer), &v4, 5061), buffer),
              (Bytes{0x04, 0x04, 0xC0, 0x00, 0x02, 0x0A, 0x13, 0xC5}));

    IpAddress v6 = address("2001:db8::1");
    // 2001:db8::1 fills 16 bytes after code 0x06 and length 0x10, and 5060 ends it as 13 C4, 20
    // bytes in all.
    Bytes expected{0x06, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x13, 0xC4};
    EXPECT_EQ(written(OrvelNat::writeConnectRequest(buffer, sizeof(buffer), &v6, 5060), buffer), expected);

    // Exactly enough room is enough; one byte less is refused.
    EXPECT_EQ(OrvelNat::writeConnectRequest(buffer, 8, &v4, 1), 8);
    // An IPv4 request needs 4 + 4 = 8 bytes.
    EXPECT_EQ(OrvelNat::writeConnectRequest(buffer, 7, &v4, 1), -1);
    // An IPv6 request needs 16 + 4 = 20 bytes.
    EXPECT_EQ(OrvelNat::writeConnectRequest(buffer, 19, &v6, 1), -1);
    IpAddress invalid{};
    ipAddressMakeInvalid(&invalid);
    // An address that is neither IPv4 nor IPv6 cannot be expressed.
    EXPECT_EQ(OrvelNat::writeConnectRequest(buffer, sizeof(buffer), &invalid, 1), -1);
}

TEST(OrvelNatRequests, DnsRequestsCarryCountedNames)
{
    uint8_t buffer[1000];
    EXPECT_EQ(written(OrvelNat::writeDnsRequestA(buffer, sizeof(buffer), "h.t"), buffer),
              (Bytes{0x00, 3, 'h', '.', 't', 0, 0}));
    EXPECT_EQ(written(OrvelNat::writeDnsRequestAAAA(buffer, sizeof(buffer), "ab"), buffer),
              (Bytes{0x01, 2, 'a', 'b', 0, 0}));
    // The service name's length 9 and the host's length 1 each precede their bytes: 9 + 1 + 5 = 15
    // bytes.
    EXPECT_EQ(written(OrvelNat::writeDnsRequestSrv(buffer, sizeof(buffer), "_sip._tcp", "t"), buffer),
              (Bytes{0x02, 9, '_', 's', 'i', 'p', '.', '_', 't', 'c', 'p', 1, 't', 0, 0}));

    // Sizes N + 4 and N1 + N2 + 5 fit, one less does not.
    EXPECT_EQ(OrvelNat::writeDnsRequestA(buffer, 7, "h.t"), 7);
    EXPECT_EQ(OrvelNat::writeDnsRequestA(buffer, 6, "h.t"), -1);
    // 2 + 1 + 5 = 8 bytes.
    EXPECT_EQ(OrvelNat::writeDnsRequestSrv(buffer, 8, "ab", "c"), 8);
    EXPECT_EQ(OrvelNat::writeDnsRequestSrv(buffer, 7, "ab", "c"), -1);
}

TEST(OrvelNatRequests, NameLongerThanItsLengthByteIsRefused)
{
    uint8_t buffer[1000];
    std::string fits(255, 'a');
    std::string tooLong(256, 'a');
    int n = OrvelNat::writeDnsRequestA(buffer, sizeof(buffer), fits.c_str());
    // 255 name bytes plus 4 give 259, and the length byte still holds 255.
    ASSERT_EQ(n, 259);
    EXPECT_EQ(buffer[1], 255);
    // 256 characters no longer fit the length byte, whichever writer or name slot gets them.
    EXPECT_EQ(OrvelNat::writeDnsRequestA(buffer, sizeof(buffer), tooLong.c_str()), -1);
    EXPECT_EQ(OrvelNat::writeDnsRequestAAAA(buffer, sizeof(buffer), tooLong.c_str()), -1);
    EXPECT_EQ(OrvelNat::writeDnsRequestSrv(buffer, sizeof(buffer), tooLong.c_str(), "t"), -1);
    EXPECT_EQ(OrvelNat::writeDnsRequestSrv(buffer, sizeof(buffer), "s", tooLong.c_str()), -1);
}

// Feeds the bytes in chunks of `chunk` (0: all at once) until the parser
// completes; returns the bytes consumed in total, or -1 on a refusal.
int feed(OrvelNat::ResponseParser* parser, const Bytes& bytes, size_t chunk)
{
    // A chunk of 0 hands over all the bytes in one call.
    size_t step = chunk == 0 ? bytes.size() : chunk;
    size_t at = 0;
    while (at < bytes.size()) {
        uint32_t n = static_cast<uint32_t>(std::min(step, bytes.size() - at));
        // Preset to all ones, so a call that leaves consumed unset fails the EXPECT_LE check
        // below.
        uint32_t consumed = 0xFFFFFFFF;
        if (!parser->processData(&consumed, bytes.data() + at, n))
            return -1;
        EXPECT_LE(consumed, n);
        at += consumed;
        // Partial consumption means the response ended inside this chunk. Completion at a chunk's
        // end also stops the loop. Either way, the bytes left over are not counted.
        if (consumed < n || parser->isConnectResponseComplete(nullptr) ||
            parser->isDnsResponseComplete(nullptr, nullptr, nullptr))
            break;
    }
    // A response cut short returns every byte fed, for example 4 for "cut short", without
    // completing.
    return static_cast<int>(at);
}

struct ConnectCase
{
    const char* name;
    Bytes bytes;
    int consumed; // -1: refused
    bool complete;
    uint32_t result;
    const char* source;
    uint16_t port;
};

TEST(OrvelNatResponseParser, ConnectResponsesInAnyChunking)
{
    Bytes sip{'S', 'I', 'P', '/', '2', '.', '0'};
    Bytes ok{0x00, 0x04, 0x0A, 0x00, 0x00, 0x01, 0x13, 0xC4};
    Bytes okThenSip = ok;
    okThenSip.insert(okThenSip.end(), sip.begin(), sip.end());
    // Port 0x0050 = 80.
    Bytes okV6{0x00, 0x06, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x50};
    const ConnectCase cases[] = {
        {"accepted, SIP after it", okThenSip, 8, true, 0, "10.0.0.1", 5060},
        {"accepted over IPv6", okV6, 20, true, 0, "2001:db8::2", 80},
        {"refused at once", {0x01, 0x00, 0x04}, 1, true, 1, nullptr, 0},
        {"unknown address type", {0x00, 0x05, 0x01}, -1, false, 0, nullptr, 0},
        {"cut short", {0x00, 0x04, 0x0A, 0x00}, 4, false, 0, nullptr, 0},
    };
    for (const ConnectCase& c : cases) {
        for (size_t chunk : {size_t(0), size_t(1), size_t(3)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            OrvelNat::ResponseParser parser;
            IpAddress source{};
            uint16_t port = 0;
            ASSERT_TRUE(parser.expectConnectResponse(&source, &port));
            // An armed parser refuses another exchange until the current one completes.
            EXPECT_FALSE(parser.expectDnsResponse(nullptr, 0, nullptr, 0)) << "busy parser took a second exchange";
            EXPECT_EQ(feed(&parser, c.bytes, chunk), c.consumed);
            // Preset so that an unset result is noticed.
            uint32_t result = 99;
            EXPECT_EQ(parser.isConnectResponseComplete(&result), c.complete);
            if (!c.complete)
                continue;
            EXPECT_EQ(result, c.result);
            if (c.source != nullptr) {
                EXPECT_EQ(text(source), c.source);
                EXPECT_EQ(port, c.port);
            }
            // Idle again: nothing more is taken until the next exchange.
            uint32_t consumed = 0;
            // After completion the parser is idle, so further data is refused.
            EXPECT_FALSE(parser.processData(&consumed, sip.data(), uint32_t(sip.size())));
            // Idle again, so a new exchange can be armed.
            EXPECT_TRUE(parser.expectConnectResponse(&source, &port));
        }
    }
}

TEST(OrvelNatResponseParser, DataWhileIdleIsRefused)
{
    OrvelNat::ResponseParser parser;
    uint8_t byte = 0;
    // A refusal leaves consumed unwritten, so the preset 7 must survive.
    uint32_t consumed = 7;
    EXPECT_FALSE(parser.processData(&consumed, &byte, 1));
    EXPECT_EQ(consumed, 7u);
    EXPECT_FALSE(parser.isConnectResponseComplete(nullptr));
    EXPECT_FALSE(parser.isDnsResponseComplete(nullptr, nullptr, nullptr));
}

TEST(OrvelNatResponseParser, DnsResponsesStoreWithinCapacityAndCountAll)
{
    // Two IPv4 records, an unknown type byte between them, an SRV target
    // and an IPv6 record; room for one address and one SRV target.
    Bytes bytes{4, 0x07,  4,   10,  0,   0,   1,   0x99, 4, 10, 0, 0, 2,  2, 3, 'a', '.', 'b',
                0, 10,    0,   20,  0x13, 0xC4, 6,  0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                0, 0,     0,   0,   0,   0,   0,   0,    1,    0xEE};
    for (size_t chunk : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(chunk);
        OrvelNat::ResponseParser parser;
        IpAddress addresses[1]{};
        OrvelNat::SrvResult srv[1]{};
        ASSERT_TRUE(parser.expectDnsResponse(addresses, 1, srv, 1));
        // The trailing 0xEE follows the fourth counted record; the skipped 0x99 is not a record,
        // so it does not use up the count of 4.
        EXPECT_EQ(feed(&parser, bytes, chunk), int(bytes.size()) - 1);
        uint32_t result = 0, count = 0, targets = 0;
        ASSERT_TRUE(parser.isDnsResponseComplete(&result, &count, &targets));
        EXPECT_EQ(result, 7u);
        // Three addresses are counted (two IPv4, one IPv6), though only one fits the array.
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(targets, 1u);
        EXPECT_EQ(text(addresses[0]), "10.0.0.1");
        EXPECT_STREQ(srv[0].name, "a.b");
        EXPECT_EQ(srv[0].numbers[0], 10u);
        EXPECT_EQ(srv[0].numbers[1], 20u);
        EXPECT_EQ(srv[0].numbers[2], 5060u);
    }
}

TEST(OrvelNatResponseParser, DnsResponseEdges)
{
    OrvelNat::ResponseParser parser;
    // No records: complete after count and result code.
    ASSERT_TRUE(parser.expectDnsResponse(nullptr, 0, nullptr, 0));
    // Count 0 and result 3 finish the answer, leaving 0xAA unconsumed.
    EXPECT_EQ(feed(&parser, Bytes{0, 3, 0xAA}, 0), 2);
    uint32_t result = 0, count = 9, targets = 9;
    ASSERT_TRUE(parser.isDnsResponseComplete(&result, &count, &targets));
    EXPECT_EQ(result, 3u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(targets, 0u);
    // A DNS completion never reports as a connect completion.
    EXPECT_FALSE(parser.isConnectResponseComplete(nullptr));

    // An SRV target with an empty name and a 255-character one.
    Bytes srvBytes{2, 0, 2, 0, 0, 1, 0, 2, 0, 3, 2, 255};
    srvBytes.insert(srvBytes.end(), 255, 'x');
    // Numbers 4 and 5, and 0xFF, 0xFF, which read as 65535.
    srvBytes.insert(srvBytes.end(), {0, 4, 0, 5, 0xFF, 0xFF});
    OrvelNat::SrvResult srv[2];
    // Filled with 0x55, so an empty name proves that the parser wrote the terminator itself.
    memset(srv, 0x55, sizeof(srv));
    // The same parser is reused; the completed exchange left it idle.
    ASSERT_TRUE(parser.expectDnsResponse(nullptr, 0, srv, 2));
    EXPECT_EQ(feed(&parser, srvBytes, 1), int(srvBytes.size()));
    ASSERT_TRUE(parser.isDnsResponseComplete(nullptr, nullptr, &targets));
    EXPECT_EQ(targets, 2u);
    EXPECT_STREQ(srv[0].name, "");
    EXPECT_EQ(srv[0].numbers[2], 3u);
    EXPECT_EQ(std::string(srv[1].name), std::string(255, 'x'));
    EXPECT_EQ(srv[1].numbers[2], 65535u);
}

} // namespace
