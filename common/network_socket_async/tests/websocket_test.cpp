/*
 * Tests the WebSocket upgrade over the async socket layer, with this process as server against
 * Python client scripts and as client against a Python server, over plain TCP and over TLS. A
 * CollectingFactory gives each accepted connection a RecordingState whose on_accept starts the
 * upgrade with the fixture's WsRecorder and WSContext; from then on the WsRecorder logs header
 * checks, reads, writes, closes and timer events, echoes text and keeps reading. Each test runs a
 * peer script in a child process, reads its output file and compares it with the recorded events,
 * including keep-alive timing under ping_interval and keep_alive_timeout.
 */
#include <cstdio>
#include <deque>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "common/network_socket_async/async_stream_types.h"
#include "common/network_socket_async/tests/syslog_capture.h"
#include "common/network_socket_async/tests/test_support.h"
#include "zq_test_paths.h"

using namespace async_network;
using namespace async_test;

namespace {

// Records WebSocket events; echoes text, and closes with 4000 on "close-me".
class WsRecorder : public AsyncWebSocketState
{
public:
    Events events;
    bool refuse = false;
    bool echo = true;
    // A deque, because push_back never moves the strings already in it, so the pointers passed to
    // earlier writes keep pointing at their text.
    std::deque<std::string> outgoing;
    WebSocketHeaders headers;

    bool check_headers_cb(const WebSocketHeaders& h) override
    {
        headers = h;
        events.add("check");
        // Returning false refuses the upgrade; the refusal test expects the client to see status
        // 403.
        return !refuse;
    }
    void read_cb(AsyncWebSocketPtr ws, std::string&& message, const boost::optional<std::string>& error) override
    {
        // Events read "read:" plus the message, then ":error:" and the text on failure; an
        // oversized message shows as "read::error:..." with an empty message.
        events.add("read:" + message + (error ? ":error:" + *error : ""));
        // After an error no further read is started.
        if (error)
            return;
        if (message == "close-me") {
            ws->close(uint16_t(4000));
            ws->close(uint16_t(4001)); // ignored: one close handshake
        } else if (echo) {
            outgoing.push_back(std::move(message));
            ws->write(outgoing.back().data(), outgoing.back().size());
        }
        // Reads on after every good message, including "close-me", so the peer's close reply can
        // be received.
        ws->read();
    }
    void write_cb(AsyncWebSocketPtr, const boost::optional<std::string>& error, size_t count) override
    {
        events.add("write:" + std::to_string(count) + (error ? ":" + *error : ""));
    }
    void close_cb(AsyncWebSocketPtr, const boost::optional<std::string>& error) override
    {
        events.add("close:" + (error ? *error : std::string()));
    }
    void timer_cb(AsyncWebSocketPtr, int code) override { events.add("timer:" + std::to_string(code)); }
};

struct WebSocketServer : ::testing::Test
{
    ServiceThread loop;
    // loop is declared first and so destroyed last, after the destructor body has shut the server
    // down and the states are released.
    boost::shared_ptr<CollectingFactory> factory = boost::make_shared<CollectingFactory>();
    boost::shared_ptr<WsRecorder> ws_state = boost::make_shared<WsRecorder>();
    boost::shared_ptr<AsyncServer> server;
    WSContext context;
    TempDir tmp;

    void start()
    {
        // Must be set before accept, since the factory applies setup to each state as connections
        // arrive.
        factory->setup = [this](RecordingState& s) {
            s.on_accept = [this](AsyncSocketPtr socket) { socket->upgrade_to_websocket(ws_state, context); };
            // The WebSocket starts reading as soon as the upgrade succeeds.
            s.on_upgrade = [](AsyncWebSocketPtr ws) { ws->read(); };
        };
        sockaddr_in a = v4("127.0.0.1", 0);
        // A null SSL context gives a plain TCP server.
        server = AsyncServer::create_async_server(factory, loop.service, sa(&a), nullptr);
        ASSERT_TRUE(server);
        server->accept();
    }
    std::string url() { return "ws://127.0.0.1:" + std::to_string(server->getPort()) + "/"; }
    ~WebSocketServer() override
    {
        if (server)
            server->shutdown();
    }
};

} // namespace

TEST_F(WebSocketServer, MessagesInOrderAndThePeersCloseReportedOnce)
{
    start();
    std::string out = tmp.file("client.out");
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_client.py", url(), "echo"}, false, out);
    EXPECT_EQ(client.wait_exit(), 0) << read_text_file(out);
    // The script prints the echoed messages joined by "|", with an empty message and a binary one
    // starting with a NUL byte.
    EXPECT_NE(read_text_file(out).find("got:'one'|'two'|'three'|''|'\\x00bin'"), std::string::npos)
        << read_text_file(out);
    ASSERT_TRUE(ws_state->events.wait_event("close:"));
    auto events = ws_state->events.events();
    std::vector<std::string> reads;
    for (auto& e : events)
        if (e.rfind("read:", 0) == 0)
            reads.push_back(e);
    // The last entry is built with length 9 ("read:" is 5 bytes plus NUL, b, i, n), because a
    // plain literal would end at the NUL.
    EXPECT_EQ(reads, (std::vector<std::string>{"read:one", "read:two", "read:three", "read:", std::string("read:\0bin", 9)}));
    EXPECT_EQ(events.back(), "close:"); // the peer's code and reason are not passed on
    EXPECT_EQ(ws_state->events.count("close:"), 1);
    // Five writes, one echo for each message, the empty one included.
    EXPECT_EQ(ws_state->events.count("write:"), 5);

    auto state = factory->state(0);
    ASSERT_TRUE(state->events.has("upgrade:0:ws"));
    // The payloads one, two, three, the empty message and NUL plus bin add up to 3+3+5+0+4 = 15
    // bytes each way.
    EXPECT_EQ(state->websocket->bytes_read(), 3u + 3 + 5 + 0 + 4);
    EXPECT_EQ(state->websocket->bytes_written(), 3u + 3 + 5 + 0 + 4);
    EXPECT_FALSE(state->websocket->traversal());
    bool has_key = false;
    for (auto& h : ws_state->headers)
        has_key |= h.first == "Sec-WebSocket-Key";
    EXPECT_TRUE(has_key);
}

TEST_F(WebSocketServer, OwnCloseSendsItsCodeAndReportsOnce)
{
    start();
    std::string out = tmp.file("client.out");
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_client.py", url(), "wait"}, false, out);
    EXPECT_EQ(client.wait_exit(), 0);
    // 4000 is the code the recorder sends on "close-me"; 4001 must not appear.
    EXPECT_NE(read_text_file(out).find("closed:4000"), std::string::npos) << read_text_file(out);
    ASSERT_TRUE(ws_state->events.wait_event("close:"));
    // Waits a little after the first close event so that a duplicate would have time to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ws_state->events.count("close:"), 1);
    EXPECT_TRUE(ws_state->events.has("close:"));
}

TEST_F(WebSocketServer, RefusedHeadersGet403)
{
    ws_state->refuse = true;
    start();
    std::string out = tmp.file("client.out");
    // Replaces setup before the client starts, dropping on_upgrade; with no WebSocket made there
    // is nothing to read from.
    factory->setup = [this](RecordingState& s) {
        s.on_accept = [this](AsyncSocketPtr socket) { socket->upgrade_to_websocket(ws_state, context); };
    };
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_client.py", url(), "echo"}, false, out);
    ASSERT_TRUE(factory->created.wait_event("create"));
    ASSERT_TRUE(factory->state(0)->events.wait_event("upgrade:"));
    // No WebSocket took over the connection, so the owner must close the socket itself.
    factory->state(0)->socket->close(); // the owner closes after a failed upgrade
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_NE(read_text_file(out).find("status:403"), std::string::npos) << read_text_file(out);
    auto state = factory->state(0);
    ASSERT_TRUE(state->events.wait_event("upgrade:"));
    EXPECT_TRUE(state->events.has("upgrade:13:none"));
    EXPECT_FALSE(ws_state->events.has("read:"));
}

TEST_F(WebSocketServer, OversizedMessageEndsTheReadWithAnError)
{
    start();
    std::string out = tmp.file("client.out");
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_client.py", url(), "big"}, false, out);
    EXPECT_EQ(client.wait_exit(), 0) << read_text_file(out);
    EXPECT_NE(read_text_file(out).find("closed:1009"), std::string::npos) << read_text_file(out);
    ASSERT_TRUE(ws_state->events.wait_event("read::error:"));
    // Exactly one read event: the error ends reading, so no later message is delivered.
    EXPECT_EQ(ws_state->events.count("read:"), 1);
}

TEST_F(WebSocketServer, PlainHttpRequestFailsTheUpgrade)
{
    start();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = v4("127.0.0.1", server->getPort());
    ASSERT_EQ(::connect(fd, sa(&a), sizeof(a)), 0);
    // A plain request without upgrade headers, so the upgrade must fail.
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    ASSERT_TRUE(factory->created.wait_event("create"));
    auto state = factory->state(0);
    ASSERT_TRUE(state->events.wait_event("upgrade:"));
    EXPECT_FALSE(state->events.has("upgrade:0"));
    EXPECT_TRUE(state->events.has("upgrade:") && !state->websocket);
    close(fd);
}

TEST_F(WebSocketServer, SilentPeerIsClosedAfterTheKeepAliveTimeout)
{
    // Pings every 100 ms and closes after 1000 ms of silence.
    context.ping_interval = 100;
    context.keep_alive_timeout = 1000;
    start();
    std::string out = tmp.file("silent.out");
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_silent.py", std::to_string(server->getPort()), "20"},
                 false, out);
    EXPECT_EQ(client.wait_exit(), 0);
    std::string text = read_text_file(out);
    EXPECT_NE(text.find("status:101"), std::string::npos) << text;
    EXPECT_NE(text.find("close:1000"), std::string::npos) << text;
    // A check every 100 ms or later pings while the silence is shorter than
    // 1000 ms: one ping at least, and never more than one per interval. A
    // busy machine only makes the checks later and fewer.
    int pings = -1, after = -1;
    ASSERT_NE(text.find("pings:"), std::string::npos) << text;
    // The %*d skips the close code, so exactly two values must be parsed.
    ASSERT_EQ(sscanf(text.substr(text.find("pings:")).c_str(), "pings:%d close:%*d after:%d", &pings, &after), 2)
        << text;
    EXPECT_GE(pings, 1) << text;
    // 10 is 1000 ms divided by the 100 ms interval: at most one ping per interval.
    EXPECT_LE(pings, 10) << text;
    // 900 leaves 100 ms for the upgrade's transit before the silence is measured.
    EXPECT_GE(after, 900) << text; // not before the timeout (less the upgrade's own transit)
    ASSERT_TRUE(ws_state->events.wait_event("close:"));
}

TEST_F(WebSocketServer, DroppedWebSocketEndsItsKeepAliveQuietly)
{
    SyslogCapture log;
    context.ping_interval = 100;
    context.keep_alive_timeout = 350;
    factory->setup = [this](RecordingState& s) {
        s.on_accept = [this](AsyncSocketPtr socket) { socket->upgrade_to_websocket(ws_state, context); };
        // Both references the state held are dropped at once, so nothing in the test keeps the
        // WebSocket alive.
        s.on_upgrade = [&s](AsyncWebSocketPtr) {
            s.websocket.reset();
            s.socket.reset();
        };
    };
    sockaddr_in a = v4("127.0.0.1", 0);
    server = AsyncServer::create_async_server(factory, loop.service, sa(&a), nullptr);
    ASSERT_TRUE(server);
    server->accept();
    std::string out = tmp.file("client.out");
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_client.py", url(), "idle"}, false, out);
    ASSERT_TRUE(factory->created.wait_event("create"));
    ASSERT_TRUE(factory->state(0)->events.wait_event("upgrade:0:ws"));
    // 400 ms outlasts the 350 ms timeout; afterwards no log line and no read, close or timer event
    // may appear, only the header check.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(log.get().empty());
    EXPECT_EQ(ws_state->events.events(), std::vector<std::string>{"check"});
}

TEST_F(WebSocketServer, PeerAnsweringPingsStaysOpen)
{
    // The client idles 2.5 s: well past the timeout, with room for a busy machine.
    context.ping_interval = 100;
    context.keep_alive_timeout = 1000;
    start();
    std::string out = tmp.file("idle.out");
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_client.py", url(), "idle"}, false, out);
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_NE(read_text_file(out).find("still-open:True"), std::string::npos) << read_text_file(out);
}

TEST(WebSocketClient, UpgradeEchoAndCloseAgainstPythonServer)
{
    ServiceThread loop;
    TempDir tmp;
    uint16_t port = free_port();
    std::string out = tmp.file("server.out");
    Child server({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_server.py", std::to_string(port)}, false, out);
    ASSERT_TRUE(wait_file_contains(out, "ready"));

    auto state = boost::make_shared<RecordingState>();
    auto ws_state = boost::make_shared<WsRecorder>();
    ws_state->echo = false;
    auto socket = AsyncSocket::create_async_socket(state, loop.service);
    sockaddr_in a = v4("127.0.0.1", port);
    socket->connect(sa(&a), nullptr);
    ASSERT_TRUE(state->events.wait_event("connect:0:"));
    {
        WSContext context;
        context.host = "example.test";
        context.target = "/chat";
        context.ping_interval = 50; // a client sends no pings whatever this says
        socket->upgrade_to_websocket(ws_state, context);
    }
    ASSERT_TRUE(state->events.wait_event("upgrade:"));
    ASSERT_TRUE(state->events.has("upgrade:0:ws"));
    AsyncWebSocketPtr ws = state->websocket;
    // The script reports the path and Host header it received.
    EXPECT_TRUE(wait_file_contains(out, "path:/chat host:example.test"));
    ws->read();
    static const std::string first = "first", second = "second";
    ws->write(first.data(), first.size());
    ws->write(second.data(), second.size());
    // The recorder's read_cb calls read again itself, so one read here is enough for both
    // messages.
    ASSERT_TRUE(ws_state->events.wait_event("read:first")); // the recorder reads on by itself
    ASSERT_TRUE(ws_state->events.wait_event("read:second"));
    EXPECT_EQ(ws_state->events.count("write:"), 2);

    ws->setNagleState(false);
    ws->close(boost::none);
    // The second close must not produce a second close event.
    ws->close(boost::none);
    ASSERT_TRUE(ws_state->events.wait_event("close:"));
    EXPECT_TRUE(wait_file_contains(out, "close:1000"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ws_state->events.count("close:"), 1);
    // Breaks the cycle between the state and its socket and WebSocket, as CollectingFactory's
    // destructor does.
    state->websocket.reset();
    state->socket.reset();
}

TEST(WebSocketTls, ServerUpgradeOverTlsOutlivesTheSocket)
{
    ServiceThread loop;
    TempDir tmp;
    const TestCertificate& cert = TestCertificate::get();
    ASSERT_TRUE(cert.ok);
    auto ws_state = boost::make_shared<WsRecorder>();
    auto factory = boost::make_shared<CollectingFactory>();
    WSContext context;
    factory->setup = [&](RecordingState& s) {
        s.on_accept = [](AsyncSocketPtr socket) { socket->handshake(); };
        // Runs only after a successful server handshake, so the order is accept, handshake, then
        // upgrade.
        s.on_handshake = [&](AsyncSocketPtr socket) { socket->upgrade_to_websocket(ws_state, context); };
        s.on_upgrade = [&s](AsyncWebSocketPtr ws) {
            ws->read();
            // Only the WebSocket keeps the connection from here on; the echo exchange below checks
            // that it works without the socket reference.
            s.socket.reset(); // the connection now belongs to the WebSocket alone
        };
    };
    SSLContext settings;
    settings.certificate_file = cert.cert;
    settings.private_key_file = cert.key;
    sockaddr_in a = v4("127.0.0.1", 0);
    auto server = AsyncServer::create_async_server(factory, loop.service, sa(&a), &settings);
    ASSERT_TRUE(server);
    server->accept();
    std::string out = tmp.file("client.out");
    // wss to "localhost" matches the certificate's name, and the certificate is also passed to the
    // script as its CA.
    Child client({"/usr/bin/python3", ZQ_TEST_DATA_DIR "/ws_client.py",
                  "wss://localhost:" + std::to_string(server->getPort()) + "/", "echo", cert.cert},
                 false, out);
    EXPECT_EQ(client.wait_exit(), 0) << read_text_file(out);
    EXPECT_NE(read_text_file(out).find("got:'one'|'two'|'three'|''|'\\x00bin'"), std::string::npos)
        << read_text_file(out);
    EXPECT_TRUE(ws_state->events.wait_event("close:"));
    server->shutdown();
}
