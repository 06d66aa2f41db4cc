// Rate control: transmit credit, frame budgets by layer and IDR choice, the
// superblock model and its QP corrections, fixed-QP offsets and the
// configuration checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/misc/media_decisions.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/video/h264/h264_encoder_ratecontrol.h"

namespace {

constexpr double kLogStep = 0.1133286895644778;

// Owns one rate-control instance for a test's scope: it is created on construction and destroyed
// when the test leaves the scope, and -> reaches its fields directly.
struct Rc
{
    h264_encoder_ratecontrol_t* rc;
    explicit Rc(rtp_packet_builder* pb = nullptr) : rc(h264_encoder_ratecontrol_create(pb, "enc")) {}
    ~Rc() { h264_encoder_ratecontrol_destroy(rc); }
    h264_encoder_ratecontrol_t* operator->() { return rc; }
};

// 1280x720 with superblocks of 20 macroblocks: 4 per row, 180 in all.
void start_720p(h264_encoder_ratecontrol_t* rc, bool idr, int layer = 0, bool hq = false, bool tolerant = false,
                uint32_t period = 3000)
{
    h264_encoder_ratecontrol_start_frame(rc, 1280, 720, idr, false, tolerant, hq, layer, false, 20, period);
}

// Defaults before any interval is added or any configuration is made.
TEST(H264EncoderRatecontrol, CreationValues)
{
    Rc rc;
    ASSERT_NE(rc.rc, nullptr);
    EXPECT_DOUBLE_EQ(rc->average_frame_interval, 0.0333);
    EXPECT_EQ(rc->base_qp, 47);
    EXPECT_EQ(rc->configured_target_bitrate, 1000000);
    EXPECT_EQ(rc->layer_count, 1u);
    EXPECT_FALSE(h264_encoder_ratecontrol_fixed_qp_mode(rc.rc));
    EXPECT_EQ(rc->qp_scale[0], 1.0);
    // The scale table is 1.12 to the power of the QP computed in float, so the expected value is
    // built the same way to compare exactly.
    EXPECT_EQ(rc->qp_scale[51], double(powf(1.12f, 51.0f)));
}

TEST(H264EncoderRatecontrol, FirstIdrStartsWithThreeFramesOfCreditAndItsBudget)
{
    Rc rc;
    // The first interval sets bits_per_frame to 0.0333 s at 1 Mbit/s = 33300 bits, puts credit and
    // target at three frames (99900) and the maximum at five (166500).
    h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
    const double bpf = 0.0333 * 1e6;
    EXPECT_DOUBLE_EQ(rc->bits_per_frame, bpf);
    EXPECT_DOUBLE_EQ(h264_encoder_ratecontrol_bit_buffer_fullness(rc.rc), 3 * bpf);
    EXPECT_DOUBLE_EQ(h264_encoder_ratecontrol_current_target_buffer_level(rc.rc), 3 * bpf);
    EXPECT_DOUBLE_EQ(rc->max_buffer_level, 5 * bpf);
    start_720p(rc.rc, true);
    EXPECT_EQ(rc->superblock_count, 180);
    EXPECT_EQ(rc->layer_slot, 0);
    // An IDR's budget is 2 frames plus the default IDR offset of 2.5 (see IdrOffsets): 4.5 * 33300
    // = 149850 bits.
    EXPECT_DOUBLE_EQ(rc->frame_target_bits, (2.0 + 2.5) * bpf);
    // The start QP spreads the 180 initial models of 44117 over the budget: ln(180 * 44117 /
    // 149850) / kLogStep, about 35.
    const double qp = std::log(180 * 44117.0 / rc->frame_target_bits) / kLogStep;
    EXPECT_DOUBLE_EQ(rc->base_qp, qp);
    EXPECT_DOUBLE_EQ(rc->current_qp, qp);
    EXPECT_EQ(rc->model_rate, 1.0);
    EXPECT_EQ(rc->error_scale, 0.5);
    // Each superblock's weight is its model's share of the sum, here 1/180.
    EXPECT_DOUBLE_EQ(rc->mb_data[0].weight, 44117.0 / (180 * 44117.0));
}

TEST(H264EncoderRatecontrol, IdrBudgetIsCappedAtHalfASecondUnlessLatencyTolerant)
{
    for (bool tolerant : {false, true}) {
        Rc rc;
        // A 0.2 s interval makes a frame worth 200000 bits, so the IDR budget of 900000 lies
        // between half a second (500000) and a whole second of bits.
        rc->average_frame_interval = 0.2;
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.2, 0, false, 0);
        start_720p(rc.rc, true, 0, false, tolerant);
        // 4.5 times 0.2 s of bits exceeds half a second of bits, not a whole one.
        EXPECT_DOUBLE_EQ(rc->frame_target_bits, tolerant ? 4.5 * 0.2e6 : 5e5);
    }
}

TEST(H264EncoderRatecontrol, IdrOffsets)
{
    struct Case
    {
        uint8_t quality;
        uint8_t override;
        uint32_t percent;
        double offset;
    };
    // Without the override the quality picks the offset: 0 gives 2.5, 1 gives 7, 2 gives 0. With
    // it the quality is ignored and the offset is percent / 100 up to 10: 150 gives 1.5, 1000 and
    // 5000 both give 10.
    const Case cases[] = {{0, 0, 0, 2.5}, {1, 0, 0, 7.0}, {2, 0, 0, 0.0},     {0, 1, 150, 1.5},
                          {0, 1, 0, 0.0}, {2, 1, 5000, 10.0}, {1, 1, 1000, 10.0}};
    for (const Case& c : cases) {
        Rc rc;
        video_encoder_ratecontrol_parameters_t p{};
        p.idr_quality = c.quality;
        p.idr_multiplier_override = c.override;
        p.idr_multiplier_percent = c.percent;
        h264_encoder_ratecontrol_configure(rc.rc, &p);
        EXPECT_DOUBLE_EQ(h264_encoder_ratecontrol_idr_multiplier_offset(rc.rc), c.offset)
            << int(c.quality) << " " << c.percent;
    }
}

TEST(H264EncoderRatecontrol, InvalidIdrQualityAndBufferModeAreLoggedAndIgnored)
{
    Rc rc;
    video_encoder_ratecontrol_parameters_t p{};
    p.idr_quality = 1;
    p.buffer_mode = 1;
    p.idr_multiplier_override = 1;
    p.idr_multiplier_percent = 300;
    p.target_bitrate = 500000;
    // The first configuration holds only valid values and becomes the state the second one must
    // leave alone.
    h264_encoder_ratecontrol_configure(rc.rc, &p);
    EXPECT_EQ(rc->idr_quality, 1);
    EXPECT_EQ(rc->buffer_mode, 1);

    // Log output goes to a temporary file so the warnings can be read back and matched.
    FILE* f = tmpfile();
    zq_media_log_enable(4, 4);
    zq_media_log_set_printf(true, f);
    p = {};
    p.idr_quality = 3;
    p.buffer_mode = 2;
    h264_encoder_ratecontrol_configure(rc.rc, &p);
    // Printing is switched off before the file is rewound and read, so no later log line lands in
    // it.
    zq_media_log_set_printf(false, nullptr);
    rewind(f);
    char text[1024] = {};
    // At most 1023 bytes are read, keeping the zeroed last byte as the string terminator for
    // strstr.
    fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    EXPECT_NE(strstr(text, "enc ignoring invalid idr quality : 3"), nullptr) << text;
    EXPECT_NE(strstr(text, "enc ignoring invalid buffer mode : 2"), nullptr) << text;
    EXPECT_EQ(rc->idr_quality, 1);
    // The second call's zero override and zero percent also leave the earlier values in place.
    EXPECT_TRUE(rc->idr_multiplier_override);
    EXPECT_EQ(rc->idr_multiplier_percent, 300u);
    EXPECT_EQ(rc->buffer_mode, 1);
    EXPECT_EQ(rc->configured_target_bitrate, 500000) << "a zero bitrate keeps the configured one";
    EXPECT_EQ(rc->fixed_qp, 0);
}

// Ends one IDR so that later credit is no longer reset to the target.
void end_first_idr(h264_encoder_ratecontrol_t* rc)
{
    h264_encoder_ratecontrol_add_bits(rc, 0.0333, 0, false, 0);
    start_720p(rc, true);
    h264_encoder_ratecontrol_end_frame(rc);
    // The IDR's end is counted in layer 0's statistics.
    ASSERT_EQ(rc->layer_stats[0].frames, 1u);
}

TEST(H264EncoderRatecontrol, CreditAfterTheFirstIdr)
{
    {
        // Same bitrate: interval credit is added, limited to the maximum.
        Rc rc;
        end_first_idr(rc.rc);
        // Bits recorded for the frame are kept until the next interval's credit is computed.
        h264_encoder_ratecontrol_record_frame_bits(rc.rc, 50000);
        EXPECT_DOUBLE_EQ(rc->recorded_frame_bits, 50000);
        const double before = rc->buffer_fullness;
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
        EXPECT_DOUBLE_EQ(rc->buffer_fullness, before + 0.0333 * 1e6);
        // Twenty more intervals of 33300 would pass the five-frame maximum, so the credit stops
        // there.
        for (int i = 0; i < 20; i++)
            h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
        EXPECT_DOUBLE_EQ(rc->buffer_fullness, rc->max_buffer_level);
    }
    {
        // A bitrate change clamps the credit into half the target to the target.
        Rc rc;
        end_first_idr(rc.rc);
        // After 1 Mbit spent, the credit at the new 2 Mbit/s lands on the lower bound, half the
        // target, truncated to whole bits.
        h264_encoder_ratecontrol_record_frame_bits(rc.rc, 1e6);
        h264_encoder_ratecontrol_set_bitrate(rc.rc, 2000000, 0);
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
        EXPECT_DOUBLE_EQ(rc->buffer_fullness, std::trunc(rc->target_buffer_level / 2));
        // A negative record of 1e7 bits pushes the credit over the upper bound, so it lands on the
        // target.
        h264_encoder_ratecontrol_record_frame_bits(rc.rc, -1e7);
        h264_encoder_ratecontrol_set_bitrate(rc.rc, 1000000, 0);
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
        EXPECT_DOUBLE_EQ(rc->buffer_fullness, std::trunc(rc->target_buffer_level));
    }
    {
        // A change made by the cap is not a configuration change: credit is added.
        Rc rc;
        end_first_idr(rc.rc);
        h264_encoder_ratecontrol_record_frame_bits(rc.rc, 1e6);
        const double before = rc->buffer_fullness;
        // A cap below the configured rate lowers the target rate, and this interval adds 0.0333 *
        // 300000 = 9990 bits instead of being clamped like a configuration change.
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, true, 300000);
        EXPECT_EQ(h264_encoder_ratecontrol_current_target_bitrate(rc.rc), 300000);
        EXPECT_DOUBLE_EQ(rc->buffer_fullness, before + 0.0333 * 300000);
        // A cap above the bitrate changes nothing.
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, true, 5000000);
        // A cap above the configured 1 Mbit/s leaves the configured rate as the target.
        EXPECT_EQ(h264_encoder_ratecontrol_current_target_bitrate(rc.rc), 1e6);
    }
    {
        // The throttle level lowers the bitrate to its maximum when that is lower.
        Rc rc;
        // The configured rate is set far above any throttle maximum, so the throttle's value must
        // win.
        rc->configured_target_bitrate = 1e9;
        int level = 1;
        // The first level from 1 to 19 with a positive maximum is used, so the test doesn't depend
        // on which levels carry one.
        while (level < 20 && media_decisions_max_bitrate_by_throttle_level(level) <= 0)
            level++;
        const int level_max = media_decisions_max_bitrate_by_throttle_level(level);
        ASSERT_GT(level_max, 0);
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, level, false, 0);
        EXPECT_EQ(h264_encoder_ratecontrol_current_target_bitrate(rc.rc), double(level_max));
    }
}

TEST(H264EncoderRatecontrol, IntervalSampleIsLimitedAndAveraged)
{
    Rc rc;
    h264_encoder_ratecontrol_add_bits(rc.rc, 10.0, 0, false, 0);
    // The 10 s sample is limited to five average intervals (0.1665 s) and then blended 0.9 old to
    // 0.1 new: 0.02997 + 0.01665 = 0.04662 s.
    EXPECT_DOUBLE_EQ(h264_encoder_ratecontrol_average_frame_interval(rc.rc), 0.9 * 0.0333 + 0.1 * 5 * 0.0333);
}

TEST(H264EncoderRatecontrol, RemoveBitsStopsAtMinusHalfTheBitrate)
{
    Rc rc;
    h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
    h264_encoder_ratecontrol_remove_bits(rc.rc, 1e12);
    // The floor is minus half the 1 Mbit/s rate, however many bits are removed.
    EXPECT_EQ(rc->buffer_fullness, -500000);
    // Both calls take a null handle; the test only requires that they return.
    h264_encoder_ratecontrol_remove_bits(nullptr, 5);
    h264_encoder_ratecontrol_record_frame_bits(nullptr, 5);
}

TEST(H264EncoderRatecontrol, FixedQpOffsets)
{
    struct Case
    {
        uint32_t fixed;
        bool idr, hq, prev_lq;
        int layer;
        uint32_t period;
        double qp;
    };
    // From a fixed QP of 30: an IDR or high-quality frame takes 2 less, a frame after a
    // low-quality one 1 more, layer 1 at period 3000 takes 4 more and at 1500 one more still,
    // layer 2 at 6000 takes 4 more. Results are held at 50 at most, and fixed QP 3 on an IDR gives
    // 2, not 1.
    const Case cases[] = {
        {30, true, false, false, 0, 3000, 28},  {30, false, true, false, 0, 3000, 28},
        {30, false, false, false, 0, 3000, 30}, {30, false, false, true, 0, 3000, 31},
        {30, false, false, false, 1, 3000, 34}, {30, false, false, false, 1, 1500, 35},
        {30, false, false, false, 2, 6000, 34}, {50, false, false, false, 1, 1500, 50},
        {3, true, false, false, 0, 3000, 2},    {30, true, false, true, 0, 3000, 29},
    };
    for (const Case& c : cases) {
        Rc rc;
        // A zero bitrate with a nonzero QP switches to fixed-QP mode.
        h264_encoder_ratecontrol_set_bitrate(rc.rc, 0, c.fixed);
        ASSERT_TRUE(h264_encoder_ratecontrol_fixed_qp_mode(rc.rc));
        h264_encoder_ratecontrol_start_frame(rc.rc, 320, 240, c.idr, false, false, c.hq, c.layer, c.prev_lq, 10,
                                             c.period);
        EXPECT_EQ(rc->base_qp, c.qp) << c.fixed << " idr " << c.idr << " layer " << c.layer << " " << c.period;
        // Fixed-QP frames build no superblock table.
        EXPECT_EQ(rc->mb_data, nullptr);
        // The slice QP is returned at float precision.
        EXPECT_EQ(float(h264_encoder_ratecontrol_slice(rc.rc)), float(c.qp));
    }
}

TEST(H264EncoderRatecontrol, EnteringFixedQpFreesTheTable)
{
    Rc rc;
    h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
    start_720p(rc.rc, true);
    ASSERT_NE(rc->mb_data, nullptr);
    // Switching to a fixed QP takes effect at the next frame start, which frees the table built
    // for the IDR.
    h264_encoder_ratecontrol_set_bitrate(rc.rc, 0, 25);
    start_720p(rc.rc, false);
    EXPECT_EQ(rc->mb_data, nullptr);
    h264_encoder_ratecontrol_superblock_end(rc.rc, 20, 0, 25, 100); // nothing to update
    h264_encoder_ratecontrol_end_frame(rc.rc);
    // A zero QP leaves fixed mode, and the next frame start rebuilds the table.
    h264_encoder_ratecontrol_set_bitrate(rc.rc, 0, 0);
    start_720p(rc.rc, false);
    EXPECT_NE(rc->mb_data, nullptr);
}

TEST(H264EncoderRatecontrol, SliceBitLimitRaisesTheQpFloor)
{
    for (bool fixed : {false, true}) {
        Rc rc;
        if (fixed)
            h264_encoder_ratecontrol_set_bitrate(rc.rc, 0, 30);
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
        start_720p(rc.rc, true);
        h264_encoder_ratecontrol_set_max_bits_per_slice(rc.rc, 8000);
        h264_encoder_ratecontrol_start_slice(rc.rc, 1000, 0, 10, 51);
        double qp = 0;
        // At the first column there is no floor.
        EXPECT_EQ(h264_encoder_ratecontrol_superblock_start(rc.rc, 0, 0, &qp, -1), !fixed);
        if (!fixed)
            h264_encoder_ratecontrol_superblock_end(rc.rc, 20, 0, 30, 4000);
        else
            rc->frame_bits = 4000;
        // Half the limit spent at a quarter of the row: 50 * 0.5 / 0.25, limited to 50.
        ASSERT_TRUE(h264_encoder_ratecontrol_superblock_start(rc.rc, 20, 0, &qp, -1));
        EXPECT_EQ(qp, 50);
        // A tenth spent at half the row: floor 10, below the fixed QP.
        rc->frame_bits = 800;
        // 800 of 8000 bits at column 40 of 80 gives 50 * 0.1 / 0.5 = 10, which the fixed QP 30
        // already exceeds.
        ASSERT_TRUE(h264_encoder_ratecontrol_superblock_start(rc.rc, 40, 0, &qp, -1));
        if (fixed)
            EXPECT_EQ(qp, 30);
        else
            EXPECT_GE(qp, 10);
    }
}

TEST(H264EncoderRatecontrol, SuperblockQpFollowsTheRunningError)
{
    struct Case
    {
        double r;  // error as a share of the frame budget
        double step;
        int roi;
        double roi_scale;
    };
    // step is the extra the QP gains beyond the log ratio: an error of 20 % adds 2, 40 % adds 5,
    // 60 % adds 9, 150 % adds 21, -30 % takes 3, 5 % either way nothing. An ROI level of 5 or -1
    // leaves the QP unscaled; 9 scales it by 0.9, 10 by 0.85, 17 by 0.8, 18 by 0.7.
    const Case cases[] = {
        {0.0, 0, -1, 1.0},     {0.05, 0, -1, 1.0},     {-0.05, 0, -1, 1.0}, {0.2, 2, -1, 1.0},
        {0.4, 5, -1, 1.0},     {0.6, 9, -1, 1.0},      {1.5, 21, -1, 1.0},  {-0.3, -3, -1, 1.0},
        {0.0, 0, 9, 0.9},      {0.0, 0, 10, 0.85},     {0.0, 0, 17, 0.8},   {0.0, 0, 18, 0.7},
        {0.0, 0, 5, 1.0},
    };
    for (const Case& c : cases) {
        Rc rc;
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
        start_720p(rc.rc, true);
        h264_encoder_ratecontrol_start_slice(rc.rc, 1000, 0, 0, 100);
        rc->error_bits = c.r * rc->frame_target_bits;
        const double e = rc->frame_target_bits * rc->error_scale;
        // The ratio is held to [0.5, 7]. For an error of 20 % of the budget with error_scale 0.5:
        // (0.2 + 0.5) / 0.5 = 1.4, ln 1.4 / kLogStep is about 2.97 steps, plus 2.
        const double ratio = std::min(std::max((rc->error_bits + e) / e, 0.5), 7.0);
        const double expected = (rc->base_qp + std::log(ratio) / kLogStep + c.step) * c.roi_scale;
        double qp = 0;
        ASSERT_TRUE(h264_encoder_ratecontrol_superblock_start(rc.rc, 20, 1, &qp, c.roi));
        EXPECT_NEAR(qp, expected, 1e-9) << c.r << " roi " << c.roi;
        EXPECT_EQ(rc->current_qp, qp);
    }
    // Clamped to the slice bounds; the slice start QP respects the minimum.
    Rc rc;
    h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
    start_720p(rc.rc, true);
    h264_encoder_ratecontrol_start_slice(rc.rc, 1000, 0, 40, 44);
    // The slice start QP is raised from the base of about 35 to the slice minimum of 40.
    EXPECT_EQ(h264_encoder_ratecontrol_slice(rc.rc), double(float(40)));
    // An error of twice the budget gives a ratio of 5, about 14 steps above the base, beyond the
    // maximum of 44.
    rc->error_bits = 2 * rc->frame_target_bits;
    double qp = 0;
    h264_encoder_ratecontrol_superblock_start(rc.rc, 0, 0, &qp, -1);
    EXPECT_EQ(qp, 44);
    // An error of -0.9 budgets makes the ratio negative, held at 0.5: about 6 steps down, below
    // the minimum of 40.
    rc->error_bits = -0.9 * rc->frame_target_bits;
    h264_encoder_ratecontrol_superblock_start(rc.rc, 0, 0, &qp, -1);
    EXPECT_EQ(qp, 40);
}

TEST(H264EncoderRatecontrol, ModelUpdateAndFrameStatistics)
{
    Rc rc;
    h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
    start_720p(rc.rc, true);
    const double target = rc->frame_target_bits;
    // Row 0: 4000 bits in the first superblock at QP 30, nothing in the others.
    h264_encoder_ratecontrol_superblock_end(rc.rc, 20, 0, 30, 4000);
    // The last argument is the frame's bits so far, so this superblock gets no new bits; the
    // column passed says which superblock ends.
    h264_encoder_ratecontrol_superblock_end(rc.rc, 40, 0, 30, 4000);
    // Column 80 ends superblock 3 and skips superblock 2, which gets no update.
    h264_encoder_ratecontrol_superblock_end(rc.rc, 80, 0, 32, 4000);
    EXPECT_DOUBLE_EQ(rc->mb_data[0].model[0], 4000 * double(powf(1.12f, 30.0f))) << "model_rate 1 in the first frame";
    EXPECT_EQ(rc->mb_data[1].model[0], 10.0) << "no bits: half the width in macroblocks";
    EXPECT_EQ(rc->mb_data[3].model[0], 10.0);
    EXPECT_EQ(rc->mb_data[3].qp[0], 32);
    EXPECT_EQ(rc->mb_data[2].model[0], 44117.0) << "a skipped superblock keeps its model";
    EXPECT_EQ(rc->spent_bits, 4000);
    // Three superblocks have ended, each predicted at 1/180 of the budget.
    EXPECT_DOUBLE_EQ(rc->predicted_bits, 3 * target / 180);
    EXPECT_DOUBLE_EQ(rc->error_bits, 4000 - 3 * target / 180);
    h264_encoder_ratecontrol_end_frame(rc.rc);
    EXPECT_EQ(rc->layer_frame_count[0], 1u);
    EXPECT_EQ(rc->layer_stats[0].bits, 4000);
    // The layer error is the budget's excess over the spent bits in percent.
    EXPECT_DOUBLE_EQ(rc->layer_stats[0].error, (target / 4000 - 1) * 100);
    double sum = 0;
    for (int i = 0; i < 180; i++)
        sum += rc->mb_data[i].model[0];
    EXPECT_DOUBLE_EQ(rc->layer_model_sum[0], sum);

    // A size change rebuilds the table and resets models and statistics.
    h264_encoder_ratecontrol_start_frame(rc.rc, 640, 360, true, false, false, false, 0, false, 20, 3000);
    // 640 / 16 = 40 columns make 2 superblocks of 20, and 360 / 16 rounds up to 23 rows: 46.
    EXPECT_EQ(rc->superblock_count, 2 * 23);
    EXPECT_EQ(rc->layer_frame_count[0], 0u);
    EXPECT_EQ(rc->layer_stats[0].frames, 0u);
    EXPECT_EQ(rc->mb_data[1].model[0], 44117.0);
    // The last superblock of a row of 40 macroblocks is 20 wide.
    h264_encoder_ratecontrol_superblock_end(rc.rc, 40, 0, 30, 0);
    EXPECT_EQ(rc->mb_data[1].model[0], 10.0);
}

TEST(H264EncoderRatecontrol, LearningRateByFramesEnded)
{
    // The model's learning rate falls with the frames ended in the slot (1, 0.5, three of 0.25,
    // then 0.1 in float), while error_scale rises from 0.5 to 1, 1.1 and 1.2.
    const double rates[12] = {1.0, 0.5, 0.25, 0.25, 0.25, double(0.1f), double(0.1f), double(0.1f), double(0.1f),
                              double(0.1f), double(0.1f), double(0.1f)};
    const double scales[12] = {0.5, 1.0, 1.1, 1.1, 1.1, 1.2, 1.2, 1.2, 1.2, 1.2, 1.2, 1.2};
    Rc rc;
    for (int f = 0; f < 12; f++) {
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
        start_720p(rc.rc, false);
        EXPECT_EQ(rc->layer_slot, 1);
        EXPECT_EQ(rc->model_rate, rates[f]) << f;
        EXPECT_EQ(rc->error_scale, scales[f]) << f;
        h264_encoder_ratecontrol_superblock_end(rc.rc, 20, 0, 30, 1000);
        h264_encoder_ratecontrol_end_frame(rc.rc);
    }
    // Frames of another slot start their own count.
    start_720p(rc.rc, true);
    // Slot 0 has ended no frame in this run, so its learning rate starts at 1.
    EXPECT_EQ(rc->model_rate, 1.0);
}

TEST(H264EncoderRatecontrol, LayerMultipliersAndUnequalFrameDelay)
{
    struct Case
    {
        bool variant;
        uint32_t layers;
        int layer;
        uint32_t period;
        bool hq;
        double multiplier;
    };
    // multiplier is the budget in frames: one layer gives 1, or 2 for high quality; two layers
    // give layer 0 1.68 at period 1500 and layer 1 0.6 at 3000, 0.75 at 6000; the variant tables
    // give other values.
    const Case cases[] = {
        {false, 1, 0, 3000, false, 1.0}, {false, 1, 0, 3000, true, 2.0},  {false, 2, 0, 1500, false, 1.68},
        {false, 2, 1, 3000, false, 0.6}, {false, 2, 1, 6000, false, 0.75}, {true, 2, 0, 3000, false, 1.43},
        {true, 3, 2, 3000, false, 0.45}, {false, 3, 2, 3000, false, 0.3},  {true, 4, 1, 3000, false, 1.1},
        {false, 4, 3, 1000, false, 0.3},
    };
    for (const Case& c : cases) {
        rtp_packet_builder_t pb;
        memset(&pb, 0, sizeof(pb));
        pb.pacing_bandwidth = 2000; // kbit/s
        Rc rc(&pb);
        h264_encoder_ratecontrol_configure_layers(rc.rc, c.layers, c.variant);
        rc->average_frame_interval = 0.2;
        h264_encoder_ratecontrol_add_bits(rc.rc, 0.2, 0, false, 0);
        h264_encoder_ratecontrol_start_frame(rc.rc, 320, 240, false, false, true, c.hq, c.layer, false, 10,
                                             c.period);
        // The budget is the multiplier times 0.2 s of bits (credit at its target).
        EXPECT_NEAR(rc->frame_target_bits, c.multiplier * 0.2e6, 1e-6) << c.layers << " " << c.layer;
        const int cls = h264_encoder_ratecontrol_frame_rate_class(c.period);
        const double two = h264_encoder_ratecontrol_layer_multiplier(c.variant, cls, 2, 1);
        // Periods are in 90 kHz ticks, so period / 90 is milliseconds; the delay is that times the
        // multiplier for arguments 2 and 1 minus 1, scaled by 1 Mbit/s over the 2 Mbit/s pacing.
        EXPECT_NEAR(h264_encoder_ratecontrol_unequal_frame_delay(rc.rc), c.period * (two - 1) / 90 * 1e6 / 2e6, 1e-9);
    }
    // Classes split at 3650 and 1825 ticks: 2 from 3650 up, 1 from 1825, otherwise 0.
    EXPECT_EQ(h264_encoder_ratecontrol_frame_rate_class(3650), 2);
    EXPECT_EQ(h264_encoder_ratecontrol_frame_rate_class(3649), 1);
    EXPECT_EQ(h264_encoder_ratecontrol_frame_rate_class(1825), 1);
    EXPECT_EQ(h264_encoder_ratecontrol_frame_rate_class(1824), 0);
}

TEST(H264EncoderRatecontrol, SlotBeyondTheLayerCountStillHasABudget)
{
    // A discardable frame of a one-layer stream has multiplier 0: its budget
    // is one bit, and the start QP stays finite.
    Rc rc;
    h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
    // Layer 1 is beyond a one-layer stream's count.
    start_720p(rc.rc, false, 1);
    EXPECT_EQ(rc->frame_target_bits, 1.0);
    // A one-bit budget drives the start QP to 50.
    EXPECT_EQ(rc->base_qp, 50);
    double qp = 0;
    h264_encoder_ratecontrol_start_slice(rc.rc, 1000, 0, 0, 51);
    ASSERT_TRUE(h264_encoder_ratecontrol_superblock_start(rc.rc, 0, 0, &qp, -1));
    // The superblock QP computed from that budget must stay a number.
    EXPECT_FALSE(std::isnan(qp));
}

TEST(H264EncoderRatecontrolDeathTest, OffGridSuperblocksAndTinyPicturesStop)
{
    // The threadsafe style runs each death statement in a freshly started test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(2, 1); // the media assertion prints on standard output
            Rc rc;
            h264_encoder_ratecontrol_add_bits(rc.rc, 0.0333, 0, false, 0);
            start_720p(rc.rc, true);
            double qp;
            h264_encoder_ratecontrol_superblock_start(rc.rc, 7, 2, &qp, -1);
        },
        "h264rc bad superblock start 7,2 w=80 bsz=20");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            Rc rc;
            h264_encoder_ratecontrol_start_frame(rc.rc, 8, 240, true, false, false, false, 0, false, 10, 3000);
        },
        "w>=16");
}

} // namespace
