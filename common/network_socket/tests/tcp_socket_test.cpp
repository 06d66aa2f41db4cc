// Blocking TCP sockets on loopback.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/network_socket/network_socket_tcp.h"
#include "common/network_socket/tests/socket_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class TcpSocketTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // No logger here, so the socket layer's messages go to standard output or error, where the
        // tests capture them.
        socketTestEnvironment(nullptr);
        loopback = loopbackV4();
        // Port 0 lets the kernel choose a free port, which getPortNumber reads back.
        server.reset(NetworkSocket::createTcp(0, &loopback));
        ASSERT_NE(server, nullptr);
        // A backlog lets connectPair finish a blocking connect before accept runs: the kernel
        // completes the connection and queues it, so both calls work on one thread.
        ASSERT_TRUE(server->listen(8));
        port = server->getPortNumber();
        ASSERT_NE(port, 0);
    }

    // A connected client and the server's side of it.
    void connectPair(SocketPtr<NetworkSocketTcp>& client, SocketPtr<NetworkSocketTcp>& accepted)
    {
        client.reset(NetworkSocket::createTcp(0, &loopback));
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->connect(&loopback, port));
        accepted.reset(server->accept(nullptr, nullptr));
        ASSERT_NE(accepted, nullptr);
    }

    // value starts at -1, so an option that getsockopt does not fill in reads as -1.
    static int intOption(NetworkSocketTcp* socket, int level, int option)
    {
        int value = -1;
        socklen_t length = sizeof(value);
        getsockopt(socket->getFd(), level, option, &value, &length);
        return value;
    }

    IpAddress loopback;
    uint16_t port = 0;
    SocketPtr<NetworkSocketTcp> server;
};

TEST_F(TcpSocketTest, ConnectAcceptAndExchangeData)
{
    SocketPtr<NetworkSocketTcp> client(NetworkSocket::createTcp(0, &loopback));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect(&loopback, port));
    IpAddress remote;
    uint16_t remotePort = 0;
    SocketPtr<NetworkSocketTcp> accepted(server->accept(&remote, &remotePort));
    ASSERT_NE(accepted, nullptr);
    // The accepted socket's remote end is the client, so its port is the client's kernel-chosen
    // port.
    EXPECT_EQ(ipAddressToStdString(&remote), "127.0.0.1");
    EXPECT_EQ(remotePort, client->getPortNumber());
    IpAddress local;
    ASSERT_TRUE(accepted->getLocalAddress(&local));
    EXPECT_EQ(ipAddressToStdString(&local), "127.0.0.1");
    // The server's side of the connection keeps the listening port as its local port.
    EXPECT_EQ(accepted->getPortNumber(), port);

    const uint8_t hello[] = "hello";
    EXPECT_EQ(client->send(hello, 5), 5);
    uint8_t buffer[16] = {};
    EXPECT_EQ(accepted->receive(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(memcmp(buffer, "hello", 5), 0);
    // The accepted side is connected and may send back.
    EXPECT_EQ(accepted->send(hello, 2), 2);
    EXPECT_EQ(client->receive(buffer, sizeof(buffer)), 2);

    // Destroying the client closes its descriptor; receive then returns 0, the orderly end of the
    // stream.
    client.reset();
    EXPECT_EQ(accepted->receive(buffer, sizeof(buffer)), 0);  // end of stream
}

TEST_F(TcpSocketTest, SendGoesOutInPiecesOfAThousandBytes)
{
    // Sequenced packets keep the boundaries of each send call.
    int pair[2];
    // A sequenced-packet pair keeps each send call as one message, so every recv on the other end
    // returns exactly one piece: 2500 bytes arrive as 1000, 1000 and 500.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    // The existing descriptor pair[0] is wrapped as an already connected socket.
    SocketPtr<NetworkSocketTcp> socket(NetworkSocketTcpImplementation::CreateConnected(pair[0], &loopback, 1));
    ASSERT_NE(socket, nullptr);
    std::vector<uint8_t> data(2500, 0x5a);
    EXPECT_EQ(socket->send(data.data(), uint32_t(data.size())), 2500);
    std::vector<ssize_t> pieces;
    uint8_t buffer[4096];
    for (int i = 0; i < 3; ++i)
        pieces.push_back(recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT));
    EXPECT_EQ(pieces, (std::vector<ssize_t>{1000, 1000, 500}));
    // A fourth recv finds nothing with MSG_DONTWAIT and gives -1, so no more than three pieces
    // were sent.
    EXPECT_EQ(recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT), -1);
    // With the peer end closed, the next send's first piece fails.
    close(pair[1]);
    // A failing piece ends the send with its result.
    EXPECT_EQ(socket->send(data.data(), 10), -1);
}

TEST_F(TcpSocketTest, SendBeforeConnectAndConnectToAnotherPeerAreRefused)
{
    SocketPtr<NetworkSocketTcp> client(NetworkSocket::createTcp(0, &loopback));
    // The refusal message goes to standard output and must match exactly, newline included.
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->send(reinterpret_cast<const uint8_t*>("x"), 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Socket not yet connected for send\n");

    ASSERT_TRUE(client->connect(&loopback, port));
    testing::internal::CaptureStdout();
    // A second connect is refused whatever the target, a different port here and a different
    // address next, and each refusal prints the same message.
    EXPECT_FALSE(client->connect(&loopback, uint16_t(port + 1)));
    IpAddress other;
    ipAddressFromString(&other, "127.0.0.2", 9);
    EXPECT_FALSE(client->connect(&other, port));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Already connected\nAlready connected\n");
    EXPECT_FALSE(client->connect(nullptr, port));
}

TEST_F(TcpSocketTest, ConnectFailureIsPrintedOnlyWhenEnabled)
{
    // No one listens on this port, so the connect is refused and the error code must be
    // ECONNREFUSED.
    uint16_t closed = freeTcpPort();
    SocketPtr<NetworkSocketTcp> a(NetworkSocket::createTcp(0, &loopback));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a->connect(&loopback, closed));
    EXPECT_EQ(NetworkSocket::lastErrorCode(), ECONNREFUSED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connect failed " + std::to_string(ECONNREFUSED) + "\n");

    // Error output stays off for the rest of this test; the next SetUp turns it back on through
    // socketTestEnvironment.
    NetworkSocket::setErrorOutput(false);
    SocketPtr<NetworkSocketTcp> b(NetworkSocket::createTcp(0, &loopback));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(b->connect(&loopback, closed));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(TcpSocketTest, KeepaliveIsSetOnlyWhenConfigured)
{
    SocketPtr<NetworkSocketTcp> plain, plainAccepted;
    connectPair(plain, plainAccepted);
    EXPECT_EQ(intOption(plain.get(), SOL_SOCKET, SO_KEEPALIVE), 0);

    // The keepalive setting is process-wide and applies to sockets that connect after it: a count
    // of 5, an idle time of 30 and an interval of 10 are each read back from the descriptor.
    NetworkSocket::configureTcpKeepalive(5, 30, 10);
    SocketPtr<NetworkSocketTcp> kept, keptAccepted;
    connectPair(kept, keptAccepted);
    EXPECT_EQ(intOption(kept.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(kept.get(), IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(intOption(kept.get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(kept.get(), IPPROTO_TCP, TCP_KEEPINTVL), 10);
    // Accepted sockets are not configured.
    EXPECT_EQ(intOption(keptAccepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(TcpSocketTest, BindFailureIsReportedAndGivesNull)
{
    testing::internal::CaptureStderr();
    // The listening server already holds this port, so the bind fails with EADDRINUSE; the TCP
    // message goes to standard error while the TLS one goes to standard output.
    EXPECT_EQ(NetworkSocket::createTcp(port, &loopback), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bind() failed for TCP 127.0.0.1:" + std::to_string(port) +
                                                          " error code " + std::to_string(EADDRINUSE) + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(NetworkSocket::createTls(port, &loopback, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind() failed for TLS 127.0.0.1:" + std::to_string(port) +
                                                          " error code " + std::to_string(EADDRINUSE) + "\n");
    IpAddress invalid;
    ipAddressMakeInvalid(&invalid);
    // An invalid address and a null address both give null before any bind.
    EXPECT_EQ(NetworkSocket::createTcp(0, &invalid), nullptr);
    EXPECT_EQ(NetworkSocket::createTcp(0, static_cast<const IpAddress*>(nullptr)), nullptr);
    // 70000 is above 65535, the largest TCP port, and must also give null.
    EXPECT_EQ(NetworkSocket::createTcp(70000, &loopback), nullptr);
}

TEST_F(TcpSocketTest, OptionsReachTheDescriptor)
{
    SocketPtr<NetworkSocketTcp> client, accepted;
    connectPair(client, accepted);
    // Before the type of service changes, which drops the cached route.
    EXPECT_GT(client->getMtu(), 0);
    EXPECT_EQ(client->setIPV4dscp(46), 0);
    // DSCP sits in the upper six bits of the type-of-service byte: 46 shifted left by two is 184.
    EXPECT_EQ(intOption(client.get(), IPPROTO_IP, IP_TOS), 184);
    EXPECT_TRUE(client->setReceiveBufferSize(65536));
    // Linux reports twice the buffer size that was asked for, so the checks allow any value at or
    // above 65536.
    EXPECT_GE(client->getReceiveBufferSize(), 65536);
    EXPECT_TRUE(client->setTransmitBufferSize(65536));
    EXPECT_GE(client->getTransmitBufferSize(), 65536);
    int pending = -1;
    // FIONREAD counts unread bytes; nothing has been sent yet, so it is 0.
    EXPECT_EQ(client->ioctl(FIONREAD, reinterpret_cast<char*>(&pending)), 0);
    EXPECT_EQ(pending, 0);
    // Not forwarded by the TCP class.
    EXPECT_FALSE(client->setNonBlocking());

    IpAddress v6;
    // The 3 is the length of "::1".
    ipAddressFromString(&v6, "::1", 3);
    SocketPtr<NetworkSocketTcp> six(NetworkSocket::createTcp(0, &v6));
    if (six != nullptr) {  // hosts without IPv6 skip this
        EXPECT_EQ(six->setIPV6tclass(46), 0);
        // The IPv6 traffic class takes the same shift: 46 becomes 184.
        EXPECT_EQ(intOption(six.get(), IPPROTO_IPV6, IPV6_TCLASS), 184);
    }
}

TEST_F(TcpSocketTest, ReceiveTimeoutEndsTheWait)
{
    SocketPtr<NetworkSocketTcp> client, accepted;
    connectPair(client, accepted);
    ASSERT_TRUE(client->setReceiveTimeout(200));
    uint8_t buffer[8];
    auto start = Clock::now();
    // With nothing sent, only the 200 ms receive timeout ends the wait, and the failure must count
    // as temporary.
    EXPECT_EQ(client->receive(buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(NetworkSocket::lastErrorTemporary());
    auto elapsed = Clock::now() - start;
    // The lower bound leaves 20 ms of timer slack; the upper bound catches a timeout that was
    // ignored or read as seconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(180));
    EXPECT_LT(elapsed, kLoadedWaitLimit);
    EXPECT_TRUE(client->setSendTimeout(1500));
}

TEST_F(TcpSocketTest, ShutdownFromAnotherThreadEndsBlockedCalls)
{
    SocketPtr<NetworkSocketTcp> client, accepted;
    connectPair(client, accepted);
    // The second thread shuts down both sockets, which must wake the main thread's blocking
    // receive with 0 and its accept with null.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        accepted->shutdown();
        server->shutdown();
    });
    uint8_t buffer[8];
    EXPECT_EQ(accepted->receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(server->accept(nullptr, nullptr), nullptr);
    stopper.join();
}

TEST_F(TcpSocketTest, FdSetsAndCounters)
{
    uint32_t created = 0, destroyed = 0;
    // The counters cover the whole process, so the test compares differences: the client and its
    // accepted side add two creations and, leaving the scope, two destructions.
    NetworkSocket::getStats(&created, &destroyed);
    {
        SocketPtr<NetworkSocketTcp> client, accepted;
        connectPair(client, accepted);
        fd_set set;
        FD_ZERO(&set);
        int maxFd = 0;
        client->addToFdSet(&set, &maxFd);
        // maxFd ends up one above the highest descriptor added, the count that select expects.
        EXPECT_EQ(maxFd, client->getFd() + 1);
        accepted->addToFdSet(&set, &maxFd);
        EXPECT_EQ(maxFd, std::max(client->getFd(), accepted->getFd()) + 1);
        EXPECT_TRUE(client->isInFdSet(&set));
        // The listening socket was never added, so it is not in the set.
        EXPECT_FALSE(server->isInFdSet(&set));
    }
    uint32_t created2 = 0, destroyed2 = 0;
    NetworkSocket::getStats(&created2, nullptr);
    // Either out-pointer may be null, and the other is still filled.
    NetworkSocket::getStats(nullptr, &destroyed2);
    EXPECT_EQ(created2 - created, 2u);
    EXPECT_EQ(destroyed2 - destroyed, 2u);
}

TEST_F(TcpSocketTest, DeviceBoundSockets)
{
    // A socket bound to the loopback device keeps an unspecified local address.
    SocketPtr<NetworkSocketTcp> lo(NetworkSocket::createTcp(0, "lo", IpAddress::IP_ADDRESS_V4));
    ASSERT_NE(lo, nullptr);
    IpAddress local;
    ASSERT_TRUE(lo->getLocalAddress(&local));
    EXPECT_TRUE(ipAddressIsUnspecified(&local));
    EXPECT_EQ(NetworkSocket::createTcp(0, "nosuchdevice0", IpAddress::IP_ADDRESS_V4), nullptr);
    // The name is 19 characters, more than a Linux interface name can hold, so creation fails.
    EXPECT_EQ(NetworkSocket::createTcp(0, "lo_but_far_too_long", IpAddress::IP_ADDRESS_V4), nullptr);
    // An invalid address family and a null device name both give null.
    EXPECT_EQ(NetworkSocket::createTcp(0, "lo", IpAddress::IP_ADDRESS_INVALID), nullptr);
    EXPECT_EQ(NetworkSocket::createTcp(0, static_cast<const char*>(nullptr), IpAddress::IP_ADDRESS_V4), nullptr);
}

// A socket of the family without a stream descriptor.
class BareSocket : public NetworkSocket
{
public:
    // Only these six members are overridden, so every other call in the test below runs the base
    // class's default.
    uint16_t getPortNumber() const override { return 0; }
    bool getLocalAddress(IpAddress*) const override { return false; }
    void shutdown() override {}
    void destroy() override {}
    int send(const uint8_t*, uint32_t) override { return -1; }
    int receive(uint8_t*, uint32_t) override { return -1; }
};

TEST(NetworkSocketBase, DefaultsAndFatalFdSet)
{
    BareSocket bare;
    EXPECT_FALSE(bare.isInFdSet(nullptr));
    EXPECT_FALSE(bare.setNonBlocking());
    EXPECT_FALSE(bare.setSendTimeout(1));
    EXPECT_FALSE(bare.setReceiveTimeout(1));
    EXPECT_EQ(bare.getReceiveBufferSize(), -1);
    EXPECT_EQ(bare.getTransmitBufferSize(), -1);
    EXPECT_FALSE(bare.setReceiveBufferSize(1));
    EXPECT_FALSE(bare.setTransmitBufferSize(1));
    EXPECT_EQ(bare.getMtu(), -1);
    EXPECT_EQ(bare.ioctl(0, nullptr), -1);
    EXPECT_EQ(bare.setIPV4dscp(1), -1);
    EXPECT_EQ(bare.setIPV6tclass(1), -1);
    // The threadsafe style runs the death test in a freshly started copy of the test binary, as
    // gtest advises once a process has threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    fd_set set;
    int maxFd = 0;
    // The base addToFdSet stops the process; "Assertion" matches the start of the message glibc's
    // assert prints.
    EXPECT_DEATH(bare.addToFdSet(&set, &maxFd), "Assertion");
}

}  // namespace
