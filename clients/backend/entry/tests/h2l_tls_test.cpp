// The H2L port's TLS policy, probed with openssl s_client.
#include <gtest/gtest.h>

#include "clients/backend/entry/tests/gateway_process.h"

using namespace lanthorne_test;

namespace {

// Fixture owning one scratch directory with the test CA, the gateway's key and certificate, and
// several client identities; each test picks the H2L trust bundle through start before probing.
class H2LTls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // makePki must run first, because the client and intermediate certificates below are
        // signed with its ca.key.
        ASSERT_TRUE(makePki(dir));
        // A client signed by the CA, one from a stranger CA, and an intermediate CA with a client under it.
        const std::string d = dir.path();
        // Leaves four identities: client under the root CA, a self-signed stranger, an
        // intermediate marked CA:true through ca.ext so that it may sign, and leaf under that
        // intermediate.
        ASSERT_EQ(runShell("cd '" + d +
                           "' && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
                           "-subj /CN=client >/dev/null 2>&1"
                           " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                           "-out client.crt -days 30 >/dev/null 2>&1"
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.crt "
                           "-days 30 -subj /CN=stranger >/dev/null 2>&1"
                           " && printf 'basicConstraints=critical,CA:true\\n' > ca.ext"
                           " && openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr "
                           "-subj /CN=intermediate >/dev/null 2>&1"
                           " && openssl x509 -req -in inter.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                           "-extfile ca.ext -out inter.crt -days 30 >/dev/null 2>&1"
                           " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr "
                           "-subj /CN=leaf >/dev/null 2>&1"
                           " && openssl x509 -req -in leaf.csr -CA inter.crt -CAkey inter.key -CAcreateserial "
                           "-out leaf.crt -days 30 >/dev/null 2>&1"),
                  0);
        // start writes this port into hollowgatePort, and every handshake connects to it.
        port = freePort();
    }

    // Writes both config files with the given trust bundle, starts the gateway and waits for its
    // started line, so no handshake races the listener being opened.
    void start(const std::string& trustBundle)
    {
        writeFile(dir.file("backend.json"), "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(freePort()) +
                                                ",\"websocketPort\":" + std::to_string(freePort()) +
                                                ",\"hollowgatePort\":" + std::to_string(port) + "}");
        writeFile(dir.file("qrvconfig.json"), "{\"backend\":{\"h2l_key\":\"" + dir.file("gw.key") +
                                                  "\",\"h2l_crt\":\"" + dir.file("gw.crt") +
                                                  "\",\"h2l_trust_bundle\":\"" + trustBundle + "\"}}");
        gateway = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{gatewayBinary()});
        ASSERT_TRUE(gateway->waitForOutput("All services started")) << gateway->output();
    }
    // gateway stays null when start was never reached, so only a started gateway gets SIGTERM and
    // a wait.
    void TearDown() override
    {
        if (gateway) {
            gateway->signal(SIGTERM);
            gateway->waitForExit();
        }
    }

    // True when the handshake completes and the gateway keeps the connection.
    bool handshake(const std::string& options)
    {
        const std::string out = dir.file("s_client.txt");
        // The sleep keeps s_client's input open for two seconds, long enough for an alert sent
        // after the handshake to be printed. timeout caps a hung connection at 20 seconds. -CAfile
        // checks the gateway's certificate against the root CA in both tests.
        runShell("(sleep 2) | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " -CAfile '" + dir.file("ca.crt") + "' " + options + " > '" + out + "' 2>&1");
        const std::string text = readFile(out);
        // A refused client certificate shows as an alert after the handshake under TLS 1.2.
        return text.find("Verify return code: 0 (ok)") != std::string::npos &&
               text.find("alert") == std::string::npos && text.find("Cipher is (NONE)") == std::string::npos &&
               text.find(":error:") == std::string::npos;
    }

    // Builds quoted s_client options for <name>.crt and <name>.key in the scratch directory; for
    // example, withCert("leaf") names leaf.crt and leaf.key.
    std::string withCert(const char* name) const
    {
        return "-cert '" + dir.file(std::string(name) + ".crt") + "' -key '" + dir.file(std::string(name) + ".key") +
               "'";
    }

    ScratchDir dir;
    uint16_t port = 0;
    std::unique_ptr<GatewayProcess> gateway;
};

} // namespace

// With the root CA as the bundle, only TLS 1.2 with the CA-signed client passes; TLS 1.3, TLS 1.1,
// no certificate and the stranger's certificate are each expected to fail.
TEST_F(H2LTls, OnlyTls12WithATrustedClientCertificate)
{
    start(dir.file("ca.crt"));
    EXPECT_TRUE(handshake("-tls1_2 " + withCert("client")));
    EXPECT_FALSE(handshake("-tls1_3 " + withCert("client")));
    EXPECT_FALSE(handshake("-tls1_1 " + withCert("client")));
    EXPECT_FALSE(handshake("-tls1_2"));
    EXPECT_FALSE(handshake("-tls1_2 " + withCert("stranger")));
}

// The bundle holds only the intermediate. leaf, signed by it, passes even though the root is
// absent, while client, signed by the root, fails.
TEST_F(H2LTls, IntermediateOnlyBundleIsAnAnchor)
{
    start(dir.file("inter.crt"));
    EXPECT_TRUE(handshake("-tls1_2 " + withCert("leaf")));
    EXPECT_FALSE(handshake("-tls1_2 " + withCert("client")));
}
