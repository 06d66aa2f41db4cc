// The fast-path module against a stand-in driver on a memory file, and the
// data plane reading its ports through it when the fast-path switch is on.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"
#include "common/zq_network_data_layer/tests/zq_fastpath_rx_standin.h"
#include "common/zq_network_data_layer/zq_fastpath_rx.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace
{
// The driver memory is mapped once per process, as in a real one.
FastPathDriverStandIn& driver()
{
    // Runs once per process. The descriptor goes into FPRX_HANDLE before fp_init maps the same
    // file, and stdout is captured to check that fp_init's output begins with the mapped address
    // line. The object is never deleted, so the mapping outlives every test, including the receive
    // loop left running at the end.
    static FastPathDriverStandIn* standin = [] {
        auto* d = new FastPathDriverStandIn();
        EXPECT_TRUE(d->ready());
        setenv("FPRX_HANDLE", std::to_string(d->fd()).c_str(), 1);
        testing::internal::CaptureStdout();
        const bool mapped = fp_init();
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(mapped);
        EXPECT_EQ(0u, output.find("fp_mem_block=0x")) << output;
        return d;
    }();
    return *standin;
}

struct Packet
{
    std::vector<uint8_t> data;
    fp_pkt_metadata metadata;
    sockaddr_storage source;
};

void collect(const uint8_t* data, const fp_pkt_metadata* metadata, const sockaddr* source, void* argument)
{
    Packet p;
    // The callback gets the payload after header stripping, and metadata->length here is the
    // payload length, not the length written to the ring.
    p.data.assign(data, data + metadata->length);
    p.metadata = *metadata;
    memset(&p.source, 0, sizeof(p.source));
    // Copies only as many bytes as the family's address structure holds, so the rest of the
    // storage stays zero.
    memcpy(&p.source, source, source->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    static_cast<std::vector<Packet>*>(argument)->push_back(p);
}

std::vector<Packet> drain()
{
    std::vector<Packet> packets;
    // Makes one pass over whatever is in the ring. Tests also call it first to discard packets
    // left by earlier tests, since the ring and table are shared by the whole process.
    fp_process_rx_once(collect, &packets);
    return packets;
}

std::string sourceText(const sockaddr_storage& source, uint16_t* port)
{
    char text[64] = {};
    if (source.ss_family == AF_INET6)
    {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&source);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        *port = ntohs(a->sin6_port);
    }
    else
    {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&source);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        *port = ntohs(a->sin_port);
    }
    return text;
}

std::vector<uint8_t> pattern(size_t length)
{
    std::vector<uint8_t> v(length);
    // Byte i is (i × 7 + 3) mod 256, giving 3, 10, 17 and so on. Patterns of different lengths
    // therefore differ, and misplaced bytes show.
    for (size_t i = 0; i < length; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Puts the key in the first 8 bytes in host order and leaves the other 16 zero. Tests build keys
// as port << 32 | generation, the same layout expectedKey uses.
fp_pkt_userdata keyData(uint64_t key)
{
    fp_pkt_userdata u;
    memset(&u, 0, sizeof(u));
    memcpy(u.data, &key, 8);
    return u;
}

TEST(FastPathInit, BadHandleOrNoDriverFails)
{
    // Three ways to fail: a handle that is not a number, no handle at all (checked only when the
    // real driver's debugfs node is absent), and a number that is not an open descriptor.
    setenv("FPRX_HANDLE", "not-a-number", 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fp_init());
    testing::internal::GetCapturedStdout();
    unsetenv("FPRX_HANDLE");
    if (access("/sys/kernel/debug/fpctrl", F_OK) != 0)
        EXPECT_FALSE(fp_init()); // "open: ..." on standard error
    setenv("FPRX_HANDLE", "999", 1); // not an open descriptor
    EXPECT_FALSE(fp_init());
}

TEST(FastPathCommands, InitQueuesClearThenEntriesAreWrittenInFull)
{
    FastPathDriverStandIn& d = driver();
    // If this is the first driver() call, fp_init has just queued the clear. Either way the
    // command history, which is never emptied, keeps that clear at the front.
    d.consumeCommands();
    std::vector<FastPathDriverStandIn::Command> commands = d.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(FP_CMD_RX_TABLE_CLR, commands.front().opcode);

    const fp_pkt_userdata u = keyData((uint64_t(5060) << 32) | 7);
    // 0xFFFF is the highest valid index. Clearing an index queues a set with action 0 and zeroed
    // userdata, which the driver side applies as not captured.
    ASSERT_TRUE(fp_cmd_rx_table_set_idx(5060, 5, &u));
    ASSERT_TRUE(fp_cmd_rx_table_set_idx(0xFFFF, 5, &u));
    ASSERT_TRUE(fp_cmd_rx_table_clr_idx(5060));
    EXPECT_EQ(3u, d.consumeCommands());
    commands = d.commands();
    // All three commands were consumed in one pass, so the set for 5060 is third from the end and
    // the per-index clear is last.
    const auto& set = commands[commands.size() - 3];
    EXPECT_EQ(FP_CMD_RX_TABLE_SET_IDX, set.opcode);
    EXPECT_EQ(5060u, set.index);
    EXPECT_EQ(5u, set.action);
    EXPECT_EQ(0, memcmp(u.data, set.userdata.data, 24));
    const auto& clear = commands.back();
    EXPECT_EQ(FP_CMD_RX_TABLE_SET_IDX, clear.opcode);
    EXPECT_EQ(0u, clear.action);
    EXPECT_EQ(0, memcmp(fp_pkt_userdata{}.data, clear.userdata.data, 24));
    EXPECT_FALSE(d.captured(5060));
    EXPECT_TRUE(d.captured(0xFFFF));

    // The table has 65536 entries: 0x10000 is outside it.
    for (uint32_t index : {0x10000u, 0x10001u, 0xFFFFFFFFu})
    {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(fp_cmd_rx_table_set_idx(index, 5, &u));
        EXPECT_FALSE(fp_cmd_rx_table_clr_idx(index));
        char expected[80];
        snprintf(expected, sizeof(expected), "fp_cmd_rx_table_set_idx : idx out of range (%08x)\n", index);
        // Each failing call prints the same line, so two failures give that line twice. Neither
        // call queues a command, as the 0 below shows.
        EXPECT_EQ(std::string(expected) + expected, testing::internal::GetCapturedStdout());
    }
    EXPECT_EQ(0u, d.consumeCommands());
}

TEST(FastPathCommands, FullRingRefusesAndSpinQueuesNothing)
{
    FastPathDriverStandIn& d = driver();
    d.consumeCommands();
    // One entry always stays unused.
    for (int i = 0; i < 255; ++i)
        ASSERT_TRUE(fp_cmd_rx_table_clr_idx(static_cast<uint32_t>(i))) << i;
    // The 256th command is refused while nothing is consumed, and one consume pass frees every
    // slot again.
    EXPECT_FALSE(fp_cmd_rx_table_clr());
    EXPECT_EQ(255u, d.consumeCommands());
    EXPECT_TRUE(fp_cmd_rx_table_clr());
    EXPECT_EQ(1u, d.consumeCommands());

    // With spin on, both command calls report success but queue nothing; turning it off restores
    // normal queuing.
    fp_spin(1);
    EXPECT_TRUE(fp_cmd_rx_table_clr());
    EXPECT_TRUE(fp_cmd_rx_table_clr_idx(9));
    EXPECT_EQ(0u, d.consumeCommands());
    fp_spin(0);
    EXPECT_TRUE(fp_cmd_rx_table_clr());
    EXPECT_EQ(1u, d.consumeCommands());
}

TEST(FastPathReceive, HeadersAreStrippedAndSourcesFilled)
{
    FastPathDriverStandIn& d = driver();
    const fp_pkt_userdata u = keyData((uint64_t(7000) << 32) | 3);
    ASSERT_TRUE(fp_cmd_rx_table_set_idx(7000, 5, &u));
    // The set must be consumed before capturing, because the driver side checks its own table. The
    // drain removes anything left over from earlier tests.
    d.consumeCommands();
    drain();

    ASSERT_TRUE(d.capture(7000, "10.1.2.3", 4000, pattern(100)));
    ASSERT_TRUE(d.capture(7000, "fd00::9", 4001, pattern(1200), true));
    // Port 7001 was never set, so the capture is refused and nothing is written to the ring.
    EXPECT_FALSE(d.capture(7001, "10.1.2.3", 4000, pattern(10))); // not captured
    std::vector<Packet> packets = drain();
    ASSERT_EQ(2u, packets.size());
    uint16_t port = 0;
    // Each delivery is only the payload, in the order written, with the source address and port
    // taken from the IP and UDP headers.
    EXPECT_EQ(pattern(100), packets[0].data);
    EXPECT_EQ("10.1.2.3", sourceText(packets[0].source, &port));
    EXPECT_EQ(4000, port);
    EXPECT_EQ(0, memcmp(u.data, packets[0].metadata.userdata, 8));
    EXPECT_EQ(1700000000u, packets[0].metadata.seconds);
    EXPECT_EQ(pattern(1200), packets[1].data);
    EXPECT_EQ("fd00::9", sourceText(packets[1].source, &port));
    EXPECT_EQ(4001, port);
    EXPECT_TRUE(drain().empty());
}

TEST(FastPathReceive, LargePacketsAreReassembledAndOversizedDropped)
{
    FastPathDriverStandIn& d = driver();
    drain();
    // Zero metadata sets neither header flag, so the whole packet is payload.
    fp_pkt_metadata m;
    memset(&m, 0, sizeof(m));
    // 5000 bytes: two continued entries and a last one of 904 bytes.
    ASSERT_TRUE(d.writePacket(m, pattern(5000)));
    // More than 65536 bytes in all: dropped at its last entry.
    ASSERT_TRUE(d.writePacket(m, pattern(70000)));
    // The reassembly starts clean for the next packet.
    ASSERT_TRUE(d.writePacket(m, pattern(3000)));
    ASSERT_TRUE(d.writePacket(m, pattern(17)));
    std::vector<Packet> packets = drain();
    ASSERT_EQ(3u, packets.size());
    EXPECT_EQ(pattern(5000), packets[0].data);
    EXPECT_EQ(pattern(3000), packets[1].data);
    EXPECT_EQ(pattern(17), packets[2].data);
    // 5000 bytes take 3 entries, 70000 take 70000 / 2048 + 1 = 35, 3000 take 2 and 17 take 1, so
    // 41 in all; the reported high-water mark must reach at least that.
    EXPECT_GE(fp_ingress_hwm_get(), 3u + 35u + 2u + 1u); // entries of the four packets
    fp_ingress_hwm_reset();
    EXPECT_EQ(0u, fp_ingress_hwm_get());
}

TEST(FastPathReceive, PacketWithoutUdpHeaderHasPortZeroAndBadHeadersAreDropped)
{
    FastPathDriverStandIn& d = driver();
    drain();
    const fp_pkt_userdata u = keyData((uint64_t(7100) << 32) | 1);
    ASSERT_TRUE(fp_cmd_rx_table_set_idx(7100, 5, &u));
    d.consumeCommands();
    ASSERT_TRUE(d.capture(7100, "192.0.2.1", 5555, pattern(20)));

    std::vector<uint8_t> ip_only(20, 0);
    ip_only[0] = 0x45;
    inet_pton(AF_INET, "192.0.2.7", &ip_only[12]);
    const std::vector<uint8_t> body = pattern(30);
    ip_only.insert(ip_only.end(), body.begin(), body.end());
    fp_pkt_metadata m;
    memset(&m, 0, sizeof(m));
    // With only the IP header flag, the source address comes from the IP header, the port is
    // reported as 0, and the payload is what follows the 20 header bytes.
    m.flags = FP_FLAG_IP_HEADER;
    m.ip_header_length = 20;
    ASSERT_TRUE(d.writePacket(m, ip_only));

    // A header length beyond the packet, and a UDP header that does not fit.
    m.ip_header_length = 60;
    // The first packet claims 60 header bytes in 40 bytes in all. The next needs 20 + 8 header
    // bytes but has only 24. Both are dropped, which leaves two deliveries.
    ASSERT_TRUE(d.writePacket(m, std::vector<uint8_t>(40, 0x45)));
    m.flags = FP_FLAG_IP_HEADER | FP_FLAG_UDP_HEADER;
    m.ip_header_length = 20;
    ASSERT_TRUE(d.writePacket(m, std::vector<uint8_t>(24, 0x45)));

    std::vector<Packet> packets = drain();
    ASSERT_EQ(2u, packets.size());
    uint16_t port = 1;
    EXPECT_EQ("192.0.2.1", sourceText(packets[0].source, &port));
    EXPECT_EQ(5555, port);
    EXPECT_EQ("192.0.2.7", sourceText(packets[1].source, &port));
    EXPECT_EQ(0, port);
    EXPECT_EQ(body, packets[1].data);
}

// ---- the data plane on the fast path ----

// A layer with the switch on; each test gets one port created for shared
// receiving, which the switch hands to the fast path.
class FastPathDataPlane : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Calling driver() here makes sure fp_init has run before any port can use the fast path.
        driver();
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.logger = &m_logger;
        parameters.allocator = dataLayerTestAllocator();
        parameters.egress_helper_count = 2;
        m_layer = ZqNetworkDataLayer::Create(&parameters);
        ASSERT_NE(nullptr, m_layer);
        m_destroyed_before = network_data_layer_num_ports_destroyed.load();
        // The switch is read when a port is created, so it goes on after the layer exists and
        // before the port does. The drain and consume that follow give each test an empty ring and
        // command queue.
        ZqNetworkDataLayer::use_ipt_fprx = true;
        m_port = newPort(true);
        ASSERT_NE(nullptr, m_port);
        m_number = m_port->getPortNumber();
        drain();
        driver().consumeCommands();
    }
    void TearDown() override
    {
        // Spin is reset in case a test left it on, as the spin test does.
        ZqNetworkDataLayer::use_ipt_fprx = false;
        fp_spin(0);
        for (ZqNetworkDataIngress* ingress : m_ingresses)
            ingress->Destroy();
        if (m_port != nullptr)
            ZqNetworkDataPort::Destroy(m_port);
        // The last test leaves its receive loop running on the layer, so the layer is kept.
        if (m_keep_layer)
            return;
        // Waits for the destroyed-ports counter to move past its value from SetUp before the layer
        // goes, so the port's release has completed by then.
        waitUntil([&] { return network_data_layer_num_ports_destroyed.load() != m_destroyed_before; });
        ZqNetworkDataLayer::Destroy(m_layer);
    }
    ZqNetworkDataPort* newPort(bool shared)
    {
        IpAddress lo = loopback();
        return m_layer->createPort(NetworkSocket::createUdp(0, &lo), shared);
    }
    ZqNetworkDataIngress* addIngress(uintptr_t value = 42)
    {
        ZqNetworkDataIngressFilter any;
        any.any = true;
        ZqNetworkDataIngress* ingress = m_port->createIngress(Recorder::callback, &m_recorder, value, any);
        EXPECT_NE(nullptr, ingress);
        if (ingress != nullptr)
            m_ingresses.push_back(ingress);
        return ingress;
    }
    void removeIngress(ZqNetworkDataIngress* ingress)
    {
        ingress->Destroy();
        m_ingresses.erase(std::find(m_ingresses.begin(), m_ingresses.end(), ingress));
    }
    uint64_t expectedKey()
    {
        uint32_t generation = 0;
        // The key holds the port number in the upper 32 bits and the generation in the lower 32.
        // Port 40000 with generation 3 gives 0x00009C40'00000003.
        m_layer->findPort(m_number, &generation);
        return (uint64_t(m_number) << 32) | generation;
    }
    uint64_t installedKey()
    {
        // Reads back the first 8 bytes of what the driver side's table holds for the port, in host
        // order, as keyData writes them.
        const fp_pkt_userdata u = driver().userdata(m_number);
        uint64_t key;
        memcpy(&key, u.data, 8);
        return key;
    }
    // Makes one pass over the ring, handing each packet to the layer's fast-path handler with the
    // layer as its argument.
    void receive() { fp_process_rx_once(ZqNetworkDataLayer::rxFastPathProcessFn, m_layer); }

    CaptureLogger m_logger;
    ZqNetworkDataLayer* m_layer = nullptr;
    ZqNetworkDataPort* m_port = nullptr;
    std::vector<ZqNetworkDataIngress*> m_ingresses;
    uint16_t m_number = 0;
    Recorder m_recorder;
    uint32_t m_destroyed_before = 0;
    bool m_keep_layer = false;
};

TEST_F(FastPathDataPlane, CapturedDatagramReachesTheIngressUntilTheLastOneGoes)
{
    FastPathDriverStandIn& d = driver();
    // A shared port created with the switch on uses the fast path instead of shared receiving.
    EXPECT_TRUE(m_port->m_fast_path);
    EXPECT_FALSE(m_port->m_shared_receive);
    // Nothing is captured before the first ingress.
    EXPECT_EQ(0u, d.consumeCommands());

    ZqNetworkDataIngress* first = addIngress(42);
    // The first ingress installs the driver entry instead of starting a receive thread, and
    // exactly one command is queued.
    EXPECT_FALSE(m_port->m_thread_running);
    EXPECT_TRUE(m_port->m_fast_path_installed);
    EXPECT_EQ(1u, d.consumeCommands());
    ASSERT_TRUE(d.captured(m_number));
    EXPECT_EQ(expectedKey(), installedKey());
    // Only the first 8 userdata bytes carry the key; the remaining 16 are zero.
    EXPECT_EQ(0, memcmp(fp_pkt_userdata{}.data + 8, d.userdata(m_number).data + 8, 16));

    const uint32_t seen = network_data_layer_num_packets_seen.load();
    const std::vector<uint8_t> rtp = rtpPacket(96, 0x11223344);
    ASSERT_TRUE(d.capture(m_number, "192.0.2.44", 6001, rtp));
    receive();
    ASSERT_EQ(1u, m_recorder.count());
    Delivery delivery = m_recorder.deliveries()[0];
    EXPECT_EQ(42u, delivery.user_value);
    EXPECT_EQ(rtp, delivery.bytes);
    EXPECT_EQ(6001u, delivery.source_port);
    // The driver's receive time, not one of our own.
    EXPECT_EQ(1700000000ull * 1000000u + 250000u, delivery.time_us);
    // The packet is counted once as seen, and the port's received count rises with nothing left
    // undelivered.
    EXPECT_EQ(seen + 1, network_data_layer_num_packets_seen.load());
    uint32_t received = 0, undelivered = 0;
    m_port->getReceivedPacketCount(&received, &undelivered);
    EXPECT_EQ(1u, received);
    EXPECT_EQ(0u, undelivered);

    // A second ingress re-installs the entry; removing one of two keeps it.
    ZqNetworkDataIngress* second = addIngress(43);
    removeIngress(first);
    // Adding the second ingress and removing the first queue two commands in all, and the port
    // stays captured.
    EXPECT_EQ(2u, d.consumeCommands());
    ASSERT_TRUE(d.captured(m_number));
    ASSERT_TRUE(d.capture(m_number, "fd00::5", 6002, rtp, true));
    receive();
    ASSERT_EQ(2u, m_recorder.count());
    delivery = m_recorder.deliveries()[1];
    EXPECT_EQ(43u, delivery.user_value);
    EXPECT_EQ(6002u, delivery.source_port);

    // The last one gone, the driver stops capturing the port.
    removeIngress(second);
    EXPECT_FALSE(m_port->m_fast_path_installed);
    EXPECT_EQ(1u, d.consumeCommands());
    EXPECT_FALSE(d.captured(m_number));
    // The last removal queues a set for this port number with FP_RX_ACTION_CLEAR, not a table-wide
    // clear.
    const FastPathDriverStandIn::Command clear = d.commands().back();
    EXPECT_EQ(FP_CMD_RX_TABLE_SET_IDX, clear.opcode);
    EXPECT_EQ(m_number, clear.index);
    EXPECT_EQ(FP_RX_ACTION_CLEAR, clear.action);
}

TEST_F(FastPathDataPlane, StaleOrForeignKeysAreIgnored)
{
    FastPathDriverStandIn& d = driver();
    addIngress();
    d.consumeCommands();
    const uint64_t key = expectedKey();
    fp_pkt_metadata m;
    memset(&m, 0, sizeof(m));
    // key + 1 changes only the generation, 0x10000 is beyond any 16-bit port number, and m_number
    // ^ 1 flips the lowest bit of the number, turning 40000 into 40001.
    const uint64_t keys[] = {key + 1,                                   // an older or newer port at the number
                             (uint64_t(0x10000) << 32) | uint32_t(key), // no such port number
                             (uint64_t(m_number ^ 1) << 32) | uint32_t(key)};
    for (uint64_t k : keys)
    {
        memcpy(m.userdata, &k, 8);
        ASSERT_TRUE(d.writePacket(m, pattern(10)));
    }
    const uint32_t seen = network_data_layer_num_packets_seen.load();
    receive();
    EXPECT_EQ(0u, m_recorder.count());
    // All three are counted as seen even though none is delivered.
    EXPECT_EQ(seen + 3, network_data_layer_num_packets_seen.load());
}

TEST_F(FastPathDataPlane, DestroyedPortKeepsItsEntryUntilItsLastIngressGoes)
{
    FastPathDriverStandIn& d = driver();
    ZqNetworkDataIngress* ingress = addIngress();
    d.consumeCommands();
    const uint32_t destroyed = network_data_layer_num_ports_destroyed.load();
    ZqNetworkDataPort::Destroy(m_port);
    m_port = nullptr;
    // Destroy does not complete while an ingress still holds the port, so the counter stays put
    // and no clear is queued.
    EXPECT_EQ(destroyed, network_data_layer_num_ports_destroyed.load()); // the ingress holds it
    EXPECT_EQ(0u, d.consumeCommands());
    EXPECT_TRUE(d.captured(m_number));

    // Out of the port table: what the driver still captures for it goes nowhere.
    ASSERT_TRUE(d.capture(m_number, "192.0.2.1", 5000, pattern(20)));
    receive();
    EXPECT_EQ(0u, m_recorder.count());

    // Removing the last ingress both queues the clear and completes the port's destruction.
    removeIngress(ingress);
    EXPECT_EQ(1u, d.consumeCommands());
    EXPECT_FALSE(d.captured(m_number));
    EXPECT_EQ(destroyed + 1, network_data_layer_num_ports_destroyed.load());
}

TEST_F(FastPathDataPlane, PortsNotAskingForSharedReceivingKeepTheirOwnThread)
{
    FastPathDriverStandIn& d = driver();
    ZqNetworkDataPort* own = newPort(false);
    ASSERT_NE(nullptr, own);
    // Asked for without shared receiving, the port ignores the switch and reads with its own
    // thread, so no command reaches the driver.
    EXPECT_FALSE(own->m_fast_path);
    ZqNetworkDataIngressFilter any;
    any.any = true;
    ZqNetworkDataIngress* ingress = own->createIngress(Recorder::callback, &m_recorder, 7, any);
    ASSERT_NE(nullptr, ingress);
    EXPECT_TRUE(own->m_thread_running);
    EXPECT_EQ(0u, d.consumeCommands());

    UdpSender sender;
    // Uses real UDP over loopback, since this port reads its socket itself.
    sender.send(own->getPortNumber(), pattern(33));
    EXPECT_TRUE(m_recorder.waitFor(1));
    EXPECT_EQ(7u, m_recorder.deliveries()[0].user_value);
    ingress->Destroy();
    EXPECT_EQ(0u, d.consumeCommands());
    const uint32_t destroyed = network_data_layer_num_ports_destroyed.load();
    ZqNetworkDataPort::Destroy(own);
    waitUntil([&] { return network_data_layer_num_ports_destroyed.load() != destroyed; });
    // Resets the baseline so that TearDown waits for the fixture port's destruction, not this one,
    // which is already counted.
    m_destroyed_before = network_data_layer_num_ports_destroyed.load();
}

TEST_F(FastPathDataPlane, FullRingIsRetriedUntilTheDriverCatchesUp)
{
    FastPathDriverStandIn& d = driver();
    // 255 commands fill the command ring, so the set queued by the first ingress finds no room.
    for (int i = 0; i < 255; ++i)
        ASSERT_TRUE(fp_cmd_rx_table_clr());
    // The driver catches up only after a hundred retries, however slowly they come.
    const std::string hundredth =
        "retrying set up of rx fast path for port " + std::to_string(m_number) + " (num retries 100)";
    // Frees room only once the hundredth retry shows in the log, so the ingress must keep retrying
    // that long.
    std::thread late_driver([&] {
        waitUntil([&] { return m_logger.contains(hundredth); });
        d.consumeCommands();
    });
    addIngress(); // returns once the command is queued
    late_driver.join();
    // The late pass applied only what was queued by then; this pass applies the set if it was
    // queued after that.
    d.consumeCommands();
    EXPECT_TRUE(d.captured(m_number));
    EXPECT_TRUE(m_logger.contains("retrying set up of rx fast path for port " + std::to_string(m_number)));
    EXPECT_TRUE(m_logger.contains(hundredth));
}

TEST_F(FastPathDataPlane, SpinSwitchTurnsTheModuleSpinOnOnce)
{
    FastPathDriverStandIn& d = driver();
    // The flag is used once, by the first install, which turns the module's spin on and clears the
    // flag.
    network_data_layer_fast_path_spin = true;
    ZqNetworkDataIngress* ingress = addIngress();
    EXPECT_FALSE(network_data_layer_fast_path_spin);
    // Reported as installed, though nothing reached the driver.
    EXPECT_EQ(0u, d.consumeCommands());
    EXPECT_TRUE(m_port->m_fast_path_installed);
    removeIngress(ingress);
    EXPECT_EQ(0u, d.consumeCommands());
    EXPECT_FALSE(m_port->m_fast_path_installed);
}

// With the switch on, the group serves no port: shared ones go to the fast path.
TEST(FastPathSwitch, SharedPortsBypassTheReceiveGroup)
{
    driver().consumeCommands();
    CaptureLogger logger;
    ZqNetworkDataLayerParametersImplementation parameters;
    parameters.logger = &logger;
    parameters.allocator = dataLayerTestAllocator();
    parameters.egress_helper_count = 2;
    parameters.use_rx_poll = true;
    // The group's threads live as long as the process, so the layer does too.
    static ZqNetworkDataLayer* layer = ZqNetworkDataLayer::Create(&parameters);
    ASSERT_NE(nullptr, layer);
    ASSERT_NE(nullptr, layer->getRxPoll());
    IpAddress lo = loopback();
    for (bool fast : {true, false})
    {
        // The switch is on only while the port is created, and the port keeps that choice after
        // the switch goes back off.
        ZqNetworkDataLayer::use_ipt_fprx = fast;
        ZqNetworkDataPort* port = layer->createPort(NetworkSocket::createUdp(0, &lo), true);
        ZqNetworkDataLayer::use_ipt_fprx = false;
        ASSERT_NE(nullptr, port);
        EXPECT_EQ(fast, port->m_fast_path);
        EXPECT_EQ(!fast, port->m_shared_receive);
        Recorder recorder;
        ZqNetworkDataIngressFilter any;
        any.any = true;
        ZqNetworkDataIngress* ingress = port->createIngress(Recorder::callback, &recorder, 1, any);
        ASSERT_NE(nullptr, ingress);
        int32_t thread_index = 0;
        // The group reports a negative thread index for a port it does not serve, and a
        // non-negative one for a port it reads.
        layer->getRxPoll()->getRegistration(port->getPortNumber(), &thread_index, nullptr);
        if (fast)
            EXPECT_LT(thread_index, 0);
        else
            EXPECT_GE(thread_index, 0);
        EXPECT_FALSE(port->m_thread_running);
        // Only the fast-path port touches the driver: one command when the ingress is created and
        // one when it is removed.
        EXPECT_EQ(fast ? 1u : 0u, driver().consumeCommands());
        ingress->Destroy();
        EXPECT_EQ(fast ? 1u : 0u, driver().consumeCommands());
        ZqNetworkDataPort::Destroy(port);
    }
}

// The receive loop on its own thread with the driver on another, as a
// process that turns the switch on would run them. Last in the file: the
// loop runs for the rest of the process.
TEST_F(FastPathDataPlane, ReceiveLoopDeliversWhileTheDriverRuns)
{
    FastPathDriverStandIn& d = driver();
    // The background thread applies commands every 200 µs, so the install arrives without explicit
    // consuming, and waitUntil waits for it.
    d.startThread();
    addIngress();
    waitUntil([&] { return d.captured(m_number); });
    ASSERT_TRUE(d.captured(m_number));
    // fp_process_rx keeps looping on the detached thread for the rest of the process, calling the
    // layer's handler for each packet.
    std::thread([layer = m_layer] { fp_process_rx(ZqNetworkDataLayer::rxFastPathProcessFn, layer); }).detach();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(d.capture(m_number, "127.0.0.1", static_cast<uint16_t>(7000 + i), pattern(100 + i)));
    EXPECT_TRUE(m_recorder.waitFor(50));
    const std::vector<Delivery> deliveries = m_recorder.deliveries();
    ASSERT_EQ(50u, deliveries.size());
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_EQ(pattern(100 + i), deliveries[i].bytes);
        EXPECT_EQ(7000u + i, deliveries[i].source_port);
    }
    d.stopThread();
    // Keeps the layer alive, because the detached loop still calls into it.
    m_keep_layer = true;
}
} // namespace
