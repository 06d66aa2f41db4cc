// Where the server listens: 127.0.0.1 unless the back end names an address.
#include <gtest/gtest.h>

#include "protocols/fastcgi/tests/live_support.h"

using namespace fcgi_test;

namespace {

// Registered once, so liveEnvironment() runs before the first test of the binary.
struct GlobalEnvironment : ::testing::Environment
{
    void SetUp() override { liveEnvironment(); }
};
// Kept only so the registration happens during static initialisation; gtest owns the environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

// True only when a TCP connect to address and port succeeds; each probe uses a new socket and
// closes it.
bool accepts(const char* address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = v4(address, port);
    bool ok = ::connect(fd, sa(&in), sizeof(in)) == 0;
    close(fd);
    return ok;
}

// One server with its own loop thread and logger; server is created with the "/api" prefix and a
// test header factory.
struct Started
{
    ServiceThread loop;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<FastCgi::Server> server =
        FastCgi::createServer(std::make_unique<TestHeaderDataFactory>(), logger, "/api");
    bool start(uint16_t port, const IpAddress* bind)
    {
        bool started = false;
        // started is read right after on_loop returns, so the lambda must have run by then.
        on_loop(loop.service, [&]() {
            started = server->start(loop.service, port, bind);
            return true;
        });
        return started;
    }
    // The server is released on the loop, before the loop member, which is destroyed last, goes
    // away.
    ~Started()
    {
        on_loop(loop.service, [&]() {
            server.reset();
            return true;
        });
    }
};

TEST(FastCgiStart, LoopbackAddressUnlessOneIsGiven)
{
    // 127.0.0.2 is loopback too, but only a listener on the any-address or on
    // that address itself accepts there.
    Started plain;
    uint16_t port = free_port();
    ASSERT_TRUE(plain.start(port, nullptr));
    // A successful start logs "Started server" exactly once.
    EXPECT_EQ(plain.logger->count(LOG_LEVEL_INFO, "Started server"), 1);
    EXPECT_TRUE(accepts("127.0.0.1", port));
    EXPECT_FALSE(accepts("127.0.0.2", port));

    Started widened;
    IpAddress other;
    ASSERT_TRUE(ipAddressFromString(&other, "127.0.0.2", 9));
    uint16_t port2 = free_port();
    ASSERT_TRUE(widened.start(port2, &other));
    EXPECT_TRUE(accepts("127.0.0.2", port2));
    EXPECT_FALSE(accepts("127.0.0.1", port2));
}

TEST(FastCgiStart, PortInUseIsReported)
{
    Started first;
    uint16_t port = free_port();
    ASSERT_TRUE(first.start(port, nullptr));
    Started second;
    // The port is still held by first, so the second start fails and logs the error once.
    EXPECT_FALSE(second.start(port, nullptr));
    EXPECT_EQ(second.logger->count(LOG_LEVEL_ERROR, "Unable to start server"), 1);
}

} // namespace
