/*
 * Tests AsyncServer against real loopback connections. Each test creates a server on a
 * ServiceThread loop and calls accept(); every accepted connection gets a RecordingState from
 * CollectingFactory, whose setup hook can make it echo or keep reading. A server on a loopback SIP
 * port runs in traversal mode: a connection either starts directly with SIP or sends a 56-byte
 * relay header naming its local and foreign addresses, and the global g_traversal_silence_ms
 * limits how long the first byte may take. The fixture shuts the server down and restores that
 * limit after each test.
 */
#include <sys/resource.h>
#include <sys/un.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include "common/network_socket_async/async_server_impl.h"
#include "common/network_socket_async/tests/raw_peer.h"
#include "common/network_socket_async/tests/syslog_capture.h"
#include "common/network_socket_async/tests/test_support.h"
#include "zq_test_paths.h"

using namespace async_network;
using namespace async_test;

namespace {

// A loopback address of its own per process, so that SIP-port servers of parallel
// test runs never collide.
std::string loopback_for_test(int n)
{
    return "127.83." + std::to_string(getpid() % 250) + "." + std::to_string(n);
}

// The destructor restores saved_silence, so a test that shortens the silence limit cannot leak it
// into later tests.
struct Server : ::testing::Test
{
    ServiceThread loop;
    boost::shared_ptr<CollectingFactory> factory = boost::make_shared<CollectingFactory>();
    boost::shared_ptr<AsyncServer> server;
    uint32_t saved_silence = g_traversal_silence_ms;

    ~Server() override
    {
        if (server)
            server->shutdown();
        g_traversal_silence_ms = saved_silence;
    }

    // A failing ASSERT here only leaves this helper. Tests then dereference server, so a creation
    // failure still ends the test with errors.
    void listen(const std::string& address, uint16_t port)
    {
        sockaddr_in a = v4(address.c_str(), port);
        server = AsyncServer::create_async_server(factory, loop.service, sa(&a), nullptr);
        ASSERT_TRUE(server) << address << ":" << port;
        server->accept();
    }
    // Echo every byte back on each accepted socket.
    void echo()
    {
        // setup runs for each new RecordingState. The first one-byte read is issued from
        // on_accept, so each accepted socket starts reading as soon as it is handed out.
        factory->setup = [](RecordingState& s) {
            s.echo = true;
            s.on_accept = [](AsyncSocketPtr socket) { socket->read(1); };
        };
    }
};

// Any family other than AF_INET is read as IPv6, so callers must pass only those two.
std::string address_text(const sockaddr_storage& s, uint16_t* port)
{
    char text[64] = {};
    if (s.ss_family == AF_INET) {
        auto in = reinterpret_cast<const sockaddr_in*>(&s);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        *port = ntohs(in->sin_port);
    } else {
        auto in6 = reinterpret_cast<const sockaddr_in6*>(&s);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        *port = ntohs(in6->sin6_port);
    }
    return text;
}

} // namespace

// Port 0 lets the system choose, and getPort reports the bound port. The first event on the first
// state must be the accept with code 0.
TEST_F(Server, PlainEchoAndPortChosenBySystem)
{
    echo();
    listen("127.0.0.1", 0);
    EXPECT_FALSE(server->traversal());
    uint16_t port = server->getPort();
    ASSERT_NE(port, 0);
    int fd = raw_connect(port, "hello");
    EXPECT_EQ(raw_recv(fd, 5), "hello");
    auto state = factory->state(0);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->events.events().front(), "accept:0");
    EXPECT_FALSE(state->socket->traversal());
    close(fd);
}

// Traversal depends on the port as well as the address. 5062 on the same loopback address gives a
// plain server, and binding it does not clash with the 5060 listener.
TEST_F(Server, OnlyLoopbackSipPortsSwitchToTraversal)
{
    listen(loopback_for_test(1), 5060);
    EXPECT_TRUE(server->traversal());
    sockaddr_in other = v4(loopback_for_test(1).c_str(), 5062);
    auto plain = AsyncServer::create_async_server(factory, loop.service, sa(&other), nullptr);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->traversal());
}

// The relay script gets its own port, the server's address and port, and then the local and
// foreign address pairs that the test later expects the socket to report.
TEST_F(Server, TraversalRelayHeaderGivesTheRelayedAddresses)
{
    echo();
    const std::string address = loopback_for_test(2);
    listen(address, 5060);
    uint16_t relay_port = free_port();
    // The relay serves one client: the first connection that gets through is the test's.
    Child relay({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/traversal_relay.py", std::to_string(relay_port), address,
                  "5060", "192.0.2.10", "5061", "198.51.100.7", "40000"},
                 false);
    int fd = -1;
    const auto relay_deadline = std::chrono::steady_clock::now() + 20s;
    // The relay is a child process that may not be listening yet, so connecting is retried until
    // the deadline.
    while (fd < 0 && std::chrono::steady_clock::now() < relay_deadline) {
        fd = raw_connect(relay_port, "OPTIONS sip:a SIP/2.0\r\n\r\n");
        if (fd < 0)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    // 25 bytes is the length of the request, so the echo must come back whole. Only the SIP text
    // reaches the state; the relay's header is consumed by the server.
    EXPECT_EQ(raw_recv(fd, 25), "OPTIONS sip:a SIP/2.0\r\n\r\n");
    ASSERT_EQ(factory->size(), 1u);
    auto state = factory->state(0);
    EXPECT_EQ(state->events.count("accept:"), 1);
    EXPECT_TRUE(state->socket->traversal());
    EXPECT_EQ(state->events.data(), "OPTIONS sip:a SIP/2.0\r\n\r\n"); // no header byte
    sockaddr_storage local, foreign;
    uint16_t port = 0;
    ASSERT_TRUE(state->socket->local_address(&local));
    EXPECT_EQ(address_text(local, &port), "192.0.2.10");
    EXPECT_EQ(port, 5061);
    ASSERT_TRUE(state->socket->foreign_address(&foreign));
    EXPECT_EQ(address_text(foreign, &port), "198.51.100.7");
    EXPECT_EQ(port, 40000);
    close(fd);
}

TEST_F(Server, TraversalMappedAddressesBecomeIpv4)
{
    echo();
    const std::string address = loopback_for_test(3);
    listen(address, 5061);
    sockaddr_in6 l = v6("::ffff:192.0.2.20", 5061);
    sockaddr_in6 f = v6("::ffff:198.51.100.9", 41000);
    // The header is built by hand with IPv4-mapped IPv6 addresses and sent in one piece with the
    // payload. The foreign address must then come back as plain AF_INET.
    std::string header(56, '\0');
    memcpy(&header[0], &l, sizeof(l));
    memcpy(&header[28], &f, sizeof(f));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target = v4(address.c_str(), 5061);
    ASSERT_EQ(::connect(s, sa(&target), sizeof(target)), 0);
    std::string payload = header + "REGISTER";
    ::send(s, payload.data(), payload.size(), 0);
    EXPECT_EQ(raw_recv(s, 8), "REGISTER");
    auto state = factory->state(0);
    ASSERT_TRUE(state);
    sockaddr_storage foreign;
    uint16_t port = 0;
    ASSERT_TRUE(state->socket->foreign_address(&foreign));
    EXPECT_EQ(foreign.ss_family, AF_INET);
    EXPECT_EQ(address_text(foreign, &port), "198.51.100.9");
    EXPECT_EQ(port, 41000);
    close(s);
}

// Three bad connections: one that never sends, one whose lower-case first byte makes it parse as a
// header with no valid family, and one that sends 30 header bytes and closes. None may stop the
// server from accepting.
TEST_F(Server, TraversalDropsBadHeadersAndSilentConnectionsButKeepsAccepting)
{
    SyslogCapture log;
    g_traversal_silence_ms = 200;
    echo();
    const std::string address = loopback_for_test(4);
    listen(address, 5060);
    auto connect_to = [&](const std::string& first) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = v4(address.c_str(), 5060);
        EXPECT_EQ(::connect(s, sa(&target), sizeof(target)), 0);
        if (!first.empty())
            ::send(s, first.data(), first.size(), MSG_NOSIGNAL);
        return s;
    };
    int silent = connect_to("");
    int lower = connect_to(std::string("invite sip:x SIP/2.0\r\n") + std::string(40, 'x')); // no family
    int partial = connect_to(std::string(30, '\x02'));
    close(partial); // 30 bytes then gone
    EXPECT_TRUE(raw_closed(lower));
    EXPECT_TRUE(raw_closed(silent)); // closed by the silence limit
    EXPECT_TRUE(log.contains("Malformed traversal header"));
    // A loop slowed by a busy machine must not take the next one for silent.
    g_traversal_silence_ms = saved_silence;
    // With the normal limit back, a direct connection is echoed. A factory size of 1 shows that
    // none of the dropped connections was ever handed out.
    int direct = connect_to("OPTIONS");
    EXPECT_EQ(raw_recv(direct, 7), "OPTIONS");
    ASSERT_EQ(factory->size(), 1u);
    EXPECT_FALSE(factory->state(0)->socket->traversal());
    close(silent);
    close(lower);
    close(direct);
}

TEST_F(Server, SippOptionsOverTcpIsAnsweredDirectly)
{
    const std::string address = loopback_for_test(5);
    // keep_reading without echo: the request collects in the state, and the responder thread
    // answers it.
    factory->setup = [](RecordingState& s) {
        s.keep_reading = true;
        s.on_accept = [](AsyncSocketPtr socket) { socket->read(1); };
    };
    listen(address, 5060);
    // Answer the request once its header is complete.
    std::thread responder([&]() {
        auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            auto state = factory->state(0);
            if (state && state->events.data().find("\r\n\r\n") != std::string::npos) {
                std::string request = state->events.data();
                std::string response = "SIP/2.0 200 OK\r\n";
                // The Via, From, To, Call-ID and CSeq lines are copied from the request. Only the
                // line whose name starts with T (To) gets a tag appended.
                for (const char* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
                    size_t at = request.find(std::string("\n") + name);
                    if (at != std::string::npos) {
                        size_t eol = request.find("\r\n", at + 1);
                        response += request.substr(at + 1, eol - at - 1) + (name[0] == 'T' ? ";tag=zq1" : "") +
                                    "\r\n";
                    }
                }
                response += "Content-Length: 0\r\n\r\n";
                // write takes a pointer and a size, so the response lives in a static string to
                // outlive this thread's stack after it returns.
                static std::string keep;
                keep = response;
                state->socket->write(keep.data(), keep.size());
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    Child sipp({"/usr/bin/sipp", "-sf", ZQ_TEST_DATA_DIR "/options.xml", "-t", "t1", "-m", "1", "-i", "127.0.0.1",
                "-p", std::to_string(free_port()), "-timeout", "25s", "-timeout_error", "-nostdin",
                address + ":5060"});
    int rc = sipp.wait_exit(30000ms);
    responder.join();
    EXPECT_EQ(rc, 0);
    ASSERT_GE(factory->size(), 1u);
    auto state = factory->state(0);
    EXPECT_EQ(state->events.data().rfind("OPTIONS sip:probe@", 0), 0u) << state->events.data();
    EXPECT_FALSE(state->socket->traversal());
    sockaddr_storage foreign;
    uint16_t port = 0;
    ASSERT_TRUE(state->socket->foreign_address(&foreign));
    EXPECT_EQ(address_text(foreign, &port), "127.0.0.1");
}

// With refuse set, the factory is still asked once per connection. Each connection is closed, and
// accepting goes on for the next one.
TEST_F(Server, RefusedConnectionsCloseAndAcceptingGoesOn)
{
    factory->refuse = true;
    listen("127.0.0.1", 0);
    int a = raw_connect(server->getPort());
    EXPECT_TRUE(raw_closed(a));
    int b = raw_connect(server->getPort());
    EXPECT_TRUE(raw_closed(b));
    EXPECT_EQ(factory->created.count("create"), 2);
    close(a);
    close(b);
}

TEST_F(Server, ShutdownStopsAcceptingAndFreesThePort)
{
    listen("127.0.0.1", 0);
    uint16_t port = server->getPort();
    server->shutdown();
    // Steps posted after the shutdown run after it.
    ASSERT_TRUE(on_loop(loop.service, []() { return true; }));
    EXPECT_LT(raw_connect(port), 0);
    sockaddr_in again = v4("127.0.0.1", port);
    // The port can be bound again at once, and no connection ever reached the factory.
    auto second = AsyncServer::create_async_server(factory, loop.service, sa(&again), nullptr);
    EXPECT_TRUE(second);
    EXPECT_EQ(factory->size(), 0u);
}

TEST_F(Server, CreationFailures)
{
    SyslogCapture log;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A Unix-domain address and an AF_UNIX family with no address are both refused without logging
    // anything.
    EXPECT_FALSE(AsyncServer::create_async_server(factory, loop.service, sa(&un), nullptr));
    EXPECT_FALSE(AsyncServer::create_async_server(factory, loop.service, nullptr, 0, AF_UNIX, nullptr));
    EXPECT_TRUE(log.get().empty());

    listen("127.0.0.1", 0);
    sockaddr_in same = v4("127.0.0.1", server->getPort());
    // Binding the port already in use fails, and the logged line carries the system's error code.
    EXPECT_FALSE(AsyncServer::create_async_server(factory, loop.service, sa(&same), nullptr));
    EXPECT_TRUE(log.contains("Error configuring server connection! Error code = 98. Message: "));

    // An unknown device name fails. An IPv6 any-address server is never in traversal mode, and its
    // setsockopt passes the option through to the socket.
    EXPECT_FALSE(AsyncServer::create_async_server(factory, loop.service, "nosuchdevice012345678", 0, AF_INET, nullptr));
    auto any6 = AsyncServer::create_async_server(factory, loop.service, nullptr, 0, AF_INET6, nullptr);
    ASSERT_TRUE(any6);
    EXPECT_FALSE(any6->traversal());
    int tos = 184;
    EXPECT_EQ(any6->setsockopt(IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)), 0);
}

TEST_F(Server, AcceptErrorsOtherThanCancellationResume)
{
    SyslogCapture log;
    echo();
    listen("127.0.0.1", 0);
    uint16_t port = server->getPort();
    // The sanitizers' type checks need descriptors the first time they meet a type: let them
    // meet every type of the accept and back-off paths before the descriptors run out.
    {
        int warm = raw_connect(port, "w");
        EXPECT_EQ(raw_recv(warm, 1), "w");
        close(warm);
        // Creating these objects once brings their types through the sanitizers' first checks
        // while descriptors are still free.
        boost::shared_ptr<boost::asio::deadline_timer> typed(new boost::asio::deadline_timer(loop.service->m_io));
        boost::shared_ptr<tcp::socket> dropped(new tcp::socket(loop.service->m_io));
    }
    {
        Events warm;
        auto timer = boost::make_shared<boost::asio::deadline_timer>(loop.service->m_io);
        post(loop.service, [&]() {
            timer->expires_at(deadline_after_ms(1));
            timer->async_wait([&](const boost::system::error_code&) { warm.add("fired"); });
        });
        ASSERT_TRUE(warm.wait_event("fired"));
    }
    // Run out of descriptors for a moment: the failing accepts are logged and retried.
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // A low limit makes exhausting descriptors quick; dup(0) then fills every slot that is left.
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hog;
    for (;;) {
        int fd = dup(0);
        if (fd < 0)
            break;
        hog.push_back(fd);
    }
    int client = -1;
    {
        // The client needs one descriptor: give one back.
        close(hog.back());
        hog.pop_back();
        // The client's connect uses the one freed descriptor, so the server's accept has none left
        // and fails.
        client = raw_connect(port);
    }
    // The accept fails while the descriptors are gone; wait for that, however busy the machine.
    const auto failed_by = std::chrono::steady_clock::now() + 20s;
    while (!log.contains("Failed to accept connection: ") && std::chrono::steady_clock::now() < failed_by)
        std::this_thread::sleep_for(10ms);
    // Once the failure is logged, descriptors and the limit are restored. The retried accept must
    // then deliver the connection and echo its byte.
    for (int fd : hog)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_GE(client, 0);
    ::send(client, "x", 1, 0);
    EXPECT_EQ(raw_recv(client, 1), "x");
    EXPECT_TRUE(log.contains("Failed to accept connection: "));
    close(client);
}

// The silence limit and the first byte can fall due in the same turn of the
// loop. The loop is turned by hand here so that the first byte's step runs
// first and hands the connection out while the limit's step is already
// queued behind it: that step must leave the handed-out connection open.
TEST(ServerTraversalRace, SilenceLimitQueuedBehindTheHandOutKeepsTheConnection)
{
    const uint32_t saved_silence = g_traversal_silence_ms;
    // A 100 ms limit, then a sleep of three times that, makes sure the limit has expired before
    // its queued step gets a turn.
    g_traversal_silence_ms = 100;
    // The service is created without a thread of its own, so poll_one runs exactly one ready
    // handler per call and the order can be forced.
    auto service = create_async_service(false);
    ASSERT_TRUE(service);
    auto factory = boost::make_shared<CollectingFactory>();
    factory->setup = [](RecordingState& s) {
        s.echo = true;
        s.on_accept = [](AsyncSocketPtr socket) { socket->read(1); };
    };
    const std::string address = loopback_for_test(6);
    sockaddr_in listen_at = v4(address.c_str(), 5060);
    auto server = AsyncServer::create_async_server(factory, service, sa(&listen_at), nullptr);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->traversal());
    server->accept();

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, sa(&listen_at), sizeof(listen_at)), 0);
    ASSERT_EQ(::send(client, "OPTIONS", 7, MSG_NOSIGNAL), 7);

    // One step: the accept completes and arms the silence limit.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polling continues until one handler has run, which is the accept completing and arming the
    // limit.
    while (poll_one(service) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Let the limit fall due while the first byte waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * g_traversal_silence_ms));
    // One step: the first byte's step hands the connection out.
    ASSERT_EQ(poll_one(service), 1u);
    ASSERT_EQ(factory->size(), 1u);
    ASSERT_TRUE(factory->state(0)->events.has("accept:0"));

    // The rest, the queued expiry first, on a loop thread of its own.
    std::thread loop([service]() { run(service); });
    // The echo arriving proves the expiry step, which ran after the hand-out, left the connection
    // open.
    EXPECT_EQ(raw_recv(client, 7, 10000), "OPTIONS"); // echoed: the connection stayed open
    close(client);
    server->shutdown();
    stop(service);
    loop.join();
    // Shutdown comes after the loop thread has joined, and only then is the silence limit
    // restored.
    async_network::shutdown(service);
    g_traversal_silence_ms = saved_silence;
}
