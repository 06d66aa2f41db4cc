// Copies, clearing and line drawing on real surfaces, edges included.
#include <gtest/gtest.h>

#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

int count_luma(videosurface_t* s, uint8_t value)
{
    int n = 0;
    // Only the visible width and height are scanned; stride padding is not counted.
    for (int r = 0; r < s->height; r++)
        for (int x = 0; x < s->width; x++)
            n += s->y[r * s->stride_y + x] == value;
    return n;
}

videosurface_t* black(int w, int h)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    // The clear gives luma 0 and chroma 128.
    videosurface_clear(s);
    return s;
}

TEST(SurfaceDraw, BoxOfExtent15Covers16Samples)
{
    videosurface_t* s = black(64, 64);
    videosurface_draw_box(s, 8, 8, 15, 15, 2);
    // Extent 15 runs from 8 to 23, which is 16 per side; with the 4 shared corners, the outline is
    // 4*16 - 4 = 60 = 4*15.
    EXPECT_EQ(count_luma(s, 255), 4 * 15);
    for (int i = 8; i <= 23; i++) {
        EXPECT_EQ(s->y[8 * s->stride_y + i], 255);
        EXPECT_EQ(s->y[23 * s->stride_y + i], 255);
        EXPECT_EQ(s->y[i * s->stride_y + 8], 255);
        EXPECT_EQ(s->y[i * s->stride_y + 23], 255);
    }
    EXPECT_EQ(s->y[24 * s->stride_y + 8], 0);
    // Chroma at half coordinates, white is U = V = 128.
    videosurface_draw_box(s, 8, 8, 15, 15, 3);  // red: Y 0x4E, U 0x54, V 0xFF
    // The top-left luma corner (8,8) maps to chroma (4,4), and the right side x = 23 maps to
    // chroma column 11.
    EXPECT_EQ(s->u[4 * s->stride_uv + 4], 0x54);
    EXPECT_EQ(s->v[4 * s->stride_uv + 11], 0xFF);
    videosurface_destroy(s);
}

TEST(SurfaceDraw, LinesClipAndCoverBothEnds)
{
    struct Case
    {
        int x, y, dx, dy, lit;
    };
    // Clipped lines count only their on-screen part: from y = -4 over 40 rows, only rows 0..15
    // light up. A shallow line lights one sample per step along its longer axis.
    const Case cases[] = {
        {0, 0, 9, 0, 10},      // horizontal, both ends
        {5, 5, -5, 0, 6},      // reversed
        {-10, 3, 15, 0, 6},    // clipped left: 0..5
        {30, 0, 10, 0, 2},     // clipped right: 30..31
        {3, -4, 0, 40, 16},    // vertical clipped both ways
        {0, 0, 7, 7, 8},       // diagonal
        {0, 0, 8, 2, 9},       // shallow diagonal: n + 1 points
        {100, 100, 5, 5, 0},   // outside
    };
    for (const Case& c : cases) {
        videosurface_t* s = black(32, 16);
        videosurface_draw_line(s, c.x, c.y, c.dx, c.dy, 2);
        EXPECT_EQ(count_luma(s, 255), c.lit) << c.x << "," << c.y << " " << c.dx << "," << c.dy;
        videosurface_destroy(s);
    }
    // Other formats and null are ignored.
    videosurface_draw_line(nullptr, 0, 0, 4, 4, 2);
    videosurface_t* nv = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 16, 16, 0);
    videosurface_clear(nv);
    videosurface_draw_line(nv, 0, 0, 4, 0, 2);
    // NV12 is not drawn on, so the cleared luma stays 0.
    EXPECT_EQ(nv->y[0], 0);
    videosurface_destroy(nv);
}

TEST(SurfaceDraw, ColourWordsPerFormat)
{
    // Index 2 on YUV420 gives Y 0xFF with U and V 0x80; the same index scheme gives each format
    // its own word.
    EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2), 0xFF8080FFu);
    EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_RGB24, 3), 0xFFFF0000u);
    EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 5), 0xFF808080u);
}

TEST(SurfaceDrawDeathTest, UnknownColourStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* s = black(16, 16);
    // Index 12 is not in the table, and the draw stops with "unknown colour".
    EXPECT_DEATH(videosurface_draw_line(s, 0, 0, 3, 0, 12), "unknown colour");
    videosurface_destroy(s);
}

TEST(SurfaceDraw, CopyHoldsPixelsAndMetadata)
{
    for (auto fmt : {VIDEOSURFACE_PIXEL_FORMAT_YUV420, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12}) {
        videosurface_t* s = videosurface_create(fmt, 34, 18, 0);
        // The byte count is luma plus two 17x9 chroma planes, the same total for NV12; i*13 wraps
        // mod 256 so neighbouring bytes differ.
        Bytes raw(size_t(34 * 18 + 2 * 17 * 9));
        for (size_t i = 0; i < raw.size(); i++)
            raw[i] = uint8_t(i * 13);
        load_planes(s, raw);
        s->metadata.timestamp = 99;
        videosurface_t* c = videosurface_copy(s);
        EXPECT_NE(c, s);
        // The copy is a separate surface whose planes hold the same bytes.
        EXPECT_EQ(store_planes(c), raw);
        EXPECT_EQ(c->metadata.timestamp, 99u);
        videosurface_destroy(c);
        videosurface_destroy(s);
    }
    EXPECT_EQ(videosurface_copy(nullptr), nullptr);
}

TEST(SurfaceDraw, ClippedCopyStaysInsideBoth)
{
    videosurface_t* src = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 32, 0);
    for (int r = 0; r < 32; r++)
        memset(src->y + r * src->stride_y, 200, 32);
    videosurface_t* dst = black(16, 16);
    videosurface_clipped_copy(dst, 8, 8, src, 0, 0, 32, 32);
    // Only an 8x8 part of the 32x32 source fits below and right of (8,8) in 16x16, giving 64
    // samples.
    EXPECT_EQ(count_luma(dst, 200), 64);
    EXPECT_EQ(dst->y[8 * dst->stride_y + 8], 200);
    EXPECT_EQ(dst->y[7 * dst->stride_y + 8], 0);
    // A negative origin drops the source's first 4 rows and columns, so only dst (0..3, 0..3)
    // changes.
    videosurface_clipped_copy(dst, -4, -4, src, 0, 0, 8, 8);
    EXPECT_EQ(dst->y[0], 200);
    EXPECT_EQ(dst->y[4 * dst->stride_y], 0);
    videosurface_destroy(dst);
    videosurface_destroy(src);
}

} // namespace
