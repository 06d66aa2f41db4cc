/*
 * Exercises the TLS side of the async socket layer, both against real openssl client and server
 * processes and against itself: handshakes in both roles, host and owner verification, a bounded
 * close exchange, and rejected settings. Each test uses the Tls fixture, whose ServiceThread runs
 * the loop while the test thread issues socket calls and waits for the events that RecordingState
 * logs. The fixture requires the shared throwaway certificate and restores g_tls_close_exchange_ms
 * after every test.
 */
#include <fstream>
#include <sstream>
#include <syslog.h>

#include <gtest/gtest.h>

#include "common/network_socket_async/async_stream_types.h"
#include "common/network_socket_async/tests/raw_peer.h"
#include "common/network_socket_async/tests/syslog_capture.h"
#include "common/network_socket_async/tests/test_support.h"

using namespace async_network;
using namespace async_test;

namespace {

// The client verifies the peer, trusts only the throwaway certificate as its CA and checks the
// given host name; "localhost" matches the certificate and any other name fails.
SSLContext client_settings(const std::string& host)
{
    const TestCertificate& cert = TestCertificate::get();
    SSLContext c;
    c.verify_mode = SSL_VERIFY_MODE_PEER;
    c.ca_file = cert.cert;
    c.verify_host = host;
    return c;
}

// The server presents the throwaway certificate and key and, with no verify mode set here, asks
// the client for nothing.
SSLContext server_settings()
{
    const TestCertificate& cert = TestCertificate::get();
    SSLContext c;
    c.certificate_file = cert.cert;
    c.private_key_file = cert.key;
    return c;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Tls : ::testing::Test
{
    ServiceThread loop;
    // Saved at construction and put back by the destructor, so a test that lowers the close limit
    // cannot affect later tests.
    uint32_t saved_close = g_tls_close_exchange_ms;

    // An ASSERT in SetUp ends the test early when openssl could not make the certificate.
    void SetUp() override { ASSERT_TRUE(TestCertificate::get().ok); }
    ~Tls() override { g_tls_close_exchange_ms = saved_close; }

    // Handshake in the server role on accept, then echo.
    boost::shared_ptr<CollectingFactory> echo_factory()
    {
        auto factory = boost::make_shared<CollectingFactory>();
        // Each accepted socket runs the server handshake as soon as it is accepted, reads after a
        // successful handshake, and writes back each chunk it reads.
        factory->setup = [](RecordingState& s) {
            s.echo = true;
            s.start_read_after_handshake = true;
            s.on_accept = [](AsyncSocketPtr socket) { socket->handshake(); };
        };
        return factory;
    }
};

} // namespace

TEST_F(Tls, ClientAgainstOpensslServer)
{
    const TestCertificate& cert = TestCertificate::get();
    uint16_t port = free_port();
    // With -rev, openssl s_server sends each received line back reversed, so "hello" returns as
    // "olleh".
    Child server({"/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert", cert.cert, "-key",
                  cert.key, "-rev"});
    ASSERT_TRUE(wait_listening(port));

    SSLContext settings = client_settings("localhost");
    auto state = boost::make_shared<RecordingState>();
    auto socket = AsyncSocket::create_async_socket(state, loop.service, &settings);
    ASSERT_TRUE(socket);
    sockaddr_in a = v4("127.0.0.1", port);
    socket->connect(sa(&a), nullptr);
    ASSERT_TRUE(state->events.wait_event("connect:0:"));
    socket->handshake();
    // Waits for any handshake outcome first, then checks for success, so a failure is reported
    // with its code and message.
    ASSERT_TRUE(state->events.wait_event("handshake:"));
    EXPECT_TRUE(state->events.has("handshake:0:")) << state->events.events().back();
    EXPECT_TRUE(state->events.has("verify:1"));
    static const char line[] = "hello\n";
    socket->write(line, 6);
    // Set before the first read, so each read_cb asks for more until the reversed line has arrived
    // in pieces or whole.
    state->keep_reading = true;
    socket->read(1);
    ASSERT_TRUE(state->events.wait_for([&]() { return state->events.data().find("olleh") != std::string::npos; }));
    socket->close();
}

TEST_F(Tls, ClientRejectsAWrongHostAndTheOwnerCanRejectToo)
{
    const TestCertificate& cert = TestCertificate::get();
    uint16_t port = free_port();
    Child server({"/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert", cert.cert, "-key",
                  cert.key, "-rev"});
    ASSERT_TRUE(wait_listening(port));
    sockaddr_in a = v4("127.0.0.1", port);

    // The chain is valid but the name does not match, so verification reports 0 and the handshake
    // fails.
    SSLContext wrong = client_settings("wrong.example");
    auto s1 = boost::make_shared<RecordingState>();
    auto wrong_host = AsyncSocket::create_async_socket(s1, loop.service, &wrong);
    wrong_host->connect(sa(&a), nullptr);
    ASSERT_TRUE(s1->events.wait_event("connect:0:"));
    wrong_host->handshake();
    ASSERT_TRUE(s1->events.wait_event("handshake:"));
    EXPECT_FALSE(s1->events.has("handshake:0:"));
    EXPECT_TRUE(s1->events.has("verify:0"));
    wrong_host->close(); // the server serves one client at a time

    SSLContext right = client_settings("localhost");
    auto s2 = boost::make_shared<RecordingState>();
    // The library's verdict passes, but this owner answers 0 and so makes the handshake fail.
    s2->verify_answer = 0;
    auto refused = AsyncSocket::create_async_socket(s2, loop.service, &right);
    refused->connect(sa(&a), nullptr);
    ASSERT_TRUE(s2->events.wait_event("connect:0:"));
    refused->handshake();
    ASSERT_TRUE(s2->events.wait_event("handshake:"));
    EXPECT_FALSE(s2->events.has("handshake:0:"));
    // A failed handshake marks the socket closed: close needs no close exchange,
    // so the step posted after it already finds the connection closed.
    refused->close();
    // local_address failing is how a closed connection is detected.
    EXPECT_TRUE(on_loop(loop.service, [refused]() {
        sockaddr_storage local;
        return !refused->local_address(&local);
    }));
}

TEST_F(Tls, ServerAgainstOpensslClient)
{
    const TestCertificate& cert = TestCertificate::get();
    auto factory = echo_factory();
    SSLContext settings = server_settings();
    // Port 0 lets the system choose; getPort reports the port it bound.
    sockaddr_in a = v4("127.0.0.1", 0);
    auto server = AsyncServer::create_async_server(factory, loop.service, sa(&a), &settings);
    ASSERT_TRUE(server);
    server->accept();
    TempDir tmp;
    std::string out = tmp.file("client.out");
    // -verify_return_error makes a failed verification abort the client, and -quiet leaves only
    // the payload in the output file.
    Child client({"/bin/sh", "-c",
                  "printf 'hello-tls\\n' | /usr/bin/openssl s_client -connect 127.0.0.1:" +
                      std::to_string(server->getPort()) + " -CAfile " + cert.cert +
                      " -verify_return_error -verify_hostname localhost -quiet > " + out + " 2>&1"});
    ASSERT_TRUE(factory->created.wait_event("create"));
    auto state = factory->state(0);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->events.wait_event("handshake:0:"));
    // 10 is the length of "hello-tls\n".
    ASSERT_TRUE(state->events.wait_data(10));
    EXPECT_EQ(state->events.data(), "hello-tls\n");
    // The echo comes back through the client.
    auto end = std::chrono::steady_clock::now() + 20s;
    // Polls the client's output for up to 20 s, since the echo is written there only after it
    // crosses the TLS link back.
    while (read_file(out).find("hello-tls") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(read_file(out).find("hello-tls"), std::string::npos) << read_file(out);
    server->shutdown();
}

TEST_F(Tls, TraversalServerTakesTlsDirectlyAndStillAsksTheOwner)
{
    const TestCertificate& cert = TestCertificate::get();
    auto factory = echo_factory();
    SSLContext settings = server_settings();
    settings.verify_mode = SSL_VERIFY_MODE_PEER; // ask for a client certificate
    settings.ca_file = cert.cert;
    // The third byte comes from the pid, 0 to 249, so parallel test processes can each bind the
    // fixed port 5061 on a different loopback address.
    const std::string address = "127.84." + std::to_string(getpid() % 250) + ".1";
    sockaddr_in a = v4(address.c_str(), 5061);
    auto server = AsyncServer::create_async_server(factory, loop.service, sa(&a), &settings);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->traversal());
    server->accept();
    Child client({"/bin/sh", "-c",
                  "printf 'INVITE\\n' | /usr/bin/openssl s_client -connect " + address + ":5061 -cert " + cert.cert +
                      " -key " + cert.key + " -CAfile " + cert.cert + " -quiet >/dev/null 2>&1"});
    ASSERT_TRUE(factory->created.wait_event("create"));
    auto state = factory->state(0);
    ASSERT_TRUE(state->events.wait_event("handshake:0:"));
    EXPECT_TRUE(state->events.has("verify:1")); // the hook is installed on this path too
    // The listening server reports traversal, but the socket it accepts here does not.
    EXPECT_FALSE(state->socket->traversal());
    ASSERT_TRUE(state->events.wait_data(7));
    EXPECT_EQ(state->events.data(), "INVITE\n");
    server->shutdown();
}

TEST_F(Tls, ShutdownAndCloseAreBoundedWhenThePeerNeverAnswers)
{
    SyslogCapture log;
    // The close exchange is limited to 300 ms; the check below allows 50 ms of margin.
    g_tls_close_exchange_ms = 300;
    // The accepted side completes its handshake and then never reads, so it never answers a close alert.
    auto factory = boost::make_shared<CollectingFactory>();
    factory->setup = [](RecordingState& s) { s.on_accept = [](AsyncSocketPtr socket) { socket->handshake(); }; };
    SSLContext settings = server_settings();
    sockaddr_in a = v4("127.0.0.1", 0);
    auto server = AsyncServer::create_async_server(factory, loop.service, sa(&a), &settings);
    ASSERT_TRUE(server);
    server->accept();
    sockaddr_in target = v4("127.0.0.1", server->getPort());

    SSLContext c = client_settings("localhost");
    auto state = boost::make_shared<RecordingState>();
    auto socket = AsyncSocket::create_async_socket(state, loop.service, &c);
    socket->connect(sa(&target), nullptr);
    ASSERT_TRUE(state->events.wait_event("connect:0:"));
    socket->handshake();
    ASSERT_TRUE(state->events.wait_event("handshake:0:"));
    auto start = std::chrono::steady_clock::now();
    socket->shutdown();
    // The second shutdown yields one warning line and no second shutdown callback.
    socket->shutdown();
    ASSERT_TRUE(state->events.wait_event("shutdown:"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // 400 ms is longer than the 300 ms limit, so a second exchange would have ended and been
    // counted by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(state->events.count("shutdown:"), 1);
    auto lines = log.get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::to_string(LOG_WARNING) + " Calling multiple shutdowns on SSL network_async socket\n");

    auto state2 = boost::make_shared<RecordingState>();
    auto second = AsyncSocket::create_async_socket(state2, loop.service, &c);
    second->connect(sa(&target), nullptr);
    ASSERT_TRUE(state2->events.wait_event("connect:0:"));
    second->handshake();
    ASSERT_TRUE(state2->events.wait_event("handshake:0:"));
    // Closed from the loop thread, so that the check queued right behind the close
    // step runs next, whatever the machine's load: the close exchange is under way.
    auto probe = boost::make_shared<Events>();
    auto service = loop.service;
    // Both steps run on the loop thread, and the inner post is queued while close runs, so the
    // probe sees the state just after close returns.
    post(service, [service, second, probe]() {
        second->close();
        post(service, [second, probe]() {
            sockaddr_storage local;
            probe->add(second->local_address(&local) ? "open" : "closed");
        });
    });
    ASSERT_TRUE(probe->wait_for([&]() { return !probe->events().empty(); }));
    EXPECT_EQ(probe->events(), std::vector<std::string>{"open"}); // still in the close exchange
    // The peer never answers: the exchange gives up and the connection closes.
    EXPECT_TRUE(on_loop_until(loop.service, [second]() {
        sockaddr_storage local;
        return !second->local_address(&local);
    }));
    server->shutdown();
}

TEST_F(Tls, InvalidSettings)
{
    SyslogCapture log;
    auto state = boost::make_shared<RecordingState>();
    SSLContext bad;
    // An out-of-range verify mode.
    bad.verify_mode = SSLVerifyMode(4);
    EXPECT_FALSE(AsyncSocket::create_async_socket(state, loop.service, &bad));
    // A failing socket creation logs nothing; a failing server creation logs exactly one error
    // line.
    EXPECT_TRUE(log.get().empty());
    auto factory = boost::make_shared<CollectingFactory>();
    sockaddr_in a = v4("127.0.0.1", 0);
    EXPECT_FALSE(AsyncServer::create_async_server(factory, loop.service, sa(&a), &bad));
    auto lines = log.get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::to_string(LOG_ERR) +
                            " Failed to configure SSL context while creating server socket: Invalid argument (22)");

    SSLContext ciphers = client_settings("localhost");
    ciphers.cipher_list = "NO-SUCH-CIPHER";
    // An unknown cipher list does not stop the socket from being created.
    EXPECT_TRUE(AsyncSocket::create_async_socket(state, loop.service, &ciphers));
}
