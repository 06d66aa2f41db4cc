// Packet builder: headers byte by byte, layers, the extension block, pacing
// stamps, timestamps, deferring and patching, frame marking and the index.
#include <gtest/gtest.h>

#include <vector>

#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"

namespace {

// Per emitted packet, records the bytes, flags, pacing bandwidth and pacer stream ID that the
// builder stamped on it.
struct Out
{
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<uint32_t> flags;
    std::vector<uint16_t> pacing;
    std::vector<uint16_t> stream_ids;
};

rtp_output_errorcode_t collect(void* user, rtp_packet_t* p)
{
    Out* o = static_cast<Out*>(user);
    o->bytes.push_back(packet_bytes(p));
    o->flags.push_back(p->flags);
    o->pacing.push_back(p->pacing_bandwidth);
    o->stream_ids.push_back(p->pacing_stream_id);
    return RTP_OUTPUT_OK;
}

// Every test starts from payload type 96, SSRC 0xA0B0C0D0, sequence number 100 and timestamp
// 0x1000 with an NTP time of 1.
struct Builder : ::testing::Test
{
    void SetUp() override
    {
        pb = rtp_packet_builder_create(async_environment(), "builder test");
        ASSERT_NE(pb, nullptr);
        rtp_packet_builder_set_output_callback(pb, &out, collect);
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_packet_builder_set_ssrc(pb, 0xA0B0C0D0);
        rtp_packet_builder_set_sequence_number(pb, 100);
        rtp_packet_builder_set_timestamp(pb, 0x1000, 1);
    }
    void TearDown() override { rtp_packet_builder_destroy(pb); }

    // One packet goes through the builder's required order: reserve the payload room, report the
    // bytes written, then end the packet. The death test shows that setters such as set_ssrc
    // assert while a packet is open.
    void write(const std::vector<uint8_t>& payload, bool marker = false, bool advance = true)
    {
        uint8_t* d = rtp_packet_data(pb, int(payload.size()));
        memcpy(d, payload.data(), payload.size());
        rtp_packet_bytes_written(pb, int(payload.size()));
        rtp_packet_end(pb, marker, advance, nullptr, 0);
    }

    rtp_packet_builder_t* pb = nullptr;
    Out out;
};

TEST_F(Builder, HeaderCsrcsAndPayload)
{
    const uint32_t csrc[] = {0x11111111, 0x22222222};
    rtp_packet_builder_set_csrc(pb, 2, csrc);
    rtp_packet_builder_set_is_video(pb, true);
    write({1, 2, 3}, true);
    ASSERT_EQ(out.bytes.size(), 1u);
    // 0x82 is version 2 with a CSRC count of 2. 0xE0 is the marker bit 0x80 plus payload type 96
    // (0x60). Then come sequence 0x0064 = 100, timestamp 0x00001000, the SSRC, both CSRCs and the
    // payload.
    const std::vector<uint8_t> expected = {0x82, 0xE0, 0x00, 100, 0, 0, 0x10, 0, 0xA0, 0xB0, 0xC0, 0xD0,
                                           0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 1, 2, 3};
    EXPECT_EQ(out.bytes[0], expected);
    EXPECT_TRUE(out.flags[0] & RTP_PACKET_IS_VIDEO);
    EXPECT_TRUE(out.flags[0] & RTP_PACKET_MARKER);
    // A video builder with no bandwidth configured stamps a pacing bandwidth of 10000 and its own
    // pacer index.
    EXPECT_EQ(out.pacing[0], 10000);
    EXPECT_EQ(out.stream_ids[0], rtp_packet_builder_get_tx_index(pb));
    write({4});
    EXPECT_EQ(out.bytes[1][3], 101);
}

// By default, a packet with no payload is not emitted. Once empty packets are enabled, the packet
// is the bare 12-byte header.
TEST_F(Builder, EmptyPacketIsDroppedUnlessAsked)
{
    rtp_packet_data(pb, 0);
    rtp_packet_end(pb, false, true, nullptr, 0);
    EXPECT_TRUE(out.bytes.empty());
    rtp_packet_builder_set_send_empty_packets(pb, true);
    rtp_packet_data(pb, 0);
    rtp_packet_end(pb, false, true, nullptr, 0);
    ASSERT_EQ(out.bytes.size(), 1u);
    EXPECT_EQ(out.bytes[0].size(), 12u);
    EXPECT_EQ(out.bytes[0][3], 100);  // the dropped one did not advance
}

// In multiple-SSRC mode, layer 2 sends with SSRC + 2 and has its own sequence counter.
// set_sequence_number changes only sequence[0], so the layer's packets keep counting run2, run2+1,
// run2+2.
TEST_F(Builder, LayersWithMultipleSsrc)
{
    rtp_packet_builder_set_multiple_ssrc(pb, true);
    rtp_packet_builder_set_layer(pb, 2);
    const uint16_t run2 = pb->sequence[2];
    write({1});
    write({2});
    rtp_packet_builder_set_sequence_number(pb, 7);
    write({3});
    ASSERT_EQ(out.bytes.size(), 3u);
    EXPECT_EQ(out.bytes[0][11], 0xD2);  // SSRC + 2
    EXPECT_EQ(uint16_t(out.bytes[0][2] << 8 | out.bytes[0][3]), run2);
    EXPECT_EQ(uint16_t(out.bytes[2][2] << 8 | out.bytes[2][3]), uint16_t(run2 + 2));
    EXPECT_EQ(pb->sequence[0], 7);
    EXPECT_TRUE(out.flags[0] & RTP_PACKET_UPPER_LAYER);
}

// Elements are stored sorted by ID, each with a one-byte header of ID << 4 | (length − 1): 0x10,
// 0x32 and 0x51. The 9 bytes are zero-padded to 12. Removing ID 3 leaves 5 bytes padded to 8, and
// removing the absent ID 9 changes nothing.
TEST_F(Builder, ExtensionElementsInIdOrder)
{
    const uint8_t five[] = {0x55, 0x56};
    const uint8_t one[] = {0x11};
    const uint8_t three[] = {0x33, 0x34, 0x35};
    rtp_packet_builder_configure_rfc5285_header_extension(pb, 5, five, 2);
    rtp_packet_builder_configure_rfc5285_header_extension(pb, 1, one, 1);
    rtp_packet_builder_configure_rfc5285_header_extension(pb, 3, three, 3);
    EXPECT_EQ(std::vector<uint8_t>(pb->extension_data, pb->extension_data + pb->extension_length),
              (std::vector<uint8_t>{0x10, 0x11, 0x32, 0x33, 0x34, 0x35, 0x51, 0x55, 0x56, 0, 0, 0}));
    write({9});
    const std::vector<uint8_t>& b = out.bytes[0];
    // 0x90 sets the extension bit. 0xBEDE is the one-byte-element profile, and b[15] = 3 is the 12
    // element bytes counted in 32-bit words.
    EXPECT_EQ(b[0], 0x90);
    EXPECT_EQ(b[12], 0xBE);
    EXPECT_EQ(b[13], 0xDE);
    EXPECT_EQ(b[15], 3);
    EXPECT_EQ(b.back(), 9);
    rtp_packet_builder_configure_rfc5285_header_extension(pb, 3, nullptr, 0);
    EXPECT_EQ(std::vector<uint8_t>(pb->extension_data, pb->extension_data + pb->extension_length),
              (std::vector<uint8_t>{0x10, 0x11, 0x51, 0x55, 0x56, 0, 0, 0}));
    rtp_packet_builder_configure_rfc5285_header_extension(pb, 9, nullptr, 0);
    EXPECT_EQ(pb->extension_length, 8);
    uint8_t got[18];
    uint32_t n = 18;
    // n is the buffer capacity on entry and the element's length on return, and 0 for an ID that
    // is not configured.
    rtp_packet_builder_get_rfc5285_header_extension(pb, 5, got, n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(got[1], 0x56);
    n = 18;
    rtp_packet_builder_get_rfc5285_header_extension(pb, 3, got, n);
    EXPECT_EQ(n, 0u);
    // Payload room shrinks by the extension and the prefix.
    rtp_packet_builder_add_prefix(pb, 5);
    // 24 = 12 fixed header + 4 extension header + 8 element bytes, taken from the 512-byte limit
    // together with the 5-byte prefix.
    EXPECT_EQ(rtp_packet_max_allowed_payload_length(pb), 512 - (8 + 16) - 5);
}

// A tx bandwidth of 1499 yields a pacing bandwidth of 1000. An explicit pacing bandwidth of 800000
// survives a later tx bandwidth change, and packets stamp it as 800. Disallowing pacing stamps
// 35000 and sets NO_PACING.
TEST_F(Builder, PacingStamps)
{
    rtp_packet_builder_set_tx_bandwidth(pb, 1499);
    EXPECT_EQ(rtp_packet_builder_get_tx_pacing_bandwidth(pb), 1000u);
    rtp_packet_builder_set_tx_pacing_bandwidth(pb, 800000);
    rtp_packet_builder_set_tx_bandwidth(pb, 2000000);
    EXPECT_EQ(rtp_packet_builder_get_tx_pacing_bandwidth(pb), 800000u);
    rtp_packet_builder_set_latency_tolerant(pb, true);
    write({1});
    EXPECT_EQ(out.pacing[0], 800);
    EXPECT_TRUE(out.flags[0] & RTP_PACKET_LATENCY_TOLERANT);
    rtp_packet_builder_set_tx_pacing_allowed(pb, false);
    write({2});
    EXPECT_EQ(out.pacing[1], 35000);
    EXPECT_TRUE(out.flags[1] & RTP_PACKET_NO_PACING);
}

// Moving from 0xFFFFFFF0 to 0x10 counts as a forward wrap of 0x20 rather than a backward jump.
// Passing NTP 0 takes the capture time from the clock, which is non-zero after the advance.
// Lipsync adds the 1000 uncompensated delay to it.
TEST_F(Builder, ExtendedTimestampFollowsWraps)
{
    rtp_packet_builder_set_timestamp(pb, 0xFFFFFFF0, 1);
    const uint64_t before = pb->extended_timestamp;
    rtp_packet_builder_set_timestamp(pb, 0x00000010, 1);
    EXPECT_EQ(pb->extended_timestamp - before, 0x20u);
    advance_ms(5);
    rtp_packet_builder_set_timestamp(pb, 0x00000010, 0);  // NTP 0: the clock's
    EXPECT_NE(pb->ntp_capture_time, 0u);
    uint32_t ts;
    uint64_t ntp;
    rtp_packet_builder_set_lipsync_uncompensated_delay(pb, 1000);
    rtp_packet_builder_get_lipsync(pb, &ts, &ntp);
    EXPECT_EQ(ts, 0x10u);
    EXPECT_EQ(ntp, pb->ntp_capture_time + 1000);
}

// Enabling the flow ID frees the builder's pacer slot. Its packets then carry FLOW_ID but not
// NO_PACING. Disabling the flow ID claims a different slot, named "flow id".
TEST_F(Builder, FlowIdLeavesThePacerAndComesBackWithANewIndex)
{
    const uint32_t first = rtp_packet_builder_get_tx_index(pb);
    ASSERT_LT(first, uint32_t(RTP_MAX_TX_STREAM));
    EXPECT_TRUE(rtp_pacer_get(pb->context)->streams[first].used);
    rtp_packet_builder_set_flow_id(pb, true, 77);
    EXPECT_EQ(rtp_packet_builder_get_tx_index(pb), RTP_BUILDER_NO_INDEX);
    EXPECT_FALSE(rtp_pacer_get(pb->context)->streams[first].used);
    write({1});
    EXPECT_TRUE(out.flags[0] & RTP_PACKET_FLOW_ID);
    EXPECT_FALSE(out.flags[0] & RTP_PACKET_NO_PACING);
    rtp_packet_builder_set_flow_id(pb, false, 0);
    const uint32_t second = rtp_packet_builder_get_tx_index(pb);
    ASSERT_LT(second, uint32_t(RTP_MAX_TX_STREAM));
    EXPECT_NE(second, first);
    EXPECT_STREQ(rtp_pacer_get(pb->context)->streams[second].name, "flow id");
}

// index_in_use is a bitmap of 64 indexes per word. Setting every bit leaves no free index, so the
// builder gets none and stamps NO_PACING. The saved words are restored because the environment is
// shared with other tests.
TEST(BuilderIndex, NoFreeIndexMeansNoPacing)
{
    rtp_context_t* rtp = async_environment()->rtp;
    uint64_t saved[RTP_MAX_TX_STREAM / 64];
    memcpy(saved, rtp->index_in_use, sizeof(saved));
    memset(rtp->index_in_use, 0xFF, sizeof(rtp->index_in_use));
    rtp_packet_builder_t* pb = rtp_packet_builder_create(async_environment(), "crowded");
    EXPECT_EQ(rtp_packet_builder_get_tx_index(pb), RTP_BUILDER_NO_INDEX);
    Out out;
    rtp_packet_builder_set_output_callback(pb, &out, collect);
    rtp_packet_data(pb, 1);
    rtp_packet_bytes_written(pb, 1);
    rtp_packet_end(pb, false, true, nullptr, 0);
    EXPECT_TRUE(out.flags[0] & RTP_PACKET_NO_PACING);
    rtp_packet_builder_destroy(pb);
    memcpy(rtp->index_in_use, saved, sizeof(saved));
}

// Deferred packets are held until the flush. The key patch finds BB CC and writes 0x11 two bytes
// from the key's start. The offset patches count from the payload start and touch only the first
// deferred packet: the second keeps its 5, and offset 4 lies past the first packet's 4 bytes.
TEST_F(Builder, DeferPatchAndFlush)
{
    rtp_packet_builder_start_deferring_packets(pb);
    write({0xAA, 0xBB, 0xCC, 0xDD});
    write({5});
    EXPECT_TRUE(out.bytes.empty());
    const uint8_t key[] = {0xBB, 0xCC};
    rtp_packet_builder_patch_deferred_packet(pb, key, 2, 2, 0x11);  // byte after the key
    const uint8_t patch[] = {0x77};
    rtp_packet_builder_patch_deferred_packet(pb, 0, patch, 1);
    rtp_packet_builder_patch_deferred_packet(pb, 4, patch, 1);  // beyond the packet: nothing
    rtp_packet_builder_stop_deferring_packets_and_flush(pb);
    ASSERT_EQ(out.bytes.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(out.bytes[0].begin() + 12, out.bytes[0].end()),
              (std::vector<uint8_t>{0x77, 0xBB, 0xCC, 0x11}));
    EXPECT_EQ(out.bytes[1].back(), 5);
}

TEST_F(Builder, FrameMarkingElements)
{
    // With ID 4 configured, the element holds three bytes: a flags byte built from info, then its
    // two bytes 0x12 and 0x34.
    rtp_packet_builder_configure_frame_marking_identifier(pb, 4);
    rtp_frame_marking_info info{1, 0, 1, 0, 0xFF, 5, {0x12, 0x34}};
    rtp_packet_builder_configure_frame_marking(pb, &info);
    uint8_t e[18];
    uint32_t n = 18;
    rtp_packet_builder_get_rfc5285_header_extension(pb, 4, e, n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(e[0], 0x80 | 0x20 | 0x08 | 5);
    EXPECT_EQ(e[1], 0x12);
    EXPECT_EQ(e[2], 0x34);

    rtp_packet_builder_configure_cascade_frame_marking_identifier(pb, 6);
    rtp_packet_builder_set_layer(pb, 1);
    // On layer 1, the cascade element's first byte is 0xC9. Resetting the switching point clears
    // only bit 0x40.
    rtp_packet_builder_set_cascade_frame_marking_params(pb, true, true, false);
    n = 18;
    rtp_packet_builder_get_rfc5285_header_extension(pb, 6, e, n);
    EXPECT_EQ(e[0], 0x08 | 0x80 | 0x40 | 0x01);
    rtp_packet_builder_reset_cascade_frame_marking_switching_point(pb);
    n = 18;
    rtp_packet_builder_get_rfc5285_header_extension(pb, 6, e, n);
    EXPECT_EQ(e[0], 0x08 | 0x80 | 0x01);
}

// A 10-byte suffix reserve leaves 512 − 12 − 10 bytes of room, and that figure does not include
// the 4 bytes just requested. The packet comes out as 12 + 4 + 2 trailing bytes = 18.
TEST_F(Builder, TrailingBytesAndRoom)
{
    rtp_packet_builder_set_suffix(pb, 0, 10);
    uint8_t* d = rtp_packet_data(pb, 4);
    EXPECT_EQ(rtp_packet_bytes_left(pb), 512 - 12 - 10);
    memset(d, 1, 4);
    rtp_packet_bytes_written(pb, 4);
    const uint8_t trailing[] = {9, 9};
    rtp_packet_end(pb, false, true, trailing, 2);
    EXPECT_EQ(out.bytes[0].size(), 18u);
    EXPECT_EQ(out.bytes[0].back(), 9);
}

// Each EXPECT_DEATH runs in a child process, so the packet opened here remains open in this
// process until the abort discards it, ahead of destroy.
TEST(BuilderDeath, ContractViolationsEndTheProcess)
{
    rtp_packet_builder_t* pb = rtp_packet_builder_create(async_environment(), "death");
    const uint32_t csrc[9] = {};
    EXPECT_DEATH(rtp_packet_builder_set_csrc(pb, 9, csrc), "num_csrc<=MAX_CSRC");
    EXPECT_DEATH(rtp_packet_builder_configure_rfc5285_header_extension(pb, 15, reinterpret_cast<const uint8_t*>(csrc), 1), "ID<=RTP_EXTENSION_ID_LIMIT");
    rtp_packet_data(pb, 4);
    EXPECT_DEATH(rtp_packet_bytes_written(pb, 600), "");  // media assertion, printed on standard output
    // set_ssrc asserts here because a packet is open after rtp_packet_data.
    EXPECT_DEATH(rtp_packet_builder_set_ssrc(pb, 1), "pb->pkt==0");
    rtp_packet_builder_abort(pb);
    rtp_packet_builder_destroy(pb);
}

} // namespace
