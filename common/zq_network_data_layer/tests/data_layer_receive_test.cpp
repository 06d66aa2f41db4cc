// The receive path: unwrapping, classification, filters, counters and receive times.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"

namespace {

class DataLayerReceive : public ::testing::Test
{
protected:
    // The layer has no shared receive group (use_rx_poll is false), and its log goes into
    // m_logger. The port binds an ephemeral loopback port, and the destroyed-port count is taken
    // before it is created.
    void SetUp() override
    {
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.logger = &m_logger;
        parameters.allocator = dataLayerTestAllocator();
        parameters.egress_helper_count = 16;
        parameters.use_rx_poll = false;
        m_layer = ZqNetworkDataLayer::Create(&parameters);
        ASSERT_NE(nullptr, m_layer);
        m_destroyed_before = network_data_layer_num_ports_destroyed.load();
        IpAddress lo = loopback();
        m_port = m_layer->createPort(NetworkSocket::createUdp(0, &lo), false);
        ASSERT_NE(nullptr, m_port);
    }
    void TearDown() override
    {
        for (auto* ingress : m_ingresses)
            ingress->Destroy();
        ZqNetworkDataPort::Destroy(m_port);
        // The port's own thread lets go once its socket is shut down.
        waitUntil([&] { return network_data_layer_num_ports_destroyed.load() != m_destroyed_before; });
        // Exactly one port must be freed. Tests that destroy ports of their own raise
        // m_destroyed_before first.
        EXPECT_EQ(m_destroyed_before + 1, network_data_layer_num_ports_destroyed.load());
        ZqNetworkDataLayer::Destroy(m_layer);
    }

    ZqNetworkDataIngress* addIngress(uintptr_t user_value, const ZqNetworkDataIngressFilter& filter)
    {
        ZqNetworkDataIngress* ingress = m_port->createIngress(Recorder::callback, &m_recorder, user_value, filter);
        EXPECT_NE(nullptr, ingress);
        m_ingresses.push_back(ingress);
        return ingress;
    }
    void supply(const std::vector<uint8_t>& bytes, uint16_t source_port = 5000)
    {
        IpAddress lo = loopback();
        // supplyDataPacket feeds the bytes straight into the port's receive path, with no socket
        // involved, as if they came from loopback:source_port.
        m_port->supplyDataPacket(bytes.data(), static_cast<uint32_t>(bytes.size()), &lo, source_port);
    }
    uint32_t received()
    {
        // Each helper passes null for the counter it does not read.
        uint32_t r = 0;
        m_port->getReceivedPacketCount(&r, nullptr);
        return r;
    }
    uint32_t undelivered()
    {
        uint32_t u = 0;
        m_port->getReceivedPacketCount(nullptr, &u);
        return u;
    }

    CaptureLogger m_logger;
    ZqNetworkDataLayer* m_layer = nullptr;
    ZqNetworkDataPort* m_port = nullptr;
    std::vector<ZqNetworkDataIngress*> m_ingresses;
    Recorder m_recorder;
    uint32_t m_destroyed_before = 0;
};

ZqNetworkDataIngressFilter rtpFilter()
{
    ZqNetworkDataIngressFilter f;
    f.rtp = true;
    return f;
}

TEST_F(DataLayerReceive, PayloadTypeSplitAndUndeliveredRtcp)
{
    ZqNetworkDataIngressFilter f96 = rtpFilter(), f97 = rtpFilter();
    f96.match_payload_type = true;
    f96.payload_type = 96;
    f97.match_payload_type = true;
    f97.payload_type = 97;
    addIngress(96, f96);
    addIngress(97, f97);
    supply(rtpPacket(96, 1));
    // 0x80 | 97 sets the marker bit in byte 1, so the type match must mask it; this is why 97
    // counts two packets.
    supply(rtpPacket(0x80 | 97, 1));  // marker bit
    supply(rtpPacket(97, 1));
    // RTCP matches neither RTP ingress, so all 4 datagrams count as received and this one as
    // undelivered.
    supply(rtcpPacket());
    EXPECT_EQ(1u, m_recorder.countFor(96));
    EXPECT_EQ(2u, m_recorder.countFor(97));
    EXPECT_EQ(4u, received());
    EXPECT_EQ(1u, undelivered());
}

TEST_F(DataLayerReceive, RtpModeConditions)
{
    struct Case
    {
        const char* what;
        ZqNetworkDataIngressFilter filter;
        std::vector<uint8_t> packet;
        bool taken;
    };
    ZqNetworkDataIngressFilter exclude13 = rtpFilter();
    exclude13.exclude_payload_type = true;
    exclude13.excluded_payload_type = 13;
    ZqNetworkDataIngressFilter ssrc = rtpFilter();
    ssrc.match_ssrc = true;
    ssrc.ssrc = 0x11223344;
    ZqNetworkDataIngressFilter id = rtpFilter();
    id.match_id = true;
    id.extension_id = 2;
    id.id_value = 0x0102;
    ZqNetworkDataIngressFilter csrc = rtpFilter();
    csrc.match_csrc = true;
    csrc.csrc_mask = 0xFFFF0000;
    csrc.csrc_value = 0xCAFE0000;

    // The first byte is 0xC0, whose top two bits are not RTP's version 2. The cases below treat it
    // as FEC: the exclude filter passes it and the SSRC filter refuses it.
    std::vector<uint8_t> fec = {0xC0, 0x00, 0x00, 0x01, 0x02, 0, 0, 0};
    std::vector<uint8_t> with_ext = rtpPacket(96, 5);
    // 0x10 is the extension (X) bit of byte 0.
    with_ext[0] |= 0x10;
    // One-byte extension block: id 2, two bytes 01 02, padding.
    const uint8_t block[] = {0xBE, 0xDE, 0x00, 0x01, 0x21, 0x01, 0x02, 0x00};
    // Inserted right after the 12-byte header. In element byte 0x21 the high nibble is id 2 and
    // the low nibble 1 means two data bytes. The block length 0x0001 counts one 32-bit word after
    // BE DE.
    with_ext.insert(with_ext.begin() + 12, block, block + sizeof(block));
    std::vector<uint8_t> other_ext = with_ext;
    // Byte 18 is the second data byte (header 12 + block header 4 + element byte 16, data at 17
    // and 18), so the value becomes 0x0103 and no longer matches.
    other_ext[18] = 0x03;
    std::vector<uint8_t> with_csrc = rtpPacket(96, 5);
    // The low four bits of byte 0 are the CSRC count, now 1. 0xCAFE1234 masked by 0xFFFF0000 gives
    // 0xCAFE0000, so it matches.
    with_csrc[0] |= 0x01;
    const uint8_t csrc_bytes[] = {0xCA, 0xFE, 0x12, 0x34};
    with_csrc.insert(with_csrc.begin() + 12, csrc_bytes, csrc_bytes + 4);
    // Bytes 3 and 4 are 01 02, equal to the id filter's id_value 0x0102, and the id filter takes
    // it.
    std::vector<uint8_t> fec_id = {0xC0, 0x00, 0x00, 0x01, 0x02};

    const Case cases[] = {
        {"exclude keeps other types", exclude13, rtpPacket(96, 1), true},
        {"exclude drops 13", exclude13, rtpPacket(13, 1), false},
        {"exclude passes FEC", exclude13, fec, true},
        {"rtp mode refuses RTCP", exclude13, rtcpPacket(), false},
        {"ssrc match", ssrc, rtpPacket(96, 0x11223344), true},
        {"ssrc mismatch", ssrc, rtpPacket(96, 0x11223345), false},
        {"ssrc needs RTP", ssrc, fec, false},
        {"extension id value", id, with_ext, true},
        {"extension other value", id, other_ext, false},
        {"no extension", id, rtpPacket(96, 5), false},
        {"FEC multiplex id", id, fec_id, true},
        {"csrc masked", csrc, with_csrc, true},
        {"csrc absent", csrc, rtpPacket(96, 5), false},
    };
    ZqNetworkDataIngress* ingress = addIngress(1, rtpFilter());
    for (const auto& c : cases) {
        // One ingress serves every case, so the recorder is cleared and the filter replaced before
        // each packet.
        m_recorder.clear();
        ingress->setFilter(c.filter);
        ZqNetworkDataIngressFilter read_back;
        ingress->getFilter(&read_back);
        EXPECT_EQ(c.filter.match_ssrc, read_back.match_ssrc);
        supply(c.packet);
        EXPECT_EQ(c.taken ? 1u : 0u, m_recorder.count()) << c.what;
    }
}

TEST_F(DataLayerReceive, ClassFiltersOutsideRtpMode)
{
    ZqNetworkDataIngressFilter rtcp, dtls, any, none;
    rtcp.rtcp = true;
    rtcp.any = true;  // the first set flag decides
    dtls.dtls = true;
    any.any = true;
    addIngress(1, rtcp);
    addIngress(2, dtls);
    addIngress(3, any);
    addIngress(4, none);
    supply(rtcpPacket());
    // Content type 22 (handshake) followed by version FE FD is the start of a DTLS record. Only
    // any and dtls may take it; the ingress with no flag takes nothing.
    supply({22, 0xFE, 0xFD, 0, 0});
    supply(rtpPacket(0, 1));
    EXPECT_EQ(1u, m_recorder.countFor(1));
    EXPECT_EQ(1u, m_recorder.countFor(2));
    EXPECT_EQ(3u, m_recorder.countFor(3));
    EXPECT_EQ(0u, m_recorder.countFor(4));
}

// The RTP ingress, added first, gets the RTP inside the Data indication, and the STUN ingress gets
// the whole indication.
TEST_F(DataLayerReceive, DataIndicationUnwrappedForRtpWholeForStun)
{
    ZqNetworkDataIngressFilter stun;
    stun.stun = true;
    addIngress(1, rtpFilter());
    addIngress(2, stun);
    const std::vector<uint8_t> rtp = rtpPacket(96, 7, 1, 21);
    const std::vector<uint8_t> indication = dataIndication(rtp);
    supply(indication);
    auto d = m_recorder.deliveries();
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ(rtp, d[0].bytes);
    EXPECT_EQ(indication, d[1].bytes);

    // Without the encapsulation flag the stun ingress receives nothing, nor does RTP.
    m_recorder.clear();
    m_port->configureStunEncapsulationValidity(false);
    supply(indication);
    EXPECT_EQ(0u, m_recorder.count());
    // The count is 1 because the first supply above was delivered.
    EXPECT_EQ(1u, undelivered());
}

TEST_F(DataLayerReceive, ChannelDataUnwrappedAndTruncatedDropped)
{
    ZqNetworkDataIngressFilter stun;
    stun.stun = true;
    addIngress(1, rtpFilter());
    addIngress(2, stun);
    const std::vector<uint8_t> rtp = rtpPacket(96, 9);
    // 0x4001 is a TURN channel number. Plain ChannelData reaches only the RTP ingress, counted as
    // one received datagram.
    supply(channelData(0x4001, rtp));
    auto d = m_recorder.deliveries();
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(rtp, d[0].bytes);
    EXPECT_EQ(1u, received());

    // ChannelData carrying a Data indication: unwrapped twice.
    m_recorder.clear();
    // The ChannelData is unwrapped to a Data indication, which the STUN ingress takes whole, and
    // that is unwrapped again to RTP.
    supply(channelData(0x4001, dataIndication(rtp)));
    EXPECT_EQ(1u, m_recorder.countFor(1));
    EXPECT_EQ(1u, m_recorder.countFor(2));

    m_recorder.clear();
    const uint32_t before_received = received(), before_undelivered = undelivered();
    // With the extra argument the ChannelData is cut short. It is dropped before counting, so
    // neither counter moves.
    supply(channelData(0x4001, rtp, 10));
    EXPECT_EQ(0u, m_recorder.count());
    EXPECT_EQ(before_received, received());
    EXPECT_EQ(before_undelivered, undelivered());
}

TEST_F(DataLayerReceive, EmptyAndTurnAllocateResponseCounting)
{
    addIngress(1, rtpFilter());
    // An empty datagram counts as received but neither delivered nor undelivered.
    supply({});
    EXPECT_EQ(1u, received());
    EXPECT_EQ(0u, undelivered());
    EXPECT_EQ(0u, m_recorder.count());

    ZqNetworkDataIngressFilter stun;
    stun.stun = true;
    addIngress(2, stun);
    // Type 0x0103 is an Allocate success response, followed by the magic cookie, padded to a
    // 20-byte header. From source port 3478 it is delivered but not counted as received; from 3479
    // it is counted.
    std::vector<uint8_t> allocate_ok = {0x01, 0x03, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    allocate_ok.resize(20, 0);
    supply(allocate_ok, 3478);
    EXPECT_EQ(1u, received());
    EXPECT_EQ(1u, m_recorder.countFor(2));
    supply(allocate_ok, 3479);
    EXPECT_EQ(2u, received());
}

TEST_F(DataLayerReceive, DiscardSwitchDropsNonRtp)
{
    addIngress(1, ZqNetworkDataIngressFilter{false, false, 0, false, 0, false, 0, false, 0, 0, false, 0, 0, false,
                                             false, false, true, false});
    const uint32_t discarded = network_data_layer_num_packets_discarded.load();
    // The switch is global, so it is cleared before any expectation can fail and leave it on for
    // later tests.
    network_data_layer_discard_non_rtp = true;
    supply(rtcpPacket());
    supply(rtpPacket(96, 1));
    network_data_layer_discard_non_rtp = false;
    // With the switch on, only the RTCP packet is discarded and counted; the RTP packet is still
    // delivered.
    EXPECT_EQ(discarded + 1, network_data_layer_num_packets_discarded.load());
    EXPECT_EQ(1u, m_recorder.count());
}

TEST_F(DataLayerReceive, ReceiveTimeObtainedOnceForLaterIngresses)
{
    ZqNetworkDataIngressFilter plain = rtpFilter(), timed = rtpFilter();
    timed.timestamp = true;
    addIngress(1, plain);
    addIngress(2, timed);
    addIngress(3, plain);
    // Divided by 1000 so it can be compared with time_us.
    const uint64_t before = zq_native_clock_value() / 1000;
    supply(rtpPacket(96, 1));
    auto d = m_recorder.deliveries();
    ASSERT_EQ(3u, d.size());
    // Ingress 1 asked for no time and was served before any time was read, so it gets 0. Once
    // ingress 2 reads the time, ingress 3 gets that same value.
    EXPECT_EQ(0u, d[0].time_us);
    EXPECT_GE(d[1].time_us, before);
    EXPECT_EQ(d[1].time_us, d[2].time_us);
}

TEST_F(DataLayerReceive, OwnThreadDeliversFromSocketCutTo4096)
{
    addIngress(1, ZqNetworkDataIngressFilter{false, false, 0, false, 0, false, 0, false, 0, 0, false, 0, 0, false,
                                             false, false, true, false});
    UdpSender sender;
    // A 4988-byte payload plus the 12-byte header makes 5000 bytes; the port's own receive thread
    // delivers only the first 4096.
    std::vector<uint8_t> big = rtpPacket(96, 1, 1, 5000 - 12);
    sender.send(m_port->getPortNumber(), big);
    ASSERT_TRUE(m_recorder.waitFor(1));
    auto d = m_recorder.deliveries();
    EXPECT_EQ(4096u, d[0].bytes.size());
    EXPECT_EQ(sender.port(), d[0].source_port);
    EXPECT_EQ(0u, d[0].time_us);  // own threads supply no receive time
}

TEST_F(DataLayerReceive, PortTableGenerationsAndPortsWithoutSocket)
{
    IpAddress lo = loopback();
    ZqNetworkDataPort* first = m_layer->createPort(NetworkSocket::createUdp(0, &lo), false);
    ASSERT_NE(nullptr, first);
    const uint16_t number = first->getPortNumber();
    uint32_t g1 = 0, g2 = 0, g3 = 0;
    EXPECT_EQ(first, m_layer->findPort(number, &g1));
    // No ingress, no thread: Destroy releases the last reference and closes the socket.
    ZqNetworkDataPort::Destroy(first);
    EXPECT_EQ(nullptr, m_layer->findPort(number, &g2));
    // Destroying a port clears its table entry but keeps the generation; creating the next port on
    // the same number raises it by one.
    EXPECT_EQ(g1, g2);
    // The number can be bound again because Destroy closed the first socket.
    ZqNetworkDataPort* again = m_layer->createPort(NetworkSocket::createUdp(number, &lo), false);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(again, m_layer->findPort(number, &g3));
    EXPECT_EQ(g1 + 1, g3);
    ZqNetworkDataPort::Destroy(again);

    // A port without a socket reports number 0, and its socket options fail with -1.
    ZqNetworkDataPort* bare = m_layer->createPort(nullptr, false);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(0, bare->getPortNumber());
    EXPECT_EQ(-1, bare->setIPV4dscp(46));
    EXPECT_EQ(-1, bare->configureDontFragment(true));
    ZqNetworkDataPort::Destroy(bare);
    // Two more ports came and went besides the fixture's.
    m_destroyed_before += 3;
}

} // namespace
