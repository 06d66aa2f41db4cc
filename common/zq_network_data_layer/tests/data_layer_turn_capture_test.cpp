// Datagrams captured from a real TURN server (tests/data/capture_turn.sh), replayed to a
// port of the receive group and through the receive path directly.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"

#include <fstream>
#include <iterator>

#include "protocols/ice/stun_message_helper.h"
#include "zq_test_paths.h"

namespace {

// Reads the whole named capture from the test data directory as raw bytes. A file that cannot be
// opened reads as empty, and the size assertion at the start of each test then rejects it.
std::vector<uint8_t> load(const char* name)
{
    std::ifstream file(std::string(ZQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class TurnCapture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.allocator = dataLayerTestAllocator();
        parameters.egress_helper_count = 4;
        // With use_rx_poll the layer builds a receive group, so the shared port created below is
        // read by the group's threads rather than by a thread of its own.
        parameters.use_rx_poll = true;
        // A group of its own: the test ends its threads by destroying it.
        m_layer = ZqNetworkDataLayer::Create(&parameters);
        ASSERT_NE(nullptr, m_layer);
        IpAddress lo = loopback();
        m_port = m_layer->createPort(NetworkSocket::createUdp(0, &lo), true);
        // Two ingresses share one recorder and are told apart by user value: 1 accepts any
        // datagram, 2 only those its filter marks as STUN. The tests read the value-1 delivery
        // first and the value-2 delivery second.
        ZqNetworkDataIngressFilter any, stun;
        any.any = true;
        stun.stun = true;
        m_any = m_port->createIngress(Recorder::callback, &m_recorder, 1, any);
        m_stun = m_port->createIngress(Recorder::callback, &m_recorder, 2, stun);
    }
    void TearDown() override
    {
        // Teardown runs in reverse of set-up: the ingresses, then the port, then the group, then
        // the layer.
        m_any->Destroy();
        m_stun->Destroy();
        ZqNetworkDataPort::Destroy(m_port);
        // The group's destructor only stops its threads; each frees its own record.
        ZqNetworkDataRxPoll* group = m_layer->getRxPoll();
        group->~ZqNetworkDataRxPoll();
        // The pause gives the stopping threads time to free their own records before the group's
        // memory is released.
        usleep(50000);
        dataLayerTestAllocator()->releaseDynamic(group);
        ZqNetworkDataLayer::Destroy(m_layer);
    }
    // Sends the bytes over loopback to the port and waits for the expected number of deliveries.
    // The extra 20 ms lets any surplus delivery arrive as well, so the callers' exact size checks
    // catch it.
    std::vector<Delivery> replay(const std::vector<uint8_t>& bytes, size_t expected)
    {
        m_recorder.clear();
        m_sender.send(m_port->getPortNumber(), bytes);
        EXPECT_TRUE(m_recorder.waitFor(expected));
        usleep(20000);
        return m_recorder.deliveries();
    }

    ZqNetworkDataLayer* m_layer = nullptr;
    ZqNetworkDataPort* m_port = nullptr;
    ZqNetworkDataIngress* m_any = nullptr;
    ZqNetworkDataIngress* m_stun = nullptr;
    Recorder m_recorder;
    UdpSender m_sender;
};

TEST_F(TurnCapture, DataIndicationIsUnwrapped)
{
    const std::vector<uint8_t> indication = load("turn_data_indication.bin");
    ASSERT_GE(indication.size(), 40u);
    uint32_t offset = 0, length = 0;
    // The helper yields the offset and length of the non-STUN payload inside the indication. The
    // any ingress must receive exactly that slice, and the STUN ingress the whole datagram.
    ASSERT_TRUE(Stun::isDataIndicationWithNonStunPayload(&offset, &length, indication.data(),
                                                         static_cast<uint32_t>(indication.size())));
    const std::vector<uint8_t> payload(indication.begin() + offset, indication.begin() + offset + length);
    auto d = replay(indication, 2);
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ(1u, d[0].user_value);
    EXPECT_EQ(payload, d[0].bytes);
    EXPECT_EQ(2u, d[1].user_value);
    EXPECT_EQ(indication, d[1].bytes);
}

TEST_F(TurnCapture, ChannelDataInRangeIsUnwrapped)
{
    const std::vector<uint8_t> frame = load("turn_channel_data.bin");
    ASSERT_GE(frame.size(), 8u);
    // The ChannelData header is two bytes of channel number, then a big-endian payload length.
    // Bytes 0x00 0x64 at offsets 2 and 3 would mean 100 payload bytes starting at offset 4.
    const size_t length = (frame[2] << 8) | frame[3];
    const std::vector<uint8_t> payload(frame.begin() + 4, frame.begin() + 4 + length);
    auto d = replay(frame, 1);
    ASSERT_GE(d.size(), 1u);
    EXPECT_EQ(payload, d[0].bytes);
    // The echoed test payload starts with a zero byte, so the unwrapped datagram carries the
    // STUN mark and the stun ingress is handed the whole frame.
    if (payload[0] <= 1 && payload.size() >= 4) {
        ASSERT_EQ(2u, d.size());
        EXPECT_EQ(frame, d[1].bytes);
    }
}

TEST_F(TurnCapture, ChannelAboveRangeStaysWhole)
{
    const std::vector<uint8_t> frame = load("turn_channel_data_high.bin");
    ASSERT_GE(frame.size(), 8u);
    // Channel numbers above 0x5000 are not unwrapped; the analyser test rejects 0x5001. So the any
    // ingress gets the frame unchanged, and the STUN ingress, whose first byte would have to be 0
    // or 1, gets nothing.
    ASSERT_GT((frame[0] << 8) | frame[1], 0x5000);
    auto d = replay(frame, 1);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(1u, d[0].user_value);
    EXPECT_EQ(frame, d[0].bytes);
}

TEST_F(TurnCapture, AllocateResponseFromTurnPortIsNotCountedAsMedia)
{
    const std::vector<uint8_t> response = load("turn_binding_or_allocate_response.bin");
    ASSERT_GE(response.size(), 20u);
    Stun::Message message;
    ASSERT_TRUE(message.parse(response.data(), static_cast<uint32_t>(response.size())));
    EXPECT_EQ(Stun::ClassResponse, message.getClass());
    // The response is fed straight into the receive path with a chosen source, with no socket
    // involved. From 3478, the standard STUN/TURN port, it still reaches the STUN ingress but
    // leaves the port's received count unchanged, while the same bytes from 34780 count as one
    // more packet.
    uint32_t before = 0;
    m_port->getReceivedPacketCount(&before, nullptr);
    m_recorder.clear();
    IpAddress lo = loopback();
    m_port->supplyDataPacket(response.data(), static_cast<uint32_t>(response.size()), &lo, 3478);
    uint32_t after = 0;
    m_port->getReceivedPacketCount(&after, nullptr);
    EXPECT_EQ(before, after);
    EXPECT_EQ(1u, m_recorder.countFor(2));
    m_port->supplyDataPacket(response.data(), static_cast<uint32_t>(response.size()), &lo, 34780);
    m_port->getReceivedPacketCount(&after, nullptr);
    EXPECT_EQ(before + 1, after);
}

} // namespace
