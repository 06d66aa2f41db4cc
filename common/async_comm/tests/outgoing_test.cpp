// Outgoing connections by address and by host name: openssl s_server as the TLS
// peer, dnsmasq on loopback as the resolver's forwarder, a socket that swallows
// queries for the names under slow.example.
#include <gtest/gtest.h>

#include "common/async_comm/tests/comm_test_support.h"
#include "common/dns_resolver/tests/dns_test_support.h"

using namespace comm_test;

namespace {

// Drives outgoing connections through async_comm on a ServiceThread and checks what the delegate
// hears. Suite setup starts the swallow socket and dnsmasq once, then points the resolver at
// dnsmasq's forwarder; suite teardown stops the resolver before deleting either. Each test sets
// port, sometimes starts s_server through startTlsServer, and calls open, which runs
// openConnection on the loop thread and closes the connection as soon as it is established.
// TearDown shuts async_comm down and drops the connection on the loop thread, so nothing outlives
// the fixture.
class Outgoing : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dnsTestEnvironment();
        s_swallow = new SwallowSocket();
        s_dnsmasq = new DnsmasqServer();
        ASSERT_TRUE(s_dnsmasq->start({"--host-record=good.example,127.0.0.1", "--host-record=bad.example,127.0.0.1",
                                      "--server=/slow.example/127.0.0.1#" + std::to_string(s_swallow->port())}))
            << "dnsmasq did not start";
        // The forwarder text comes from the running dnsmasq, so the resolver can only start after
        // it.
        ASSERT_TRUE(Dns::startResolver(nullptr, s_dnsmasq->forwarder().c_str()));
    }
    static void TearDownTestSuite()
    {
        // Stopped first, so that no resolver work still uses dnsmasq or the swallow socket when
        // they are deleted.
        Dns::stopResolver();
        delete s_dnsmasq;
        delete s_swallow;
    }

    void TearDown() override
    {
        // Shutdown and the reset run on the loop thread, where the connection's callbacks run.
        on_loop(loop.service, [&]() {
            async_comm::shutdown();
            connection.reset();
            return true;
        });
    }

    // openssl s_server on loopback with the named certificate.
    void startTlsServer(const std::string& name)
    {
        ASSERT_TRUE(pki.ok);
        // Up to five ports are tried: wait_listening decides whether this one took, and each retry
        // replaces the previous Child.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_port();
            server = std::make_unique<Child>(std::vector<std::string>{
                "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                pki.cert(name), "-key", pki.key(name), "-quiet"});
            if (wait_listening(port))
                return;
        }
        FAIL() << "s_server did not start";
    }
    async_network::SSLContext clientTls() const
    {
        async_network::SSLContext ssl;
        // No verify_host is set, yet the cases below expect name and address mismatches, so the
        // host given to openConnection is what gets checked.
        ssl.verify_mode = async_network::SSL_VERIFY_MODE_PEER;
        ssl.ca_file = pki.ca;
        return ssl;
    }
    // Opens to host over TLS and closes once established.
    bool open(const std::string& host, bool tls = true)
    {
        // Replaced on every call: the connection is closed right after it is established, so
        // success also ends in a closed event.
        delegate->onEstablished = [](ConnectionPtr c) { c->close(); };
        async_network::SSLContext ssl = clientTls();
        // on_loop returns the lambda's result, so the lambda has run by then and ssl, captured by
        // reference, is still in scope for it.
        return on_loop(loop.service, [&]() {
            connection = async_comm::client::openConnection(loop.service, delegate, host, port,
                                                            tls ? &ssl : nullptr);
            return bool(connection);
        });
    }

    static SwallowSocket* s_swallow;
    static DnsmasqServer* s_dnsmasq;
    const Pki& pki = Pki::get();
    ServiceThread loop;
    // Stays 0 until a test or startTlsServer picks a port; open connects to whatever it holds.
    uint16_t port = 0;
    std::unique_ptr<Child> server;
    // Records events and certificate verdicts; the peer test swaps in a fresh one per case.
    std::shared_ptr<StreamDelegate> delegate = std::make_shared<StreamDelegate>();
    ConnectionPtr connection;
};

SwallowSocket* Outgoing::s_swallow = nullptr;
DnsmasqServer* Outgoing::s_dnsmasq = nullptr;

// One peer check: the certificate s_server presents, the host open connects to, and the verify
// error expected.
struct PeerCase
{
    const char* certificate;
    const char* host;
    int error; // 0: established
};

TEST_F(Outgoing, ThePeerCertificateMustCarryTheAddressOrNameConnectedTo)
{
    const PeerCase cases[] = {
        {"srv_ip", "127.0.0.1", 0},
        {"srv_noip", "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"srv_ip", "good.example", 0},
        {"srv_ip", "bad.example", X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.host);
        // A fresh delegate keeps counts and verdicts from earlier cases out of this one.
        delegate = std::make_shared<StreamDelegate>();
        startTlsServer(c.certificate);
        ASSERT_TRUE(open(c.host));
        ASSERT_TRUE(delegate->events.wait_event("closed", 20000ms));
        // The last verdict is the one at depth 0, the peer's own certificate, where the mismatch
        // is found.
        ASSERT_FALSE(delegate->verdicts.empty());
        if (c.error == 0) {
            EXPECT_EQ(delegate->events.count("established"), 1);
            EXPECT_EQ(delegate->events.count("failed"), 0);
            EXPECT_TRUE(delegate->verdicts.back().preverified);
        } else {
            EXPECT_EQ(delegate->events.count("established"), 0);
            EXPECT_EQ(delegate->events.count("failed"), 1);
            EXPECT_FALSE(delegate->verdicts.back().preverified);
            EXPECT_EQ(delegate->verdicts.back().error, c.error);
            EXPECT_EQ(delegate->verdicts.back().depth, 0);
        }
        // The connection goes on the loop thread before s_server is killed, so the next case
        // starts with neither.
        on_loop(loop.service, [&]() {
            connection.reset();
            return true;
        });
        server.reset();
    }
}

TEST_F(Outgoing, AnUnknownNameGivesExactlyOneResolutionFailure)
{
    // missing.example has no host record in dnsmasq, so the lookup fails before the port is ever
    // used.
    port = free_port();
    ASSERT_TRUE(open("missing.example", false));
    ASSERT_TRUE(delegate->events.wait_event("resolutionFailed", 20000ms));
    // The pause gives a duplicate failure or any later event time to arrive before counting.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(delegate->events.count("resolutionFailed"), 1);
    // Nothing else is recorded: no failed or closed follows the resolution failure.
    EXPECT_EQ(delegate->events.events().size(), 1u);
}

TEST_F(Outgoing, AForwarderThatSwallowsTheQueryTimesOutAfterThreeSeconds)
{
    port = free_port();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(open("x.slow.example", false));
    ASSERT_TRUE(delegate->events.wait_event("resolutionFailed", 30000ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    // The swallow socket never answers, so only the resolver's time-out ends the lookup; the bound
    // sits just under three seconds.
    EXPECT_GE(waited, 2900ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(delegate->events.events(), (std::vector<std::string>{"resolutionFailed"}));
}

TEST_F(Outgoing, ShutdownDuringALookupEndsItWithoutAWord)
{
    port = free_port();
    // The query for y.slow.example now waits unanswered at the swallow socket.
    ASSERT_TRUE(open("y.slow.example", false));
    ASSERT_TRUE(on_loop(loop.service, []() {
        async_comm::shutdown();
        return true;
    }));
    // Past the lookup's time-out and the resolver's next check.
    std::this_thread::sleep_for(4000ms);
    // Neither resolutionFailed nor any other event reaches the delegate once shutdown has run.
    EXPECT_TRUE(delegate->events.events().empty());
}

TEST_F(Outgoing, AWebSocketToAHostNameUpgradesWithTheContextsHostAndTarget)
{
    TempDir tmp;
    port = free_port();
    // The script writes its progress to the server file: ready once listening, then the request
    // path, host and close code.
    Child echo({"/usr/bin/python3", dataFile("ws_echo_server.py"), std::to_string(port)}, false, tmp.file("server"));
    ASSERT_TRUE(wait_file_contains(tmp.file("server"), "ready"));
    auto wsDelegate = std::make_shared<SocketDelegate>();
    // One write on establishment and a close on the echo, so exactly one message comes back.
    wsDelegate->onEstablished = [](WebSocketPtr ws) { ws->writeMessage("hello"); };
    wsDelegate->onMessage = [](WebSocketPtr ws, const std::string&) { ws->close(); };
    async_network::WSContext context;
    context.host = "good.example";
    context.target = "/events";
    WebSocketPtr ws;
    ASSERT_TRUE(on_loop(loop.service, [&]() {
        // A null TLS context gives a plain ws connection to good.example, which resolves to
        // loopback.
        ws = async_comm::client::openWebsocket(loop.service, wsDelegate, "good.example", port, context, nullptr);
        return bool(ws);
    }));
    ASSERT_TRUE(wsDelegate->events.wait_event("closed", 20000ms));
    EXPECT_EQ(wsDelegate->messages, std::vector<std::string>{"hello"});
    // close with no code sends 1000.
    ASSERT_TRUE(wait_file_contains(tmp.file("server"), "close:1000"));
    EXPECT_NE(read_text_file(tmp.file("server")).find("path:/events host:good.example"), std::string::npos);
    // The WebSocket is dropped on the loop thread, where its callbacks run.
    on_loop(loop.service, [&]() {
        ws.reset();
        return true;
    });
}

} // namespace
