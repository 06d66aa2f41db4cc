// Debug graphs: selection by the configured text, aggregation over a driven
// clock, grid geometry and ranges as drawn on a picture.
#include <gtest/gtest.h>

#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/graph/graph.h"
#include "media/video/surface_draw/surface_draw.h"

namespace {

uint64_t g_now = 5000000000ull;
uint64_t fake_clock()
{
    return g_now;
}

videosurface_t* grey(int w, int h)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    videosurface_clear(s);
    for (int r = 0; r < h; r++)
        memset(s->y + r * s->stride_y, 200, size_t(w));
    return s;
}

uint8_t luma(videosurface_t* s, int x, int y)
{
    return s->y[y * s->stride_y + x];
}

// Runs first: nothing is recorded or drawn before the module is switched on.
TEST(Graph, AaDisabledDoesNothing)
{
    real_graph_data("cpu_load", nullptr, 1.0f, 0, 10);
    EXPECT_EQ(graph_point_count("cpu_load"), -1);
    videosurface_t* s = grey(64, 64);
    videosurface_t* o = overlay_graphs(s, true);
    EXPECT_EQ(o, s);
    videosurface_destroy(o);
    videosurface_destroy(s);
}

TEST(Graph, SelectionAndGrid)
{
    zq_set_microsecond_clock_fn(fake_clock);
    graph_configure(true, "cpu_load_sender");
    real_graph_data("bitrate", nullptr, 1.0f, 0, 10);
    EXPECT_EQ(graph_point_count("bitrate"), -1);
    videosurface_t* s = grey(640, 360);
    videosurface_t* o = overlay_graphs(s, true);
    EXPECT_EQ(o, s);  // nothing visible
    videosurface_destroy(o);

    real_graph_data("cpu_load", nullptr, 3.0f, 0, 10);
    EXPECT_EQ(graph_point_count("cpu_load"), 1);
    // One visible set: a 2x2 grid with the first cell used.
    o = overlay_graphs(s, true);
    ASSERT_NE(o, s);
    const int x0 = int(0.1f / 2 * 640), y0 = int(0.1f / 2 * 360), w = int(0.8f / 2 * 640), h = int(0.8f / 2 * 360);
    EXPECT_EQ(luma(o, x0 + 10, y0), 128);                  // border
    EXPECT_EQ(luma(o, x0 + 10, y0 + h - 10), 100);         // halved
    EXPECT_EQ(luma(o, x0 + w, y0 + h / 2), 255);           // the constant point, age 0, mid-range
    EXPECT_EQ(luma(o, 640 / 2 + 50, 360 / 2 + 50), 200);   // second row untouched
    EXPECT_EQ(luma(s, x0 + 10, y0), 200);                  // the source is not drawn on
    videosurface_destroy(o);

    // Five visible sets: 3x3.
    for (const char* name : {"cpu", "load", "sender", "cpu_load_s"}) {
        float values[4] = {1, 2, 3, 4};
        real_graph_dataset(name, nullptr, values, -1, 1, 4, GRAPH_FLAG_X_ZERO);
    }
    o = overlay_graphs(s, true);
    const int cy = int((1 + 0.1f) / 3 * 360);
    EXPECT_EQ(luma(o, int((1 + 0.1f) / 3 * 640) + 5, cy), 128);  // fifth set: column 1, row 1
    EXPECT_EQ(luma(o, int((2 + 0.1f) / 3 * 640) + 5, cy), 200);  // no sixth
    videosurface_destroy(o);
    videosurface_destroy(s);
    zq_set_microsecond_clock_fn(nullptr);
}

TEST(Graph, MaxAggregationEmitsOncePerPeriod)
{
    zq_set_microsecond_clock_fn(fake_clock);
    graph_configure(true, "agg_series");
    // The first sample fixes the flags; then one sample every millisecond for 3 s.
    real_graph_data("agg_series", nullptr, 0.0f, GRAPH_FLAG_MAX, 512);
    const int before = graph_point_count("agg_series");
    for (int i = 0; i < 3000; i++) {
        g_now += 1000;
        real_graph_data("agg_series", nullptr, float(i % 7), GRAPH_FLAG_MAX, 512);
    }
    const int emitted = graph_point_count("agg_series") - before;
    EXPECT_GE(emitted, 2);
    EXPECT_LE(emitted, 4);
    zq_set_microsecond_clock_fn(nullptr);
}

TEST(GraphDeathTest, ArrayOfMoreThan512Points)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Switched on only in the child, so the other tests start with the module off.
    static float values[513];
    EXPECT_DEATH(
        {
            graph_configure(true, "big");
            real_graph_dataset("big", nullptr, values, 0, 1, 512, 0);
            if (graph_point_count("big") == 512)
                real_graph_dataset("big", nullptr, values, 0, 1, 513, 0);
        },
        "num<=GRAPH_MAX_POINTS");
}

} // namespace

namespace {

// A sample stamped after the drawer read the clock is left out, not fatal.
TEST(Graph, PointsNewerThanTheDrawingAreLeftOut)
{
    zq_set_microsecond_clock_fn(fake_clock);
    graph_configure(true, "late_series");
    g_now += 10000000;
    real_graph_data("late_series", nullptr, 1.0f, 0, 10);
    real_graph_data("late_series", nullptr, 2.0f, 0, 10);
    g_now -= 5000;  // the drawing's clock reading comes before the samples
    videosurface_t* s = grey(320, 180);
    videosurface_t* o = overlay_graphs(s, true);
    ASSERT_NE(o, nullptr);
    videosurface_destroy(o);
    videosurface_destroy(s);
    g_now += 5000;
    zq_set_microsecond_clock_fn(nullptr);
}

} // namespace
