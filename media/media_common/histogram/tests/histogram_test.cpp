/*
 * Google Test cases for the histogram, interval counts and jitter buffer, each driven through its
 * public functions with fields checked directly. Histograms come from the default block allocator.
 * The jitter buffer fixture starts with a null environment, underrun threshold 15 and minimum
 * target 20, and its helper feeds delays at 20 ms steps until the window count changes.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/media_common/histogram/histogram.h"
#include "media/media_common/histogram/interval_counts.h"
#include "media/media_common/histogram/jitter_buffer.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"

namespace {

histogram_t* make(float minimum, float maximum, float width)
{
    return histogram_create(zq_media_get_default_block_allocator(), minimum, maximum, width);
}

TEST(Histogram, BucketsAndPlacement)
{
    histogram_t* h = make(0, 100, 10);
    ASSERT_EQ(h->buckets, 10);
    // Each case runs on a cleared histogram. For 0..100 by 10, a value v goes to bucket floor((v +
    // 5) / 10), clamped to 0..9: 4.9 goes to 0, 5 to 1, and 97 and 1e6 to 9.
    struct { float value; int bucket; } cases[] = {{97, 9}, {-5, 0}, {0, 0}, {4.9f, 0}, {5, 1}, {54, 5}, {1e6f, 9}};
    for (const auto& c : cases) {
        histogram_reset(h);
        histogram_add(h, c.value, 2);
        for (int i = 0; i < h->buckets; i++)
            EXPECT_EQ(h->bucket[i], i == c.bucket ? 2.0f : 0.0f) << c.value;
        EXPECT_EQ(h->additions, 1);
        EXPECT_EQ(h->total, 2.0f);
    }
    histogram_destroy(h);
    // histogram_destroy ignores a null histogram.
    histogram_destroy(nullptr);
}

TEST(Histogram, CentilesNormalizeAndShift)
{
    // 10..30 by 2 gives 10 buckets centred at 10, 12, ... 28. Weight and total are set by hand
    // because histogram_get_centile reads the stored total.
    histogram_t* h = make(10, 30, 2);
    h->bucket[3] = 4;
    h->total = 4;
    EXPECT_EQ(histogram_get_centile(h, 0.5f), 16.0f);
    EXPECT_EQ(histogram_get_centile(h, 0.0f), 10.0f);
    // A total of 4 scales bucket 3 to 1.
    histogram_normalize(h);
    EXPECT_FLOAT_EQ(h->bucket[3], 1.0f);
    EXPECT_FLOAT_EQ(h->total, 1.0f);

    // 2.5 widths move the distribution by 3 buckets.
    histogram_reset(h);
    h->bucket[5] = 1;
    h->bucket[6] = 2;
    h->total = 3;
    histogram_shift_left(h, 2.5f * h->width);
    EXPECT_EQ(h->bucket[2], 1.0f);
    EXPECT_EQ(h->bucket[3], 2.0f);
    EXPECT_EQ(h->bucket[5], 0.0f);
    // The first bucket gathers what falls off the bottom.
    histogram_shift_left(h, 3 * h->width);
    EXPECT_EQ(h->bucket[0], 3.0f);
    // Twenty steps carry everything across the ten buckets into the last one.
    histogram_shift_right(h, h->width * 20);
    EXPECT_EQ(h->bucket[h->buckets - 1], 3.0f);
    EXPECT_EQ(h->bucket[0], 0.0f);
    histogram_destroy(h);

    // A zero-width range gets no buckets, and histogram_get_centile returns 0 for it.
    histogram_t* empty = make(5, 5, 1);
    EXPECT_EQ(empty->buckets, 0);
    EXPECT_EQ(histogram_get_centile(empty, 0.5f), 0.0f);
    histogram_destroy(empty);
}

TEST(Histogram, DumpPrintsTheDistribution)
{
    histogram_t* h = make(0, 100, 10);
    // 30 and 70 fall in buckets 3 and 7, so every centile at or below half of the total 2 is
    // bucket 3's centre, 30.
    histogram_add(h, 30, 1);
    histogram_add(h, 70, 1);
    testing::internal::CaptureStdout();
    histogram_dump(h);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("total is 2.000000 additions 2 range 0.000000->100.000000 buckets 10\n"), std::string::npos);
    EXPECT_NE(out.find("bucket 3 time 30.000000 weight 1.000000 sum 1.000000\n"), std::string::npos);
    EXPECT_NE(out.find("sum is 2.000000\n"), std::string::npos);
    EXPECT_NE(out.find("centile 0.025 = 30.000000\n"), std::string::npos);
    histogram_destroy(h);
}

TEST(IntervalCounts, Placement)
{
    interval_counts_t c;
    interval_counts_init(&c);
    // Before interval_counts_set_intervals, n is 0 and the add is ignored.
    interval_counts_add(&c, 5, 1);
    EXPECT_EQ(c.n, 0);
    const uint32_t bounds[] = {10, 20};
    interval_counts_set_intervals(&c, 3, bounds);
    // With bounds 10 and 20, a value equal to a bound stays below it, and the largest uint32 lands
    // in the top interval.
    struct { uint32_t value; int interval; } cases[] = {{10, 0}, {0, 0}, {15, 1}, {20, 1}, {25, 2}, {~0u, 2}};
    for (const auto& k : cases) {
        interval_counts_clear(&c);
        interval_counts_add(&c, k.value, 3);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(c.counts[i], i == k.interval ? 3u : 0u) << k.value;
    }
    // 9 exceeds INTERVAL_COUNTS_MAX, which turns counting off.
    interval_counts_set_intervals(&c, 9, bounds);
    EXPECT_EQ(c.n, 0);
    // One interval reads no bounds, so a null array works and every value counts in interval 0.
    interval_counts_set_intervals(&c, 1, nullptr);
    interval_counts_add(&c, 99, 2);
    EXPECT_EQ(c.counts[0], 2u);
}

class JitterBuffer : public testing::Test
{
protected:
    void SetUp() override { jitter_buffer_init(&jb, nullptr, 15, 20); }
    // Feeds one delay every 20 ms until a window closes; returns the samples fed.
    int close_window(float delay, float extra = 0, bool follow = false)
    {
        const int before = jb.windows;
        int n = 0;
        // The 1000-sample cap keeps a window that never closes from hanging the test.
        while (jb.windows == before && n < 1000) {
            jitter_buffer_poll(&jb, delay, 20, extra, follow);
            n++;
        }
        return n;
    }
    jitter_buffer_t jb;
};

TEST_F(JitterBuffer, FirstWindowOfLongDelaysResetsToTheTarget)
{
    // The minimum of 300 is above 110 and above twice the minimum target, so the first window
    // resets. The target is the candidate, which is the minimum target because min_delay is 0.
    EXPECT_EQ(close_window(300), 19);   // 19 x 20 ms reach 375 ms
    EXPECT_EQ(jb.state, JITTER_BUFFER_RESET);
    EXPECT_EQ(jb.run, 100);
    EXPECT_EQ(jb.target, 20.0f);
    jitter_buffer_report_t r;
    jitter_buffer_get_report(&jb, &r, false);
    EXPECT_EQ(r.last_window_min, 300.0f);
    EXPECT_EQ(r.last_window_average, 300.0f);
    EXPECT_EQ(r.total_elapsed, 380.0f);
}

TEST_F(JitterBuffer, DelayAtTheMaximumClosesAtOnce)
{
    jitter_buffer_set_max_delay(&jb, 200);
    // A delay equal to the maximum is not below it, so one sample closes the window. That window
    // also resets, since its minimum of 200 is above 110.
    EXPECT_EQ(close_window(200), 1);
    // The next window starts at 200 and receives 250, so its maximum exceeds max_delay.
    jitter_buffer_poll(&jb, 250, 20, 0, false);
    EXPECT_EQ(jb.windows, 2);
    EXPECT_EQ(jb.big_adjustments, 1);   // 250 above the maximum
}

TEST_F(JitterBuffer, ReduceIncreaseAndKeep)
{
    // Each window starts from the last delay of the one before, so every
    // change of level takes one window to show.
    close_window(30);
    close_window(30);
    // This window starts from 30, so its minimum is 30, inside 8..32, and the request is keep.
    close_window(100);
    EXPECT_EQ(jb.state, JITTER_BUFFER_KEEP);
    // From window 3 on: min delay 0, so the candidate is the minimum target 20 (margin 12).
    close_window(100);
    EXPECT_EQ(jb.state, JITTER_BUFFER_REDUCE);
    EXPECT_EQ(jb.run, 1);
    close_window(100);
    EXPECT_EQ(jb.run, 2);
    jitter_buffer_set_min_delay(&jb, 200);
    // The candidate is 200 with margin 12. The minimum of 100 carried over from the last window is
    // below 188, so the request is increase, and run restarts at 1 after the reductions.
    close_window(150);
    EXPECT_EQ(jb.state, JITTER_BUFFER_INCREASE);
    EXPECT_EQ(jb.run, 1);
    close_window(195);
    EXPECT_EQ(jb.run, 2);
    // 195 lies inside 188..212, so the request is keep and run returns to 0.
    close_window(195);
    EXPECT_EQ(jb.state, JITTER_BUFFER_KEEP);
    EXPECT_EQ(jb.run, 0);
    // follow: the candidate becomes extra + delay (100), so 60 asks for more.
    jitter_buffer_set_min_delay(&jb, 0);
    close_window(60, 40, true);
    close_window(60, 40, true);
    EXPECT_EQ(jb.state, JITTER_BUFFER_INCREASE);
    // Without follow the candidate falls back to 20, and a minimum of 60 is above 32.
    close_window(60, 40, false);
    EXPECT_EQ(jb.state, JITTER_BUFFER_REDUCE);
    jitter_buffer_report_t r;
    jitter_buffer_get_report(&jb, &r, true);
    // The reductions came from windows 4, 5 and 11, the increases from windows 6, 7, 9 and 10.
    EXPECT_EQ(r.reductions, 3);
    EXPECT_EQ(r.increases, 4);
    // The earlier call with reset zeroed the report.
    jitter_buffer_get_report(&jb, &r, false);
    EXPECT_EQ(r.reductions, 0);
}

TEST_F(JitterBuffer, WindowLengths)
{
    EXPECT_EQ(close_window(100, 60), 13);    // 250 ms when extra is beyond 50
    EXPECT_EQ(close_window(100, -60), 13);
    EXPECT_EQ(close_window(100), 19);        // 375 ms
    // With 20 samples a window of short delays runs to 750 ms.
    int n = 0;
    const int before = jb.windows;
    while (jb.windows == before) {
        // At 10 ms steps the window becomes 750 ms after 20 samples, and that length is reached at
        // sample 75.
        jitter_buffer_poll(&jb, 100, 10, 0, false);
        n++;
    }
    EXPECT_EQ(n, 75);
}

TEST_F(JitterBuffer, ReportStrings)
{
    // All 19 samples fall below the threshold of 15.
    close_window(10);   // underruns below 15
    char text[256];
    jitter_buffer_get_report_string(&jb, text, sizeof(text), true);
    EXPECT_STREQ(text, "AvgDelay 10\nMinDelay 10\nMaxDelay 10\nUnderruns 19\n");
    // Reset cleared underruns but not the last window's figures, and this window starts from the
    // last sample of 10.
    close_window(50);
    jitter_buffer_get_report_string(&jb, text, sizeof(text), false);
    EXPECT_STREQ(text, "AvgDelay 50\nMinDelay 10\nMaxDelay 50\n");   // the window started at 10
    for (int i = 0; i < 5; i++)
        close_window(90);
    jitter_buffer_get_report_string(&jb, text, sizeof(text), false);
    EXPECT_NE(std::string(text).find("DelayAdjust up 0 down 5\n"), std::string::npos);
    jitter_buffer_get_debug_string(&jb, text, sizeof(text));
    EXPECT_STREQ(text, "VJB: 90->90->90 BA 0\n");
    char tiny[8];
    EXPECT_EQ(jitter_buffer_get_report_string(&jb, tiny, sizeof(tiny), false), 8u);
}

} // namespace
