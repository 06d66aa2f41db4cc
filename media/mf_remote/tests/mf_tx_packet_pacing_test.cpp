// Transmit pacing in its first form: every packet goes out at once through
// the delivery function, from its internal prefix, with the kind's tag; the
// pacer gives its reference back; the bypass flags are kept as set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/mf_remote/mf_pipe_services.h"
#include "media/mf_remote/mf_tx_packet_pacing.h"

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
