// The output resolution chooser: period rounding, the recorder's single
// concrete choice, derived candidates, limit box, throttle pick-up and the
// picture interval.
#include "media/video/video_compose/video_compose_resolution_chooser.h"

#include <gtest/gtest.h>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/media_decisions.h"
#include "media/video/include/video_connection.h"
#include "media/video/video_compose/tests/compose_test_env.h"

namespace {

// Each test gets a fresh chooser named "comp" on the default block allocator, with its trace
// routed into log, so expected trace lines begin with "comp res chooser".
class Chooser : public testing::Test
{
protected:
    void SetUp() override
    {
        c = video_compose_resolution_chooser_create(zq_media_get_default_block_allocator(), "comp");
        ASSERT_NE(c, nullptr);
        video_compose_resolution_chooser_set_trace(c, &log.stuff);
    }
    void TearDown() override { video_compose_resolution_chooser_destroy(c); }

    // Argument order differs from the call: fixed sits sixth here but is passed last, and the two
    // literal false flags between single and par are never varied by these tests.
    const resolution_choice_result_t* choose(int a, int b, int fp = 3000, int throttle = 0, bool single = true,
                                             bool fixed = false, aspect_ratio_t par = {1, 1})
    {
        return video_compose_resolution_chooser_choose(c, a, b, fp, throttle, single, false, false, par, fixed);
    }
    // Counts the candidate list as left by the most recent choose, read directly from the
    // chooser's fields.
    int candidate_count()
    {
        int n = 0;
        for (choice_entry_t* e = c->candidates; e != nullptr; e = e->next)
            n++;
        return n;
    }

    TraceLog log;
    video_compose_resolution_chooser_t* c = nullptr;
};

TEST(ChooserPeriods, RoundingRules)
{
    const struct
    {
        int64_t f;
        uint32_t nearest, not_faster;
    } cases[] = {
        {1550, 1500, 1800}, {3006, 3003, 3003}, {3000, 3000, 3000}, {1, 1500, 1500},     {2400, 1800, 3000},
        {3604, 3600, 3600}, {3606, 3600, 6000}, {40000, 45000, 45000}, {50000, 45000, 45000}, {30000, 30000, 30000},
    };
    // Each period is rounded both ways: 1550 is nearest 1500, but 1500 is faster than asked so
    // not_faster gives 1800; yet 3604 and 3006 still round down, so not_faster tolerates a few
    // ticks, while 3606 already jumps to 6000.
    for (const auto& k : cases) {
        EXPECT_EQ(video_compose_round_period_nearest(k.f), k.nearest) << k.f;
        EXPECT_EQ(video_compose_round_period_not_faster(k.f), k.not_faster) << k.f;
    }
}

TEST_F(Chooser, NoCandidatesGivesCif)
{
    // With no candidate added, CIF at a 12:11 pixel aspect is returned, keeping the input period
    // of 6000 and a picture interval of 0.
    const resolution_choice_result_t* r = choose(1280, 720, 6000);
    EXPECT_EQ(r->width, 352u);
    EXPECT_EQ(r->height, 288u);
    EXPECT_EQ(r->par_num, 12);
    EXPECT_EQ(r->par_den, 11);
    EXPECT_EQ(r->frame_period, 6000u);
    EXPECT_EQ(r->max_mbps, 12000u);
    EXPECT_EQ(r->picture_interval, 0);
}

// The recorder's one concrete choice: not standard, so every candidate is
// rejected and the first one stands, at the choice's own period.
TEST_F(Chooser, RecorderChoiceAlwaysWins)
{
    video_resolution_choice_t ch = {};
    ch.width = 1280;
    ch.height = 720;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(c, &ch);
    EXPECT_TRUE(log.has("comp res chooser add choice w=1280 h=720 mpi=1"));
    const int inputs[][3] = {{640, 480, 3000}, {1920, 1080, 1500}, {128, 72, 6000}, {3840, 2160, 3003}};
    for (const auto& in : inputs) {
        // Single and fixed are both set; each input, whatever its size or period, must still yield
        // the added 1280x720 at 3000.
        const resolution_choice_result_t* r = choose(in[0], in[1], in[2], 0, true, true);
        EXPECT_EQ(r->width, 1280u);
        EXPECT_EQ(r->height, 720u);
        EXPECT_EQ(r->frame_period, 3000u);
        EXPECT_EQ(r->picture_interval, 1);   // fixed frame rate: mpi
        EXPECT_EQ(r->status, 0);
    }
    EXPECT_TRUE(log.has("comp res chooser new res 1280x720:3000:1"));
}

TEST_F(Chooser, PictureIntervalStretchesWithoutFixedFrameRate)
{
    video_resolution_choice_t ch = {};
    ch.width = 640;
    ch.height = 360;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(c, &ch);
    // The input period 12000 over the choice's 3000 gives a picture interval of 4.
    EXPECT_EQ(choose(640, 360, 12000)->picture_interval, 4);
    // The fixed-frame-rate flag is no input of the key: a new input brings it in.
    EXPECT_EQ(choose(640, 362, 12000, 0, true, true)->picture_interval, 1);
    // Back at the choice's own period, the interval drops to 1.
    EXPECT_EQ(choose(640, 360, 3000)->picture_interval, 1);
}

TEST_F(Chooser, LimitsOnlyChoiceExpandsAndPicksTheSmallestCoveringSize)
{
    video_resolution_choice_t ch = {};
    ch.max_fs = 8160;          // 1080p
    ch.max_mbps = 8160 * 60;   // 60 fps at 1080p
    ch.max_br = 6000000;
    video_compose_resolution_chooser_add(c, &ch);
    video_compose_resolution_chooser_bit_rate_hint(c, 20000000);
    const resolution_choice_result_t* r = choose(1280, 720);
    // Every table row up to 8160 macroblocks (all but 1920x1200, 1440p and 2160p), nothing derived.
    EXPECT_EQ(candidate_count(), 40);
    EXPECT_EQ(r->width, 1280u);
    EXPECT_EQ(r->height, 720u);
    EXPECT_EQ(r->frame_period, 3000u);
    EXPECT_EQ(r->picture_interval, 1);
    // 1000x700 is no table size; the smallest candidate that covers it is 1024x768.
    r = choose(1000, 700);
    EXPECT_EQ(r->width, 1024u);
    EXPECT_EQ(r->height, 768u);
    // A max_mbps of 8160 × 60 = 489600 covers a full 8160-macroblock picture at period 1500, that
    // is 90000 / 1500 = 60 per second, so 1080p keeps the faster period.
    r = choose(1920, 1080, 1500);
    EXPECT_EQ(r->width, 1920u);
    EXPECT_EQ(r->frame_period, 1500u);
}

TEST_F(Chooser, SmallLimitLeavesOnlyTheSourceCandidate)
{
    video_resolution_choice_t ch = {};
    ch.max_fs = 98;
    ch.match_source = 1;
    ch.max_mbps = 10000;
    video_compose_resolution_chooser_add(c, &ch);
    choose(640, 480);
    // Only the match_source candidate survives the max_fs of 98, and it carries no period of its
    // own.
    ASSERT_EQ(candidate_count(), 1);
    EXPECT_TRUE(c->candidates->choice.match_source);
    EXPECT_EQ(c->candidates->choice.frame_period, 0u);
}

TEST_F(Chooser, LimitBoxFromHintsAndBackChannel)
{
    // A 0x0 display hint leaves the box inactive at its 4096 default width.
    video_compose_resolution_chooser_display_size_hint(c, 0, 0);
    EXPECT_FALSE(c->display_limit_active);
    EXPECT_EQ(c->limit_width, 4096);
    video_backchannel_data_t bc = {};
    bc.max_size_present = 1;
    bc.max_width = 1280;
    bc.max_height = 720;
    video_compose_resolution_chooser_set_backchannel_data(c, &bc);
    EXPECT_TRUE(c->display_limit_active);
    EXPECT_EQ(c->limit_width, 1280);
    // Same area as the back channel: the back channel's size stands.
    video_compose_resolution_chooser_display_size_hint(c, 720, 1280);
    EXPECT_EQ(c->limit_width, 1280);
    EXPECT_EQ(c->limit_height, 720);
    video_compose_resolution_chooser_display_size_hint(c, 640, 360);
    EXPECT_EQ(c->limit_width, 640);
    // A null chooser must be tolerated; only the absence of a crash is checked.
    video_compose_resolution_chooser_set_backchannel_data(nullptr, &bc);   // ignored
}

TEST_F(Chooser, ThrottleChangeNoticedOnEvery32ndCall)
{
    video_resolution_choice_t ch = {};
    ch.max_fs = 8160;
    ch.max_mbps = 8160 * 60;
    video_compose_resolution_chooser_add(c, &ch);
    choose(1280, 720, 3000, 0);   // call 0 rebuilds
    const int level = 5;
    // Calls 1 to 31 pass the new level but the chooser still reports 0; only the 32nd call after
    // the rebuild picks it up.
    for (int i = 1; i < 32; i++) {
        choose(1280, 720, 3000, level);
        EXPECT_EQ(c->throttle_level, 0) << i;
    }
    choose(1280, 720, 3000, level);
    EXPECT_EQ(c->throttle_level, level);
    const int limit = media_decisions_max_macroblocks_per_second_by_throttle_level(level);
    // A level with no macroblock limit (0) skips the per-candidate check.
    if (limit != 0)
        for (choice_entry_t* e = c->candidates; e != nullptr; e = e->next)
            EXPECT_LE(e->choice.max_mbps, uint32_t(limit));
}

TEST_F(Chooser, UnchangedInputsAreNotRecomputed)
{
    video_resolution_choice_t ch = {};
    ch.width = 640;
    ch.height = 360;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(c, &ch);
    choose(640, 360);
    // Poking the cached result detects recomputation: an identical call must leave 100 in place,
    // and a changed input height of 362 must rebuild it to 360.
    c->current_best_result.height = 100;   // would be redone if dirty
    choose(640, 360);
    EXPECT_EQ(c->current_best_result.height, 100u);
    choose(640, 362);
    EXPECT_EQ(c->current_best_result.height, 360u);
}

} // namespace

namespace {

TEST_F(Chooser, DisplayCandidatesFitTheLimitBox)
{
    video_resolution_choice_t ch = {};
    ch.max_fs = 8160;
    ch.max_mbps = 8160 * 30;
    ch.match_display = 1;
    video_compose_resolution_chooser_add(c, &ch);
    video_compose_resolution_chooser_display_size_hint(c, 800, 600);
    const resolution_choice_result_t* r = choose(1280, 720);
    // The 800x600 box admits the display-derived 800x450 for a 16:9 source.
    EXPECT_EQ(r->width, 800u);
    EXPECT_EQ(r->height, 450u);
    // Without the box the display candidates take no part.
    video_compose_resolution_chooser_display_size_hint(c, 0, 0);
    r = choose(1280, 720);
    EXPECT_EQ(r->width, 1280u);
    EXPECT_EQ(r->height, 720u);
}

TEST_F(Chooser, AspectPreferencePushesOtherShapesBack)
{
    video_resolution_choice_t ch = {};
    ch.max_fs = 8160;
    ch.max_mbps = 8160 * 30;
    video_compose_resolution_chooser_add(c, &ch);
    video_compose_resolution_chooser_bit_rate_hint(c, 20000000);
    video_compose_resolution_chooser_dar_preference(c, true, false);   // 4:3
    // Single is false here; the displayed aspect is width × par_num over height × par_den, allowed
    // 0.12 off the preferred shape.
    const resolution_choice_result_t* r = choose(1280, 720, 3000, 0, false);
    EXPECT_NEAR(double(r->width) * r->par_num / (double(r->height) * r->par_den), 4.0 / 3.0, 0.12);
    video_compose_resolution_chooser_dar_preference(c, true, true);   // 16:9
    // The height moves to 722 so the inputs differ and the chooser recomputes under the new
    // preference.
    r = choose(1280, 722, 3000, 0, false);
    EXPECT_NEAR(double(r->width) * r->par_num / (double(r->height) * r->par_den), 16.0 / 9.0, 0.12);
}

} // namespace
