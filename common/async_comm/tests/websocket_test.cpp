// WebSocket connections as server and as client, against python3-websockets and
// a hand-made client that never answers pings.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/async_comm/tests/comm_test_support.h"

using namespace comm_test;

namespace {

// Runs the async_comm WebSocket server and client against python scripts started as Child
// processes, whose output goes to files in a TempDir that the tests then search. The global
// environment calls environment() once before any test. WebSocketServer starts a server on
// loopback whose acceptor keeps the accepted connections and their delegates and applies a test's
// setup hook to each new delegate; delegate() waits on the loop thread for the first of them.
// WebSocketClient starts an echo server and waits for it to print ready before a test opens a
// client.
struct GlobalEnvironment : ::testing::Environment
{
    void SetUp() override { environment(); }
};
// Registered during static initialisation; gtest owns the environment once added.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

struct WebSocketServer : ::testing::Test
{
    ServiceThread loop;
    std::shared_ptr<Acceptor<SocketDelegate>> acceptor = std::make_shared<Acceptor<SocketDelegate>>();
    std::unique_ptr<async_comm::server::Server> server;
    uint16_t port = 0;
    TempDir tmp;

    void start(const async_network::WSContext& context, const async_network::SSLContext* ssl = nullptr)
    {
        IpAddress ip = loopback();
        // Retries on new ports while startServer returns null, up to five times.
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            port = free_port();
            ASSERT_TRUE(on_loop(loop.service, [&]() {
                server = async_comm::server::startServer(loop.service, acceptor, nullptr, port, AF_INET, ssl,
                                                         &context, &ip);
                return true;
            }));
        }
        ASSERT_TRUE(server);
    }
    std::shared_ptr<SocketDelegate> delegate()
    {
        std::shared_ptr<SocketDelegate> d;
        // Polls on the loop thread until a delegate exists; d stays null if on_loop_until gives
        // up, which callers assert.
        on_loop_until(loop.service, [&]() {
            if (acceptor->delegates.empty())
                return false;
            d = acceptor->delegates[0];
            return true;
        });
        return d;
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
    // Server and connections are released on the loop thread, where their callbacks run.
    void TearDown() override
    {
        on_loop(loop.service, [&]() {
            server.reset();
            acceptor->connections.clear();
            return true;
        });
    }
};

TEST_F(WebSocketServer, ThreeTextsArriveInOrderAndTheCloseCodeReachesThePeer)
{
    // An explicit 4000, and no code, which the peer sees as 1000.
    const std::pair<boost::optional<uint16_t>, std::string> cases[] = {{uint16_t(4000), "closed:4000"},
                                                                       {boost::none, "closed:1000"}};
    start(async_network::WSContext{});
    for (const auto& [code, expected] : cases) {
        on_loop(loop.service, [&]() {
            // Cleared so that delegate() returns this case's connection, not the previous one's.
            acceptor->connections.clear();
            acceptor->delegates.clear();
            return true;
        });
        // An init-capture, since a structured binding cannot be captured by name here.
        acceptor->setup = [code = code](SocketDelegate& d) {
            // The delegate is captured by reference to count its own messages; the third one
            // triggers the close.
            d.onMessage = [code, &d](WebSocketPtr ws, const std::string&) {
                if (d.messages.size() == 3) {
                    ws->close(code);
                    ws->close(uint16_t(4001)); // one close handshake only
                }
            };
        };
        // With three, ws_peer.py sends one, two and three and prints the close code it received.
        Child peer({"/usr/bin/python3", dataFile("ws_peer.py"), url(), "three"}, false, tmp.file("out"));
        ASSERT_EQ(peer.wait_exit(30000ms), 0);
        EXPECT_NE(read_text_file(tmp.file("out")).find(expected), std::string::npos)
            << read_text_file(tmp.file("out"));
        auto d = delegate();
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
        EXPECT_EQ(d->messages, (std::vector<std::string>{"one", "two", "three"}));
        // Two close calls still give a single closed event.
        EXPECT_EQ(d->events.count("closed"), 1);
        EXPECT_EQ(d->events.count("established"), 1);
    }
}

TEST_F(WebSocketServer, OverTlsTheUpgradeFollowsTheHandshake)
{
    const Pki& pki = Pki::get();
    ASSERT_TRUE(pki.ok);
    async_network::SSLContext ssl;
    // The peer is handed pki.ca so it can check this certificate.
    ssl.certificate_file = pki.cert("srv_ip");
    ssl.private_key_file = pki.key("srv_ip");
    start(async_network::WSContext{}, &ssl);
    acceptor->setup = [](SocketDelegate& d) {
        d.onMessage = [&d](WebSocketPtr ws, const std::string&) {
            if (d.messages.size() == 3)
                ws->close(uint16_t(4000));
        };
    };
    Child peer({"/usr/bin/python3", dataFile("ws_peer.py"), "wss://127.0.0.1:" + std::to_string(port) + "/", "three",
                pki.ca},
               false, tmp.file("out"));
    ASSERT_EQ(peer.wait_exit(30000ms), 0) << read_text_file(tmp.file("out"));
    EXPECT_NE(read_text_file(tmp.file("out")).find("closed:4000"), std::string::npos);
    auto d = delegate();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
    EXPECT_EQ(d->messages, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(WebSocketServer, ADelegateThatIsGoneGetsNoFurtherMessageAndTheWebSocketCloses)
{
    start(async_network::WSContext{});
    // Lives outside the delegate, so the messages stay readable after the delegate is cleared.
    auto seen = std::make_shared<Events>();
    auto service = loop.service;
    // Weak: the acceptor holds these hooks.
    std::weak_ptr acceptorRef = acceptor;
    // Each message is recorded, then clearing of the delegates is posted for later.
    acceptor->setup = [seen, service, acceptorRef](SocketDelegate& d) {
        d.onMessage = [seen, service, acceptorRef](WebSocketPtr, const std::string& message) {
            seen->add(message);
            // Posted rather than run inline, so the delegate is not destroyed while its own
            // callback is running.
            async_network::post(service, [acceptorRef]() {
                if (auto a = acceptorRef.lock())
                    a->delegates.clear();
            });
        };
    };
    Child peer({"/usr/bin/python3", dataFile("ws_peer.py"), url(), "three"}, false, tmp.file("out"));
    ASSERT_EQ(peer.wait_exit(30000ms), 0);
    EXPECT_NE(read_text_file(tmp.file("out")).find("closed:1000"), std::string::npos)
        << read_text_file(tmp.file("out"));
    // Only the first text arrives: the next read finds the delegate expired and closes with no
    // code, which the peer reports as 1000.
    EXPECT_EQ(seen->events(), std::vector<std::string>{"one"});
}

TEST_F(WebSocketServer, AClientThatNeverAnswersPingsIsClosedAfterTheKeepAlive)
{
    async_network::WSContext context;
    // Pings go out every 200 ms and the keep-alive is 800 ms; ws_silent.py never answers them.
    context.keep_alive_timeout = 800;
    context.ping_interval = 200;
    start(context);
    Child peer({"/usr/bin/python3", dataFile("ws_silent.py"), std::to_string(port), "2.5"}, false,
               tmp.file("out"));
    auto d = delegate();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("established", 20000ms));
    ASSERT_TRUE(d->events.wait_event("closed", 30000ms));
    ASSERT_EQ(peer.wait_exit(30000ms), 0);
    const std::string out = read_text_file(tmp.file("out"));
    EXPECT_NE(out.find("close:1000"), std::string::npos) << out;
    // The peer must not report zero pings: pings were sent before the close.
    EXPECT_EQ(out.find("pings:0 "), std::string::npos) << out;
}

TEST_F(WebSocketServer, AMessageTooLargeEndsWithAReadErrorAsTheReason)
{
    start(async_network::WSContext{});
    // With big, ws_peer.py sends a message too large for the server.
    Child peer({"/usr/bin/python3", dataFile("ws_peer.py"), url(), "big"}, false, tmp.file("out"));
    auto d = delegate();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("closed", 30000ms));
    // The exit code is not checked; the peer may fail once the server drops it.
    peer.wait_exit(30000ms);
    ASSERT_TRUE(d->reason);
    // rfind from position 0 tests that the reason starts with the read-error prefix.
    EXPECT_EQ(d->reason->rfind("Error on read -> ", 0), 0u) << *d->reason;
    EXPECT_TRUE(d->messages.empty());
}

struct WebSocketClient : ::testing::Test
{
    ServiceThread loop;
    TempDir tmp;
    // Picked when the fixture is built, before SetUp passes it to the echo server.
    uint16_t port = free_port();
    std::unique_ptr<Child> server;

    void SetUp() override
    {
        server = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", dataFile("ws_echo_server.py"), std::to_string(port)}, false,
            tmp.file("server"));
        ASSERT_TRUE(wait_file_contains(tmp.file("server"), "ready"));
    }
};

TEST_F(WebSocketClient, SendsTheContextsHostAndPathAndWritesInOrder)
{
    auto d = std::make_shared<SocketDelegate>();
    std::vector<std::string> failures;
    d->onEstablished = [](WebSocketPtr ws) {
        ws->writeMessage("one");
        ws->writeMessage(""); // nothing is sent
        ws->writeMessage("two");
    };
    d->onMessage = [&failures](WebSocketPtr ws, const std::string& message) {
        if (message == "two") {
            ws->close(uint16_t(4000));
            // The close has already moved the state out of running, so this write throws the
            // closing message.
            try {
                ws->writeMessage("late");
            } catch (const async_comm::WebsocketWriteFailure& e) {
                failures.push_back(e.what());
            }
        }
    };
    async_network::WSContext context;
    // A host with a port and a target with a query string, which the server output must show
    // unchanged.
    context.host = "chat.example:" + std::to_string(port);
    context.target = "/room/7?x=1";
    WebSocketPtr ws;
    ASSERT_TRUE(on_loop(loop.service, [&]() {
        ws = async_comm::client::openWebsocket(loop.service, d, "127.0.0.1", port, context, nullptr);
        // The connection is still starting, so this throws the not-yet-started failure.
        try {
            ws->writeMessage("early");
        } catch (const async_comm::WebsocketWriteFailure& e) {
            failures.push_back(e.what());
        }
        return bool(ws);
    }));
    ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
    EXPECT_EQ(d->messages, (std::vector<std::string>{"one", "two"}));
    // The early failure comes first and the late one second, matching the order of the throws.
    EXPECT_EQ(failures, (std::vector<std::string>{"Websocket not yet started", "Websocket closing or closed"}));
    ASSERT_TRUE(wait_file_contains(tmp.file("server"), "close:4000"));
    const std::string out = read_text_file(tmp.file("server"));
    EXPECT_NE(out.find("path:/room/7?x=1 host:chat.example:" + std::to_string(port)), std::string::npos) << out;
    // The WebSocket is released on the loop thread, where its callbacks run.
    on_loop(loop.service, [&]() {
        ws.reset();
        return true;
    });
}

} // namespace
