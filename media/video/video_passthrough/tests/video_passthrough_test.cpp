// Sources by handle: creation, the slot rule, references, and what a source
// without encoders answers.

#include <gtest/gtest.h>

#include <vector>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_passthrough/video_passthrough.h"

TEST(VideoPassthrough, HandlesAndSlots)
{
    const video_passthrough_id_t a = video_passthrough_create(nullptr, "a");
    ASSERT_NE(a, 0u);
    EXPECT_GE(a, VIDEO_PASSTHROUGH_FIRST_HANDLE);
    const video_passthrough_id_t b = video_passthrough_create(nullptr, "b");
    EXPECT_EQ(b, a + 1);

    // 1022 more sources fill the table; the next handle lands on a's slot.
    std::vector<video_passthrough_id_t> more;
    for (int i = 0; i < VIDEO_PASSTHROUGH_SLOTS - 2; i++) {
        more.push_back(video_passthrough_create(nullptr, "more"));
        ASSERT_NE(more.back(), 0u);
    }
    EXPECT_EQ(video_passthrough_create(nullptr, "clash"), 0u);
    video_passthrough_destroy(a);
    // a's slot is free again; the handle counter moved on past the refused one.
    const video_passthrough_id_t c = video_passthrough_create(nullptr, "c");
    EXPECT_EQ(c, 0u);  // lands on b's slot, still alive
    video_passthrough_destroy(b);
    for (auto h : more)
        video_passthrough_destroy(h);
    // Destroying unknown or already destroyed handles is ignored.
    video_passthrough_destroy(a);
    video_passthrough_destroy(0);
    video_passthrough_destroy(0x1234);
}

TEST(VideoPassthrough, SourceWithoutEncoders)
{
    const video_passthrough_id_t h = video_passthrough_create(nullptr, "alone");
    ASSERT_NE(h, 0u);
    const uint8_t payload[] = {0x65, 1, 2, 3};
    rtp_packet* pkt = rtp_packet_create(nullptr, 96, 1, 7, 9000, 0x11, payload, 4, nullptr, 0);
    EXPECT_FALSE(video_passthrough_add_packet(h, pkt, true));
    EXPECT_EQ(pkt->reference_count, 1);  // not kept
    video_passthrough_usage usage{};
    video_passthrough_get_usage(h, &usage);
    EXPECT_EQ(usage.num_encoders, 0u);
    EXPECT_EQ(usage.iframe_request, 0);
    EXPECT_EQ(usage.min_packet_size, 1400u);
    video_passthrough_usage untouched{9, 9, 9, 9};
    video_passthrough_get_usage(0x42, &untouched);
    EXPECT_EQ(untouched.num_encoders, 9u);
    video_passthrough_reset(h);
    video_passthrough_destroy(h);
    EXPECT_FALSE(video_passthrough_add_packet(h, pkt, true));
    rtp_packet_destroy(pkt);
}
