/*
 * Tests the small helpers of the asynchronous socket code: converting socket addresses to
 * endpoints, recognising loopback SIP listeners, logging a failed setsockopt, parsing the
 * traversal header and its first-byte rule, mapping verify modes, and applying SSLContext settings
 * to a TLS context. Checks on log output use SyslogCapture, whose lines begin with the numeric
 * priority, a space, and then the message.
 */
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/un.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include "common/network_socket_async/async_tcp.h"
#include "common/network_socket_async/ssl_context_configure.h"
#include "common/network_socket_async/traversal_header.h"
#include "common/network_socket_async/tests/syslog_capture.h"
#include "common/network_socket_async/tests/test_support.h"

using namespace async_network;
using namespace async_test;

// Both IPv4 and IPv6 keep their address and port, and IPv6 also keeps its scope id. A Unix-domain
// address and a null pointer both give an empty result.
TEST(ConvertSockaddr, KeepsAddressPortAndScope)
{
    sockaddr_in in = v4("192.0.2.7", 5061);
    auto e4 = convert_sockaddr(sa(&in));
    ASSERT_TRUE(e4);
    EXPECT_EQ(e4->address().to_string(), "192.0.2.7");
    EXPECT_EQ(e4->port(), 5061);

    sockaddr_in6 in6 = v6("fe80::1", 443);
    in6.sin6_scope_id = 3;
    auto e6 = convert_sockaddr(sa(&in6));
    ASSERT_TRUE(e6);
    EXPECT_EQ(e6->address().to_v6().scope_id(), 3u);
    EXPECT_EQ(e6->port(), 443);

    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_FALSE(convert_sockaddr(sa(&un)));
    EXPECT_FALSE(convert_sockaddr(nullptr));
}

TEST(LocalSip, OnlyLoopbackSipPorts)
{
    struct Case
    {
        const char* address;
        uint16_t port;
        bool expected;
    } cases[] = {
        {"127.0.0.1", 5061, true},   {"127.255.0.9", 5060, true}, {"127.1.2.3", 5060, true},
        {"0.0.0.0", 5061, false},    {"127.0.0.1", 5062, false},  {"::1", 5060, true},
        {"::1", 5061, true},         {"::ffff:127.0.0.1", 5060, false}, {"::", 5060, false},
        {"10.0.0.1", 5060, false},
    };
    for (const Case& c : cases) {
        boost::asio::ip::tcp::endpoint e(boost::asio::ip::make_address(c.address), c.port);
        EXPECT_EQ(local_sip(e), c.expected) << c.address << ":" << c.port;
    }
}

// Descriptor -1 makes the real call fail. The one line logged starts with LOG_ERR and the call
// with its arguments as numbers, and it carries the system's error text.
TEST(LogSetsockopt, FailureWritesOneErrorLine)
{
    SyslogCapture log;
    int v = 1;
    log_setsockopt(-1, SOL_SOCKET, SO_REUSEADDR, &v, 4);
    auto lines = log.get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::to_string(LOG_ERR) + " setsockopt(-1, 1, 2, ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Bad file descriptor"), std::string::npos);
}

namespace {

// The header is 56 bytes: the local sockaddr at offset 0 and the foreign one at 28, each slot
// large enough for a sockaddr_in6. Zero-filling leaves the tail of the shorter sockaddr_in slot
// empty.
std::array<uint8_t, 56> header(const sockaddr* local, size_t llen, const sockaddr* foreign, size_t flen)
{
    std::array<uint8_t, 56> h{};
    memcpy(h.data(), local, llen);
    memcpy(h.data() + 28, foreign, flen);
    return h;
}

} // namespace

TEST(TraversalHeader, ParsesBothFamiliesAndRejectsOthers)
{
    sockaddr_in l = v4("192.0.2.10", 5061);
    sockaddr_in6 f = v6("2001:db8::7", 40000);
    auto h = header(sa(&l), sizeof(l), sa(&f), sizeof(f));
    sockaddr_storage local, foreign;
    // A well-formed header parses back byte for byte into both storages, whatever the mix of
    // families.
    ASSERT_TRUE(parse_traversal_header(h.data(), h.size(), &local, &foreign));
    EXPECT_EQ(memcmp(&local, &l, sizeof(l)), 0);
    EXPECT_EQ(memcmp(&foreign, &f, sizeof(f)), 0);

    // One byte short of 56 is rejected before any family is read.
    EXPECT_FALSE(parse_traversal_header(h.data(), 55, &local, &foreign));
    h[0] = 'i'; // lower-case text where a family should be
    h[1] = 'n';
    EXPECT_FALSE(parse_traversal_header(h.data(), h.size(), &local, &foreign));
    auto h2 = header(sa(&l), sizeof(l), sa(&f), sizeof(f));
    // Here the foreign slot's family becomes AF_UNIX while the local slot stays valid, so
    // rejection comes from the second slot alone.
    h2[28] = AF_UNIX;
    h2[29] = 0;
    EXPECT_FALSE(parse_traversal_header(h2.data(), h2.size(), &local, &foreign));
}

TEST(TraversalHeader, FirstByteRule)
{
    // Every byte value is checked, so any byte added to or dropped from the direct set shows up as
    // a failure here.
    for (int b = 0; b < 256; ++b) {
        bool direct = (b >= 'A' && b <= 'Z') || b == 0x16;
        EXPECT_EQ(traversal_direct_first_byte(uint8_t(b)), direct) << b;
    }
}

TEST(ConvertMode, MapsTheFourModes)
{
    // Values 0 to 3 map to the numbers shown. Value 4 is out of range and gives an empty result
    // rather than a number.
    EXPECT_EQ(*convert_mode(SSLVerifyMode(0)), 0);
    EXPECT_EQ(*convert_mode(SSLVerifyMode(1)), 1);
    EXPECT_EQ(*convert_mode(SSLVerifyMode(2)), 3);
    EXPECT_EQ(*convert_mode(SSLVerifyMode(3)), 5);
    EXPECT_FALSE(convert_mode(SSLVerifyMode(4)));
}

// Each case starts from default settings and a fresh context, and must fail with EINVAL. It must
// also log exactly the listed lines, in order, at LOG_ERR; an empty list means the refusal logs
// nothing.
TEST(ConfigureSslContext, RefusedSettings)
{
    const TestCertificate& cert = TestCertificate::get();
    ASSERT_TRUE(cert.ok);
    struct Case
    {
        const char* name;
        std::function<void(SSLContext&)> fill;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        {"mode 4", [](SSLContext& c) { c.verify_mode = SSLVerifyMode(4); }, {}},
        {"chain without cert", [&](SSLContext& c) { c.chain_file = cert.cert; },
         {"In order to specify a certificate chain file you need to specify too a certificate file and a private key"}},
        {"chain holds only a key",
         [&](SSLContext& c) {
             c.certificate_file = cert.cert;
             c.private_key_file = cert.key;
             // The chain file holds only a key, so no certificate can be pushed. Two lines follow,
             // the reading failure and then the loading failure.
             c.chain_file = cert.key;
         },
         {"Failed to push enough certificates to chain while reading file: " + cert.key + ".",
          "Failed to load certificates from chain file: " + cert.key}},
        {"purpose 3", [](SSLContext& c) { c.verify_purpose = 3; }, {"Failed to set verification purpose: 3"}},
        {"missing full chain", [](SSLContext& c) { c.full_chain_file = "/nonexistent/chain.pem"; },
         {"Failed called to SSL_CTX_use_cerficiate_chain_file while loading certificates from fullchain file: "
          "/nonexistent/chain.pem"}},
    };
    for (const Case& c : cases) {
        SyslogCapture log;
        SSLContext settings;
        c.fill(settings);
        auto context = make_tls_context();
        boost::system::error_code ec = configure_ssl_context(*context, settings);
        EXPECT_EQ(ec.value(), EINVAL) << c.name;
        auto lines = log.get();
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], std::to_string(LOG_ERR) + " " + c.lines[i]) << c.name;
    }
}

// A missing CA file is not turned into EINVAL: the TLS library's own error comes back in the asio
// SSL category.
TEST(ConfigureSslContext, MissingCaFileReturnsTheLibraryError)
{
    SSLContext settings;
    settings.ca_file = "/nonexistent/ca.pem";
    auto context = make_tls_context();
    boost::system::error_code ec = configure_ssl_context(*context, settings);
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category());
}

// A cipher list the library refuses is logged, yet configuration still returns success, and every
// other setting stays applied.
TEST(ConfigureSslContext, AppliesVersionsPartialChainAndBadCiphersCarryOn)
{
    SyslogCapture log;
    SSLContext settings;
    settings.min_tls_version = 2;
    settings.partial_chain = 1;
    settings.cipher_list = "NOT-A-CIPHER";
    settings.verify_host = "example.org";
    ipAddressFromString(&settings.verify_ip, std::string("192.0.2.1"));
    settings.verify_purpose = 2;
    auto context = make_tls_context();
    EXPECT_FALSE(configure_ssl_context(*context, settings));
    SSL_CTX* ctx = context->native_handle();
    // Besides the options that follow from the minimum version, compression and empty-fragment
    // insertion must be switched off on the context.
    uint64_t options = SSL_CTX_get_options(ctx);
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1);
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1_1);
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1_3);
    EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);
    EXPECT_TRUE(options & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    EXPECT_TRUE(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx))) &
                X509_V_FLAG_PARTIAL_CHAIN);
    EXPECT_TRUE(log.contains("Failed to load ciphers \"NOT-A-CIPHER\": "));
}
