// Resolution against a dnsmasq on loopback and connections to plain TCP
// listeners and to the openssl tool's TLS server.
#include "common/network_connection/network_connection_helper.h"

#include "common/dns_resolver/tests/dns_test_support.h"
#include "common/network_socket/tests/socket_test_support.h"
#include "common/zq_ssl/zq_ssl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// EXPECT rather than ASSERT so a failed parse is reported while the test still runs on.
IpAddress address(const char* text)
{
    IpAddress a;
    EXPECT_TRUE(ipAddressFromString(&a, text, strlen(text)));
    return a;
}

// A TCP listener on 127.0.0.1 that accepts in the kernel's backlog only.
class Listener
{
public:
    // Binding to port 0 lets the kernel choose, and getsockname reads it back. Nothing calls
    // accept, so connections complete in the backlog of 4.
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 4);
        socklen_t length = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
    }
    ~Listener() { close(m_fd); }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

class NetworkConnection : public ::testing::Test
{
protected:
    // The TLS server must print "ACCEPT" before the tests run so that its port is listening. The
    // DNS records are written only after the listener exists because they embed its port.
    static void SetUpTestSuite()
    {
        dnsTestEnvironment();
        s_logger = new CaptureLogger();
        socketTestEnvironment(s_logger);
        Ssl::initialise(true, nullptr, false);
        s_listener = new Listener();
        // A port with no listener, so connecting to it is refused.
        s_dead_port = freeTcpPort();
        s_certificates = new TestCertificates();
        ASSERT_TRUE(s_certificates->make());
        s_tls_port = freeTcpPort();
        s_tls = new ChildProcess();
        ASSERT_TRUE(s_tls->start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s_tls_port),
                                  "-cert", s_certificates->cert("main"), "-key", s_certificates->key("main")}));
        ASSERT_TRUE(s_tls->waitForOutput("ACCEPT", 30000));

        const std::string live = std::to_string(s_listener->port());
        const std::string dead = std::to_string(s_dead_port);
        s_dns = new DnsmasqServer();
        ASSERT_TRUE(s_dns->start({
            "--host-record=web.example,127.0.0.1",
            "--host-record=dead.example,127.0.0.2",
            "--host-record=two.example,127.0.0.2",
            "--host-record=two.example,127.0.0.1",
            // The dead target has the better priority: the live one is the retry.
            "--srv-host=_h2l._tcp.svc.example,dead.example," + live + ",0,1",
            "--srv-host=_h2l._tcp.svc.example,web.example," + live + ",5,1",
            "--srv-host=_h2l._tcp.noport.example,web.example,0,1,1",
        }));
        // The resolver under test forwards to dnsmasq.
        ASSERT_TRUE(Dns::startResolver(s_logger, s_dns->forwarder().c_str()));
    }
    static void TearDownTestSuite()
    {
        Dns::stopResolver();
        delete s_dns;
        delete s_tls;
        delete s_certificates;
        delete s_listener;
    }
    void SetUp() override
    {
        // Turned on so the tests can check the unlabelled lines; TearDown turns it off because the
        // switch is global.
        network_connection_helper_trace_enabled = true;
        memset(&m_dns, 0, sizeof(m_dns));
        // IPv4 results only, and every other parameter and result field starts at zero.
        m_dns.result_type = Dns::RESULT_IPV4;
        m_dns.resolve_addresses = true;
        m_dns.timeout_ms = 20000;
        memset(&m_connect, 0, sizeof(m_connect));
    }
    void TearDown() override { network_connection_helper_trace_enabled = false; }

    NetworkConnectionDnsParameters m_dns;
    NetworkConnectionConnectParameters m_connect;

    static CaptureLogger* s_logger;
    static Listener* s_listener;
    static uint16_t s_dead_port;
    static TestCertificates* s_certificates;
    static uint16_t s_tls_port;
    static ChildProcess* s_tls;
    static DnsmasqServer* s_dns;
};

CaptureLogger* NetworkConnection::s_logger = nullptr;
Listener* NetworkConnection::s_listener = nullptr;
uint16_t NetworkConnection::s_dead_port = 0;
TestCertificates* NetworkConnection::s_certificates = nullptr;
uint16_t NetworkConnection::s_tls_port = 0;
ChildProcess* NetworkConnection::s_tls = nullptr;
DnsmasqServer* NetworkConnection::s_dns = nullptr;

TEST_F(NetworkConnection, LiteralsResolveWithoutLookup)
{
    struct Case
    {
        const char* host;
        const char* address;
        uint32_t port;
    } cases[] = {
        {"  127.0.0.1:8443 ", "127.0.0.1", 8443},
        {"[::1]", "::1", 0},
        {"[fd00::5]:5061", "fd00::5", 5061},
        {"10.1.2.3", "10.1.2.3", 0},
    };
    // Lookups are disallowed and each case still resolves, so no lookup took place; port stays 0
    // when the text has none because result was zeroed.
    for (const Case& c : cases)
    {
        strcpy(m_dns.host, c.host);
        m_dns.resolve_addresses = false; // a literal needs no lookup
        NetworkConnectionDnsResult result;
        memset(&result, 0, sizeof(result));
        ASSERT_TRUE(NetworkConnectionHelperResolve(&result, &m_dns, s_logger, "test")) << c.host;
        EXPECT_EQ(1u, result.count);
        EXPECT_FALSE(result.is_srv);
        EXPECT_EQ(c.port, result.port);
        IpAddress expected = address(c.address);
        EXPECT_TRUE(ipAddressesEqual(&expected, &result.targets.addresses[0])) << c.host;
    }
    // Labelled lines show the trimmed host, and unlabelled lines show the text as written, blanks
    // included.
    EXPECT_TRUE(s_logger->contains("DNS trace: simple resolution of \"[::1]\" to ::1 for test"));
    EXPECT_TRUE(s_logger->contains("no resolution needed for \"  127.0.0.1:8443 \" (127.0.0.1)"));

    strcpy(m_dns.host, "web.example");
    m_dns.resolve_addresses = false;
    NetworkConnectionDnsResult result;
    // These fail before writing to result: a name with lookups disallowed, and blanks that trim to
    // nothing.
    EXPECT_FALSE(NetworkConnectionHelperResolve(&result, &m_dns, nullptr, nullptr));
    strcpy(m_dns.host, "   ");
    EXPECT_FALSE(NetworkConnectionHelperResolve(&result, &m_dns, nullptr, nullptr));
}

TEST_F(NetworkConnection, SrvComesFirstAndFailsOverToAddresses)
{
    strcpy(m_dns.host, "svc.example");
    strcpy(m_dns.service, "_h2l._tcp");
    NetworkConnectionConnectParameters& r = m_connect;
    ASSERT_TRUE(NetworkConnectionHelperResolve(&r, &m_dns, s_logger, "srv-test"));
    EXPECT_TRUE(r.is_srv);
    // Two answers: dead.example with priority 0, then web.example with priority 5, so dead is
    // tried first as (0/2).
    ASSERT_EQ(2u, r.count);
    EXPECT_TRUE(s_logger->contains("DNS trace: resolution of \"svc.example\" (SRV \"_h2l._tcp\") for srv-test "
                                   "succeeded; results: 2"));

    // The better-priority target refuses; the second one answers.
    IpAddress connected;
    ipAddressMakeInvalid(&connected);
    NetworkSocket* socket = NetworkConnectionHelperConnect(&r, s_logger, "h2l", &connected);
    ASSERT_NE(nullptr, socket);
    socket->destroy();
    IpAddress live = address("127.0.0.1");
    EXPECT_TRUE(ipAddressesEqual(&live, &connected));
    const std::string port = std::to_string(s_listener->port());
    EXPECT_TRUE(s_logger->contains("attempting (0/2) h2l TCP connection to 127.0.0.2:" + port));
    EXPECT_TRUE(s_logger->contains("failed to establish h2l TCP connection to 127.0.0.2:" + port));
    EXPECT_TRUE(s_logger->contains("successfully established h2l TCP connection to 127.0.0.1:" + port));

    // No SRV records: the address lookup follows, and the SRV failure is told.
    snprintf(m_dns.host, sizeof(m_dns.host), "web.example:%u", s_listener->port());
    // plain refers to the same object as r, so the memset clears the SRV result before the next
    // resolution.
    NetworkConnectionConnectParameters& plain = m_connect;
    memset(&plain, 0, sizeof(plain));
    ASSERT_TRUE(NetworkConnectionHelperResolve(&plain, &m_dns, s_logger, nullptr));
    EXPECT_FALSE(plain.is_srv);
    ASSERT_EQ(1u, plain.count);
    EXPECT_EQ(s_listener->port(), plain.port);
    // web.example has no SRV records; the failure line shows the host as written, port included,
    // and the address lookup follows.
    EXPECT_TRUE(s_logger->contains("DNS resolution for \"web.example:" + port + "\" (SRV \"_h2l._tcp\") failed"));
    socket = NetworkConnectionHelperConnect(&plain, s_logger, "web", nullptr);
    ASSERT_NE(nullptr, socket);
    socket->destroy();
}

TEST_F(NetworkConnection, SrvPortZeroTakesTheDefaultAndEmptyTargetsAreSkipped)
{
    strcpy(m_dns.host, "noport.example");
    strcpy(m_dns.service, "_h2l._tcp");
    ASSERT_TRUE(NetworkConnectionHelperResolve(&m_connect, &m_dns, nullptr, nullptr));
    ASSERT_TRUE(m_connect.is_srv);
    // A target without addresses in front is skipped.
    m_connect.targets.srv[1] = m_connect.targets.srv[0];
    m_connect.targets.srv[0].count = 0;
    m_connect.count = 2;
    m_connect.default_port = s_listener->port();
    NetworkSocket* socket = NetworkConnectionHelperConnect(&m_connect, s_logger, "default", nullptr);
    ASSERT_NE(nullptr, socket);
    socket->destroy();
    // The empty entry is skipped before the attempt line is logged, so only (1/2) appears.
    EXPECT_TRUE(s_logger->contains("attempting (1/2) default TCP connection"));
    EXPECT_FALSE(s_logger->contains("attempting (0/2) default TCP connection"));
}

TEST_F(NetworkConnection, UriToConnectionByName)
{
    // The user information is dropped, and the host text with its port goes to resolution.
    const std::string uri = "http://user@two.example:" + std::to_string(s_listener->port()) + "/api/x";
    NetworkConnectionHttpUriDetails details;
    ASSERT_TRUE(network_connection_helper_parse_http_uri(uri.c_str(), &details, false));
    zq_string_copy(m_dns.host, sizeof(m_dns.host), details.host, details.host_length);
    m_connect.default_port = 80;
    m_connect.ipv4_dscp = 46;
    ASSERT_TRUE(NetworkConnectionHelperResolve(&m_connect, &m_dns, s_logger, nullptr));
    ASSERT_EQ(2u, m_connect.count);
    // Both addresses in stored order; whichever refuses, the other answers.
    IpAddress connected;
    NetworkSocket* socket = NetworkConnectionHelperConnect(&m_connect, s_logger, "api", &connected);
    ASSERT_NE(nullptr, socket);
    int tos = 0;
    socklen_t length = sizeof(tos);
    ASSERT_EQ(0, getsockopt(static_cast<NetworkSocketTcp*>(socket)->getFd(), IPPROTO_IP, IP_TOS, &tos, &length));
    // DSCP occupies the top six bits of the TOS byte: 46 << 2 = 184.
    EXPECT_EQ(46 << 2, tos);
    socket->destroy();
    IpAddress live = address("127.0.0.1");
    EXPECT_TRUE(ipAddressesEqual(&live, &connected));
}

TEST_F(NetworkConnection, AllTargetsRefusingGivesNull)
{
    m_connect.targets.addresses[0] = address("127.0.0.1");
    m_connect.targets.addresses[1] = address("127.0.0.2");
    m_connect.count = 2;
    // Nothing listens on the dead port at either address.
    m_connect.port = s_dead_port;
    EXPECT_EQ(nullptr, NetworkConnectionHelperConnect(&m_connect, s_logger, "none", nullptr));
    // A port that does not fit 16 bits is refused, not cut.
    m_connect.port = 0x10000 + s_listener->port();
    EXPECT_EQ(nullptr, NetworkConnectionHelperConnect(&m_connect, s_logger, "wide", nullptr));
    EXPECT_TRUE(s_logger->contains("out of range for wide TCP connection"));
}

struct TlsCase
{
    const char* name;
    // Each test builds its trust file path from trust, so "missing" becomes a path that does not
    // exist.
    const char* trust; // "main", "other", "missing" or "" (none)
    const char* sni;
    const char* verify_host;
    bool verification_off;
    bool connects;
};

// Names each case in test listings; the default would dump its pointers.
void PrintTo(const TlsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Shares the fixture's servers and parameters, and takes one TlsCase for each instantiation.
class NetworkConnectionTls : public NetworkConnection, public ::testing::WithParamInterface<TlsCase>
{
};

TEST_P(NetworkConnectionTls, VerifiesThePeerAsAsked)
{
    const TlsCase& c = GetParam();
    // The first target refuses, so every case also retries.
    m_connect.targets.addresses[0] = address("127.0.0.2");
    m_connect.targets.addresses[1] = address("127.0.0.1");
    m_connect.count = 2;
    m_connect.port = s_tls_port;
    m_connect.tls = true;
    // "missing" maps to a path that does not exist, a name maps to that certificate, and "" leaves
    // the trust file empty.
    const std::string trust = std::string(c.trust) == "missing" ? "/nonexistent/trust.pem"
                              : c.trust[0] != '\0'             ? s_certificates->cert(c.trust)
                                                               : std::string();
    zq_string_copy(m_connect.trusted_certificate_file, sizeof(m_connect.trusted_certificate_file), trust.c_str());
    zq_string_copy(m_connect.sni_name, sizeof(m_connect.sni_name), c.sni);
    zq_string_copy(m_connect.verify_host, sizeof(m_connect.verify_host), c.verify_host);
    m_connect.verification_off = c.verification_off;
    IpAddress connected;
    NetworkSocket* socket = NetworkConnectionHelperConnect(&m_connect, s_logger, c.name, &connected);
    EXPECT_EQ(c.connects, socket != nullptr) << c.name;
    if (socket == nullptr)
        return;
    IpAddress live = address("127.0.0.1");
    EXPECT_TRUE(ipAddressesEqual(&live, &connected));
    // The connection carries data.
    EXPECT_EQ(5, socket->send(reinterpret_cast<const uint8_t*>("ping\n"), 5));
    ASSERT_TRUE(s_tls->waitForOutput("ping", 30000));
    socket->destroy();
}

// Expected outcomes: "localhost" passes the name check against the main certificate, from the SNI
// name, from verify_host or from an SNI name with a port. Another name, another issuer or no trust
// file fails, unless verification is turned off.
const TlsCase kTlsCases[] = {
    {"trusted_by_sni", "main", "localhost", "", false, true},
    {"trusted_by_name", "main", "", "localhost", false, true},
    {"sni_with_port", "main", "localhost:443", "", false, true},
    {"wrong_name", "main", "other.example", "", false, false},
    {"name_overrides_sni", "main", "localhost", "alt.example", false, false},
    // Without a name the address must be in the certificate; it is not.
    {"address_only", "main", "", "", false, false},
    {"untrusted_issuer", "other", "localhost", "", false, false},
    // No trust anchors given: the system's do not know the peer.
    {"no_trust", "", "localhost", "", false, false},
    {"no_trust_policy_off", "", "", "", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetworkConnectionTls, ::testing::ValuesIn(kTlsCases));

// An unloadable trust file fails in make_tls_context, so the call returns null before any attempt
// is logged.
TEST_F(NetworkConnection, UnloadableTrustFileFailsBeforeAnyAttempt)
{
    m_connect.targets.addresses[0] = address("127.0.0.1");
    m_connect.count = 1;
    m_connect.port = s_tls_port;
    m_connect.tls = true;
    strcpy(m_connect.trusted_certificate_file, "/nonexistent/trust.pem");
    EXPECT_EQ(nullptr, NetworkConnectionHelperConnect(&m_connect, s_logger, "early", nullptr));
    EXPECT_FALSE(s_logger->contains("attempting (0/1) early"));
    EXPECT_TRUE(s_logger->contains("failed to set up verification for early TLS connection"));
}
} // namespace
