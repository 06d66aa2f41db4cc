// One browser connection over a stand-in WebSocket that refuses writes, as a
// WebSocket does once it is closing.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "common/logging/logging_hub.h"
#include "common/memory_allocator/memory_allocator.h"
#include "clients/backend/websocket/websocket_connection.h"
#include "clients/backend/websocket/websocket_impl.h"
#include "common/network_socket_async/tests/test_support.h"

using namespace Client::Backend;

namespace {

// Lines with their levels.
class LevelLogging : public Client::Backend::LoggingInterface
{
public:
    // The sink gets this object as user data and appends each line's level and text. Because of
    // that, the hub must be released before this object goes away.
    LevelLogging()
    {
        m_allocator = MemoryAllocatorProviderBasic::Create(16);
        m_hub = ::LoggingHub::createShared(m_allocator, "test", false);
        m_hub->registerSink(this, [](void* user, LoggingSinkParametersImplementation* params) {
            static_cast<LevelLogging*>(user)->lines.emplace_back(params->level, params->text);
        });
    }
    ~LevelLogging() override
    {
        // The hub is released before the allocator it was created with is destroyed.
        m_hub.reset();
        m_allocator->destroy();
    }
    void start(std::shared_ptr<MemoryAllocator>, bool) override {}
    void stop() override {}
    // Loggers handed to the module come from this hub, so whatever the module logs ends up in
    // lines.
    std::shared_ptr<::LoggingInterface> createLogger(const char* name) override
    {
        return m_hub->createLoggerSharedPtr(name);
    }
    // The level of the one line holding text; -1 when not exactly one does.
    int levelOf(const std::string& text) const
    {
        // Counts every line containing text. Two matching lines give -1 even when they share a
        // level.
        int level = -1, found = 0;
        for (const auto& [lineLevel, line] : lines) {
            if (line.find(text) != std::string::npos) {
                level = lineLevel;
                ++found;
            }
        }
        return found == 1 ? level : -1;
    }
    std::vector<std::pair<int, std::string>> lines;

private:
    MemoryAllocatorProviderBasic* m_allocator;
    std::shared_ptr<::LoggingHub> m_hub;
};

// Every write is counted and then throws WebsocketWriteFailure, and every close records its code.
// The delegate is held weakly so the test can see when nothing else keeps the connection.
class ClosingWebSocket : public async_comm::WebSocket
{
public:
    void setDelegate(std::weak_ptr<async_comm::WebsocketDelegate> delegate) override { m_delegate = delegate; }
    void writeMessage(std::string&&) override
    {
        ++writes;
        throw async_comm::WebsocketWriteFailure("Websocket closing or closed");
    }
    void setNagleState(bool) override {}
    void close(const boost::optional<uint16_t>& code) override { closes.push_back(code); }

    // lock gives null once no owner of the delegate remains.
    std::shared_ptr<async_comm::WebsocketDelegate> delegate() const { return m_delegate.lock(); }
    int writes = 0;
    std::vector<boost::optional<uint16_t>> closes;

private:
    std::weak_ptr<async_comm::WebsocketDelegate> m_delegate;
};

} // namespace

// A message with a wrong path gets status 401 and requestId 7. Writing that refusal throws, and
// the failure is logged as a warning. The connection must still close with no code and leave the
// connecting list.
TEST(WebSocketConnection, ARefusalTheWebSocketNoLongerTakesStillEndsTheConnection)
{
    // The logging module is set before the WebSocket module starts, because the module takes its
    // logger at start.
    modules.logging = std::make_unique<LevelLogging>();
    auto* log = static_cast<LevelLogging*>(modules.logging.get());
    {
        // The module's logger comes with its start; its listener is not used here.
        async_test::ServiceThread loop;
        Websocket::WebSocketImpl module;
        // startServer runs on the loop's thread, and the test waits for its result.
        ASSERT_TRUE(async_test::on_loop(loop.service, [&] { return module.startServer(loop.service, 0); }));
        auto server = std::make_shared<Websocket::Server>();
        auto websocket = boost::make_shared<ClosingWebSocket>();
        // The server makes a connection the WebSocket's delegate. Its debug JSON then lists one
        // connection as connecting.
        server->connectionCreated(websocket);
        EXPECT_EQ(nlohmann::json::parse(server->getDebug())["connecting"].size(), 1u);

        std::shared_ptr<async_comm::WebsocketDelegate> connection = websocket->delegate();
        ASSERT_TRUE(connection);
        // The path is not the login path, so the connection answers with a refusal.
        connection->messageRead(websocket, R"({"requestId":7,"path":"/elsewhere"})");
        EXPECT_EQ(websocket->writes, 1);
        // The failed write is a warning; the refusal itself is still logged.
        EXPECT_EQ(log->levelOf("Websocket closing or closed"), LOG_LEVEL_WARNING);
        EXPECT_EQ(log->levelOf("Rejected websocket connection"), LOG_LEVEL_INFO);
        ASSERT_EQ(websocket->closes.size(), 1u);
        // An empty code means close was called without a code.
        EXPECT_FALSE(websocket->closes[0]); // no code: 1000
        EXPECT_EQ(nlohmann::json::parse(server->getDebug())["connecting"].size(), 0u);
        // Once the test's own reference is dropped, the expired weak pointer shows that neither
        // the server nor the WebSocket still holds the connection.
        connection.reset();
        EXPECT_FALSE(websocket->delegate()); // nothing holds a refused connection
        // The module is stopped on the loop's thread before the loop is destroyed at the end of
        // the block.
        async_test::on_loop(loop.service, [&] {
            module.stop();
            return true;
        });
    }
    // Logging is reset only after the block, once the module and the loop that log through it are
    // gone.
    modules.logging.reset();
}
