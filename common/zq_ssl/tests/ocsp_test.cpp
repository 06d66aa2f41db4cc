/*
 * Tests the module's OCSP checks against the throw-away PKI. Some tests call Ssl::ocspVerify
 * directly: against an openssl responder, against unreachable or malformed URLs, and with no
 * issuer available. Others run handshakes where openssl s_server staples a response made offline,
 * staples garbage, or staples nothing, so the checking context falls back to the responder. Each
 * test gets a fresh context trusting the root and the loaded intermediate from the fixture, and
 * TearDown frees both. Messages the module prints are checked by capturing standard output around
 * the calls.
 */
#include "test_pki.h"
#include "test_processes.h"
#include "tls_peer.h"

#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace
{
using namespace zq_ssl_test;

// A stapled response for a PKI leaf, made by the openssl responder offline.
std::string stapledResponse(const std::string& leaf)
{
    const Pki& p = pki();
    const std::string request = p.path(leaf + ".ocspreq");
    const std::string response = p.path(leaf + ".ocspresp");
    std::string output;
    // No nonce goes into the request, since a response made ahead of time cannot echo a nonce sent
    // during a later handshake.
    EXPECT_EQ(runCommand({"openssl", "ocsp", "-issuer", p.path("int.pem"), "-cert", p.path(leaf + ".pem"),
                          "-reqout", request, "-no_nonce"},
                         &output),
              0)
        << output;
    // The answer comes from the same index.txt the live responder reads, signed by the
    // intermediate, with its next update ten minutes ahead. EXPECT is used rather than ASSERT
    // because gtest's ASSERT only works in functions returning void; on failure the tool's output
    // is printed.
    EXPECT_EQ(runCommand({"openssl", "ocsp", "-index", p.path("index.txt"), "-CA", p.path("int.pem"), "-rsigner",
                          p.path("int.pem"), "-rkey", p.path("int.key"), "-reqin", request, "-respout", response,
                          "-nmin", "10"},
                         &output),
              0)
        << output;
    return response;
}

class OcspTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Builds the PKI and initialises the module on the first test of the process; later calls
        // return the same PKI.
        pki();
        intermediate = loadCertificate(pki().path("int.pem"));
        context = contextTrustingRoot(1);
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override
    {
        // Frees what SetUp made; when ResponderFailures swaps in another context, that replacement
        // is the one freed here.
        X509_free(intermediate);
        SSL_CTX_free(context);
        // The time-out is shared across tests, and two tests lower it to 1 s; resetting it here
        // puts the next test back on 10 s.
        Ssl::ocsp_exchange_timeout_seconds = 10;
    }

    // Checks one PKI leaf, with the fixture's intermediate as the only chain member. The tests
    // pass an empty URL when the running responder, on the port the leaves name, is to be asked.
    bool askResponder(const char* leaf, const char* url = "", bool nonce = true)
    {
        X509* certificate = loadCertificate(pki().path(std::string(leaf) + ".pem"));
        const bool good = Ssl::ocspVerify(certificate, std::vector<X509*>{intermediate}, context, url, nonce, 5, -1);
        X509_free(certificate);
        return good;
    }

    X509* intermediate = nullptr;
    SSL_CTX* context = nullptr;
};

TEST_F(OcspTest, ResponderAnswers)
{
    ensureOcspResponder();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(askResponder("server"));
    EXPECT_TRUE(askResponder("server", "", false));
    EXPECT_FALSE(askResponder("revoked"));
    // "No information" is no assurance.
    EXPECT_FALSE(askResponder("unknown"));
    // The module writes through stdio while the capture redirects the descriptor, so buffered text
    // must be flushed before it is collected.
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("OCSP certficate revoked\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("OCSP certificate status unknown\n"), std::string::npos) << printed;
}

TEST_F(OcspTest, ResponderFailures)
{
    Ssl::ocsp_exchange_timeout_seconds = 1;
    testing::internal::CaptureStdout();
    // Nothing listens there.
    const std::string closed = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";
    // A port that was free a moment ago and an ftp URL both make the check fail; together with the
    // missing issuer below, they should account for the three messages checked at the end.
    EXPECT_FALSE(askResponder("server", closed.c_str()));
    EXPECT_FALSE(askResponder("server", "ftp://127.0.0.1/"));
    // The issuer can be found neither in the chain nor in the store.
    SSL_CTX_free(context);
    // The fresh context trusts nothing, and the chain passed below is empty.
    context = Ssl::createSSL_CTX();
    X509* server = loadCertificate(pki().path("server.pem"));
    EXPECT_FALSE(Ssl::ocspVerify(server, std::vector<X509*>{}, context, "", false, 5, -1));
    X509_free(server);
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("OCSP no response\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("OCSP couldn't parse responder URL\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("OCSP unable to get issuer\n"), std::string::npos) << printed;
}

// A responder that accepts and never answers cannot hold the caller for ever.
TEST_F(OcspTest, SilentResponderTimesOut)
{
    // The port is left at zero, so bind takes one the system picks and getsockname reads it back.
    // Connections queue in the backlog, but nothing calls accept or answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    Ssl::ocsp_exchange_timeout_seconds = 1;
    const auto start = std::chrono::steady_clock::now();
    auto asked = std::async(std::launch::async, [&] { return askResponder("server", url.c_str()); });
    // Sixty seconds is only a ceiling for a hung query. The elapsed time is taken before the
    // listener closes, so the close cannot shorten it.
    const bool ended = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    close(listener); // the pending connection is reset: a query still waiting ends now
    // The future from std::async blocks in its destructor until its task ends, so the listener is
    // closed before this ASSERT can return early.
    ASSERT_TRUE(ended);
    EXPECT_FALSE(asked.get());
    // The 1 s limit applied, not the default of 10 s, however busy the machine.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(OcspTest, StapledResponses)
{
    struct Case
    {
        const char* leaf;
        bool completes;
    } cases[] = {{"server", true}, {"revoked", false}, {"unknown", false}};
    // Each TestServer lives only for its own iteration, so only one s_server runs at a time.
    for (const Case& c : cases)
    {
        TestServer server(c.leaf, {"-status_file", stapledResponse(c.leaf)});
        SSL_CTX* checking = contextTrustingRoot(1 | 2);
        EXPECT_EQ(clientHandshake(checking, server.port()), c.completes) << c.leaf;
        SSL_CTX_free(checking);
    }
}

// Installed without a bundle file, the callback uses the context's own
// store, which stays usable for the next connection.
TEST_F(OcspTest, StapledResponseAgainstContextStore)
{
    TestServer server("server", {"-status_file", stapledResponse("server")});
    const std::string root = readFile(pki().path("root.pem"));
    SSL_CTX* checking = Ssl::createSSL_CTX();
    // The root is handed over as bytes in memory rather than as a path.
    ASSERT_TRUE(Ssl::set_verify(checking, root.data(), root.size(), 1 | 2, nullptr, nullptr));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(clientHandshake(checking, server.port()));
    EXPECT_TRUE(clientHandshake(checking, server.port()));
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("OCSP check passed: subject = /CN=server.test.local"),
              std::string::npos);
    SSL_CTX_free(checking);
}

// Without a staple the callback asks the responder named in the certificate.
TEST_F(OcspTest, FallbackToResponderWithoutStaple)
{
    ensureOcspResponder();
    // Neither server gets -status_file, so nothing is stapled.
    TestServer good("server");
    TestServer revoked("revoked");
    SSL_CTX* checking = contextTrustingRoot(1 | 2);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(clientHandshake(checking, good.port()));
    EXPECT_FALSE(clientHandshake(checking, revoked.port()));
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("OCSP: No OCSP Stapling response. Trying Traditional OCSP /CN=server.test.local"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("OCSP: Traditional OCSP failure /CN=revoked.test.local"), std::string::npos) << printed;
    SSL_CTX_free(checking);
}

// A garbage staple fails closed.
TEST_F(OcspTest, UnreadableStapleEndsHandshake)
{
    const std::string garbage = pki().path("garbage.der");
    // The explicit length keeps every byte of the literal; building from a bare char pointer would
    // end the string at its first zero byte.
    writeFile(garbage, std::string("\x30\x03\x0a\x01\x00garbage", 12));
    TestServer server("server", {"-status_file", garbage});
    SSL_CTX* checking = contextTrustingRoot(1 | 2);
    EXPECT_FALSE(clientHandshake(checking, server.port()));
    SSL_CTX_free(checking);
}
} // namespace
