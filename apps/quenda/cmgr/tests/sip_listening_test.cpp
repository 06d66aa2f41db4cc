// Who may place calls, the SIP service descriptors and the TLS listener
// settings read from the "sip" policy.
#include "apps/quenda/cmgr/sip_listening.h"
#include "apps/quenda/cmgr/sip_listening_peers.h"
#include "common/config_reader/config_reader.h"
#include "common/zq_environment/zq_environment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace Quenda::Cmgr;

// Parses one textual IPv4 or IPv6 address for a case. If parsing fails, the failure is reported as
// non-fatal, naming the text, and the zero-initialised address is returned so the other cases
// still run.
IpAddress ip(const char* text)
{
    IpAddress address{};
    EXPECT_TRUE(ipAddressFromString(&address, std::string(text))) << text;
    return address;
}

TEST(SipPeers, AllowedPeerLists)
{
    struct Case
    {
        const char* list;
        const char* remote;
        bool listed;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.0.0/16", "10.1.200.9", true},
        {"10.1.0.0/16", "10.2.0.1", false},
        {"10.1.2.0/23", "10.1.3.255", true},
        {"10.1.2.0/23", "10.1.4.0", false},
        {"192.0.2.1, 127.0.0.0/8", "127.0.0.2", true},
        {"192.0.2.1 198.51.100.0/24", "198.51.100.77", true},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"::1", "::1", true},
        {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false},
        {"127.0.0.1", "::ffff:7f00:1", true},  // an IPv4 peer on an IPv6 socket
        {"127.0.0.1", "::1", false},
        {"", "127.0.0.1", false},
        {"not-an-address, 10.0.0.1/33, 10.0.0.1/x", "10.0.0.1", false},
    };
    for (const Case& c : cases) {
        const IpAddress remote = ip(c.remote);
        EXPECT_EQ(sipPeerAddressListed(c.list, &remote), c.listed) << c.list << " / " << c.remote;
    }
    // The optional third argument receives an entry that could not be read, even when an earlier
    // valid entry already matched.
    std::string bad;
    const IpAddress remote = ip("10.0.0.1");
    sipPeerAddressListed("10.0.0.1, bogus", &remote, &bad);
    EXPECT_EQ(bad, "bogus");
}

// Plain TCP without a list admits any 127.x address and nothing else. Once a list is given, only
// the list decides, so loopback is refused when it is not on it. Over TLS with flags 0 the same
// address rules apply. With flags 1 a peer is admitted only if it is verified and a trusted file
// is named. This admits even an outside address with no list, and refuses a loopback peer that has
// no certificate.
TEST(SipPeers, DecisionByTransportAndPolicy)
{
    const IpAddress loopback = ip("127.0.0.1");
    const IpAddress other = ip("127.0.0.2");
    const IpAddress outside = ip("192.0.2.7");
    // The cases point at these two, so each row chooses between no peer list at all and a list
    // holding a single /24.
    const std::optional<std::string> absent;
    const std::optional<std::string> list = std::string("192.0.2.0/24");
    struct Case
    {
        const char* name;
        const IpAddress* remote;
        bool tls;
        bool verified;
        int flags;
        const char* trusted;
        const std::optional<std::string>* peers;
        bool allowed;
    };
    const Case cases[] = {
        {"TCP loopback without a list", &loopback, false, false, 0, "", &absent, true},
        {"TCP other loopback address without a list", &other, false, false, 0, "", &absent, true},
        {"TCP outside without a list", &outside, false, false, 0, "", &absent, false},
        {"TCP outside on the list", &outside, false, false, 0, "", &list, true},
        {"TCP loopback not on a given list", &loopback, false, false, 0, "", &list, false},
        {"TLS without verification: by address", &loopback, true, false, 0, "", &absent, true},
        {"TLS, verification required, verified", &outside, true, true, 1, "/certs/ca.pem", &absent, true},
        {"TLS, verification required, no certificate", &loopback, true, false, 1, "/certs/ca.pem", &list, false},
        {"TLS, verification required, no trusted file", &loopback, true, true, 1, "", &absent, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sipPeerAllowed(c.remote, c.tls, c.verified, c.flags, c.trusted, *c.peers, nullptr), c.allowed)
            << c.name;
}

TEST(SipListening, DescriptorsInOrderWithoutGaps)
{
    NetworkServiceTcpImplementation services[8];
    // These pointers are never dereferenced. They are distinct markers, checked to land in the
    // user-data field of the matching descriptor.
    auto* tcp = reinterpret_cast<SipSocketStateFactory*>(0x10);
    auto* tls = reinterpret_cast<SipSocketStateFactory*>(0x20);

    // With both ports non-zero and a certificate present there are two descriptors, TCP first and
    // then TLS. The TCP one is activated through sipServiceActivate, and DSCP is 0.
    ASSERT_EQ(sipServiceDescriptors(services, 5060, 5061, true, tcp, tls), 2u);
    EXPECT_EQ(services[0].port, 5060u);
    EXPECT_FALSE(services[0].tls);
    EXPECT_EQ(services[0].external_user_data, tcp);
    EXPECT_EQ(services[0].external_fn, &sipServiceActivate);
    EXPECT_EQ(services[1].port, 5061u);
    EXPECT_TRUE(services[1].tls);
    EXPECT_EQ(services[1].external_user_data, tls);
    EXPECT_EQ(services[1].ipv4_dscp, 0u);

    // A zero port drops its descriptor and the next moves up, so the count is the number of
    // entries filled from index 0. Without a certificate the TLS port is ignored, and with both
    // ports 0 nothing is filled.
    ASSERT_EQ(sipServiceDescriptors(services, 0, 5061, true, tcp, tls), 1u) << "TLS alone comes first";
    EXPECT_TRUE(services[0].tls);
    EXPECT_EQ(sipServiceDescriptors(services, 5060, 5061, false, tcp, tls), 1u) << "no certificate, no TLS";
    EXPECT_EQ(sipServiceDescriptors(services, 0, 0, true, tcp, tls), 0u);
}

// Loads a configuration file into the process's reader for one case.
void loadConfiguration(const std::string& json)
{
    // The static initialiser sets up the threading environment once per process, before the first
    // configuration load; later calls skip it.
    static const bool runtime = [] {
        zq_environment_initialise_multithreading(nullptr, true);
        return true;
    }();
    (void)runtime;
    // mkstemp replaces the X characters in place and creates the file. The descriptor is closed,
    // the JSON is written through a stream, the reader loads the file, and the file is removed.
    char path[] = "/tmp/quenda-sip-policy-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << json;
    getConfigReader()->loadConfiguration({path});
    unlink(path);
}

// The minimum TLS version comes back as an index: "1.0" gives 0, "1.1" gives 1 and "1.2" gives 2,
// while an absent or unknown value gives 2. Peer verification is on only when flags is "1" and a
// trusted file is named; the file is then resolved under /certs. No case sets a host name or IP to
// check.
TEST(SipListening, TlsSettingsFollowTheSipPolicy)
{
    struct Case
    {
        const char* json;
        uint32_t minimum;
        async_network::SSLVerifyMode verify;
        const char* ca;
    };
    const Case cases[] = {
        {R"({"tls":{"sip":{"tls_min_version":"1.1","flags":"0"}}})", 1, async_network::SSL_VERIFY_MODE_NONE, ""},
        {R"({"tls":{"sip":{"tls_min_version":"1.0","flags":"0"}}})", 0, async_network::SSL_VERIFY_MODE_NONE, ""},
        {R"({"tls":{"sip":{"tls_min_version":"1.2","flags":"0"}}})", 2, async_network::SSL_VERIFY_MODE_NONE, ""},
        {R"({"tls":{"sip":{"tls_min_version":"banana","flags":"0"}}})", 2, async_network::SSL_VERIFY_MODE_NONE, ""},
        {R"({"tls":{"sip":{"flags":"1"}}})", 2, async_network::SSL_VERIFY_MODE_NONE, ""},
        {R"({"tls":{"sip":{"flags":"1","trusted":"ca.pem"}}})", 2, async_network::SSL_VERIFY_MODE_PEER,
         "/certs/ca.pem"},
        {R"({"tls":{"sip":{"flags":"0","trusted":"ca.pem"}}})", 2, async_network::SSL_VERIFY_MODE_NONE, ""},
    };
    for (const Case& c : cases) {
        loadConfiguration(c.json);
        const async_network::SSLContext settings = sipTlsListenerSettings();
        EXPECT_EQ(settings.min_tls_version, c.minimum) << c.json;
        EXPECT_EQ(settings.verify_mode, c.verify) << c.json;
        EXPECT_EQ(settings.ca_file, c.ca) << c.json;
        EXPECT_TRUE(settings.verify_host.empty());
        EXPECT_FALSE(ipAddressIsValid(&settings.verify_ip));
    }
    // A configured cipher string is placed first in the list with a colon after it; an empty
    // configuration leaves the list empty.
    loadConfiguration(R"({"tls":{"sip":{"cipher_string":"ECDHE-RSA-AES128-GCM-SHA256"}}})");
    EXPECT_EQ(sipTlsListenerSettings().cipher_list.rfind("ECDHE-RSA-AES128-GCM-SHA256:", 0), 0u);
    loadConfiguration("{}");
    EXPECT_TRUE(sipTlsListenerSettings().cipher_list.empty());
}

}  // namespace
