// UDP sockets, tracked port pairs and the debug wrapper, on loopback.
#include <errno.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/network_socket/network_socket_udp.h"
#include "common/network_socket/network_socket_udp_implementation.h"
#include "common/network_socket/tests/socket_test_support.h"

namespace {

// TearDown puts both global ranges back to their defaults, so one test's narrow range does not
// carry into the next.
class UdpSocketTest : public ::testing::Test
{
protected:
    void SetUp() override { socketTestEnvironment(&m_logger); }
    void TearDown() override
    {
        NetworkSocket::configureUdpPairTrackedRange(32768, 65535, false, 0);
        NetworkSocket::configureUdpPairTrackedRange(32768, 65535, false, 1);
    }

    // Ports the system reports as bound UDP on 127.0.0.1.
    static std::set<uint32_t> boundUdpPorts()
    {
        std::set<uint32_t> ports;
        FILE* pipe = popen("ss -uln 2>/dev/null", "r");
        if (pipe == nullptr)
            return ports;
        char line[512];
        while (fgets(line, sizeof(line), pipe)) {
            const char* at = strstr(line, "127.0.0.1:");
            if (at)
                ports.insert(static_cast<uint32_t>(atoi(at + 10)));
        }
        pclose(pipe);
        return ports;
    }

    // A range of `count` ports that the system has free right now; each test searches its
    // own region so that test processes running side by side do not meet.
    static uint32_t freeRange(uint32_t count, uint32_t region)
    {
        const std::set<uint32_t> bound = boundUdpPorts();
        // Candidates start every 16 ports within the 1000 ports above region. A return of 0 means
        // none was clear, and each caller asserts against that.
        for (uint32_t first = region; first < region + 1000; first += 16) {
            bool clear = true;
            for (uint32_t p = first; p < first + count && clear; p++)
                clear = bound.count(p) == 0;
            if (clear)
                return first;
        }
        return 0;
    }

    CaptureLogger m_logger;
    IpAddress m_loopback = loopbackV4();
};

TEST_F(UdpSocketTest, SendAndReceiveWithSource)
{
    SocketPtr<NetworkSocketUdp> a(NetworkSocket::createUdp(0, &m_loopback));
    SocketPtr<NetworkSocketUdp> b(NetworkSocket::createUdp(0, &m_loopback));
    ASSERT_TRUE(a && b);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    // A successful sendTo returns the byte count.
    ASSERT_EQ(5, a->sendTo(data, sizeof(data), &m_loopback, b->getPortNumber(), 0));
    uint8_t buffer[16];
    IpAddress from;
    uint16_t from_port = 0;
    // receiveFrom fills in both the source address and the source port.
    ASSERT_EQ(5, b->receiveFrom(buffer, sizeof(buffer), &from, &from_port));
    EXPECT_TRUE(ipAddressesEqual(&from, &m_loopback));
    EXPECT_EQ(a->getPortNumber(), from_port);
    EXPECT_EQ(0, memcmp(buffer, data, 5));
    // Base behaviours the UDP class does not override.
    EXPECT_FALSE(a->setNonBlocking());
    EXPECT_EQ(-1, a->ioctl(0, nullptr));
    EXPECT_EQ(0, a->setIPV4dscp(46));
}

TEST_F(UdpSocketTest, BindFailureGivesNull)
{
    SocketPtr<NetworkSocketUdp> a(NetworkSocket::createUdp(0, &m_loopback));
    ASSERT_TRUE(a);
    // A port that a still is bound to cannot be bound again, so the result is null.
    EXPECT_EQ(nullptr, NetworkSocket::createUdp(a->getPortNumber(), &m_loopback));
    IpAddress invalid;
    ipAddressMakeInvalid(&invalid);
    EXPECT_EQ(nullptr, NetworkSocket::createUdp(0, &invalid));
}

TEST_F(UdpSocketTest, DeviceBoundAndNotInheritedByChildren)
{
    SocketPtr<NetworkSocketUdp> bound(NetworkSocket::createUdp(0, &m_loopback));
    // This socket is bound by device name, not by address.
    SocketPtr<NetworkSocketUdp> lo(NetworkSocket::createUdp(0, "lo", IpAddress::IP_ADDRESS_V4));
    ASSERT_TRUE(bound && lo);
    IpAddress local;
    ASSERT_TRUE(lo->getLocalAddress(&local));
    // Binding to a device leaves the local address unspecified.
    EXPECT_TRUE(ipAddressIsUnspecified(&local));
    EXPECT_EQ(nullptr, NetworkSocket::createUdp(0, "nosuchdevice0", IpAddress::IP_ADDRESS_V4));
    // The name is valid, but an invalid family is still refused.
    EXPECT_EQ(nullptr, NetworkSocket::createUdp(0, "lo", IpAddress::IP_ADDRESS_INVALID));
    // A recorder's child process must not keep media ports bound.
    for (NetworkSocketUdp* socket : {bound.get(), lo.get()})
        EXPECT_NE(0, fcntl(socket->getFd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(UdpSocketTest, UntrackedPairIsEvenAndOdd)
{
    NetworkSocketUdp *rtp = nullptr, *rtcp = nullptr;
    ASSERT_TRUE(NetworkSocket::createUdpPair(&rtp, &rtcp, &m_loopback));
    EXPECT_EQ(0, rtp->getPortNumber() % 2);
    EXPECT_EQ(rtp->getPortNumber() + 1, rtcp->getPortNumber());
    rtp->destroy();
    rtcp->destroy();
}

TEST_F(UdpSocketTest, TrackedPairsRoundRobinAndRelease)
{
    // Eight free ports give four pairs.
    const uint32_t first = freeRange(8, 61000);
    ASSERT_NE(0u, first);
    NetworkSocket::configureUdpPairTrackedRange(first, first + 7, false, 0);
    NetworkSocketUdp *rtp[5] = {}, *rtcp[5] = {};
    // With no random start, the cursor begins at first, so the pairs come in order: first,
    // first+2, first+4, first+6.
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(NetworkSocket::createUdpPairTracked(&rtp[i], &rtcp[i], &m_loopback, 0)) << i;
        EXPECT_EQ(first + 2 * i, rtp[i]->getPortNumber());
        EXPECT_EQ(first + 2 * i + 1, rtcp[i]->getPortNumber());
    }
    // The system agrees that the ports are bound.
    std::set<uint32_t> bound = boundUdpPorts();
    for (uint32_t p = first; p < first + 8; p++)
        EXPECT_EQ(1u, bound.count(p)) << p;

    // Exhausted: false, outputs untouched.
    NetworkSocketUdp* untouched = reinterpret_cast<NetworkSocketUdp*>(0x1);
    NetworkSocketUdp* untouched2 = untouched;
    // All four attempts meet claimed pairs. The cursor moves 4 × 2 and wraps back to first.
    EXPECT_FALSE(NetworkSocket::createUdpPairTracked(&untouched, &untouched2, &m_loopback, 0));
    EXPECT_EQ(reinterpret_cast<NetworkSocketUdp*>(0x1), untouched);

    // Destroying the RTP socket releases its even port only.
    rtp[1]->destroy();
    EXPECT_FALSE(network_socket_udp_port_tracked(first + 2));
    EXPECT_TRUE(network_socket_udp_port_tracked(first + 3));
    // first+3 is still claimed, so the slot at first+2 is unusable and all four attempts fail.
    EXPECT_FALSE(NetworkSocket::createUdpPairTracked(&rtp[4], &rtcp[4], &m_loopback, 0));
    rtcp[1]->destroy();
    EXPECT_FALSE(network_socket_udp_port_tracked(first + 3));
    bound = boundUdpPorts();
    EXPECT_EQ(0u, bound.count(first + 2));
    EXPECT_EQ(0u, bound.count(first + 3));

    // The freed pair is found again after the cursor has gone round.
    ASSERT_TRUE(NetworkSocket::createUdpPairTracked(&rtp[1], &rtcp[1], &m_loopback, 0));
    EXPECT_EQ(first + 2, rtp[1]->getPortNumber());
    for (int i = 0; i < 4; i++) {
        rtp[i]->destroy();
        rtcp[i]->destroy();
    }
    for (uint32_t p = first; p < first + 8; p++)
        EXPECT_FALSE(network_socket_udp_port_tracked(p));
}

TEST_F(UdpSocketTest, PortTakenByAnotherProgramCostsOneAttempt)
{
    const uint32_t first = freeRange(4, 62000);
    ASSERT_NE(0u, first);
    // An untracked socket on the first even port: the allocator only finds it by bind.
    SocketPtr<NetworkSocketUdp> squatter(NetworkSocket::createUdp(first, &m_loopback));
    ASSERT_TRUE(squatter);
    NetworkSocket::configureUdpPairTrackedRange(first, first + 3, false, 0);
    NetworkSocketUdp *rtp = nullptr, *rtcp = nullptr;
    // Two attempts: first is claimed, fails to bind because of the squatter and is released, then
    // first+2 succeeds.
    ASSERT_TRUE(NetworkSocket::createUdpPairTracked(&rtp, &rtcp, &m_loopback, 0));
    EXPECT_EQ(first + 2, rtp->getPortNumber());
    EXPECT_FALSE(network_socket_udp_port_tracked(first));  // the failed pair's bits were cleared
    rtp->destroy();
    rtcp->destroy();
}

TEST_F(UdpSocketTest, CursorEdges)
{
    uint32_t f = 0, l = 0, cursor = 0;
    // Cursor at 65534: the pair is 65534/65535 and the cursor wraps.
    NetworkSocket::configureUdpPairTrackedRange(65534, 65535, false, 1);
    NetworkSocketUdp *rtp = nullptr, *rtcp = nullptr;
    // Guarded because the system may already hold one of these ports. There is one attempt either
    // way, and 65534+2 passes last, so the cursor wraps to 65534 whether or not the bind works.
    if (NetworkSocket::createUdpPairTracked(&rtp, &rtcp, &m_loopback, 1)) {
        EXPECT_EQ(65534, rtp->getPortNumber());
        rtp->destroy();
        rtcp->destroy();
    }
    network_socket_udp_get_range(1, &f, &l, &cursor);
    EXPECT_EQ(65534u, cursor);

    // An odd cursor rounds up to the next even candidate.
    NetworkSocket::configureUdpPairTrackedRange(40001, 40011, false, 1);
    // When the first attempt succeeds, 40001 rounds to 40002 and the cursor moves from 40001 by
    // two to 40003.
    if (NetworkSocket::createUdpPairTracked(&rtp, &rtcp, &m_loopback, 1)) {
        EXPECT_EQ(40002, rtp->getPortNumber());
        rtp->destroy();
        rtcp->destroy();
    }
    network_socket_udp_get_range(1, nullptr, nullptr, &cursor);
    EXPECT_EQ(40003u, cursor);

    // No attempts at all for a one-port range.
    NetworkSocket::configureUdpPairTrackedRange(32768, 32768, false, 1);
    // (32768+1-32768)/2 = 0 attempts.
    EXPECT_FALSE(NetworkSocket::createUdpPairTracked(&rtp, &rtcp, &m_loopback, 1));

    for (int i = 0; i < 50; i++) {
        // Each random start is an even offset from 32768, from 32768 up to 65532.
        NetworkSocket::configureUdpPairTrackedRange(32768, 65535, true, 1);
        network_socket_udp_get_range(1, nullptr, nullptr, &cursor);
        EXPECT_EQ(0u, cursor % 2);
        EXPECT_GE(cursor, 32768u);
        EXPECT_LE(cursor, 65532u);
    }
    // A range of only two ports has last-first = 1, so it takes first.
    NetworkSocket::configureUdpPairTrackedRange(32768, 32769, true, 1);
    network_socket_udp_get_range(1, nullptr, nullptr, &cursor);
    EXPECT_EQ(32768u, cursor);
    EXPECT_FALSE(NetworkSocketReleaseTrackedUdpPortNumber(70000));
}

TEST_F(UdpSocketTest, TrackedSinglePorts)
{
    const uint32_t first = freeRange(3, 63000);
    ASSERT_NE(0u, first);
    // Single ports step by one, so three calls take first, first+1 and first+2.
    NetworkSocket::configureUdpPairTrackedRange(first, first + 2, false, 1);
    std::vector<NetworkSocketUdp*> sockets;
    for (int i = 0; i < 3; i++) {
        NetworkSocketUdp* s = NetworkSocket::createUdpTracked(&m_loopback, 1);
        ASSERT_TRUE(s);
        EXPECT_EQ(first + i, s->getPortNumber());
        sockets.push_back(s);
    }
    // Three attempts, and all three meet claimed ports.
    EXPECT_EQ(nullptr, NetworkSocket::createUdpTracked(&m_loopback, 1));
    for (auto* s : sockets)
        s->destroy();
    EXPECT_FALSE(network_socket_udp_port_tracked(first));
}

TEST_F(UdpSocketTest, SendFailureLogging)
{
    SocketPtr<NetworkSocketUdp> a(NetworkSocket::createUdp(0, &m_loopback));
    ASSERT_TRUE(a);
    // 70000 bytes is more than one UDP datagram can carry, so the send fails.
    std::vector<uint8_t> huge(70000, 0);
    // Too large for one datagram: logged with the path MTU unless don't-fragment is set.
    EXPECT_LT(a->sendTo(huge.data(), static_cast<uint32_t>(huge.size()), &m_loopback, 9, 0), 0);
    ASSERT_FALSE(m_logger.lines().empty());
    EXPECT_NE(std::string::npos, m_logger.lines().back().find("UDP send to 127.0.0.1:9 (from 127.0.0.1:"));
    EXPECT_NE(std::string::npos, m_logger.lines().back().find(" - MTU "));
    const size_t before = m_logger.lines().size();
    // The same failure happens with don't-fragment set, but no line is logged.
    ASSERT_EQ(0, a->configureDontFragment(true));
    EXPECT_LT(a->sendTo(huge.data(), static_cast<uint32_t>(huge.size()), &m_loopback, 9, 0), 0);
    EXPECT_EQ(before, m_logger.lines().size());
}

TEST_F(UdpSocketTest, SelectReportsReadableSocketsInOrder)
{
    SocketPtr<NetworkSocketUdp> a(NetworkSocket::createUdp(0, &m_loopback));
    SocketPtr<NetworkSocketUdp> b(NetworkSocket::createUdp(0, &m_loopback));
    SocketPtr<NetworkSocketUdp> c(NetworkSocket::createUdp(0, &m_loopback));
    const uint8_t byte = 7;
    // c is sent to first and b second.
    a->sendTo(&byte, 1, &m_loopback, c->getPortNumber(), 0);
    a->sendTo(&byte, 1, &m_loopback, b->getPortNumber(), 0);
    NetworkSocketUdp* all[] = {a.get(), b.get(), c.get()};
    NetworkSocketUdp* ready[3] = {};
    EXPECT_EQ(-1, NetworkSocketUdp::udpSocketSelect(all, 0, ready, 3));
    // The order follows all[], not arrival order, so b comes before c.
    ASSERT_EQ(2, NetworkSocketUdp::udpSocketSelect(all, 3, ready, 3));
    EXPECT_EQ(b.get(), ready[0]);
    EXPECT_EQ(c.get(), ready[1]);
    // The output limit of 1 caps the count.
    EXPECT_EQ(1, NetworkSocketUdp::udpSocketSelect(all, 3, ready, 1));
}

TEST_F(UdpSocketTest, ShutdownEndsBlockedReceive)
{
    NetworkSocketUdp* a = NetworkSocket::createUdp(0, &m_loopback);
    ASSERT_TRUE(a);
    std::thread reader([a] {
        uint8_t buffer[8];
        // Once another thread shuts the socket down, the blocked receiveFrom returns zero or less.
        EXPECT_LE(a->receiveFrom(buffer, sizeof(buffer), nullptr, nullptr), 0);
    });
    // Gives the reader time to enter the blocking call.
    usleep(50000);
    a->shutdown();
    reader.join();
    a->destroy();
}

TEST(UdpDebugDrop, DecisionsFollowTheOptions)
{
    using Options = NetworkSocketUdpDebugImplementation::TestOptions;
    Options burst;
    burst.drop_burst = 3;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&burst, 10, 0));
    EXPECT_FALSE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&burst, 10, 0));

    Options mtu;
    mtu.mtu = 100;
    EXPECT_TRUE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&mtu, 101, 0));
    // A length equal to the MTU passes.
    EXPECT_FALSE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&mtu, 100, 0));

    Options all;
    all.percentage = 100;
    // 100 percent drops the packet and sets last_dropped. The next call uses the after-drop value
    // of 0 and passes.
    EXPECT_TRUE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&all, 1, 0));
    EXPECT_TRUE(all.last_dropped);
    // After a drop the after-drop percentage applies.
    EXPECT_FALSE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&all, 1, 0));

    // 80000 bit/s: at most 2000 bytes of credit.
    Options pipe;
    pipe.pipe_size = 80000;
    // At 10000 ms with last_time 0, the bucket fills to the 2000-byte cap, and 1500 is spent,
    // leaving 500.
    EXPECT_FALSE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&pipe, 1500, 10000));
    EXPECT_EQ(500, pipe.bucket);
    // 500 is less than 1500, so the packet is dropped and the credit stays unchanged.
    EXPECT_TRUE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&pipe, 1500, 10000));
    EXPECT_EQ(500, pipe.bucket);
    // 100 ms later: 1000 bytes more.
    EXPECT_FALSE(NetworkSocketUdpDebugImplementation::shouldDropPacket(&pipe, 1500, 10100));
    EXPECT_EQ(0, pipe.bucket);
}

TEST_F(UdpSocketTest, DebugWrapperDropsAndDelays)
{
    zq_timer_init();
    NetworkSocketUdp* real = NetworkSocket::createUdp(0, &m_loopback);
    SocketPtr<NetworkSocketUdp> peer(NetworkSocket::createUdp(0, &m_loopback));
    ASSERT_TRUE(real && peer);
    NetworkSocketUdpDebug* debug = NetworkSocket::createUdpDebug(real);
    ASSERT_TRUE(debug);
    EXPECT_EQ(real, debug->getRealNetworkSocket());
    const uint8_t data[] = {9, 9};
    debug->txDropBurst(1);
    // The dropped datagram is reported as 0 bytes. The burst is then used up, so the next one goes
    // out.
    EXPECT_EQ(0, debug->sendTo(data, 2, &m_loopback, peer->getPortNumber(), 0));
    EXPECT_EQ(2, debug->sendTo(data, 2, &m_loopback, peer->getPortNumber(), 0));
    uint8_t buffer[8];
    ASSERT_EQ(2, peer->receiveFrom(buffer, sizeof(buffer), nullptr, nullptr));

    // A delayed datagram leaves with a later send once it is due.
    debug->configureTxDelay(30);
    // The send reports 2 bytes but only queues the datagram.
    EXPECT_EQ(2, debug->sendTo(data, 2, &m_loopback, peer->getPortNumber(), 0));
    NetworkSocketUdp* just_peer[] = {peer.get()};
    NetworkSocketUdp* ready[1];
    usleep(60000);
    pollfd p = {peer->getFd(), POLLIN, 0};
    // Nothing has arrived, because no call into the wrapper ran after the datagram became due.
    EXPECT_EQ(0, poll(&p, 1, 0));
    // This queues a second datagram and lets the first, now overdue, go out, so peer turns
    // readable.
    EXPECT_EQ(2, debug->sendTo(data, 2, &m_loopback, peer->getPortNumber(), 0));
    EXPECT_EQ(1, NetworkSocketUdp::udpSocketSelect(just_peer, 1, ready, 1));
    // Too big to hold: reported and not sent.
    std::vector<uint8_t> big(5000, 1);
    // 5000 bytes exceeds the 4096-byte hold buffer, yet the full length is reported.
    EXPECT_EQ(5000, debug->sendTo(big.data(), 5000, &m_loopback, peer->getPortNumber(), 0));
    debug->destroy();
}

} // namespace
