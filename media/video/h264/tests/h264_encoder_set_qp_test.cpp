// Decision values of a QP: rounding and limits of the QP, every value per
// quality level against numbers worked out by hand from the formulas, the
// priority and static modifiers, the cost tables, and the fatal stop on a
// negative Intra8x8 trial threshold.
#include <gtest/gtest.h>

#include <cstring>

#include "media/video/h264/h264_encoder_set_qp.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"

namespace {

// Memset zeroes the whole tuning first, so every field not set below stays 0; the hand-worked
// expectations in the tests below are derived from the numbers set here.
h264_encoder_tuning test_tuning()
{
    h264_encoder_tuning t;
    memset(&t, 0, sizeof(t));
    t.global_thr_scale = 192;
    t.thr_4x4_luma_hq = 3296, t.thr_4x4_luma_mq = 3248, t.thr_4x4_luma_lq = 4468;
    t.thr_4x4_chroma_hq = 1152, t.thr_4x4_chroma_mq = 2272, t.thr_4x4_chroma_lq = 5306;
    t.thr_8x8_scale = 704;
    t.thr_fast_skip_hq = 9600, t.thr_fast_skip_mq = 8928, t.thr_fast_skip_lq = 13388, t.thr_fast_skip_min = 128;
    t.thr_very_fast_skip_hq = 4944, t.thr_very_fast_skip_mq = 4560, t.thr_very_fast_skip_lq = 6678;
    t.thr_very_fast_skip_min = 120;
    t.lambda_hq = 120, t.lambda_mq = 98, t.lambda_lq = 93;
    t.skip_bias_hq = 70, t.skip_bias_lq = 76;
    t.check_i4_sad_thr_p_mb_hq = 140, t.check_i4_sad_thr_p_mb_lq = 162;
    t.check_i8_sad_thr_p_mb_hq = 8, t.check_i8_sad_thr_p_mb_lq = 10;
    t.skip_i4_thr_multiplier = 160, t.skip_i8_thr_multiplier = 420;
    t.mv_linear_bias = 13;
    t.p8_filter_bias_hq = 60, t.p8_filter_bias_lq = 46, t.ph_filter_bias_hq = 14, t.ph_filter_bias_lq = 10;
    t.p8_select_bias_hq = 11, t.p8_select_bias_lq = 17, t.ph_select_bias_hq = 6, t.ph_select_bias_lq = 5;
    t.i16_bias_multiplier_hq = 81, t.i16_bias_multiplier_lq = 73, t.i16_bias_offset_hq = 23, t.i16_bias_offset_lq = 25;
    t.i8_bias_multiplier_hq = 34, t.i8_bias_multiplier_lq = 30, t.i8_bias_offset_hq = 22, t.i8_bias_offset_lq = 24;
    t.plane16_check_bias_multiplier = 128, t.plane16_check_bias_offset = 32;
    t.early_terminate_max_sad_hq = 135, t.early_terminate_max_sad_lq = 155;
    t.chroma_qp_index_offset = 1;
    t.i4_escape_0 = 256, t.i4_escape_1 = 256, t.i4_escape_2 = 256;
    return t;
}

// The slice points at the fixture's own tuning, so a test that edits tune changes what the next
// h264_encoder_set_qp call reads. One active reference keeps the reference-index costs zero.
struct SetQpTest : ::testing::Test
{
    h264_encoder_tuning tune = test_tuning();
    h264_encoder_slice slice{};
    void SetUp() override
    {
        slice.tune = &tune;
        slice.num_ref_idx_active = 1;
    }
};

// The expectations show half-up rounding (26.49 to 26, 26.5 to 27) and a range of 4 to 50.
// Desperation 1 lifts 20 to 36 but leaves 40, and desperation 2 gives 50.
TEST_F(SetQpTest, QpIsRoundedMovedByTheStripAndLimited)
{
    struct Case
    {
        float qp;
        // Strip column 4 with width 3 covers columns 4 to 6, so column 6 gives 30 - 1 = 29 and
        // columns 3 and 7 give 32. A value of 49.6 rounds to 50, plus 2 is 52, limited to 50; 4.4
        // inside the strip gives 3, raised to 4.
        int strip_column, strip_width, column, desperation;
        int expected;
    } cases[] = {
        {26.49f, 0, 0, 0, 0, 26}, {26.5f, 0, 0, 0, 0, 27}, {52.4f, 0, 0, 0, 0, 50}, {2.2f, 0, 0, 0, 0, 4},
        {20.0f, 0, 0, 0, 1, 36},  {40.0f, 0, 0, 0, 1, 40}, {10.0f, 0, 0, 0, 2, 50},
        // Inside the strip one finer, outside (either side) two coarser.
        {30.0f, 4, 3, 4, 0, 29},  {30.0f, 4, 3, 6, 0, 29}, {30.0f, 4, 3, 7, 0, 32}, {30.0f, 4, 3, 3, 0, 32},
        {49.6f, 4, 3, 0, 0, 50},  {4.4f, 4, 3, 5, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "qp " << c.qp << " column " << c.column << " desperation " << c.desperation);
        // Resetting decision_qp forces a full recomputation; otherwise a case that rounds to the
        // previous QP would keep the old values.
        slice.decision_qp = 0;
        slice.hq_strip_column = int16_t(c.strip_column);
        slice.hq_strip_width = int16_t(c.strip_width);
        slice.desperation = c.desperation;
        h264_encoder_set_qp(&slice, c.qp, false, false, false, c.column, false);
        EXPECT_EQ(slice.decision_qp, c.expected);
        // The div and mod parts come from the final limited QP, e.g. 29 gives 4 and 5.
        EXPECT_EQ(slice.qp_div6, c.expected / 6);
        EXPECT_EQ(slice.qp_mod6, c.expected % 6);
    }
}

// Rows give hand-worked values for QPs 10, 26 and 40. The last row sets both flags and gets the
// low-quality numbers, e.g. lambda 3146 rather than the 4060 of high quality.
TEST_F(SetQpTest, ValuesFollowQpAndQualityLevel)
{
    struct Case
    {
        int qp;
        bool hq, lq;
        int luma, chroma, luma8x8, fast, very_fast, lambda, skip_bias0, skip_bias32;
        int thr_i4[2], thr_i8[2];
        int mv0, mv5;
        int partition[4];
        int i16, i8, plane, early;
    } cases[] = {
        {10, true, false, 5, 1, 14, 128, 120, 126, 13, 1, {275, 687}, {15, 98}, 0, 7, {29, 6, 5, 2}, 25, 23, 95, 135},
        {10, false, false, 5, 3, 13, 128, 120, 103, 10, 1, {225, 562}, {12, 78}, 0, 7, {24, 5, 4, 2}, 25, 22, 83, 135},
        {10, false, true, 6, 9, 18, 128, 120, 98, 11, 1, {248, 620}, {15, 98}, 0, 7, {17, 3, 6, 1}, 26, 24, 81, 155},
        {26, true, false, 32, 12, 88, 128, 120, 804, 84, 11, {1758, 4395}, {100, 656}, 3, 26, {188, 43, 34, 18}, 38, 28, 434, 135},
        {26, false, false, 31, 25, 87, 128, 120, 656, 69, 9, {1435, 3587}, {82, 538}, 3, 22, {153, 35, 28, 15}, 35, 27, 360, 135},
        {26, false, true, 43, 58, 120, 131, 120, 623, 71, 9, {1576, 3940}, {97, 636}, 2, 21, {111, 24, 41, 12}, 36, 28, 343, 155},
        {40, true, false, 163, 35, 449, 475, 245, 4060, 427, 57, {8881, 22202}, {507, 3327}, 16, 115, {951, 222, 174, 95}, 103, 55, 2062, 135},
        {40, false, false, 160, 70, 442, 442, 226, 3315, 348, 46, {7251, 18127}, {414, 2716}, 13, 95, {776, 181, 142, 77}, 88, 49, 1689, 135},
        // The low-quality flag wins over the high-quality one.
        {40, true, true, 221, 165, 608, 663, 330, 3146, 359, 48, {7963, 19907}, {491, 3222}, 12, 90, {565, 122, 208, 61}, 81, 47, 1605, 155},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "qp " << c.qp << " hq " << c.hq << " lq " << c.lq);
        slice.decision_qp = 0;
        // Passing QP minus 0.3 checks that rounding brings each value back up to the integer, e.g.
        // 25.7 to 26.
        h264_encoder_set_qp(&slice, float(c.qp) - 0.3f, c.hq, c.lq, false, 0, false);
        EXPECT_EQ(slice.luma_threshold, c.luma);
        EXPECT_EQ(slice.chroma_threshold, c.chroma);
        EXPECT_EQ(slice.luma8x8_threshold, c.luma8x8);
        EXPECT_EQ(slice.fast_skip_threshold, c.fast);
        EXPECT_EQ(slice.very_fast_skip_threshold, c.very_fast);
        EXPECT_EQ(slice.lambda, c.lambda);
        EXPECT_EQ(slice.lambda8[7], c.lambda);
        EXPECT_EQ(slice.skip_bias[0], c.skip_bias0);
        EXPECT_EQ(slice.skip_bias[32], c.skip_bias32);
        EXPECT_EQ(slice.thr_i4[0], c.thr_i4[0]);
        EXPECT_EQ(slice.thr_i4[1], c.thr_i4[1]);
        EXPECT_EQ(slice.thr_i8[0], c.thr_i8[0]);
        EXPECT_EQ(slice.thr_i8[1], c.thr_i8[1]);
        EXPECT_EQ(slice.mv_cost[0], c.mv0);
        EXPECT_EQ(slice.mv_cost[5], c.mv5);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(slice.partition_bias[i], c.partition[i]) << i;
        EXPECT_EQ(slice.i16_bias, c.i16);
        EXPECT_EQ(slice.i8_bias, c.i8);
        EXPECT_EQ(slice.plane_check_margin, c.plane);
        EXPECT_EQ(slice.early_terminate_sad, c.early);
    }
}

// With the last flag set, each threshold comes out at two thirds of its medium value, truncated
// (160 to 106, 226 to 150). Early termination comes out at three halves (135 to 202).
TEST_F(SetQpTest, PriorityAndStaticLimitAdjustThresholds)
{
    // QP 40, medium: thresholds 160, 70, 442, 442, 226 and early termination 135.
    h264_encoder_set_qp(&slice, 40.0f, false, false, false, 0, true);
    EXPECT_EQ(slice.luma_threshold, 106);
    EXPECT_EQ(slice.chroma_threshold, 46);
    EXPECT_EQ(slice.luma8x8_threshold, 294);
    EXPECT_EQ(slice.fast_skip_threshold, 294);
    EXPECT_EQ(slice.very_fast_skip_threshold, 150);
    EXPECT_EQ(slice.early_terminate_sad, 202);

    slice.decision_qp = 0;
    // With the third boolean instead, only the fast-skip threshold rises by half (442 to 663).
    // Very-fast-skip and luma keep their medium values.
    h264_encoder_set_qp(&slice, 40.0f, false, false, true, 0, false);
    EXPECT_EQ(slice.fast_skip_threshold, 663);
    EXPECT_EQ(slice.very_fast_skip_threshold, 226);
    EXPECT_EQ(slice.luma_threshold, 160);
}

TEST_F(SetQpTest, UnchangedQpRecomputesNothing)
{
    h264_encoder_set_qp(&slice, 26.0f, true, false, false, 0, false);
    ASSERT_EQ(slice.lambda, 804);
    // Same rounded QP with other flags: the values stay those of the first call.
    h264_encoder_set_qp(&slice, 25.6f, false, true, true, 0, true);
    EXPECT_EQ(slice.lambda, 804);
    EXPECT_EQ(slice.early_terminate_sad, 135);
    h264_encoder_set_qp(&slice, 27.0f, true, false, false, 0, false);
    EXPECT_EQ(slice.decision_qp, 27);
    // QP 27 differs, so everything is recomputed: 120 * 964 = 115680, shifted right by 7, is 903.
    EXPECT_EQ(slice.lambda, (120 * 964) >> 7);
}

TEST_F(SetQpTest, EscapeCurveInterpolatesBetweenControlPoints)
{
    tune.i4_escape_0 = 200, tune.i4_escape_1 = 100, tune.i4_escape_2 = 300;
    h264_encoder_set_qp(&slice, 30.0f, false, false, false, 0, false);
    // The keys 200, 100 and 300 sit at entries 3, 7 and 11, with 256 at entry 15, and each span
    // between them is linear. Entries 3 to 7 fall by 25, 7 to 11 rise by 50, and 11 to 15 fall by
    // 11. Entries 0 to 3 step by 14, from 242 down to 200.
    const int expected[16] = {242, 228, 214, 200, 175, 150, 125, 100, 150, 200, 250, 300, 289, 278, 267, 256};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(slice.escape_curve[i], expected[i]) << i;
    // With all keys 256 the curve is flat.
    tune.i4_escape_0 = tune.i4_escape_1 = tune.i4_escape_2 = 256;
    // Reset, because QP 30 is unchanged and the new keys would otherwise not be read.
    slice.decision_qp = 0;
    h264_encoder_set_qp(&slice, 30.0f, false, false, false, 0, false);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(slice.escape_curve[i], 256) << i;
}

TEST_F(SetQpTest, CostTablesFollowLambdaAndReferenceCount)
{
    // QP 26 high quality: lambda 804, so one bit costs 3, three 9, five 16.
    struct Case
    {
        int refs;
        int cost[4];
    } cases[] = {{1, {0, 0, 0, 0}}, {2, {3, 3, 0, 0}}, {3, {3, 9, 9, 0}}, {4, {3, 9, 9, 16}}};
    // One bit at lambda 804 costs (804 + 128) >> 8 = 3, three bits cost 9 and five bits cost 16.
    // Entries at or past index refs are 0. With two references each index costs one bit; with
    // more, the costs follow the Exp-Golomb lengths 1, 3, 3, 5.
    for (const Case& c : cases) {
        slice.decision_qp = 0;
        slice.num_ref_idx_active = int16_t(c.refs);
        h264_encoder_set_qp(&slice, 26.0f, true, false, false, 0, false);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(slice.ref_idx_cost[i], c.cost[i]) << c.refs << " refs, index " << i;
    }
    // These are read after the loop, from the four-reference call; chroma modes 0 to 3 cost the
    // same lengths 1, 3, 3, 5.
    EXPECT_EQ(slice.chroma_mode_bias[0], 3);
    EXPECT_EQ(slice.chroma_mode_bias[1], 9);
    EXPECT_EQ(slice.chroma_mode_bias[2], 9);
    EXPECT_EQ(slice.chroma_mode_bias[3], 16);
    // Code lengths 1, 3, 5, 5, 7 (v = 0, 1, 2, 3, 4), 17 at 255, plus 13/16 per quarter sample.
    const int v[] = {0, 1, 2, 3, 4, 255};
    const int bits[] = {1, 3, 5, 5, 7, 17};
    // The lengths are those of the signed Exp-Golomb code. For v = 255: (17 * 804 + 128) >> 8 =
    // 53, plus (13 * 255) >> 4 = 207, gives 260; the 13 is mv_linear_bias.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(slice.mv_cost[v[i]], ((bits[i] * 804 + 128) >> 8) + ((13 * v[i]) >> 4)) << v[i];
}

using SetQpDeathTest = SetQpTest;

TEST_F(SetQpDeathTest, NegativeIntra8x8ThresholdStops)
{
    // A negative high-quality base makes the plain threshold negative, and the expected message
    // names thr_i8[1].
    tune.check_i8_sad_thr_p_mb_hq = -1;
    EXPECT_DEATH(h264_encoder_set_qp(&slice, 26.0f, true, false, false, 0, false), "slice->thr_i8\\[1\\]>=0");
    tune.skip_i8_thr_multiplier = 0; // the skip-like threshold is 0, the plain one still negative
    EXPECT_DEATH(h264_encoder_set_qp(&slice, 26.0f, true, false, false, 0, false), "slice->thr_i8\\[0\\]>=0");
    // A zero threshold is allowed.
    tune.check_i8_sad_thr_p_mb_hq = 0;
    // A zero base passes the check, and thr_i8[0] comes out 0.
    h264_encoder_set_qp(&slice, 26.0f, true, false, false, 0, false);
    EXPECT_EQ(slice.thr_i8[0], 0);
}

} // namespace
