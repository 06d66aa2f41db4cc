// The codec lists are empty until the codec objects land; the switches and
// passthrough limits keep what was set.
#include <gtest/gtest.h>

#include "media/fonts/video_pipeline_services.h"

// The buffer starts as "junk" so the string check shows that the decoder call writes a terminator
// at its first byte. The encoder call is checked only for its count of zero, since the buffer is
// already empty by then.
TEST(VideoPipelineServices, EmptyCodecListsAndStoredSwitches)
{
    char buffer[16] = "junk";
    EXPECT_EQ(video_decoder_get_supported_codecs(buffer, sizeof(buffer)), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(video_encoder_get_supported_codecs(buffer, sizeof(buffer)), 0u);
    video_compose_enable_hud(true);
    video_encoder_enable_frame_skipping(true);
    const video_pipeline_switches s = video_pipeline_get_switches();
    EXPECT_TRUE(s.compose_hud);
    EXPECT_TRUE(s.encoder_frame_skipping);
    // This switch is never turned on here, so it keeps its zero initial value.
    EXPECT_FALSE(s.decode_surface_trace);
    EXPECT_TRUE(video_passthrough_set_iframe_req_limit(3, 10));
    // A negative limit is refused before anything is stored, so the getters still read back the 3
    // and 10 set just before.
    EXPECT_FALSE(video_passthrough_set_iframe_req_limit(-1, 10));
    EXPECT_EQ(video_passthrough_get_iframe_req_limit(), 3);
    EXPECT_EQ(video_passthrough_get_iframe_req_limit_interval(), 10);
    // The three loss thresholds are plain globals, read directly at their initial values.
    EXPECT_EQ(rx_passthrough_loss_ratio_threshold, 100u);
    EXPECT_EQ(rx_passthrough_loss_history_passthrough_limit, 0x1fu);
    EXPECT_EQ(tx_passthrough_loss_history_passthrough_limit, 0x3u);
}
