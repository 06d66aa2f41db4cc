// The compose object's reports on a compositor of the test's own (no
// scheduling): pane locations with their split, the compose report's
// first lines, and the usage reports on a change of consumers.
#include <cstring>

#include "media/media_framework/video_compose/tests/mf_video_compose_fixture.h"

namespace mf_video_compose_test {
namespace {

// A context around a compositor made directly, with no engine object, so reports come only when
// the test calls for them.
struct bench
{
    explicit bench(mf_object_handle_t h)
    {
        c.framework = framework();
        c.handle = h;
        c.compose = video_compose_create(mf_get_media_environment(c.framework), 2, "reports bench");
    }
    // The compositor is destroyed here; the context itself holds nothing else to free.
    ~bench() { video_compose_destroy(c.compose); }
    mf_video_compose_context c{};
};

TEST(VideoComposeReports, PaneLocationsAreSplitAndEachPartBeginsWithTheSurface)
{
    bench b(0x6D01);
    for (int i = 0; i < 64; i++) {
        ASSERT_TRUE(compose_allocate_pane(b.c.compose, 1000 + i));
        compose_pane_t* p = compose_find_pane(b.c.compose, 1000 + i);
        // Both flags are set so that every one of the 64 panes is due for a report.
        p->location_report = true;
        p->location_changed = true;
        p->location = {};
        p->location.index = uint32_t(1000 + i);
        p->location.compose_width = 1280;
        p->location.compose_height = 720;
        p->location.window_x = int16_t(i);
        p->location.window_y = -1;
        p->location.window_width = 320;
        p->location.window_height = 180;
        p->location.surface_x = 2;
        p->location.surface_y = 3;
        p->location.surface_width = 316;
        p->location.surface_height = 174;
        p->location.source_width = 640;
        p->location.source_height = 360;
    }
    mf_video_compose_send_pane_location_reports(&b.c);
    const std::vector<std::string> reports = reports_named(0x6D01, "ComposePaneLocationReport");
    ASSERT_GE(reports.size(), 1u);
    size_t panes = 0;
    for (const std::string& r : reports) {
        // Every part repeats the surface size before its first pane, and each part stays within
        // 16000 characters.
        EXPECT_EQ(r.rfind("ComposePaneLocationReport\nComposeSurfaceWidth 1280\nComposeSurfaceHeight 720\nIndex ", 0),
                  0u);
        EXPECT_LE(r.size(), 16000u);
        // Each "\nIndex " marks one pane, so the sum over all parts must reach 64 with no pane
        // lost or repeated.
        for (size_t at = r.find("\nIndex "); at != std::string::npos; at = r.find("\nIndex ", at + 1))
            panes++;
    }
    EXPECT_EQ(panes, 64u);
    EXPECT_NE(reports[0].find("Index 1000\nPaneWindowX 0\nPaneWindowY -1\nPaneWindowWidth 320\nPaneWindowHeight 180\n"
                              "PaneSurfaceX 2\nPaneSurfaceY 3\nPaneSurfaceWidth 316\nPaneSurfaceHeight 174\n"
                              "PaneSourceWidth 640\nPaneSourceHeight 360\n"),
              std::string::npos);
    // Each change is handed out once.
    mf_video_compose_send_pane_location_reports(&b.c);
    EXPECT_EQ(reports_named(0x6D01, "ComposePaneLocationReport").size(), reports.size());
}

TEST(VideoComposeReports, ComposeReportAndUsageOnConsumerChange)
{
    bench b(0x6D02);
    mf_video_compose_send_report(&b.c, nullptr);
    const std::vector<std::string> reports = reports_named(0x6D02, "ComposeReport");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GT(reports[0].size(), strlen("ComposeReport\n"));

    // No consumer change with usage reports off: nothing; on: one report at the change.
    b.c.number_of_consumers = 3;
    // Usage reports are off, so this call sends nothing.
    mf_video_compose_update_usage(&b.c);
    EXPECT_TRUE(reports_named(0x6D02, "ComposeUsageReport").empty());
    b.c.usage_reports = true;
    b.c.number_of_consumers = 3;
    // Two calls with the count unchanged between them produce exactly one report.
    mf_video_compose_update_usage(&b.c);
    mf_video_compose_update_usage(&b.c);
    EXPECT_EQ(reports_named(0x6D02, "ComposeUsageReport"),
              (std::vector<std::string>{"ComposeUsageReport\nDesiredBandwidth 0\nPixelsPerSecond 0\n"}));
    // Without a valid usage the compositor gets no limit.
    EXPECT_FALSE(b.c.compose->optimized_bandwidth);
    EXPECT_EQ(b.c.compose->optimized_bit_rate, 20000000u);
}

} // namespace
} // namespace mf_video_compose_test
