// Transmit pacing: packets that meet the bypass flags go out at once from
// their internal prefix with the kind's tag; others pass the pacing wheel and
// leave tagged with their SSRC, or go through the network emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/mf_remote/mf_pipe_services.h"
#include "media/mf_remote/mf_tx_packet_pacing.h"
#include "media/media_common/misc/simple_network_emulator.h"

namespace {

struct delivery
{
    uint64_t user;
    uint64_t object;
    std::string tag;
    std::vector<uint8_t> bytes;
};
std::vector<delivery> g_deliveries;

void deliver(uint64_t user, uint64_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    g_deliveries.push_back({user, object, tag, std::vector<uint8_t>(bytes, bytes + length)});
}

} // namespace

TEST(MfTxPacketPacing, SendsAtOnceWithTheKindsTag)
{
    mf_tx_packet_pacing pacing;
    mf_tx_packet_pacing_init(&pacing, deliver, 0xBEEF0000, zq_media_get_default_media_environment());
    EXPECT_EQ(mf_tx_packet_pacing_get_bypass_flags(&pacing), 0x200080u);
    mf_tx_packet_pacing_set_bypass_flags(&pacing, 0x200080u | 0x40100u);
    EXPECT_EQ(mf_tx_packet_pacing_get_bypass_flags(&pacing), 0x240180u);
    EXPECT_EQ(mf_tx_packet_pacing_get_network_emulator(&pacing), nullptr);

    const uint8_t bytes[14] = {0x80, 0x60, 0, 5, 0, 0, 0, 9, 0, 0, 0, 3, 0xaa, 0xbb};
    rtp_packet* plain = rtp_packet_create_copy(nullptr, bytes, sizeof(bytes), "test", false);
    plain->output_handle = 42;
    rtp_packet* tuln = rtp_packet_create_copy(nullptr, bytes, sizeof(bytes), "test", false);
    tuln->flags |= RTP_PACKET_IS_TULN;
    tuln->output_handle = 43;
    // A prefix goes out in front of the packet.
    tuln->data[-1] = 0x77;
    tuln->used_prefix_bytes = 1;
    uint32_t in_use = 0;
    uint32_t peak = 0;
    rtp_stats(zq_media_get_default_rtp_context(), &in_use, &peak);
    mf_tx_packet_pacing_dispatch_rtp(&pacing, plain);
    mf_tx_packet_pacing_dispatch_rtp(&pacing, tuln);
    mf_tx_packet_pacing_run(&pacing);
    uint32_t after = 0;
    rtp_stats(zq_media_get_default_rtp_context(), &after, &peak);
    EXPECT_EQ(in_use - after, 2u);

    ASSERT_EQ(g_deliveries.size(), 2u);
    EXPECT_EQ(g_deliveries[0].user, 0xBEEF0000u);
    EXPECT_EQ(g_deliveries[0].object, 42u);
    EXPECT_EQ(g_deliveries[0].tag, "RTP");
    EXPECT_EQ(g_deliveries[0].bytes, std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
    EXPECT_EQ(g_deliveries[1].tag, "TULN_ENC_RTP");
    EXPECT_EQ(g_deliveries[1].bytes.size(), sizeof(bytes) + 1);
    EXPECT_EQ(g_deliveries[1].bytes[0], 0x77);
}

namespace {
const uint8_t kPacket[14] = {0x80, 0x60, 0, 5, 0x12, 0x34, 0x56, 0x78, 0xca, 0xfe, 0x00, 0x07, 0xaa, 0xbb};

rtp_packet* packet_with(uint32_t flags, uint64_t handle)
{
    rtp_packet* p = rtp_packet_create_copy(nullptr, kPacket, sizeof(kPacket), "test", false);
    p->flags |= flags;
    p->output_handle = handle;
    return p;
}
// Runs the wheel until count packets came out (the wheel follows the
// clock), then a little longer so that any extra would show.
void drain(mf_tx_packet_pacing* pacing, size_t count)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_deliveries.size() < count && std::chrono::steady_clock::now() < end) {
        mf_tx_packet_pacing_run(pacing);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 30; ++i) {
        mf_tx_packet_pacing_run(pacing);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
} // namespace

TEST(MfTxPacketPacing, WheelPacketsLeaveTaggedWithTheirSsrcAndBypassFollowsTheFlags)
{
    g_deliveries.clear();
    mf_tx_packet_pacing pacing;
    mf_tx_packet_pacing_init(&pacing, deliver, 7, zq_media_get_default_media_environment());
    uint32_t in_use = 0, peak = 0, after = 0;
    rtp_stats(zq_media_get_default_rtp_context(), &in_use, &peak);
    // Start flags: audio at once, video (of a stream without bandwidth) via
    // the wheel, packets of an unpaced builder at once.
    mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_AUDIO, 1));
    mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_VIDEO, 2));
    mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_VIDEO | RTP_PACKET_IS_TULN, 3));
    mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_VIDEO | RTP_PACKET_NO_PACING, 4));
    // A packet of no known kind cannot wait on the wheel: it goes at once.
    mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(0, 5));
    drain(&pacing, 5);
    ASSERT_EQ(g_deliveries.size(), 5u);
    std::vector<std::pair<uint64_t, std::string>> got;
    for (auto& d : g_deliveries)
        got.emplace_back(d.object, d.tag);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{1, "RTP"},
                                                                  {2, "RTP\nSsrc cafe0007"},
                                                                  {3, "TULN_ENC_RTP\nSsrc cafe0007"},
                                                                  {4, "RTP"},
                                                                  {5, "RTP"}}));
    for (auto& d : g_deliveries)
        EXPECT_EQ(d.bytes, std::vector<uint8_t>(kPacket, kPacket + sizeof(kPacket)));
    rtp_stats(zq_media_get_default_rtp_context(), &after, &peak);
    EXPECT_EQ(after, in_use);

    // Video pacing off: video bypasses the wheel.
    g_deliveries.clear();
    mf_tx_packet_pacing_set_bypass_flags(&pacing, MF_TX_PACING_DEFAULT_BYPASS_FLAGS | 0x40100u);
    mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_VIDEO, 6));
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_EQ(g_deliveries[0].tag, "RTP");
}

TEST(MfTxPacketPacing, TheEmulatorSeesEachPacketsKindAndKeepsItsHandle)
{
    g_deliveries.clear();
    mf_tx_packet_pacing pacing;
    mf_tx_packet_pacing_init(&pacing, deliver, 7, zq_media_get_default_media_environment());
    mf_tx_packet_pacing_set_bypass_flags(&pacing, 0);
    EXPECT_EQ(mf_tx_packet_pacing_get_network_emulator(&pacing), nullptr);
    mf_tx_packet_pacing_enable_network_emulator(&pacing, true);
    simple_network_emulator* ne = mf_tx_packet_pacing_get_network_emulator(&pacing);
    ASSERT_NE(ne, nullptr);
    // The emulator holds back (a long delay) only the kinds its filter names;
    // the others pass at once, so what passes shows the kind given.
    simple_network_emulator_set_delay(ne, 600000);
    simple_network_emulator_enable(ne, true);
    auto passed = [&](int32_t filter, size_t expected) {
        simple_network_emulator_set_filter(ne, filter);
        g_deliveries.clear();
        mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_AUDIO, 30));
        mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_VIDEO, 50));
        mf_tx_packet_pacing_dispatch_rtp(&pacing, packet_with(RTP_PACKET_IS_VIDEO | RTP_PACKET_IS_TULN, 130));
        drain(&pacing, expected);
        std::vector<uint64_t> handles;
        for (auto& d : g_deliveries)
            handles.push_back(d.object);
        std::sort(handles.begin(), handles.end());
        return handles;
    };
    EXPECT_EQ(passed(2, 2), (std::vector<uint64_t>{50, 130}));   // audio (3) held
    EXPECT_EQ(passed(4, 1), (std::vector<uint64_t>{30}));        // video (5) and 13 held
    EXPECT_EQ(passed(8, 2), (std::vector<uint64_t>{30, 50}));    // only 13 held
    // Switched off, packets leave through the wheel again.
    mf_tx_packet_pacing_enable_network_emulator(&pacing, false);
    EXPECT_EQ(mf_tx_packet_pacing_get_network_emulator(&pacing), ne);
    EXPECT_EQ(passed(8, 3), (std::vector<uint64_t>{30, 50, 130}));
    EXPECT_EQ(g_deliveries[0].tag.rfind("RTP\nSsrc ", 0) == 0 || g_deliveries[0].tag.rfind("TULN", 0) == 0, true);
    simple_network_emulator_destroy(ne);
}

TEST(MfPipeServices, ZeroStatisticsAndTheSharedMemoryPipeType)
{
    mf_pipe_source_global_init();
    mf_pipe_sink_global_init();
    uint64_t bytes = 1;
    uint32_t sent = 1;
    uint32_t dropped = 1;
    uint64_t elapsed = 1;
    mf_pipe_source_get_stats(&bytes, &sent, &dropped, &elapsed);
    EXPECT_EQ(bytes + sent + dropped + elapsed, 0u);
    bytes = sent = dropped = elapsed = 1;
    mf_pipe_sink_get_stats(&bytes, &sent, &dropped, &elapsed);
    EXPECT_EQ(bytes + sent + dropped + elapsed, 0u);
    EXPECT_STREQ(mf_pipe_type, "shared_mem");
}
