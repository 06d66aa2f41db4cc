// Egresses and sends by safe handle.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"

#include <poll.h>

namespace {

class DataLayerEgress : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.logger = &m_logger;
        parameters.allocator = dataLayerTestAllocator();
        // Two egress helpers form the pool that createEgress draws from, so a third live egress on
        // this layer fails.
        parameters.egress_helper_count = 2;
        m_layer = ZqNetworkDataLayer::Create(&parameters);
        ASSERT_NE(nullptr, m_layer);
        IpAddress lo = loopback();
        m_port = m_layer->createPort(NetworkSocket::createUdp(0, &lo), false);
        ASSERT_NE(nullptr, m_port);
    }
    void TearDown() override
    {
        ZqNetworkDataPort::Destroy(m_port);
        ZqNetworkDataLayer::Destroy(m_layer);
    }
    // Reads one datagram from the receiver, waiting as long as a loaded machine may need;
    // empty when none came.
    std::vector<uint8_t> receiveOne(const UdpSender& receiver)
    {
        // Waits up to kLoadedWaitMs for one datagram.
        pollfd p = {receiver.fd(), POLLIN, 0};
        if (poll(&p, 1, kLoadedWaitMs) != 1)
            return {};
        uint8_t buffer[2048];
        ssize_t n = recv(receiver.fd(), buffer, sizeof(buffer), 0);
        // A failed recv gives an empty vector, the same as when no datagram came.
        return std::vector<uint8_t>(buffer, buffer + (n > 0 ? n : 0));
    }

    CaptureLogger m_logger;
    ZqNetworkDataLayer* m_layer = nullptr;
    ZqNetworkDataPort* m_port = nullptr;
};

TEST_F(DataLayerEgress, SafeHandleSendsToDestinationAndGoesStale)
{
    UdpSender receiver;
    IpAddress lo = loopback();
    ZqNetworkDataEgress* egress = m_port->createEgress(&lo, receiver.port());
    ASSERT_NE(nullptr, egress);
    const uint32_t handle = egress->getSafeHandle();
    // The handle layout checked here puts the slot index in the low 16 bits and the generation in
    // the high 16 bits; the first egress gets slot 0 with generation 1, which is 0x00010000.
    EXPECT_EQ(0u, handle & 0xFFFF);
    EXPECT_EQ(1u, handle >> 16);
    const std::vector<uint8_t> data = rtpPacket(96, 1);
    EXPECT_TRUE(m_layer->sendEgressData(handle, data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_EQ(data, receiveOne(receiver));

    // Explicit destination.
    UdpSender other;
    // An explicit address and port send to that destination instead of the egress's own, and only
    // the first 12 bytes go.
    EXPECT_TRUE(m_layer->sendEgressData(handle, data.data(), 12, &lo, other.port()));
    EXPECT_EQ(12u, receiveOne(other).size());

    egress->Destroy();
    // Once the egress is destroyed, the handle's generation no longer matches its slot.
    EXPECT_FALSE(m_layer->sendEgressData(handle, data.data(), 12));
    // The slot goes to a new egress: the old handle still fails, the new one works.
    ZqNetworkDataEgress* next = m_port->createEgress(&lo, receiver.port());
    ASSERT_NE(nullptr, next);
    const uint32_t new_handle = next->getSafeHandle();
    // The freed slot 0 is reused with a different generation, so the old handle stays stale.
    EXPECT_EQ(0u, new_handle & 0xFFFF);
    EXPECT_NE(handle, new_handle);
    EXPECT_FALSE(m_layer->sendEgressData(handle, data.data(), 12));
    EXPECT_TRUE(m_layer->sendEgressData(new_handle, data.data(), 12));
    // Handle 0 is slot 0 with generation 0, which no helper is ever given.
    EXPECT_FALSE(m_layer->sendEgressData(0, data.data(), 12));
    EXPECT_FALSE(m_layer->sendEgressData(new_handle + 5, data.data(), 12));  // index out of the pool
    uint32_t sent = 0, failed = 0;
    m_port->getTransmittedPacketCount(&sent, &failed);
    // Three sends got through: the first send by handle, the send to the explicit destination and
    // the send with the new handle.
    EXPECT_EQ(3u, sent);
    EXPECT_EQ(0u, failed);  // refused handles count nothing
    next->Destroy();
}

TEST_F(DataLayerEgress, PoolExhaustionAndGenerationWrap)
{
    IpAddress lo = loopback();
    ZqNetworkDataEgress* a = m_port->createEgress(&lo, 9);
    ZqNetworkDataEgress* b = m_port->createEgress(&lo, 9);
    ASSERT_TRUE(a && b);
    // Both helpers of the pool are in use.
    EXPECT_EQ(nullptr, m_port->createEgress(&lo, 9));
    // b took slot 1.
    EXPECT_EQ(1u, b->getSafeHandle() & 0xFFFF);
    b->Destroy();
    a->Destroy();

    // Generations run 1..65535 and never 0, so slot 0 never hands out the "no helper" handle;
    // after 65535 releases of one slot its generation repeats.
    ZqNetworkDataEgressHelper* helper = m_layer->allocateEgressHelper(m_port, &lo, 9);
    const uint32_t first = m_layer->getEgressHelperSafeHandle(helper);
    EXPECT_EQ(0u, first & 0xFFFF);
    for (int i = 0; i < 65535; i++) {
        m_layer->releaseEgressHelper(helper);
        helper = m_layer->allocateEgressHelper(m_port, &lo, 9);
        ASSERT_NE(0u, m_layer->getEgressHelperSafeHandle(helper));
    }
    // After 65535 more allocations, slot 0's generation has come round to the first one again, so
    // the handle is identical.
    EXPECT_EQ(first, m_layer->getEgressHelperSafeHandle(helper));
    helper->Release();
    helper->Release();  // a second release is ignored
    // The released helper's handle no longer sends.
    EXPECT_FALSE(m_layer->sendEgressData(first, reinterpret_cast<const uint8_t*>("x"), 1));
}

TEST_F(DataLayerEgress, ConfigureDestinationMovesHandleSends)
{
    UdpSender first, second;
    IpAddress lo = loopback();
    ZqNetworkDataEgress* egress = m_port->createEgress(&lo, first.port());
    const uint32_t handle = egress->getSafeHandle();
    // Sets the current destination again, then a new one; the latest setting wins.
    egress->configureDestination(&lo, first.port());
    egress->configureDestination(&lo, second.port());
    IpAddress address;
    uint32_t port = 0;
    egress->getDestination(&address, &port);
    EXPECT_EQ(second.port(), port);
    EXPECT_TRUE(ipAddressesEqual(&lo, &address));
    const uint8_t byte = 1;
    // A handle taken before the change follows the new destination.
    EXPECT_TRUE(m_layer->sendEgressData(handle, &byte, 1));
    EXPECT_EQ(1u, receiveOne(second).size());
    EXPECT_TRUE(egress->sendData(&byte, 1));
    EXPECT_EQ(1u, receiveOne(second).size());
    // The egress's system handle is the port socket's file descriptor, since egresses send through
    // the port's socket.
    EXPECT_EQ(m_port->getSocket()->getFd(), egress->getSystemHandle());
    egress->Destroy();
}

TEST_F(DataLayerEgress, SendDataReportsAndCountsFailures)
{
    IpAddress lo = loopback();
    UdpSender receiver;
    ZqNetworkDataEgress* egress = m_port->createEgress(&lo, receiver.port());
    const uint8_t byte = 1;
    EXPECT_TRUE(egress->sendData(&byte, 1));
    // Larger than any UDP datagram: the send fails and says so.
    std::vector<uint8_t> huge(70000, 0);
    // 70000 bytes exceed what one UDP datagram can carry.
    EXPECT_FALSE(egress->sendData(huge.data(), static_cast<uint32_t>(huge.size())));
    EXPECT_FALSE(m_layer->sendEgressData(egress->getSafeHandle(), huge.data(), static_cast<uint32_t>(huge.size())));
    // No destination at all.
    ZqNetworkDataEgress* nowhere = m_port->createEgress(nullptr, 0);
    EXPECT_FALSE(nowhere->sendData(&byte, 1));
    EXPECT_FALSE(egress->sendData(&byte, 1, nullptr, 0));
    uint32_t sent = 0, failed = 0;
    m_port->getTransmittedPacketCount(&sent, &failed);
    EXPECT_EQ(1u, sent);
    // Four failures: the oversized send by pointer and by handle, the egress with no destination,
    // and the send to an explicit null destination.
    EXPECT_EQ(4u, failed);
    nowhere->Destroy();
    egress->Destroy();
}

TEST_F(DataLayerEgress, RtpCheckWarnsOnDiscontinuity)
{
    IpAddress lo = loopback();
    UdpSender receiver;
    ZqNetworkDataEgress* egress = m_port->createEgress(&lo, receiver.port());
    // The warning keeps only the first 31 characters of the label, as the expected text below
    // shows.
    egress->validForRtpChecking("a label that is much longer than thirty-one characters");
    // A global switch, turned off again before the checks so that later tests run without RTP
    // checking.
    network_data_layer_rtp_checking = true;
    auto p1 = rtpPacket(96, 0xABCD, 10), p2 = rtpPacket(96, 0xABCD, 11), p3 = rtpPacket(96, 0xABCD, 13);
    const uint32_t handle = egress->getSafeHandle();
    m_layer->sendEgressData(handle, p1.data(), 32);
    m_layer->sendEgressData(handle, p2.data(), 32);
    EXPECT_FALSE(m_logger.contains("outgoing RTP packet"));
    // Sequence 13 after 11 is a jump. Packet numbers count sends on this egress through both the
    // handle and sendData, so this is packet 3.
    egress->sendData(p3.data(), 32);
    // Five bytes cannot hold a 12-byte RTP header, so packet 4 is reported as having an invalid
    // length.
    egress->sendData(p3.data(), 5);
    network_data_layer_rtp_checking = false;
    EXPECT_TRUE(m_logger.contains("a label that is much longer tha: outgoing RTP packet 3 (size 32) has SSRC "
                                  "0000ABCD / PT 96 / seq 13 after 0000ABCD / 96 / 11"));
    EXPECT_TRUE(m_logger.contains("RTP checking enabled but packet 4 has invalid length 5"));
    egress->Destroy();
}

} // namespace
