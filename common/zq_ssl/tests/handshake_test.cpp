/*
 * Drives real TLS handshakes between contexts made by the library and local test servers, so each
 * verification setting is judged by whether a handshake completes rather than by a returned
 * status. Most tests build a context and configure it with set_verify, from a file, from PEM held
 * in memory, or with flag 0 to stop enforcing. They then run clientHandshake against a TestServer
 * port and free the context. Other tests capture the lines printed during verification or refused
 * configuration, run the openssl client against the default context, or read the options new
 * contexts carry. The fixture calls pki() before every test.
 */
#include "test_pki.h"
#include "test_processes.h"
#include "tls_peer.h"

#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_compat.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace
{
using namespace zq_ssl_test;

class HandshakeTest : public ::testing::Test
{
protected:
    void SetUp() override { pki(); }
};

TEST_F(HandshakeTest, NewContextsVerifyUntilToldOtherwise)
{
    TestServer server("server");
    SSL_CTX* context = Ssl::createSSL_CTX();
    ASSERT_NE(context, nullptr);
    // The test root is in no system store.
    EXPECT_FALSE(clientHandshake(context, server.port()));
    // Only an explicit setting turns enforcement off.
    ASSERT_TRUE(Ssl::set_verify(context, 0, nullptr, nullptr));
    // After set_verify with flag 0 and no file, the very same context completes against the same
    // server.
    EXPECT_TRUE(clientHandshake(context, server.port()));
    SSL_CTX_free(context);
}

// A new context trusts the system's paths; a bundle file replaces them
// rather than adding to them.
TEST_F(HandshakeTest, BundleFileIsTheWholeTrust)
{
    TestServer server("server");
    setenv("SSL_CERT_FILE", pki().path("root.pem").c_str(), 1); // plays the system store
    SSL_CTX* system_trust = Ssl::createSSL_CTX();
    // Both contexts are created while the variable is set, and it is removed before any handshake.
    // system_trust still succeeding shows the default trust paths were read when the context was
    // made.
    SSL_CTX* bundle_trust = Ssl::createSSL_CTX();
    unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(clientHandshake(system_trust, server.port()));
    // Loading selfsigned.pem as the bundle makes the handshake fail, so the root picked up from
    // the default paths no longer counts for this context.
    ASSERT_TRUE(Ssl::set_verify(bundle_trust, 1, pki().path("selfsigned.pem").c_str(), nullptr));
    EXPECT_FALSE(clientHandshake(bundle_trust, server.port()));
    SSL_CTX_free(system_trust);
    SSL_CTX_free(bundle_trust);
}

TEST_F(HandshakeTest, TrustAndExpectedHostUnderEnforcement)
{
    TestServer server("server");
    TestServer expired("expired");
    TestServer selfsigned("selfsigned");
    // Each row gives the server port, the set_verify flags, the expected host and whether the
    // handshake must complete.
    struct Case
    {
        uint16_t port;
        long flags;
        const char* host;
        bool completes;
    } cases[] = {
        {server.port(), 1, "server.test.local", true},
        {server.port(), 1, "a.wild.test.local", true},
        {server.port(), 1, "other.test.local", false},
        {server.port(), 0, "other.test.local", true}, // explicitly not enforced: printed only
        {expired.port(), 1, "server.test.local", false},
        {expired.port(), 0, "server.test.local", true},
        {selfsigned.port(), 1, "server.test.local", false},
        {selfsigned.port(), 0, "server.test.local", true},
    };
    for (const Case& c : cases)
    {
        // contextTrustingRoot takes the flags and the expected host, which may be nullptr as in a
        // later test.
        SSL_CTX* context = contextTrustingRoot(c.flags, c.host);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(clientHandshake(context, c.port), c.completes) << "flags " << c.flags << " host " << c.host
                                                                 << " port " << c.port;
        SSL_CTX_free(context);
    }
}

TEST_F(HandshakeTest, ExpectedAddressIsChecked)
{
    TestServer server("server");
    for (const auto& [address, completes] : {std::pair{"127.0.0.1", true}, std::pair{"10.1.2.3", false}})
    {
        Ssl::VerifyParameters parameters;
        // The text address and its length are parsed into parameters.ip_address; a parse failure
        // stops the test.
        ASSERT_TRUE(ipAddressFromString(&parameters.ip_address, address, strlen(address)));
        SSL_CTX* context = Ssl::createSSL_CTX();
        ASSERT_TRUE(Ssl::set_verify(context, 1, pki().path("root.pem").c_str(), &parameters));
        EXPECT_EQ(clientHandshake(context, server.port()), completes) << address;
        SSL_CTX_free(context);
    }
}

// The expected host holds also when trust comes from elsewhere than a bundle file.
TEST_F(HandshakeTest, ExpectedHostAppliesWithoutBundleFile)
{
    TestServer server("server");
    const std::string root = readFile(pki().path("root.pem"));
    for (const auto& [host, completes] : {std::pair{"server.test.local", true}, std::pair{"other.test.local", false}})
    {
        Ssl::VerifyParameters parameters;
        parameters.host_name = CharArrayPointer{host, static_cast<uint32_t>(strlen(host))};
        SSL_CTX* context = Ssl::createSSL_CTX();
        // This overload takes PEM bytes and their size instead of a path, with nullptr in the file
        // position, and still applies the expected host.
        ASSERT_TRUE(Ssl::set_verify(context, root.data(), root.size(), 1, nullptr, &parameters));
        EXPECT_EQ(clientHandshake(context, server.port()), completes) << host;
        SSL_CTX_free(context);
    }
}

TEST_F(HandshakeTest, UntrustedIssuerIsPrintedAndOnlyEnforcementStops)
{
    TestServer server("server");
    SSL_CTX* lenient = contextTrustingRoot(0, nullptr);
    // One capture spans both lenient handshakes, so the search below finds the line from whichever
    // printed it.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(clientHandshake(lenient, server.port()));
    // Trusting only the intermediate without partial chains: its issuer is unknown.
    SSL_CTX* intermediate_only = Ssl::createSSL_CTX();
    ASSERT_TRUE(Ssl::set_verify(intermediate_only, 0, pki().path("int.pem").c_str(), nullptr));
    // Flag 0: the issuer of the trusted intermediate is unknown, so the verify line is printed,
    // but the handshake still completes.
    EXPECT_TRUE(clientHandshake(intermediate_only, server.port()));
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Depth 1 is the intermediate, the certificate whose issuer is missing from the trust.
    EXPECT_NE(printed.find("verify: depth 1, certificate subject /CN=ZQ Test Intermediate, issuer /CN=ZQ Test Root: "
                           "unable to get issuer certificate"),
              std::string::npos)
        << printed;
    // The same context is configured again. Under flag 1 the unknown issuer stops the handshake,
    // and with 4 added it completes, so the latest set_verify call decides.
    ASSERT_TRUE(Ssl::set_verify(intermediate_only, 1, pki().path("int.pem").c_str(), nullptr));
    EXPECT_FALSE(clientHandshake(intermediate_only, server.port()));
    ASSERT_TRUE(Ssl::set_verify(intermediate_only, 1 | 4, pki().path("int.pem").c_str(), nullptr));
    EXPECT_TRUE(clientHandshake(intermediate_only, server.port()));
    SSL_CTX_free(lenient);
    SSL_CTX_free(intermediate_only);
}

TEST_F(HandshakeTest, RefusedSettings)
{
    SSL_CTX* context = Ssl::createSSL_CTX();
    Ssl::VerifyParameters bad_purpose;
    // Purpose 3 is refused both with and without enforcement, and both refusals print the same
    // purpose message.
    bad_purpose.purpose = 3;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Ssl::set_verify(context, 1, pki().path("root.pem").c_str(), &bad_purpose));
    EXPECT_FALSE(Ssl::set_verify(context, 0, nullptr, &bad_purpose));
    Ssl::VerifyParameters nul_host;
    // The length 8 covers the embedded NUL and "b.test", so the whole name is seen and refused
    // rather than cut at "a".
    nul_host.host_name = CharArrayPointer{"a\0b.test", 8};
    EXPECT_FALSE(Ssl::set_verify(context, 1, pki().path("root.pem").c_str(), &nul_host));
    // Under flag 1 a bundle file that cannot be read makes set_verify fail and print the bundle
    // message.
    EXPECT_FALSE(Ssl::set_verify(context, 1, "/nonexistent/bundle.pem", nullptr));
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Failed to set verification purpose 3\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Failed to set verification hostname"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Failed to get trust bundle: "), std::string::npos) << printed;
    // Without enforcement a missing bundle is no failure, and trusts nothing.
    EXPECT_TRUE(Ssl::set_verify(context, 0, "/nonexistent/bundle.pem", nullptr));
    SSL_CTX_free(context);
}

// The default context serves the working directory's certificate chain.
TEST_F(HandshakeTest, DefaultContextServesLocalChain)
{
    // The server side below uses the default context, so a usable local certificate is a
    // precondition.
    ASSERT_TRUE(Ssl::hasValidCertificate());
    // The port is found free first and then bound by this test's own listener on loopback.
    const uint16_t port = freeLoopbackPort();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // A single accepting thread handles one connection. It shuts down only after a successful
    // accept, and it frees the connection and closes the socket whatever the outcome.
    std::thread acceptor([listener] {
        const int fd = accept(listener, nullptr, nullptr);
        SSL* connection = Ssl::createSsl(nullptr);
        SSL_set_fd(connection, fd);
        if (SSL_accept(connection) == 1)
            SSL_shutdown(connection);
        SSL_free(connection);
        close(fd);
    });
    std::string output;
    // -verify_return_error makes s_client exit nonzero on a verification failure, and
    // -verify_hostname checks the served chain's name against root.pem's trust. -no_tls1_3 keeps
    // the client to versions the library's contexts allow.
    const int status = runCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                                   pki().path("root.pem"), "-verify_return_error", "-verify_hostname",
                                   "server.test.local", "-no_tls1_3"},
                                  &output);
    // The listener is closed only after the acceptor thread, which uses it, has returned.
    acceptor.join();
    close(listener);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
}

TEST_F(HandshakeTest, GroupListLimitsKeyExchange)
{
    // The server offers only the P-384 group for key exchange.
    TestServer server("server", {"-groups", "P-384"});
    SSL_CTX* context = contextTrustingRoot(1, "server.test.local");
    ASSERT_TRUE(Ssl::compat::setGroupsList(context, "P-256"));
    // An unknown group name is refused with false.
    EXPECT_FALSE(Ssl::compat::setGroupsList(context, "no-such-group"));
    // The client was limited to P-256, which the server does not offer, so no key exchange can be
    // agreed.
    EXPECT_FALSE(clientHandshake(context, server.port()));
    // P-256 stays listed for the server's ECDSA key.
    ASSERT_TRUE(Ssl::compat::setGroupsList(context, "P-384:P-256"));
    EXPECT_TRUE(clientHandshake(context, server.port()));
    SSL_CTX_free(context);
}

TEST_F(HandshakeTest, ContextsRefuseCompressionAndTls13)
{
    SSL_CTX* context = Ssl::createSSL_CTX();
    const uint64_t options = SSL_CTX_get_options(context);
    EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0u);
    EXPECT_NE(options & SSL_OP_NO_TLSv1_3, 0u);
    EXPECT_NE(options & SSL_OP_NO_SSLv3, 0u);
    SSL_CTX_free(context);
    // Only the compression option is checked on the default context; this test frees it like any
    // other.
    SSL_CTX* defaults = Ssl::defaultSSL_CTX();
    EXPECT_NE(SSL_CTX_get_options(defaults) & SSL_OP_NO_COMPRESSION, 0u);
    SSL_CTX_free(defaults);
}
} // namespace
