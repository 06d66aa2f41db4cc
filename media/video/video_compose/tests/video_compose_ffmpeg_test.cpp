// Composed pictures against ffmpeg's filters on the same inputs: the
// recorder's letterboxed single pane, a 2x2 grid byte-equal to xstack, a 3x3
// grid with pad factors 1, 0 and 0.5 against per-tile scale with pad or crop,
// and an image blob against overlay.
#include <gtest/gtest.h>

#include <cstring>

#include "media/video/layout/layout.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/video_compose/tests/compose_harness.h"

namespace {

// Frames of testsrc2 (yuv420p), each frame a separate buffer.
std::vector<Bytes> testsrc2(const TempDir& t, int w, int h, int frames, const std::string& name)
{
    const std::string file = t.path(name + ".yuv");
    EXPECT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                           ":rate=30 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + file));
    const Bytes all = read_file(file);
    const size_t one = size_t(w) * h * 3 / 2;
    std::vector<Bytes> out;
    for (int i = 0; i < frames && (i + 1) * one <= all.size(); i++)
        out.emplace_back(all.begin() + i * one, all.begin() + (i + 1) * one);
    return out;
}

std::string raw_input(const std::string& file, int w, int h)
{
    return "-f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" + std::to_string(h) + " -i " + file + " ";
}

// Luma, U and V of colour code `code` in YUV420.
void colour_yuv(int code, uint8_t* y, uint8_t* u, uint8_t* v)
{
    const uint32_t c = videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, code);
    *y = uint8_t(c);
    *u = uint8_t(c >> 8);
    *v = uint8_t(c >> 16);
}

// ffmpeg's pad writes its black (limited range, luma 16); the compositor's
// bars are colour code 1. The reference's bars are repainted in colour code 1
// so that the PSNR measures the pictures; the bars are checked exactly apart.
void paint_bars(Bytes* ref, int W, int H, int x, int y, int w, int h)
{
    uint8_t cy, cu, cv;
    colour_yuv(1, &cy, &cu, &cv);
    uint8_t* u = ref->data() + W * H;
    uint8_t* v = u + (W / 2) * (H / 2);
    for (int r = y; r < y + h; r++)
        memset(ref->data() + r * W + x, cy, size_t(w));
    for (int r = y / 2; r < (y + h) / 2; r++) {
        memset(u + r * (W / 2) + x / 2, cu, size_t(w / 2));
        memset(v + r * (W / 2) + x / 2, cv, size_t(w / 2));
    }
}

// Every sample of the rectangle (luma coordinates, even) has the colour.
bool filled(videosurface_t* s, int x, int y, int w, int h, int code)
{
    uint8_t cy, cu, cv;
    colour_yuv(code, &cy, &cu, &cv);
    for (int r = y; r < y + h; r++)
        for (int k = x; k < x + w; k++)
            if (s->y[r * s->stride_y + k] != cy)
                return false;
    for (int r = y / 2; r < (y + h) / 2; r++)
        for (int k = x / 2; k < (x + w) / 2; k++)
            if (s->u[r * s->stride_uv + k] != cu || s->v[r * s->stride_uv + k] != cv)
                return false;
    return true;
}

// The recorder's compositor: one pane over the whole 1280x720 picture, pad
// factor 1; a 640x480 picture is letterboxed as ffmpeg's scale and pad do.
TEST(ComposeFfmpeg, RecorderPaneLetterboxed)
{
    TempDir t;
    const std::vector<Bytes> in = testsrc2(t, 640, 480, 3, "in");
    ASSERT_EQ(in.size(), 3u);
    write_file(t.path("first.yuv"), in[0]);
    ASSERT_TRUE(run_ffmpeg(raw_input(t.path("first.yuv"), 640, 480) +
                           "-vf scale=960:720,pad=1280:720:160:0:black -pix_fmt yuv420p -f rawvideo " +
                           t.path("ref.yuv")));
    ComposeHarness h;
    h.recorder_settings(1280, 720);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    compose_set_pane_set_significance(h.c, 0, true, false);
    for (int i = 0; i < 3; i++) {
        videosurface_t* s = picture(in[i], 640, 480, 100000 + uint64_t(i) * 3000, 77);
        h.feed(0, s);
        videosurface_destroy(s);
    }
    uint32_t next = 0;
    ASSERT_TRUE(h.pass(&next));
    EXPECT_EQ(next, 3000u);
    videosurface_t* out = h.last();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 1280);
    ASSERT_EQ(out->height, 720);
    Bytes ref = read_file(t.path("ref.yuv"));
    ASSERT_EQ(ref.size(), size_t(1280 * 720 * 3 / 2));
    paint_bars(&ref, 1280, 720, 0, 0, 160, 720);
    paint_bars(&ref, 1280, 720, 1120, 0, 160, 720);
    EXPECT_GE(psnr(store_planes(out), ref), 35.0);
    EXPECT_TRUE(filled(out, 0, 0, 160, 720, 1));
    EXPECT_TRUE(filled(out, 1120, 0, 160, 720, 1));
    // The location record and the layout information describe the placement.
    const video_compose_pane_location_data& l = compose_find_pane(h.c, 0)->location;
    EXPECT_EQ(l.surface_x, 160);
    EXPECT_EQ(l.surface_y, 0);
    EXPECT_EQ(l.surface_width, 960);
    EXPECT_EQ(l.surface_height, 720);
    ASSERT_NE(out->layout, nullptr);
    EXPECT_EQ(out->layout->num_panes, 1);
    EXPECT_EQ(out->layout->panes[0].x, 160);
    EXPECT_EQ(out->layout->panes[0].w, 960);
    EXPECT_EQ(out->metadata.frame_duration, 3000u);

    // One picture per period; sample times advance by the period.
    ASSERT_TRUE(h.pass());
    ASSERT_TRUE(h.pass());
    ASSERT_EQ(h.consumer.pictures.size(), 3u);
    for (size_t i = 1; i < 3; i++)
        EXPECT_EQ(h.consumer.pictures[i]->metadata.timestamp - h.consumer.pictures[i - 1]->metadata.timestamp, 3000u);

    // With a fixed frame rate and no new picture the last picture repeats.
    ASSERT_TRUE(h.pass());
    EXPECT_EQ(h.consumer.pictures.size(), 4u);
    // Suspended: the last output picture is handed on again every period.
    compose_set_suspended(h.c, true);
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(h.pass());
    ASSERT_EQ(h.consumer.pictures.size(), 9u);
    for (size_t i = 5; i < 9; i++) {
        EXPECT_EQ(h.consumer.pictures[i]->y, h.consumer.pictures[4]->y);   // same pixels, derived copies
        EXPECT_EQ(h.consumer.pictures[i]->metadata.timestamp - h.consumer.pictures[i - 1]->metadata.timestamp,
                  3000u);
    }
    // A new SSRC resets the pane's FIFO.
    compose_set_suspended(h.c, false);
    videosurface_t* s = picture(in[0], 640, 480, 5000, 78);
    h.feed(0, s);
    videosurface_destroy(s);
    EXPECT_EQ(compose_find_pane(h.c, 0)->fifo->reset_count, 2u);
}

TEST(ComposeFfmpeg, Grid2x2EqualsXstack)
{
    TempDir t;
    const std::vector<Bytes> in = testsrc2(t, 640, 360, 40, "in");
    ASSERT_EQ(in.size(), 40u);
    const int pick[4] = {0, 13, 26, 39};
    std::string inputs;
    for (int i = 0; i < 4; i++) {
        write_file(t.path("p" + std::to_string(i) + ".yuv"), in[pick[i]]);
        inputs += raw_input(t.path("p" + std::to_string(i) + ".yuv"), 640, 360);
    }
    ASSERT_TRUE(run_ffmpeg(inputs + "-filter_complex \"xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0\" -pix_fmt yuv420p "
                                    "-f rawvideo " +
                           t.path("ref.yuv")));
    ComposeHarness h;
    h.recorder_settings(1280, 720);
    for (int i = 0; i < 4; i++) {
        h.pane(i, 2, 2, i % 2, i / 2, 1, 1, 100);
        videosurface_t* s = picture(in[pick[i]], 640, 360, 50000, 10 + uint32_t(i));
        h.feed(i, s);
        videosurface_destroy(s);
    }
    ASSERT_TRUE(h.pass());
    videosurface_t* out = h.last();
    ASSERT_NE(out, nullptr);
    const Bytes got = store_planes(out), ref = read_file(t.path("ref.yuv"));
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_TRUE(got == ref);
    ASSERT_NE(out->layout, nullptr);
    ASSERT_EQ(out->layout->num_panes, 4);
    EXPECT_EQ(out->layout->panes[3].x, 640);
    EXPECT_EQ(out->layout->panes[3].y, 360);
}

// 3x3 at 1920x1080 of 640x480 inputs; columns padded (1), clipped (0) and
// half way (0.5), each tile 640x360.
TEST(ComposeFfmpeg, Grid3x3PadFactorsAgainstScalePadCrop)
{
    TempDir t;
    const std::vector<Bytes> in = testsrc2(t, 640, 480, 9, "in");
    ASSERT_EQ(in.size(), 9u);
    // Per column: pad 1 -> 480x360 padded; 0 -> 640x480 cropped; 0.5 -> 560x420 cropped and padded.
    const char* tile[3] = {"scale=480:360,pad=640:360:80:0:black", "scale=640:480,crop=640:360:0:60",
                           "scale=560:420,crop=560:360:0:30,pad=640:360:40:0:black"};
    const int pad[3] = {100, 0, 50};
    std::string inputs, graph;
    for (int i = 0; i < 9; i++) {
        write_file(t.path("p" + std::to_string(i) + ".yuv"), in[i]);
        inputs += raw_input(t.path("p" + std::to_string(i) + ".yuv"), 640, 480);
        graph += "[" + std::to_string(i) + "]" + tile[i % 3] + "[t" + std::to_string(i) + "];";
    }
    for (int i = 0; i < 9; i++)
        graph += "[t" + std::to_string(i) + "]";
    graph += "xstack=inputs=9:layout=0_0|640_0|1280_0|0_360|640_360|1280_360|0_720|640_720|1280_720";
    ASSERT_TRUE(run_ffmpeg(inputs + "-filter_complex \"" + graph + "\" -pix_fmt yuv420p -f rawvideo " +
                           t.path("ref.yuv")));
    ComposeHarness h;
    h.recorder_settings(1920, 1080);
    for (int i = 0; i < 9; i++) {
        h.pane(i, 3, 3, i % 3, i / 3, 1, 1, pad[i % 3]);
        videosurface_t* s = picture(in[i], 640, 480, 50000, 20 + uint32_t(i));
        h.feed(i, s);
        videosurface_destroy(s);
    }
    ASSERT_TRUE(h.pass());
    videosurface_t* out = h.last();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 1920);
    Bytes ref = read_file(t.path("ref.yuv"));
    ASSERT_EQ(ref.size(), size_t(1920 * 1080 * 3 / 2));
    for (int row = 0; row < 3; row++) {
        paint_bars(&ref, 1920, 1080, 0, row * 360, 80, 360);
        paint_bars(&ref, 1920, 1080, 560, row * 360, 80, 360);
        paint_bars(&ref, 1920, 1080, 1280, row * 360, 40, 360);
        paint_bars(&ref, 1920, 1080, 1880, row * 360, 40, 360);
        EXPECT_TRUE(filled(out, 0, row * 360, 80, 360, 1));
        EXPECT_TRUE(filled(out, 1880, row * 360, 40, 360, 1));
    }
    EXPECT_GE(psnr(store_planes(out), ref), 35.0);
    EXPECT_EQ(compose_find_pane(h.c, 2)->location.surface_width, 560);
    EXPECT_EQ(compose_find_pane(h.c, 1)->location.surface_y, -60);
}

struct BlobStore
{
    static videosurface_t* get(void* context, uint64_t handle)
    {
        auto* self = static_cast<BlobStore*>(context);
        return handle == 1 && self->blob != nullptr ? videosurface_reference(self->blob) : nullptr;
    }
    videosurface_t* blob = nullptr;
};

TEST(ComposeFfmpeg, ImageBlobEqualsOverlay)
{
    TempDir t;
    const std::vector<Bytes> bg = testsrc2(t, 1280, 720, 1, "bg");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1 -pix_fmt yuv420p -f rawvideo " +
                           t.path("fg.yuv")));
    ASSERT_TRUE(run_ffmpeg(raw_input(t.path("bg.yuv"), 1280, 720) + raw_input(t.path("fg.yuv"), 320, 240) +
                           "-filter_complex \"[0][1]overlay=100:50:format=yuv420\" -pix_fmt yuv420p -f rawvideo " +
                           t.path("ref.yuv")));
    ComposeHarness h;
    h.recorder_settings(1280, 720);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    videosurface_t* s = picture(bg[0], 1280, 720, 50000, 5);
    h.feed(0, s);
    videosurface_destroy(s);
    BlobStore store;
    store.blob = picture(read_file(t.path("fg.yuv")), 320, 240, 0, 0);
    compose_set_get_blob_videosurface_function(h.c, &store, BlobStore::get);
    ASSERT_TRUE(compose_set_overlay_blob(h.c, 0, 1, 100, 50, 0, 1280, 720, 1, 0));
    ASSERT_TRUE(h.pass());
    const Bytes got = store_planes(h.last()), ref = read_file(t.path("ref.yuv"));
    EXPECT_TRUE(got == ref);
    // A blob whose surface is gone three passes in a row is dropped.
    videosurface_destroy(store.blob);
    store.blob = nullptr;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.pass());
    EXPECT_EQ(h.c->blobs, nullptr);
}

} // namespace
