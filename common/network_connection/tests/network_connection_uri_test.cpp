/*
 * Table-driven tests for two parsing helpers. The first is the HTTP URI splitter, checked for the
 * scheme number, the TLS flag, and the host, path and user-information slices it points into the
 * input. The second is the port-override extractor, checked for the port it reports and for how it
 * rewrites the host buffer in place. Each case struct carries a name that PrintTo prints, so
 * failures are labelled. The parameterised suites feed every table row through a single TEST_P
 * body.
 */
#include "common/network_connection/network_connection_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// Builds a comparable string from a pointer-and-length slice. A null pointer becomes a marker
// text, so a missing slice fails the comparison with a readable value instead of constructing a
// string from null.
std::string text(const char* pointer, uint32_t length)
{
    return pointer != nullptr ? std::string(pointer, length) : std::string("<null>");
}

// Expected outcome of one parse; on refused rows only name, uri, allow_h2l and ok are read.
struct UriCase
{
    const char* name;
    const char* uri;
    bool allow_h2l;
    bool ok;
    uint32_t scheme;
    bool tls;
    const char* user_info; // null: not present
    const char* host;
    const char* path; // null: no path
};

// Names each case in test listings; the default would dump its pointers.
void PrintTo(const UriCase& c, std::ostream* os)
{
    *os << c.name;
}

class UriParse : public ::testing::TestWithParam<UriCase>
{
};

TEST_P(UriParse, SplitsOrRefuses)
{
    const UriCase& c = GetParam();
    NetworkConnectionHttpUriDetails details;
    // Zeroed so that any pointer field the parser leaves untouched reads as null in the path and
    // user-information checks below.
    memset(&details, 0, sizeof(details));
    // ASSERT rather than EXPECT, so a wrong verdict ends the case before fields of a refused parse
    // are read; the URI is streamed into the failure message.
    ASSERT_EQ(c.ok, network_connection_helper_parse_http_uri(c.uri, &details, c.allow_h2l)) << c.uri;
    if (!c.ok)
        return;
    EXPECT_EQ(c.scheme, details.scheme);
    EXPECT_EQ(c.tls, details.tls);
    EXPECT_EQ(std::string(c.host), text(details.host, details.host_length));
    if (c.path == nullptr)
        EXPECT_EQ(nullptr, details.path);
    else
        EXPECT_EQ(std::string(c.path), text(details.path, details.path_length));
    if (c.user_info == nullptr)
        EXPECT_EQ(nullptr, details.user_info);
    else
        EXPECT_EQ(std::string(c.user_info), text(details.user_info, details.user_info_length));
}

// Scheme numbers in the table are 1 for http, 2 for https and 3 for h2l, the last accepted only
// when allow_h2l is true and reported with tls true. A trailing '/' yields an empty path, which
// differs from no path (null).
const UriCase kUriCases[] = {
    {"user_port_path", "http://u@h:8080/a/b", false, true, 1, false, "u", "h:8080", "a/b"},
    {"https_host", "https://h", false, true, 2, true, nullptr, "h", nullptr},
    {"upper_scheme_empty_path", "HTTPS://Example.com/", false, true, 2, true, nullptr, "Example.com", ""},
    {"h2l_allowed", "h2l://x", true, true, 3, true, nullptr, "x", nullptr},
    {"h2l_upper_port_path", "H2L://x:9002/p", true, true, 3, true, nullptr, "x:9002", "p"},
    {"h2l_refused", "h2l://x", false, false, 0, false, nullptr, nullptr, nullptr},
    {"http_no_host", "http://", false, false, 0, false, nullptr, nullptr, nullptr},
    {"https_no_host", "https://", false, false, 0, false, nullptr, nullptr, nullptr},
    {"h2l_no_host", "h2l://", true, false, 0, false, nullptr, nullptr, nullptr},
    {"other_scheme", "ftp://h/", true, false, 0, false, nullptr, nullptr, nullptr},
    {"empty", "", true, false, 0, false, nullptr, nullptr, nullptr},
    // An '@' after the first '/' belongs to the path.
    {"at_in_path", "http://h/a@b", false, true, 1, false, nullptr, "h", "a@b"},
    {"ipv6_host", "http://[::1]:80/x", false, true, 1, false, nullptr, "[::1]:80", "x"},
    // The last '@' of the authority ends the user information.
    {"last_at_ends_user", "http://a:b@c@d/", false, true, 1, false, "a:b@c", "d", ""},
    // No host to connect to.
    {"user_without_host", "http://u@/x", false, false, 0, false, nullptr, nullptr, nullptr},
    {"path_without_host", "http:///x", false, false, 0, false, nullptr, nullptr, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, UriParse, ::testing::ValuesIn(kUriCases));

struct PortCase
{
    const char* name;
    const char* host;
    bool ok;
    uint32_t port;
    const char* host_after;
};

void PrintTo(const PortCase& c, std::ostream* os)
{
    *os << c.name;
}

class PortOverride : public ::testing::TestWithParam<PortCase>
{
};

TEST_P(PortOverride, SplitsPortOrLeavesHost)
{
    const PortCase& c = GetParam();
    // Copied into a writable buffer because the helper truncates the host in place; every table
    // entry fits in 64 bytes.
    char host[64];
    strcpy(host, c.host);
    // Sentinel value: on refusal the check below expects it to be unchanged, proving the helper
    // did not write the port.
    uint32_t port = 12345;
    EXPECT_EQ(c.ok, network_connection_helper_extract_port_number_override(&port, host)) << c.host;
    EXPECT_STREQ(c.host_after, host);
    EXPECT_EQ(c.ok ? c.port : 12345u, port);
}

// "host:" is accepted with port 0 and the colon stripped; an unbracketed address with eight groups
// takes its last field as the port, while compressed IPv6, bare IPv6 and non-numeric or overlong
// ports are refused and left as given.
const PortCase kPortCases[] = {
    {"ipv6_with_port", "[::1]:5060", true, 5060, "[::1]"},
    {"bare_ipv6", "::1", false, 0, "::1"},
    {"bracketed_ipv6", "[::1]", false, 0, "[::1]"},
    {"empty_port", "host:", true, 0, "host"},
    {"name_with_port", "host:5061", true, 5061, "host"},
    {"name_only", "host", false, 0, "host"},
    {"port_not_number", "host:50x", false, 0, "host:50x"},
    {"port_too_long", "host:99999999999", false, 0, "host:99999999999"},
    {"eight_groups_and_port", "1:2:3:4:5:6:7:8:443", true, 443, "1:2:3:4:5:6:7:8"},
    {"compressed_ipv6", "2001:db8::1:80", false, 0, "2001:db8::1:80"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortOverride, ::testing::ValuesIn(kPortCases));

TEST(PortOverride, CountedFormStopsAtLengthAndAcceptsNullPort)
{
    // The counted form reads only the first 3 characters, "a:1", and accepts a null port pointer;
    // it still truncates the buffer at that colon.
    char host[] = "a:1b:2";
    // Only "a:1" is looked at.
    EXPECT_TRUE(network_connection_helper_extract_port_number_override(nullptr, host, 3));
    EXPECT_STREQ("a", host);
}
} // namespace
