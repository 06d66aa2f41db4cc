// The connection thread against loopback peers: a plain listener run by the
// test and openssl s_server for TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apps/quenda/protocols/tcp/rtmp_tcp_connection.h"
#include "common/network_socket/tests/socket_test_support.h"
#include "common/zq_ssl/zq_ssl.h"

using namespace Quenda;

namespace {

// Records what the connection reports.
class Owner final : public TcpConnectionOwner
{
public:
    // Each callback changes its counter under the mutex and notifies, so a waitFor in progress
    // rechecks its condition.
    void TcpConnectionOwner_onConnected() override { bump(connected); }
    void TcpConnectionOwner_onConnectionError() override { bump(errors); }
    void TcpConnectionOwner_onDataReceived(const uint8_t* d, uint32_t n) override
    {
        std::lock_guard<std::mutex> g(m);
        data.append(reinterpret_cast<const char*>(d), n);
        // Holds the largest single block delivered, which shows the receive buffer size the loop
        // actually used.
        largest = std::max(largest, n);
        cv.notify_all();
    }
    void TcpConnectionOwner_onDestroyed(uint32_t id) override
    {
        destroyed_id = id;
        bump(destroyed);
    }
    // The counter is atomic but changed under m, so a waiter cannot miss the notify between
    // testing its condition and sleeping.
    void bump(std::atomic<int>& counter)
    {
        std::lock_guard<std::mutex> g(m);
        ++counter;
        cv.notify_all();
    }
    template <typename F>
    bool waitFor(F condition)
    {
        std::unique_lock<std::mutex> g(m);
        // Waits at most kLoadedWaitLimit; false means the condition never held.
        return cv.wait_for(g, kLoadedWaitLimit, condition);
    }
    std::string received()
    {
        std::lock_guard<std::mutex> g(m);
        return data;
    }

    std::atomic<int> connected{0}, errors{0}, destroyed{0};
    std::atomic<uint32_t> destroyed_id{0};
    uint32_t largest = 0;
    std::string data;
    std::mutex m;
    std::condition_variable cv;
};

// A listening socket on loopback that accepts one connection.
class Listener
{
public:
    // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reads
    // back.
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        listen(fd, 4);
    }
    ~Listener()
    {
        if (peer >= 0)
            close(peer);
        close(fd);
    }
    bool accept()
    {
        // Waits for a pending connection and returns false on timeout, leaving peer at -1.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(kLoadedWaitLimit.count())) != 1)
            return false;
        peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
    // One read of up to 4096 bytes; a timeout, an error or a close all give an empty string.
    std::string readSome()
    {
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, int(kLoadedWaitLimit.count())) != 1)
            return "";
        char b[4096];
        ssize_t n = read(peer, b, sizeof(b));
        return n > 0 ? std::string(b, size_t(n)) : "";
    }
    void write(const std::string& s) { ASSERT_EQ(::write(peer, s.data(), s.size()), ssize_t(s.size())); }
    // Closing the peer makes the connection's receive return zero, which its thread treats as the
    // far end closing.
    void closePeer()
    {
        close(peer);
        peer = -1;
    }

    int fd = -1;
    int peer = -1;
    uint16_t port = 0;
};

class TcpConnectionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        socketTestEnvironment(&logger);
        // SSL is initialised once per process, and one allocator is shared by every test and kept
        // for the process's life.
        static bool ssl_started = false;
        if (!ssl_started) {
            Ssl::initialise(false, nullptr, false);
            ssl_started = true;
        }
        static MemoryAllocator* shared = MemoryAllocatorProviderBasic::Create(16);
        allocator = shared;
    }
    void TearDown() override
    {
        // No connection thread may outlive the test's logger.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (TcpConnection::runningThreads() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(TcpConnection::runningThreads(), 0u);
        network_socket_logging_interface = nullptr;
    }

    TcpConnectionParameters parameters(const std::string& host, uint16_t port)
    {
        TcpConnectionParameters p;
        p.allocator = allocator;
        p.logger = &logger;
        p.local_ipv4 = loopbackV4();
        // With IPv6 invalid, the connection always binds the IPv4 loopback; the "call 7:" name
        // prefixes each log line checked below.
        ipAddressMakeInvalid(&p.local_ipv6);
        p.remote_host = host;
        p.remote_port = port;
        p.setName("call 7:");
        return p;
    }

    CaptureLogger logger;
    MemoryAllocator* allocator = nullptr;
};

}  // namespace

// Traces the whole path: connect, send, receive, then a close by the peer gives onDestroyed, no
// onConnectionError, and the error-level close line because no close was expected.
TEST_F(TcpConnectionTest, ConnectsCarriesDataBothWaysAndReportsTheFarEndClose)
{
    Listener listener;
    auto owner = std::make_shared<Owner>();
    auto connection = TcpConnection::Create(parameters("127.0.0.1", listener.port), owner);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(listener.accept());
    ASSERT_TRUE(owner->waitFor([&] { return owner->connected == 1; }));
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>("hello"), 5), 5);
    EXPECT_EQ(listener.readSome(), "hello");
    listener.write("world");
    ASSERT_TRUE(owner->waitFor([&] { return owner->data == "world"; }));
    listener.closePeer();
    ASSERT_TRUE(owner->waitFor([&] { return owner->destroyed == 1; }));
    EXPECT_EQ(owner->destroyed_id, connection->getConnectionId());
    EXPECT_EQ(owner->errors, 0);
    EXPECT_TRUE(logger.contains("call 7: connection : far end closed connection"));
    EXPECT_TRUE(logger.contains("call 7: new outgoing TCP connection from 127.0.0.1 to 127.0.0.1:"));
    EXPECT_EQ(connection->getRemoteAddressAsString(), "127.0.0.1");
}

// A close the owner has said to expect (the far end ending an orderly
// goodbye) is information, not an error.
TEST_F(TcpConnectionTest, AnExpectedFarEndCloseIsNoError)
{
    Listener listener;
    auto owner = std::make_shared<Owner>();
    auto connection = TcpConnection::Create(parameters("127.0.0.1", listener.port), owner);
    ASSERT_TRUE(listener.accept());
    ASSERT_TRUE(owner->waitFor([&] { return owner->connected == 1; }));
    connection->expectFarEndClose();
    listener.closePeer();
    ASSERT_TRUE(owner->waitFor([&] { return owner->destroyed == 1; }));
    EXPECT_EQ(owner->errors, 0);
    EXPECT_TRUE(logger.contains("call 7: connection : connection " + std::to_string(connection->getConnectionId()) +
                                " now closed"));
    EXPECT_FALSE(logger.contains("far end closed connection"));
}

// requestDestroy shuts the socket, ending the blocked receive, and reset releases the last outside
// reference; the pause afterwards checks that no second notice or error follows.
TEST_F(TcpConnectionTest, RequestDestroyThenReleaseEndsTheThreadWithOneDestroyedNotice)
{
    Listener listener;
    auto owner = std::make_shared<Owner>();
    auto connection = TcpConnection::Create(parameters("127.0.0.1", listener.port), owner);
    ASSERT_TRUE(listener.accept());
    ASSERT_TRUE(owner->waitFor([&] { return owner->connected == 1; }));
    uint32_t id = connection->getConnectionId();
    connection->requestDestroy();
    connection.reset();
    ASSERT_TRUE(owner->waitFor([&] { return owner->destroyed == 1; }));
    EXPECT_EQ(owner->destroyed_id, id);
    // No error is reported for a connection its owner let go; which closing
    // line (if any) shows depends on where the thread was when it was released.
    EXPECT_EQ(owner->errors, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(owner->destroyed, 1);
    EXPECT_EQ(owner->errors, 0);
}

TEST_F(TcpConnectionTest, ConnectionIdsRise)
{
    auto owner = std::make_shared<Owner>();
    // An empty host fails inside the thread, so no server is needed; waiting for both errors also
    // lets both threads end before TearDown counts them.
    auto a = TcpConnection::Create(parameters("", 1), owner);
    auto b = TcpConnection::Create(parameters("", 1), owner);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->getConnectionId(), a->getConnectionId() + 1);
    ASSERT_TRUE(owner->waitFor([&] { return owner->errors == 2; }));
}

TEST_F(TcpConnectionTest, SetUpFailuresReportAConnectionError)
{
    struct Case
    {
        const char* host;
        bool refused_port;
        const char* message;
    } cases[] = {
        {"", false, "remote host not specified for connection"},
        {"no-such-host.invalid", false, "failed to resolve hostname \"no-such-host.invalid\""},
        {"127.0.0.1", true, "unable to connect from local address 127.0.0.1 to remote address 127.0.0.1"},
    };
    for (const Case& c : cases) {
        // Only the refused case connects, to a free port where nothing listens; the other hosts
        // fail before any connect, so the fixed port is never reached.
        uint16_t port = c.refused_port ? freeTcpPort() : 1935;
        // A fresh owner per case, but the logger is shared, so earlier lines stay; each case
        // checks only that its own line is present.
        auto owner = std::make_shared<Owner>();
        auto connection = TcpConnection::Create(parameters(c.host, port), owner);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(owner->waitFor([&] { return owner->errors == 1; })) << c.host;
        EXPECT_TRUE(logger.contains(c.message)) << c.message;
        EXPECT_EQ(owner->connected, 0);
    }
}

TEST_F(TcpConnectionTest, ARaisedReceiveBufferSizeTakesLargerBlocks)
{
    Listener listener;
    auto owner = std::make_shared<Owner>();
    auto connection = TcpConnection::Create(parameters("127.0.0.1", listener.port), owner);
    ASSERT_TRUE(listener.accept());
    ASSERT_TRUE(owner->waitFor([&] { return owner->connected == 1; }));
    // 3000 bytes fit within the default 4096-byte buffer.
    listener.write(std::string(3000, 'a'));
    ASSERT_TRUE(owner->waitFor([&] { return owner->data.size() == 3000; }));
    connection->setReceiveBufferSize(100000);
    // The loop picks the new size up at its next pass, which is the one after
    // the receive now waiting: one more block first, then the big one.
    listener.write("x");
    ASSERT_TRUE(owner->waitFor([&] { return owner->data.size() == 3001; }));
    // Gives the loop time to start its next pass, where it grows the buffer to 110000 bytes,
    // before the large write arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener.write(std::string(60000, 'b'));
    ASSERT_TRUE(owner->waitFor([&] { return owner->data.size() == 63001; }));
    // At least one block larger than the default shows the raised size took effect.
    EXPECT_GT(owner->largest, 4096u);
    connection->requestDestroy();
    // The thread logs its end; the logger must outlive it.
    ASSERT_TRUE(owner->waitFor([&] { return owner->destroyed == 1; }));
}

TEST_F(TcpConnectionTest, RtmpsRefusesAServerItCannotVerify)
{
    // Without a trust bundle the system store decides, and it does not know
    // the test's self-signed certificate: the connection must fail.
    if (access(RTMPS_TRUST_BUNDLE_PATH, F_OK) == 0)
        GTEST_SKIP() << "a trust bundle is installed on this machine";
    TestCertificates certificates;
    ASSERT_TRUE(certificates.make());
    ChildProcess server;
    uint16_t port = freeTcpPort();
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              certificates.cert("main"), "-key", certificates.key("main"), "-quiet"}));
    // Wait for the listener.
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    TcpConnectionParameters p = parameters("localhost", port);
    p.use_tls = true;
    // "localhost" resolves without the resolver only as a literal, so connect by address
    // and check the name through the literal: the certificate names localhost only.
    p.remote_host = "127.0.0.1";
    auto owner = std::make_shared<Owner>();
    auto connection = TcpConnection::Create(p, owner);
    // A verification failure shows up as a set-up error, never as onConnected.
    ASSERT_TRUE(owner->waitFor([&] { return owner->errors == 1; }));
    EXPECT_EQ(owner->connected, 0);
    EXPECT_TRUE(logger.contains("RTMPS verifying 127.0.0.1 against the system trust store"));
}
