/*
 * Table-driven checks of the decision helpers that turn throttle levels, picture sizes, bitrates
 * and pixel rates into limits and scores. Many cases sit on both sides of a threshold, such as
 * 352x288 and 353x288, so moving any threshold fails here.
 */
#include <gtest/gtest.h>

#include "media/media_common/misc/media_decisions.h"

namespace {

TEST(MediaDecisions, ThrottleLevels)
{
    // Levels below 1 give zero for both limits, and every level from 6 up gives the same values as
    // 6.
    struct { int level, macroblocks, rate; } cases[] = {
        {-3, 0, 0}, {0, 0, 0}, {1, 270000, 4000000}, {3, 69120, 1500000}, {6, 17280, 750000}, {9, 17280, 750000}};
    for (const auto& c : cases) {
        EXPECT_EQ(media_decisions_max_macroblocks_per_second_by_throttle_level(c.level), c.macroblocks) << c.level;
        EXPECT_EQ(media_decisions_max_bitrate_by_throttle_level(c.level), c.rate) << c.level;
    }
}

TEST(MediaDecisions, MinimumBitRates)
{
    // A frame one pixel wider or taller than a step moves to the next minimum rate. 1920x1088
    // still gets the 1920x1080 rate, and sizes up to 352x288, as well as 0x0, have no minimum.
    struct { int w, h, rate; } cases[] = {
        {352, 288, 0},        {353, 288, 250000},  {640, 360, 250000},  {641, 360, 400000},
        {1024, 576, 550000},  {1280, 720, 750000}, {1920, 1080, 1400000}, {1920, 1088, 1400000},
        {1920, 1089, 2200000}, {3840, 2160, 2200000}, {3840, 2161, 10000000}, {0, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(media_decisions_get_min_bit_rate(c.w, c.h), c.rate) << c.w << "x" << c.h;
}

TEST(MediaDecisions, ReduceResolution)
{
    // The size stays as it is when the bitrate reaches that size's minimum, and a zero width is
    // left alone. The 1280x720 at 100 case covers a bitrate far below any minimum.
    struct { int w, h, rate, want_w, want_h; } cases[] = {
        {1920, 1080, 1000000, 1280, 720},   // factor 0.6666667 in single precision
        {1920, 1080, 2000000, 1920, 1080},  // its minimum is 1400000
        {1280, 720, 300000, 640, 360},
        {1280, 720, 100, 424, 238},
        {0, 720, 100, 0, 720},
    };
    for (const auto& c : cases) {
        int w = c.w, h = c.h;
        media_decisions_reduce_resolution_by_bitrate(&w, &h, c.rate);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " at " << c.rate;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " at " << c.rate;
    }
}

TEST(MediaDecisions, CpuScoreAndBandwidth)
{
    // The minimum scales linearly with frame rate: halving 30 to 15 halves 5760 to 2880.
    EXPECT_FLOAT_EQ(media_decisions_min_cpu_by_resolution(1280, 720, 30), 5760.0f);
    EXPECT_FLOAT_EQ(media_decisions_min_cpu_by_resolution(1280, 720, 15), 2880.0f);
    EXPECT_FLOAT_EQ(media_decisions_score_resolution(1920, 1080, 0, 0, 30, 0, 0), 8294400.0f - 2073600.0f);
    EXPECT_FLOAT_EQ(media_decisions_score_resolution(3840, 2160, 1, 0, 0, 2, 0), 2500000.0f);
    EXPECT_FLOAT_EQ(media_decisions_score_resolution(3840, 2160, 0, 10, 15, 0, 40), 5000000.0f / 2);
    // A larger picture than the table's top wraps as an unsigned difference.
    EXPECT_GT(media_decisions_score_resolution(4096, 4096, 0, 0, 0, 0, 0), 4.0e9f);
    // 122879 and 122880 sit on both sides of the first step, and zero falls in the lowest band,
    // 50000.
    struct { float pps; int rate; } cases[] = {{0, 50000},        {122879, 50000},     {122880, 100000},
                                               {760320, 250000},  {3041280, 400000},   {6912000, 600000},
                                               {12648960, 800000}, {17694720, 1400000}, {27648000, 2000000}};
    for (const auto& c : cases)
        EXPECT_EQ(media_decisions_pixels_per_second_to_desired_bandwidth(c.pps), c.rate) << c.pps;
}

} // namespace
