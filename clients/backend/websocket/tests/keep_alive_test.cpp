// The WebSocket module on a loop of its own: a client that upgrades and then
// never answers pings is closed after shortened keep-alive times and leaves no
// pending connection behind; a connection the relay still holds when the
// module stops closes later without touching the stopped module.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients/backend/modules/testing/capturing_logging.h"
#include "clients/backend/pubsub/pubsub_impl.h"
#include "clients/backend/pubsub/tests/recording_hollowgates.h"
#include "clients/backend/websocket/tests/browsers.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "protocols/jwt/jwt.h"
#include "clients/backend/websocket/websocket_impl.h"
#include "common/network_socket_async/tests/test_support.h"
#include "zq_test_paths.h"

using namespace async_test;
using namespace Client::Backend;

TEST(WebSocketKeepAlive, AClientThatNeverAnswersPingsIsClosedAfterTheIdleTime)
{
    // The module logs through the global modules, so logging is installed first and reset at the
    // end.
    modules.logging = std::make_unique<Testing::CapturingLogging>();
    // Shortened timings for this test, paired with setTimings({}) once the inner scope has closed.
    Websocket::setTimings({800, 200});
    {
        // The inner scope destroys the module and the loop before the timings and logging are
        // reset.
        ServiceThread loop;
        Websocket::WebSocketImpl module;
        uint16_t port = 0;
        bool started = false;
        // startServer runs on the loop thread. Up to five ports are tried in case one is taken
        // between free_port and the bind.
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            port = free_port();
            on_loop(loop.service, [&] {
                started = module.startServer(loop.service, port);
                return true;
            });
        }
        ASSERT_TRUE(started);
        TempDir tmp;
        // It reads nothing for 2.5 s, far longer than the idle time, then reports what it got.
        Child silent({"/usr/bin/python3", std::string(ZQ_TEST_DATA_DIR) + "/../../../../../common/async_comm/tests/data/ws_silent.py",
                      std::to_string(port), "2.5"},
                     false, tmp.file("out"));
        // The client has upgraded but sends nothing, so it is listed under connecting.
        EXPECT_TRUE(on_loop_until(loop.service, [&] {
            return nlohmann::json::parse(module.getDebug())["connecting"].size() == 1;
        }));
        // The script must exit 0 within 60 s, and its report is printed if it does not.
        ASSERT_EQ(silent.wait_exit(60000ms), 0) << read_text_file(tmp.file("out"));
        const std::string out = read_text_file(tmp.file("out"));
        // The report must show a 1000 close and a ping count other than zero.
        EXPECT_NE(out.find("close:1000"), std::string::npos) << out;
        EXPECT_EQ(out.find("pings:0 "), std::string::npos) << out;
        // Once the client is closed nothing is left, and peak and total stay 0 because it never
        // logged in.
        EXPECT_TRUE(on_loop_until(loop.service, [&] {
            return module.getDebug() == R"({"connected":[],"connecting":[],"peak":0,"total":0})";
        })) << module.getDebug();
        // stop runs on the loop thread before the module is destroyed.
        on_loop(loop.service, [&] {
            module.stop();
            return true;
        });
    }
    Websocket::setTimings({});
    modules.logging.reset();
}

namespace {

// Accepts every token. verifyIdentity sets the username to "a" and succeeds, checkJwtValidity
// returns JWT_VALID, and the remaining members do nothing.
class AcceptingTokens : public AuthenticationHandlerInterface
{
public:
    void addHollowgateCertificate(const H2LProtocol::PeerId&, Ssl::X509Wrapper) override {}
    std::string getPeerFingerprint(const H2LProtocol::PeerId&) override { return {}; }
    bool verifyIdentity(std::string* username, Jwt::Jwt&) override
    {
        *username = "a";
        return true;
    }
    JwtVerificationStatus checkJwtValidity(const ZqGuid&, const ZqGuid&, const ZqGuid&, uint32_t,
                                           const std::string&) override
    {
        return JWT_VALID;
    }
    void updateJwtValidity(const ZqGuid&, bool) override {}
};

// Unsigned; the token check above takes it.
constexpr const char* TOKEN =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIiwiaXNzIjoiMGM0YjhhNWUtNmYzZC00ZTIxLTlhN2ItMmQ1YzhlMWYzYTYwIiwiY2FsbEd1aWQiOi"
    "I1YjBkN2MyZS05YTQxLTRmNjMtOGUyNS0wYzFkMmUzZjRhNWIiLCJwYXJ0aWNpcGFudEd1aWQiOiIwMDAwMDAwMC0wMDAwLTQwMDAtODAwMC0w"
    "MDAwMDAwMDAwMDEifQ.c2ln";

} // namespace

TEST(WebSocketModule, AConnectionTheRelayStillHoldsClosesSafelyAfterStop)
{
    ServiceThread loop;
    Testing::RecordingHollowgates* hollowgates = nullptr;
    // The global modules are set on the loop thread, and pubsub is started before any login.
    on_loop(loop.service, [&] {
        modules.logging = std::make_unique<Testing::CapturingLogging>();
        modules.authenticationHandler = std::make_unique<AcceptingTokens>();
        auto recording = std::make_unique<Testing::RecordingHollowgates>();
        // A raw pointer is kept so the recorded records can be read after ownership moves into
        // modules.
        hollowgates = recording.get();
        modules.hollowgateConnection = std::move(recording);
        modules.pubsub = createPubsub();
        modules.pubsub->start();
        return true;
    });
    Websocket::WebSocketImpl module;
    uint16_t port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = free_port();
        on_loop(loop.service, [&] {
            started = module.startServer(loop.service, port);
            return true;
        });
    }
    ASSERT_TRUE(started);
    websocket_test::Browsers browsers;
    ASSERT_TRUE(browsers.open("a", "ws://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(browsers.send("a", nlohmann::json{{"requestId", 1},
                                                  {"path", "/api/call/authentication"},
                                                  {"data", {{"jwt", TOKEN}}}}
                                       .dump()));
    // A count of 1 shows that the login was accepted.
    ASSERT_TRUE(on_loop_until(loop.service, [&] { return module.getWebsocketCount() == 1; }));

    // The relay keeps the connection; the browser leaves after the module stopped.
    on_loop(loop.service, [&] {
        module.stop();
        return true;
    });
    ASSERT_TRUE(browsers.close("a"));
    // The close after stop still reaches the relay, shown by exactly one unsubscribe.
    EXPECT_TRUE(on_loop_until(loop.service, [&] { return hollowgates->count("unsubscribe") == 1; }));
    on_loop(loop.service, [&] {
        EXPECT_EQ(hollowgates->count("up"), 1u);
        EXPECT_EQ(hollowgates->count("down"), 0u); // none at stop
        // pubsub stops before the modules are reset, and this runs on the loop thread like their
        // setup.
        modules.pubsub->stop();
        modules.pubsub.reset();
        modules.hollowgateConnection.reset();
        modules.authenticationHandler.reset();
        modules.logging.reset();
        return true;
    });
}

TEST(WebSocketModule, LoginsAreDueWithinTheDeadlineAndWaitingIsCappedPerAddress)
{
    ServiceThread loop;
    on_loop(loop.service, [&] {
        modules.logging = std::make_unique<Testing::CapturingLogging>();
        modules.authenticationHandler = std::make_unique<AcceptingTokens>();
        modules.hollowgateConnection = std::make_unique<Testing::RecordingHollowgates>();
        modules.pubsub = createPubsub();
        modules.pubsub->start();
        return true;
    });
    // Shortened timings, paired with setTimings({}) at the end. The silent browsers must be closed
    // within the 10 s each check below waits.
    Websocket::setTimings({30000, 10000, 1500});
    Websocket::WebSocketImpl module;
    uint16_t port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = free_port();
        on_loop(loop.service, [&] {
            started = module.startServer(loop.service, port);
            return true;
        });
    }
    ASSERT_TRUE(started);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    const nlohmann::json crowd = {{"X-Real-IP", "192.0.2.7"}};
    websocket_test::Browsers browsers;
    // One address fills its places; the next from it is closed at once, another address still gets in.
    for (uint32_t i = 0; i < Websocket::MAX_PENDING_PER_ADDRESS; ++i)
        ASSERT_TRUE(browsers.openFrom("w" + std::to_string(i), url, "127.0.0.1", crowd));
    ASSERT_TRUE(browsers.openFrom("over", url, "127.0.0.1", crowd));
    // The extra browser from the full address is closed with 1008 within a second.
    EXPECT_EQ(browsers.closedWith("over", 1), 1008);
    ASSERT_TRUE(browsers.openFrom("other", url, "127.0.0.1", {{"X-Real-IP", "192.0.2.8"}}));
    // -1 means the browser is still open after 0.3 s.
    EXPECT_EQ(browsers.closedWith("other", 0.3), -1);
    // over is closed and not pending, so this counts the full address's places plus other's one:
    // 17 holds with MAX_PENDING_PER_ADDRESS at 16.
    EXPECT_TRUE(on_loop_until(loop.service, [&] { return module.getWebsocketPending() == 17; }));
    // A login in time is kept past the deadline.
    ASSERT_TRUE(browsers.send("other", nlohmann::json{{"requestId", 1},
                                                      {"path", "/api/call/authentication"},
                                                      {"data", {{"jwt", TOKEN}}}}
                                           .dump()));
    // The silent ones are closed once their time is up, and their places are free again.
    for (uint32_t i = 0; i < Websocket::MAX_PENDING_PER_ADDRESS; ++i)
        EXPECT_EQ(browsers.closedWith("w" + std::to_string(i), 10), 1008) << i;
    // other logged in within its time and stays open past the others' deadline.
    EXPECT_EQ(browsers.closedWith("other", 0.5), -1);
    // Once the silent browsers are closed, nothing is pending and only other counts as a
    // WebSocket.
    EXPECT_TRUE(on_loop_until(loop.service, [&] { return module.getWebsocketPending() == 0; }));
    EXPECT_EQ(module.getWebsocketCount(), 1u);
    // The freed places let the crowded address in again.
    ASSERT_TRUE(browsers.openFrom("again", url, "127.0.0.1", crowd));
    EXPECT_EQ(browsers.closedWith("again", 0.3), -1);
    on_loop(loop.service, [&] {
        module.stop();
        // No WebSocket that never logged in left a line about the relay.
        auto* log = static_cast<Testing::CapturingLogging*>(modules.logging.get());
        // callPubsub lines come only from the relay, so none may exist although other did log in.
        EXPECT_EQ(log->count("callPubsub"), 0u);
        modules.pubsub->stop();
        modules.pubsub.reset();
        modules.hollowgateConnection.reset();
        modules.authenticationHandler.reset();
        modules.logging.reset();
        return true;
    });
    Websocket::setTimings({});
}
