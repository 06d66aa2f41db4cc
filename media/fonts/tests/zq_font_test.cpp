// The font job queue accepts jobs unless its refusal switch is set, and
// refuses font names of 256 characters or more; switches keep what was set.
#include <gtest/gtest.h>

#include <string>

#include "media/fonts/video_pipeline_services.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/media_environment/media_environment.h"

TEST(ZqFont, JobsAcceptedUntilRefusedAndLongNamesRefused)
{
    // A queue lives as long as its framework: keep it reachable.
    static zq_font_job_queue_t* q = zq_font_thread_init(zq_media_get_default_media_environment(), 6, "mf");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->slots, 64u);
    EXPECT_TRUE(zq_font_load(q, 1, "font.ttf"));
    EXPECT_TRUE(zq_font_destroy(q, 1));
    // A 256-character name is refused and a 255-character one accepted, so names must be shorter
    // than 256 characters.
    EXPECT_FALSE(zq_font_load(q, 1, std::string(256, 'f').c_str()));
    EXPECT_TRUE(zq_font_load(q, 1, std::string(255, 'f').c_str()));
    // A null name is refused.
    EXPECT_FALSE(zq_font_load(q, 1, nullptr));
    // The refusal switch takes no queue, so it holds process-wide. It must be turned off again, or
    // every later post in the process is refused.
    zq_font_set_refuse_jobs(true);
    EXPECT_FALSE(zq_font_load(q, 2, "font.ttf"));
    EXPECT_FALSE(zq_font_destroy(q, 2));
    zq_font_set_refuse_jobs(false);
    EXPECT_TRUE(zq_font_destroy(q, 2));
    // Four jobs were posted: the first load and destroy, the 255-character load, and the final
    // destroy. None of the three refused calls counted.
    EXPECT_EQ(q->jobs_posted, 4u);
    // A null queue is refused.
    EXPECT_FALSE(zq_font_load(nullptr, 0, "font.ttf"));
}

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
    EXPECT_FALSE(s.decode_surface_trace);
    EXPECT_TRUE(video_passthrough_set_iframe_req_limit(3, 10));
    // Both arguments are checked before either is stored, so a refused call changes neither value.
    EXPECT_FALSE(video_passthrough_set_iframe_req_limit(-1, 10));
    EXPECT_EQ(video_passthrough_get_iframe_req_limit(), 3);
    EXPECT_EQ(video_passthrough_get_iframe_req_limit_interval(), 10);
    EXPECT_EQ(rx_passthrough_loss_ratio_threshold, 100u);
    EXPECT_EQ(rx_passthrough_loss_history_passthrough_limit, 0x1fu);
    EXPECT_EQ(tx_passthrough_loss_history_passthrough_limit, 0x3u);
}
