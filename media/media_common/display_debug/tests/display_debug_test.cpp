// Display statistics: registration limits, rates over a driven clock, the
// throttle's arithmetic and the report in the "display" debug slot.
#include <string>

#include <gtest/gtest.h>

#include "media/media_common/display_debug/zq_display_debug.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Microseconds returned by fake_clock once it is installed through zq_set_microsecond_clock_fn;
// starting at 1 s, the rates test advances it by hand so every rate window closes at a known call.
uint64_t g_now_us = 1000000;
uint64_t fake_clock()
{
    return g_now_us;
}

std::string debug_text()
{
    // The buffer is static so 64 KiB stays off the stack; tests search the returned text for
    // single lines rather than compare it whole.
    static char text[65536];
    zq_media_get_debug(text, sizeof(text));
    return text;
}

// Runs first: the refresh does nothing before any registration.
TEST(DisplayDebug, AaPeriodicBeforeRegistrationDoesNothing)
{
    zq_display_debug_periodic_tasks();
    EXPECT_EQ(debug_text().find("DPY"), std::string::npos);
    // Id -1 returns 100 before any record is touched.
    EXPECT_EQ(zq_display_debug_get_throttle(-1), 100);
}

TEST(DisplayDebug, EightDisplaysAtMost)
{
    int ids[MAX_DISPLAYS];
    for (int i = 0; i < MAX_DISPLAYS; i++) {
        ids[i] = zq_display_debug_register_display("screen");
        EXPECT_EQ(ids[i], i);
    }
    // The failed registration has already raised the display count shown in the report.
    int ninth = zq_display_debug_register_display("ninth");
    EXPECT_EQ(ninth, -1);
    zq_display_debug_deregister_display(&ninth);  // undo its count
    for (int& id : ids) {
        zq_display_debug_deregister_display(&id);
        EXPECT_EQ(id, -1);
    }
}

TEST(DisplayDebug, RatesThrottleAndReport)
{
    zq_set_microsecond_clock_fn(fake_clock);
    int d = zq_display_debug_register_display("local screen");
    ASSERT_GE(d, 0);
    // No timings: target 120, throttle stays at 100.
    EXPECT_EQ(zq_display_debug_get_throttle(d), 100);
    // 30 renders of 12500 us in 3 s: averages sum to 12500, target 100.
    for (int i = 0; i < 30; i++) {
        // The clock reaches 3.5 s at the 25th render, closing the first 2.5 s window at 10 fps;
        // the last five renders, up to 4 s, fall into the next window.
        g_now_us += 100000;
        zq_display_debug_update_display_stats(d, ZQ_DISPLAY_EVENT_RENDER, 1280, 720, 12500);
    }
    EXPECT_EQ(zq_display_debug_get_throttle(d), 100);
    // A heavy stage: target 10 moves 100 to 97.1875.
    for (int i = 0; i < 30; i++) {
        g_now_us += 100000;
        // The window closing at 6 s holds 5 renders (2 fps), 20 presents and 19 uploads. The
        // averages 12500 + 9000 + 200000 = 221500 us give a target of 1250000 / 221500 = 5, which
        // is raised to 10.
        zq_display_debug_update_display_stats(d, ZQ_DISPLAY_EVENT_PRESENT, 1280, 720, 9000);
        zq_display_debug_update_display_stats(d, ZQ_DISPLAY_EVENT_MAIN_UPLOAD, 1280, 720, 200000);
    }
    EXPECT_EQ(zq_display_debug_get_throttle(d), 97);

    testing::internal::CaptureStdout();
    zq_display_debug_update_display_stats(d, ZQ_DISPLAY_EVENT_PRESENT, 1280, 720, 15000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "present took 15.0ms\n");

    // This texture is freed again before deregistering, which asserts that none remain.
    zq_display_debug_update_display_stats(d, ZQ_DISPLAY_EVENT_TEXTURE_ALLOCATED, 2 * 1048576, 0, 0);
    zq_display_debug_update_display_stats(d, ZQ_DISPLAY_EVENT_RUNNING, 0, 0, 0);
    zq_display_debug_report_errors(d, 0x5);
    zq_display_debug_update_csc_debug(d, "bt709");
    zq_display_debug_periodic_tasks();
    const std::string text = debug_text();
    EXPECT_NE(text.find("DPY: 1 display(s)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DPY 0: local screen\n"), std::string::npos);
    EXPECT_NE(text.find("DPY 0: 1 tex (max 1) tex mem 2.00MB (max 2.00MB)\n"), std::string::npos);
    // The last render was at 4 s and the report runs at 7 s; only 1 s has passed since the 6 s
    // window, so the 2.00fps from that window still shows.
    EXPECT_NE(text.find("DPY 0: render \t  2.00fps \t 12.50ms \t1280x 720 \t 3000ms ago\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DPY 0: throttle 97 err 00000000 00000005 running 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DPY 0: CSC bt709\n"), std::string::npos);
    zq_display_debug_periodic_tasks();
    // On the second report the 0x5 bits have moved from the new column to the accumulated one.
    EXPECT_NE(debug_text().find("err 00000005 00000000"), std::string::npos);
    zq_display_debug_update_display_stats(d, ZQ_DISPLAY_EVENT_TEXTURE_FREED, 2 * 1048576, 0, 0);
    zq_display_debug_deregister_display(&d);
    zq_set_microsecond_clock_fn(nullptr);
}

TEST(DisplayDebugDeathTest, UnusedOrOutOfRangeDisplay)
{
    // The threadsafe style re-runs the test binary for each death statement instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(zq_display_debug_report_errors(8, 1), "display_id>=0 && display_id<MAX_DISPLAYS");
    // Display 5 is in range but was never registered in this process, so record() fails on its
    // used check.
    EXPECT_DEATH(zq_display_debug_report_errors(5, 1), "d->used");
}

} // namespace
