/*
 * Checks the lip-sync calculator against a clock that moves only when the test advances it. The
 * fixture copies the default media environment, points it at one shared asynchronous clock and
 * initialises a lipsync_t. Tests feed sender and render time pairs for audio (48 kHz RTP) and
 * video (90 kHz RTP) through the setters, call lipsync_run, and read the per-stream targets it
 * writes into video and audio; a clock_rate of 0 there means no target. Other tests cover the
 * RTP-to-NTP jitter tracker and the process-wide target table keyed by 64-bit ids. The global
 * enable flag and the video delay skew are process-wide, so tests put them back.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/lipsync.h"

namespace {

// An environment whose clock moves only when the test advances it.
class LipSync : public testing::Test
{
protected:
    void SetUp() override
    {
        env = *zq_media_get_default_media_environment();
        // One asynchronous clock for all tests (clocks are never destroyed).
        static media_clock* shared = media_clock_create(env.block_allocator, 0, -1);
        env.clock = shared;
        clock = env.clock;
        // The clock counts microseconds (7000 later reads as 7 ms). Because it is shared, each
        // SetUp moves it on by another 5 s.
        media_clock_asynchronous_mode_advance(clock, 5000000);
        lipsync_init(&ls, &env, "test");
    }
    void TearDown() override { lipsync_set_global_enable(true); }

    // Converts milliseconds to this clock's NTP units, for pair times and for tolerances alike.
    uint64_t ntp(double ms) { return uint64_t(media_clock_ms_to_ntp(clock, ms)); }

    // Fresh pairs: capture at `base` s, rendered delay_ms later, same RTP timestamp.
    void pairs(double base_s, double audio_ms, double video_ms, uint32_t audio_source = 1, uint32_t video_source = 2)
    {
        // RTP timestamps for one capture instant are the base seconds times each clock rate; 10 s
        // gives 480000 for audio and 900000 for video.
        const uint32_t ats = uint32_t(base_s * 48000), vts = uint32_t(base_s * 90000);
        lipsync_set_audio_sender_time(&ls, {ntp(base_s * 1000), 0, ats, 48000, audio_source});
        lipsync_set_audio_render_time(&ls, {ntp(base_s * 1000 + audio_ms), 0, ats, 48000, audio_source});
        lipsync_set_video_sender_time(&ls, {ntp(base_s * 1000), 0, vts, 90000, video_source});
        lipsync_set_video_render_time(&ls, {ntp(base_s * 1000 + video_ms), 0, vts, 90000, video_source});
    }

    media_environment env;
    media_clock* clock = nullptr;
    lipsync_t ls;
    ls_ts_t video{}, audio{};
};

TEST_F(LipSync, TargetsHoldTheShorterStreamBack)
{
    lipsync_run(&ls, &video, &audio);
    EXPECT_EQ(video.clock_rate, 0u);   // no pairs yet
    pairs(10, 100, 160);
    lipsync_run(&ls, &video, &audio);   // the new sources reset the ages
    pairs(11, 100, 160);
    lipsync_run(&ls, &video, &audio);
    // Audio renders 100 ms after capture and video 160 ms, so the skew is 100 - 160 = -60 ms.
    EXPECT_NEAR(ls.skew_ms, -60.0f, 0.01f);
    EXPECT_EQ(video.clock_rate, 90000u);
    EXPECT_EQ(audio.clock_rate, 48000u);
    // Both streams are held to the slower 160 ms. The 20 ms video delay skew, the value this test
    // sets back at its end, goes onto video: 160 + 20 = 180 ms for video and 160 ms for audio.
    EXPECT_NEAR(double(int64_t(video.delay)), double(ntp(180)), double(ntp(0.05)));
    EXPECT_NEAR(double(int64_t(audio.delay)), double(ntp(160)), double(ntp(0.05)));
    // Targets keep the sender pair's time base: ntp is the sender's plus the delay, and rtp is the
    // sender's unchanged.
    EXPECT_EQ(video.ntp, ls.video_sender.ntp + video.delay);
    EXPECT_EQ(audio.rtp, ls.audio_sender.rtp);
    char text[128];
    // With the clock 7 ms past the last run, the report shows 7 as LipSyncLastMS, and the skew
    // (within 0.01 of -60) prints as -59.
    media_clock_asynchronous_mode_advance(clock, 7000);
    EXPECT_GT(lipsync_get_report(&ls, text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "LipSyncSkewMS -59\nLipSyncLastMS 7\n");
    lipsync_get_debug(&ls, text, sizeof(text));
    EXPECT_STREQ(text, "LS: Skew -59 ms (7,0)\n");

    // A negative video delay skew delays audio instead.
    lipsync_set_video_delay_skew(-30);
    pairs(12, 100, 160);
    lipsync_run(&ls, &video, &audio);
    // A skew of -30 moves the extra 30 ms to audio: video stays at 160 ms and audio gets 160 + 30
    // = 190.
    EXPECT_NEAR(double(int64_t(video.delay)), double(ntp(160)), double(ntp(0.05)));
    EXPECT_NEAR(double(int64_t(audio.delay)), double(ntp(190)), double(ntp(0.05)));
    // Puts back the value the first checks relied on, since the setting outlives the test.
    lipsync_set_video_delay_skew(20);
}

TEST_F(LipSync, LongSkewKeepsTargetsForEightRunsThenInvalidates)
{
    pairs(10, 100, 160);
    lipsync_run(&ls, &video, &audio);
    for (int i = 0; i < 3; i++) {
        pairs(11 + i, 100, 160);
        lipsync_run(&ls, &video, &audio);
    }
    const ls_ts_t kept = video;
    for (int i = 0; i < 9; i++) {
        // The skew is now 1600 - 100 = 1500 ms. Out-of-range runs keep the last in-range targets
        // for eight runs, and the ninth clears both streams.
        pairs(20 + i, 1600, 100);
        lipsync_run(&ls, &video, &audio);
        if (i < 8) {
            EXPECT_EQ(video.clock_rate, 90000u) << i;
            EXPECT_EQ(video.ntp, kept.ntp) << i;
        } else {
            EXPECT_EQ(video.clock_rate, 0u);
            EXPECT_EQ(audio.clock_rate, 0u);
        }
    }
    // Every one of the nine long-skew runs is counted.
    EXPECT_EQ(ls.out_of_range, 9u);
}

TEST_F(LipSync, SkewOutOfRangeBeforeAnyInRangeGivesNoTargets)
{
    pairs(10, 1600, 100);
    lipsync_run(&ls, &video, &audio);
    pairs(11, 1600, 100);
    // A nonzero preset shows the run writes 0 rather than leaving the output as it was.
    video.clock_rate = 5;
    lipsync_run(&ls, &video, &audio);
    EXPECT_EQ(video.clock_rate, 0u);
}

TEST_F(LipSync, FarRtpDistanceIsNotCorrected)
{
    pairs(10, 100, 100);
    lipsync_run(&ls, &video, &audio);
    pairs(11, 100, 100);
    // The audio render pair's RTP timestamp is 31 s past the sender's.
    ls_ts_t render = ls.audio_render;
    // 31 s is 31 × 48000 ticks at the audio rate; the skew stays 0, so no RTP correction is
    // applied at this distance.
    render.rtp += 31 * 48000;
    render.ntp += 1;
    lipsync_set_audio_render_time(&ls, render);
    lipsync_run(&ls, &video, &audio);
    EXPECT_NEAR(ls.skew_ms, 0.0f, 0.01f);
    // 29 s is corrected.
    pairs(12, 100, 100);
    render = ls.audio_render;
    render.rtp += 29 * 48000;
    render.ntp += 1;
    lipsync_set_audio_render_time(&ls, render);
    lipsync_run(&ls, &video, &audio);
    // 29 × 48000 ticks is 29000 ms at 48 kHz, and that shift does reach the skew.
    EXPECT_NEAR(ls.skew_ms, -29000.0f, 1.0f);
}

TEST_F(LipSync, NewSourceOrStalePairsOrDisableStopTargets)
{
    pairs(10, 100, 160);
    lipsync_run(&ls, &video, &audio);
    pairs(11, 100, 160);
    lipsync_run(&ls, &video, &audio);
    ASSERT_EQ(video.clock_rate, 90000u);
    pairs(12, 100, 160, 7, 2);   // new audio source
    lipsync_run(&ls, &video, &audio);
    EXPECT_EQ(video.clock_rate, 0u);
    // A source change zeroes the run count and withholds targets until further pairs arrive.
    EXPECT_EQ(ls.runs, 0u);
    pairs(13, 100, 160, 7, 2);
    lipsync_run(&ls, &video, &audio);
    EXPECT_EQ(video.clock_rate, 90000u);
    // Pairs not refreshed for five runs go stale.
    for (int i = 0; i < 4; i++)
        lipsync_run(&ls, &video, &audio);
    EXPECT_EQ(video.clock_rate, 90000u);
    // The fifth run without fresh pairs clears the targets.
    lipsync_run(&ls, &video, &audio);
    EXPECT_EQ(video.clock_rate, 0u);
    // Switched off process-wide.
    pairs(14, 100, 160, 7, 2);
    lipsync_set_global_enable(false);
    lipsync_run(&ls, &video, &audio);
    EXPECT_EQ(video.clock_rate, 0u);
    // A disabled run sets ages[0] to 1000, and the report then writes nothing.
    EXPECT_EQ(ls.ages[0], 1000u);
    char text[64];
    EXPECT_EQ(lipsync_get_report(&ls, text, sizeof(text)), 0u);
}

TEST_F(LipSync, JitterTrackerFitsRtpToNtp)
{
    lipsync_jitter_tracker_t t;
    lipsync_jitter_tracker_init(&t, &env);
    ls_ts_t out{};
    // A clock rate below 1000 never fits.
    for (int i = 1; i < 20; i++) {
        media_clock_asynchronous_mode_advance(clock, 20000);
        // RTP advances 16 per sample at clock rate 800, with samples 20 ms apart.
        lipsync_jitter_tracker_add_sample(&t, uint64_t(i) * 16, 800, 3);
        EXPECT_FALSE(lipsync_jitter_tracker_get_result(&t, &out));
    }
    // 90 kHz samples every 20 ms with +-2 ms jitter.
    lipsync_jitter_tracker_init(&t, &env);
    const uint64_t start = 1000000;
    for (int i = 0; i < 200; i++) {
        // Alternating +2 ms and -2 ms around 20 ms; 1800 ticks is 20 ms at 90 kHz.
        media_clock_asynchronous_mode_advance(clock, 20000 + (i % 2 ? 2000 : -2000));
        lipsync_jitter_tracker_add_sample(&t, start + uint64_t(i) * 1800, 90000, 9);
    }
    ASSERT_TRUE(lipsync_jitter_tracker_get_result(&t, &out));
    EXPECT_EQ(out.clock_rate, 90000u);
    EXPECT_EQ(out.source, 9u);
    // Now is about 1 ms after the last sample (half a jitter step either way).
    EXPECT_NEAR(double(out.rtp), double(start + 199 * 1800), 400.0);
    // A jump of more than two seconds restarts the fit.
    lipsync_jitter_tracker_add_sample(&t, start + 10 * 90000, 90000, 9);
    EXPECT_FALSE(lipsync_jitter_tracker_get_result(&t, &out));
}

TEST_F(LipSync, SharedTargetTable)
{
    ls_ts_t target{123, 4, 5, 90000, 6};
    ls_ts_t out{};
    // Return codes seen here are 1 when nothing is stored, 0 when a stored target is copied out,
    // and 2 once the clock is 10.001 s past the store, in which case out.ntp comes back zeroed.
    EXPECT_EQ(lipsync_sync_get_target_render(clock, 0xABCDEF01, &out), 1);
    EXPECT_EQ(lipsync_sync_set_target_render(clock, 0xABCDEF01, &target), 0);
    EXPECT_EQ(lipsync_sync_get_target_render(clock, 0xABCDEF01, &out), 0);
    EXPECT_EQ(0, memcmp(&out, &target, sizeof(out)));
    media_clock_asynchronous_mode_advance(clock, 10001000);
    out = {};
    EXPECT_EQ(lipsync_sync_get_target_render(clock, 0xABCDEF01, &out), 2);
    EXPECT_EQ(out.ntp, 0u);
    // After clearing, the key reads as never set again.
    lipsync_sync_clear_state(0xABCDEF01);
    EXPECT_EQ(lipsync_sync_get_target_render(clock, 0xABCDEF01, &out), 1);
    // Many keys in one start slot: the table grows and keeps them all.
    for (uint64_t k = 1; k <= 100; k++) {
        target.rtp = uint32_t(k);
        // Every key k << 20 has its low 20 bits zero.
        lipsync_sync_set_target_render(clock, k << 20, &target);
    }
    for (uint64_t k = 1; k <= 100; k++) {
        ASSERT_EQ(lipsync_sync_get_target_render(clock, k << 20, &out), 0);
        EXPECT_EQ(out.rtp, k);
    }
    // Removes each key so the shared table does not carry entries into later tests.
    for (uint64_t k = 1; k <= 100; k++)
        lipsync_sync_clear_state(k << 20);
}

} // namespace
