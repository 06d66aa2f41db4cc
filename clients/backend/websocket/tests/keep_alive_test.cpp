// The WebSocket module on a loop of its own with shortened keep-alive times:
// a client that upgrades and then never answers pings is closed, and leaves
// no pending connection behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients/backend/modules/testing/capturing_logging.h"
#include "clients/backend/websocket/websocket_impl.h"
#include "common/network_socket_async/tests/test_support.h"

using namespace async_test;
using namespace Client::Backend;

TEST(WebSocketKeepAlive, AClientThatNeverAnswersPingsIsClosedAfterTheIdleTime)
{
    modules.logging = std::make_unique<Testing::CapturingLogging>();
    Websocket::setTimings({800, 200});
    {
        ServiceThread loop;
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
        TempDir tmp;
        // It reads nothing for 2.5 s, far longer than the idle time, then reports what it got.
        Child silent({"/usr/bin/python3", std::string(ZQ_TEST_DATA_DIR) + "/../../../../../common/async_comm/tests/data/ws_silent.py",
                      std::to_string(port), "2.5"},
                     false, tmp.file("out"));
        EXPECT_TRUE(on_loop_until(loop.service, [&] {
            return nlohmann::json::parse(module.getDebug())["connecting"].size() == 1;
        }));
        ASSERT_EQ(silent.wait_exit(60000ms), 0) << read_text_file(tmp.file("out"));
        const std::string out = read_text_file(tmp.file("out"));
        EXPECT_NE(out.find("close:1000"), std::string::npos) << out;
        EXPECT_EQ(out.find("pings:0 "), std::string::npos) << out;
        EXPECT_TRUE(on_loop_until(loop.service, [&] {
            return module.getDebug() == R"({"connected":[],"connecting":[],"peak":0,"total":0})";
        })) << module.getDebug();
        on_loop(loop.service, [&] {
            module.stop();
            return true;
        });
    }
    Websocket::setTimings({});
    modules.logging.reset();
}
