/*
 * Checks the address code against fixed tables and against the C library's inet_pton and
 * inet_ntop. Parsing tests run each case through ipAddressFromString and capture stdout, because
 * failing parses print reasons. Printing tests try every buffer size up to the needed length, and
 * a seeded random run round-trips addresses through both libraries. The remaining tests cover
 * predicates, IPv4-in-IPv6 mapping, ordering, sockaddr conversion, and the fatal assertions on
 * wrong types.
 */
#include "common/ip_address/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Expects success but returns the value either way, so a failed parse shows as a test failure plus
// an invalid address.
IpAddress parse(const std::string& text)
{
    IpAddress a;
    ipAddressMakeInvalid(&a);
    EXPECT_TRUE(ipAddressFromString(&a, text)) << text;
    return a;
}

// Parsed value kept alive for the whole expression it is used in.
struct Parsed
{
    IpAddress value;
    explicit Parsed(const std::string& text) : value(parse(text)) {}
    // Overloading unary & makes &Parsed("::1") a pointer into the temporary. The temporary lives
    // until the end of the full expression, so it can go straight into the pointer-taking API in
    // one call.
    const IpAddress* operator&() const { return &value; }
};

std::string print(const IpAddress& a)
{
    return ipAddressToStdString(a);
}

// Every byte is filled with 0xaa first, so unused bytes 4 to 15 are nonzero; tests using this
// value then show that printing and comparison look only at the first four.
IpAddress v4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    IpAddress a;
    std::memset(&a, 0xaa, sizeof(a));
    a.type = IpAddress::IP_ADDRESS_V4;
    a.address[0] = b0;
    a.address[1] = b1;
    a.address[2] = b2;
    a.address[3] = b3;
    return a;
}

// Parses with inet_pton into an IpAddress; false when it refuses.
bool ptonParse(const std::string& text, IpAddress* out)
{
    // Tries IPv6 first and then IPv4, storing the result through the same converters the code
    // under test provides.
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        ipAddressFromInAddr(out, &a6);
        return true;
    }
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        ipAddressFromInAddr(out, &a4);
        return true;
    }
    return false;
}

struct ParseCase
{
    const char* text;
    bool ok;
    const char* printed;  // our text form when ok
    bool agrees_with_pton;  // false where this parser is deliberately more lenient
};

// Rows marked false in the last field skip the inet_pton comparison. Every other row must match
// inet_pton on both acceptance and value.
const ParseCase kParseCases[] = {
    {"10.0.0.1", true, "10.0.0.1", true},
    {"0.0.0.0", true, "0.0.0.0", true},
    {"255.255.255.255", true, "255.255.255.255", true},
    {"192.168.001.010", true, "192.168.1.10", false},  // leading zeros read as decimal
    {"1.2.3", false, nullptr, true},
    {"1.2.3.4.", false, nullptr, true},
    {"1.2.3.4.5", false, nullptr, true},
    {"1..2.3", false, nullptr, true},
    {".1.2.3", false, nullptr, true},
    {"256.1.1.1", false, nullptr, true},
    {"1.2.3.2560", false, nullptr, true},
    {" 1.2.3.4", false, nullptr, true},
    {"1.2.3.4 ", false, nullptr, true},
    {"1.2.3.a", false, nullptr, true},
    {"99999999999999999999.1.1.1", false, nullptr, true},
    {"", false, nullptr, true},
    {"::", true, "::", true},
    {"::1", true, "::1", true},
    {"1::", true, "1::", true},
    {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8", true},
    {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1", true},
    {"1:0:2:0:0:0:0:3", true, "1::2:0:0:0:0:3", true},
    {"FE80::ABCD", true, "fe80::abcd", true},
    {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7::", true},  // "::" for a single group at either end
    {"::2:3:4:5:6:7:8", true, "::2:3:4:5:6:7:8", true},
    {"::1:2:3:4:5:6:7:8", false, nullptr, true},
    {"1:2:3:4:5:6:7:8::", false, nullptr, true},
    {"1:2:3::4:5:6:7", true, "1:2:3::4:5:6:7", true},
    {"1:2::7:8", true, "1:2::7:8", true},
    {"1:2", true, "1:2::", false},    // missing groups are zero
    {"1:2:", true, "1:2::", false},   // single trailing colon
    {"00001::1", true, "1::1", false},
    {"12345::1", false, nullptr, true},
    {"12g4::1", false, nullptr, true},
    {"1:2:3:4:5:6:7:8:9", false, nullptr, true},
    {"1:2:3:4:5:6:7:8:", false, nullptr, true},
    {"1:2:3:4::5:6:7:8", false, nullptr, true},
    {":::1", false, nullptr, true},
    {":1", false, nullptr, true},  // a leading colon only as part of "::"
    {":2001:db8::1", false, nullptr, true},
    {":1:2:3:4:5:6:7", false, nullptr, true},
    {":", false, nullptr, true},
    {":0::", false, nullptr, true},
    {"1::2::3", false, nullptr, true},
    {"1:::2", false, nullptr, true},
    {"::ffff:1.2.3.4", false, nullptr, false},  // no dotted tail
    {"fe80::1%eth0", false, nullptr, true},
    {"::ffff:a00:1", true, "::ffff:a00:1", true},
};

TEST(IpAddressParse, TableAgainstExpectationsAndInetPton)
{
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        IpAddress ours;
        ipAddressMakeInvalid(&ours);
        // Failing parses print reasons to stdout; capturing and discarding them keeps the log
        // readable.
        testing::internal::CaptureStdout();
        const bool ok = ipAddressFromString(&ours, c.text, std::strlen(c.text));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(print(ours), c.printed);
        }
        if (c.agrees_with_pton) {
            IpAddress theirs;
            const bool pton_ok = ptonParse(c.text, &theirs);
            // ASSERT ends the test at the first row where acceptance differs, so the value check
            // below runs only when both agree.
            ASSERT_EQ(pton_ok, ok);
            if (ok) {
                EXPECT_TRUE(ipAddressesEqual(&ours, &theirs));
            }
        }
    }
}

TEST(IpAddressParse, CountedTextNeedsNoTerminator)
{
    const char text[] = "10.1.2.3999";
    IpAddress a;
    // Only the first 8 characters are passed; reading the trailing "999" would make the last octet
    // 3999. Likewise length 7 below stops before "zzz".
    ASSERT_TRUE(ipAddressFromString(&a, text, 8));
    EXPECT_EQ(print(a), "10.1.2.3");
    const char text6[] = "fe80::1zzz";
    ASSERT_TRUE(ipAddressFromString(&a, text6, 7));
    EXPECT_EQ(print(a), "fe80::1");
}

TEST(IpAddressParse, BadDigitIsReportedOnStdout)
{
    IpAddress a;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ipAddressFromString(&a, std::string("12g4::1")));
    // The span shown is the whole text because the bad digit is in the first group, and 7 is its
    // length.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad digit g (103) (12g4::1/7)\n");

    testing::internal::CaptureStdout();
    EXPECT_FALSE(ipAddressFromString(&a, std::string("12345::1")));
    // Five significant digits fail on the range check, which prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(IpAddressParse, ParseGroup)
{
    // value and next start with junk, so the checks show that each call overwrites them.
    uint16_t value = 1;
    const char* next = "x";
    const char text[] = "ab:cd";
    ASSERT_TRUE(parseGroup(&value, &next, text, 5));
    EXPECT_EQ(value, 0xab);
    // next points just past the colon, at "cd".
    EXPECT_EQ(next, text + 3);
    ASSERT_TRUE(parseGroup(&value, &next, next, 2));
    EXPECT_EQ(value, 0xcd);
    EXPECT_EQ(next, nullptr);
    // An empty span succeeds with value 0.
    ASSERT_TRUE(parseGroup(&value, &next, text, 0));
    EXPECT_EQ(value, 0);
    // "10000" has five significant digits and fails; the leading zero in "0ffff" keeps it at four.
    EXPECT_FALSE(parseGroup(&value, &next, "10000", 5));
    EXPECT_TRUE(parseGroup(&value, &next, "0ffff", 5));
    EXPECT_EQ(value, 0xffff);
}

struct PortCase
{
    const char* text;
    bool brackets_required;
    bool ok;
    const char* address;
    uint16_t port;
    // Expected stdout, which holds parsePort's messages.
    const char* output;
};

TEST(IpAddressParse, WithPort)
{
    // "[::1]x" passes because the character after ']' is skipped unchecked, and "::1:80" is taken
    // as an IPv6 address with no port.
    const PortCase cases[] = {
        {"[::1]:5060", false, true, "::1", 5060, ""},
        {"[::1]", false, true, "::1", 0, ""},
        {"[::1]:", false, true, "::1", 0, ""},
        {"[10.0.0.1]:80", false, true, "10.0.0.1", 80, ""},
        {"10.0.0.1:80", false, true, "10.0.0.1", 80, ""},
        {"10.0.0.1:", false, true, "10.0.0.1", 0, ""},
        {"10.0.0.1", true, true, "10.0.0.1", 0, ""},
        {"10.0.0.1:8x", false, false, nullptr, 0, "Bad character x (120)\n"},
        {"[::1]:70000", false, false, nullptr, 0, "Overflow\n"},
        {"[::1]:65535", false, true, "::1", 65535, ""},
        {"[::1]:99999999999999999999", false, false, nullptr, 0, "Overflow\n"},
        {"fe80::1", false, true, "fe80::1", 0, ""},
        {"fe80::1", true, false, nullptr, 0, ""},
        {"[fe80::1]:1", true, true, "fe80::1", 1, ""},
        {"", false, false, nullptr, 0, ""},
        {"[", false, false, nullptr, 0, ""},
        {"[]", false, false, nullptr, 0, ""},
        {"[::1", false, false, nullptr, 0, ""},
        {"[::1]x", false, true, "::1", 0, ""},
        {"[1.2.3]:5", false, false, nullptr, 0, ""},
        {":80", false, false, nullptr, 0, ""},
        {":2001:db8::1", false, false, nullptr, 0, ""},
        {"[:1]:5060", false, false, nullptr, 0, ""},
        {"::1:80", false, true, "::1:80", 0, ""},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.text);
        IpAddress a;
        ipAddressMakeInvalid(&a);
        // A sentinel that any failing call must leave untouched.
        uint16_t port = 4242;
        testing::internal::CaptureStdout();
        const bool ok = ipAddressFromString(&a, &port, c.text, std::strlen(c.text), c.brackets_required);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(print(a), c.address);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(port, 4242);  // the port is only stored on success
        }
    }
}

TEST(IpAddressPrint, RoomIsCheckedExactly)
{
    const IpAddress a = v4(255, 255, 255, 255);
    char buffer[64];
    EXPECT_EQ(ipAddressToString(buffer, 15, &a), 15u);
    EXPECT_EQ(std::string(buffer, 15), "255.255.255.255");
    EXPECT_EQ(ipAddressToString(buffer, 14, &a), 0u);
    EXPECT_EQ(ipAddressToString(buffer, 0, &a), 0u);

    // The uncompressed all-ffff address is the 39-character maximum.
    const IpAddress full = parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(ipAddressToString(buffer, 39, &full), 39u);
    EXPECT_EQ(ipAddressToString(buffer, 38, &full), 0u);

    const IpAddress compressed = parse("1::2");
    // "1::2" is printed as the pieces "1", "::", "2", so sizes 1 to 3 fail even where a leading
    // piece fits.
    for (size_t size = 0; size < 4; size++) {
        EXPECT_EQ(ipAddressToString(buffer, size, &compressed), 0u) << size;
    }
    EXPECT_EQ(ipAddressToString(buffer, 4, &compressed), 4u);

    IpAddress invalid;
    ipAddressMakeInvalid(&invalid);
    // An invalid value prints as a single '-'.
    EXPECT_EQ(ipAddressToString(buffer, 1, &invalid), 1u);
    EXPECT_EQ(buffer[0], '-');
    EXPECT_EQ(ipAddressToString(buffer, 0, &invalid), 0u);
    EXPECT_EQ(ipAddressToStdString(&invalid), "-");
}

TEST(IpAddressPrint, EverySizeFailsCleanlyUntilTheTextFits)
{
    for (const char* text : {"1.2.3.4", "255.255.255.255", "::", "::1", "1::", "1::2:0:0:0:0:3",
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        SCOPED_TRACE(text);
        const IpAddress a = parse(text);
        const size_t length = std::strlen(text);
        // Sizes run from 0 to one past the text length: shorter sizes must give 0, and the exact
        // size and one larger must give the full text.
        for (size_t size = 0; size <= length + 1; size++) {
            std::vector<char> buffer(size);  // exact size: any overrun is caught by the sanitizer
            // With size 0 the vector's data() may be null, which ipAddressToString accepts when
            // size is 0.
            const size_t n = ipAddressToString(buffer.data(), size, &a);
            if (size < length) {
                EXPECT_EQ(n, 0u) << size;
            } else {
                ASSERT_EQ(n, length) << size;
                EXPECT_EQ(std::string(buffer.data(), n), text);
            }
        }
    }
}

TEST(IpAddressPrint, RandomAddressesAgainstInetNtopAndPton)
{
    // Fixed seed, so every run draws the same 2000 addresses.
    std::mt19937 rng(1234);
    for (int i = 0; i < 2000; i++) {
        // IPv4: identical text to inet_ntop.
        uint32_t bits = rng();
        // Each argument is truncated to uint8_t, giving the four bytes of bits from most to least
        // significant.
        IpAddress a4 = v4(bits >> 24, bits >> 16, bits >> 8, bits);
        in_addr in4;
        ipAddressToInAddr(&in4, &a4);
        char ntop[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &in4, ntop, sizeof(ntop)), nullptr);
        EXPECT_EQ(print(a4), ntop);
        EXPECT_TRUE(ipAddressesEqual(&a4, &Parsed(ntop)));

        // IPv6 with plenty of zero groups: our text must read back through
        // inet_pton, and inet_ntop's text through our parser.
        IpAddress a6;
        a6.type = IpAddress::IP_ADDRESS_V6;
        for (int g = 0; g < 8; g++) {
            const uint32_t r = rng();
            // Half the groups are zero. The rest shift r right by 8 to 23 bits, so nonzero groups
            // range from a few bits to full 16-bit values, placing zero runs in many arrangements.
            const uint16_t value = (r & 1) ? 0 : static_cast<uint16_t>(r >> (8 + (r >> 1) % 16));
            a6.address[g * 2] = static_cast<uint8_t>(value >> 8);
            a6.address[g * 2 + 1] = static_cast<uint8_t>(value);
        }
        const std::string ours = print(a6);
        IpAddress back;
        ASSERT_TRUE(ptonParse(ours, &back)) << ours;
        EXPECT_TRUE(ipAddressesEqual(&a6, &back)) << ours;
        // find equals rfind only when "::" appears at most once.
        EXPECT_EQ(ours.find("::"), ours.rfind("::")) << ours;

        in6_addr in6;
        ipAddressToInAddr(&in6, &a6);
        ASSERT_NE(inet_ntop(AF_INET6, &in6, ntop, sizeof(ntop)), nullptr);
        if (std::strchr(ntop, '.') == nullptr) {  // dotted tails are not part of our grammar
            EXPECT_TRUE(ipAddressesEqual(&a6, &Parsed(ntop))) << ntop;
        }
    }
}

TEST(IpAddressTests, Predicates)
{
    IpAddress a;
    ipAddressMakeInvalid(&a);
    EXPECT_FALSE(ipAddressIsValid(&a));
    EXPECT_FALSE(ipAddressIsUnspecified(&a));
    EXPECT_FALSE(ipAddressIsLoopback(&a));
    EXPECT_FALSE(ipAddressIsLinkLocal(&a));

    // Filled with 0xff so the following calls must clear the bytes they use.
    std::memset(a.address, 0xff, sizeof(a.address));
    ipAddressMakeUnspecified(&a, IpAddress::IP_ADDRESS_V4);
    EXPECT_TRUE(ipAddressIsUnspecified(&a));
    EXPECT_EQ(print(a), "0.0.0.0");
    ipAddressMakeUnspecified(&a, IpAddress::IP_ADDRESS_V6);
    EXPECT_TRUE(ipAddressIsUnspecified(&a));
    EXPECT_EQ(print(a), "::");

    EXPECT_TRUE(ipAddressIsLoopback(&Parsed("127.1.2.3")));
    EXPECT_TRUE(ipAddressIsLoopback(&Parsed("::1")));
    EXPECT_FALSE(ipAddressIsLoopback(&Parsed("::ffff:7f00:1")));
    EXPECT_FALSE(ipAddressIsLoopback(&Parsed("::2")));
    EXPECT_FALSE(ipAddressIsLoopback(&Parsed("128.0.0.1")));
    EXPECT_TRUE(ipAddressIsLinkLocal(&Parsed("fe80::1")));
    // febf is the top of fe80::/10; fec0 falls just outside.
    EXPECT_TRUE(ipAddressIsLinkLocal(&Parsed("febf::1")));
    EXPECT_FALSE(ipAddressIsLinkLocal(&Parsed("fec0::1")));
    EXPECT_FALSE(ipAddressIsLinkLocal(&Parsed("169.254.1.1")));
    EXPECT_FALSE(ipAddressIsUnspecified(&Parsed("0.0.0.1")));
}

TEST(IpAddressTests, MappingBothWays)
{
    IpAddress a = parse("10.0.0.1");
    const IpAddress original = a;
    ipAddressMapToV6(&a);
    EXPECT_EQ(print(a), "::ffff:a00:1");
    EXPECT_FALSE(ipAddressesEqual(&a, &original));

    IpAddress out;
    ipAddressMakeInvalid(&out);
    ASSERT_TRUE(ipAddressIsV6MappedV4(&out, &a));
    EXPECT_TRUE(ipAddressesEqual(&out, &original));
    // A NULL out only checks the form.
    EXPECT_TRUE(ipAddressIsV6MappedV4(nullptr, &a));

    // Mapping in place onto itself.
    ASSERT_TRUE(ipAddressIsV6MappedV4(&a, &a));
    EXPECT_TRUE(ipAddressesEqual(&a, &original));

    IpAddress untouched = parse("1.1.1.1");
    EXPECT_FALSE(ipAddressIsV6MappedV4(&untouched, &original));
    EXPECT_FALSE(ipAddressIsV6MappedV4(&untouched, &Parsed("::fffe:a00:1")));
    EXPECT_FALSE(ipAddressIsV6MappedV4(&untouched, &Parsed("1::ffff:a00:1")));
    // None of the three failing checks wrote to untouched.
    EXPECT_EQ(print(untouched), "1.1.1.1");

    IpAddress v6 = parse("fe80::1");
    ipAddressMapToV6(&v6);
    // Mapping an IPv6 value leaves it unchanged.
    EXPECT_EQ(print(v6), "fe80::1");
}

TEST(IpAddressTests, CompareAndEqual)
{
    IpAddress inv1, inv2;
    ipAddressMakeInvalid(&inv1);
    ipAddressMakeInvalid(&inv2);
    // Different bytes behind two invalid values change neither equality nor order.
    std::memset(inv1.address, 1, 16);
    std::memset(inv2.address, 2, 16);
    EXPECT_TRUE(ipAddressesEqual(&inv1, &inv2));
    EXPECT_EQ(ipAddressCompare(&inv1, &inv2), 0);
    EXPECT_FALSE(ipAddressesEqualType(&inv1, &inv2));

    const IpAddress a4 = parse("10.0.0.1");
    const IpAddress b4 = parse("10.0.0.2");
    const IpAddress c4 = parse("9.255.255.255");
    const IpAddress a6 = parse("::1");
    // Type order puts invalid before IPv4 before IPv6.
    EXPECT_LT(ipAddressCompare(&inv1, &a4), 0);
    EXPECT_LT(ipAddressCompare(&a4, &a6), 0);
    EXPECT_GT(ipAddressCompare(&a6, &inv1), 0);
    EXPECT_LT(ipAddressCompare(&a4, &b4), 0);
    EXPECT_GT(ipAddressCompare(&a4, &c4), 0);
    EXPECT_EQ(ipAddressCompare(&a4, &a4), 0);
    EXPECT_TRUE(ipAddressesEqualType(&a4, &b4));
    EXPECT_FALSE(ipAddressesEqualType(&a4, &a6));

    // Bytes beyond the IPv4 address carry no meaning.
    IpAddress d4 = a4;
    std::memset(d4.address + 4, 0x5a, 12);
    EXPECT_TRUE(ipAddressesEqual(&a4, &d4));
    EXPECT_EQ(ipAddressCompare(&a4, &d4), 0);

    IpAddress mapped = a4;
    ipAddressMapToV6(&mapped);
    // A value and its mapped form differ in type, so they are not equal.
    EXPECT_FALSE(ipAddressesEqual(&a4, &mapped));
}

TEST(IpAddressTests, SockaddrRoundTrip)
{
    sockaddr_storage storage;
    // The 0x77 fill exposes any byte the conversion leaves unwritten, such as sin_zero.
    std::memset(&storage, 0x77, sizeof(storage));
    ipPortToSockaddrStorage(&storage, &Parsed("192.0.2.7"), 5060);
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin->sin_port), 5060);
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xc0000207u);
    for (size_t i = 0; i < sizeof(sin->sin_zero); i++) {
        EXPECT_EQ(sin->sin_zero[i], 0);
    }

    IpAddress back;
    uint16_t port = 0;
    ipPortFromSockaddrStorage(&back, &port, &storage);
    EXPECT_EQ(print(back), "192.0.2.7");
    EXPECT_EQ(port, 5060);

    std::memset(&storage, 0x77, sizeof(storage));
    ipPortToSockaddrStorage(&storage, &Parsed("2001:db8::9"), 443);
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    EXPECT_EQ(sin6->sin6_flowinfo, 0u);
    EXPECT_EQ(sin6->sin6_scope_id, 0u);
    // A NULL port skips the port; the address is still written.
    ipPortFromSockaddrStorage(&back, nullptr, &storage);
    EXPECT_EQ(print(back), "2001:db8::9");
    port = 0;
    ipPortFromSockaddrStorage(nullptr, &port, &storage);
    EXPECT_EQ(port, 443);

    // An invalid address leaves the storage as it was.
    sockaddr_storage before;
    std::memset(&before, 0x33, sizeof(before));
    storage = before;
    IpAddress invalid;
    ipAddressMakeInvalid(&invalid);
    ipPortToSockaddrStorage(&storage, &invalid, 1);
    EXPECT_EQ(std::memcmp(&storage, &before, sizeof(storage)), 0);

    // Another family: invalid address, port untouched.
    storage.ss_family = AF_UNIX;
    back = parse("1.2.3.4");
    port = 99;
    ipPortFromSockaddrStorage(&back, &port, &storage);
    EXPECT_FALSE(ipAddressIsValid(&back));
    EXPECT_EQ(port, 99);
}

TEST(IpAddressDeathTest, ProgrammingErrorsAreFatal)
{
    IpAddress a = parse("10.0.0.1");
    in6_addr in6;
    // Each pattern is taken from the asserted condition, so the match shows which check stopped
    // the process. The last case only requires the process to stop.
    EXPECT_DEATH(ipAddressToInAddr(&in6, &a), "ip_address->type == IpAddress::IP_ADDRESS_V6");
    in_addr in4;
    IpAddress b = parse("::1");
    EXPECT_DEATH(ipAddressToInAddr(&in4, &b), "ip_address->type == IpAddress::IP_ADDRESS_V4");
    EXPECT_DEATH(ipAddressMakeUnspecified(&a, IpAddress::IP_ADDRESS_INVALID), "");
}

}  // namespace
