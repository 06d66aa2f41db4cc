// Motion hints drawn per mode on a black picture.
#include <gtest/gtest.h>

#include "media/video/mhint_overlay/mhint_overlay.h"
#include "media/video/surface_draw/surface_draw.h"

namespace {

// A pixel position and the luma value expected there after drawing.
struct Lit
{
    int x, y;
    uint8_t luma;
};

// One macroblock's mode, flags and quarter-pixel vector, with the pixels to check.
struct Case
{
    uint8_t mode, flags;
    int16_t mv_x, mv_y;
    std::vector<Lit> expect;
};

TEST(MhintOverlay, DrawsEachModeOnItsMacroblock)
{
    // Luma values of the drawing colours as the overlay produces them. Green and white both read
    // 0xFF in luma.
    const uint8_t white = 0xFF, red = 0x4E, black_ = 0x00, green = 0xFF, cyan = 0xBB;
    const Case cases[] = {
        // Motion line from (16+7, 16+7) along ((8+2)>>2, 0) = (2, 0).
        {2, 0, 8, 0, {{23, 23, white}, {25, 23, white}, {26, 23, black_}}},
        {3, 0, 0, -8, {{23, 21, red}, {23, 20, black_}}},
        {4, 0, 0, 0, {{16, 16, black_}, {24, 24, black_}}},  // black boxes on black
        {5, 0, 0, 0, {{16, 16, green}, {31, 31, green}, {24, 24, black_}}},
        {6, 0, 0, 0, {{24, 16, red}, {24, 31, red}, {20, 20, black_}}},
        {7, 0, 0, 0, {{16, 24, red}, {31, 24, red}, {20, 20, black_}}},
        {8, 0, 0, 0, {{23, 16, red}, {24, 24, red}}},
        {10, 0, 0, 0, {{16, 16, cyan}, {23, 23, cyan}, {20, 20, black_}}},
        {9, 0, 40, 40, {{16, 16, black_}, {23, 23, black_}}},
        {11, 0x08, 0, 0, {{16, 16, white}, {31, 31, white}, {20, 20, black_}}},
    };
    for (const Case& c : cases) {
        // 48x48 is 3x3 macroblocks. The one under test, at (1,1), covers pixels 16..31 on both
        // axes.
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 48, 48, 0);
        videosurface_clear(s);
        mhint_t* mh = mhint_create(48, 48, true);
        // The record is addressed through stride, the same way mhint_overlay reads it.
        mhint_mb_t& mb = mh->macroblocks[1 * mh->stride + 1];
        mb.mode = c.mode;
        mb.flags = c.flags;
        mb.mv_x = c.mv_x;
        mb.mv_y = c.mv_y;
        videosurface_t* o = mhint_overlay(s, mh);
        ASSERT_NE(o, nullptr);
        // The overlay must be a new surface. The loop below checks that every source luma sample
        // stays 0.
        ASSERT_NE(o, s);
        for (const Lit& l : c.expect)
            EXPECT_EQ(o->y[l.y * o->stride_y + l.x], l.luma) << "mode " << int(c.mode) << " at " << l.x << "," << l.y;
        // Other macroblocks and the source stay untouched.
        EXPECT_EQ(o->y[2], 0);
        for (int r = 0; r < 48; r++)
            for (int x = 0; x < 48; x++)
                ASSERT_EQ(s->y[r * s->stride_y + x], 0);
        videosurface_destroy(o);
        mhint_destroy(mh);
        videosurface_destroy(s);
    }
}

TEST(MhintOverlay, OtherFormatsAndSizes)
{
    // An RGB32 source exercises the conversion into YUV420 and back again.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 32, 32, 0);
    videosurface_clear(s);
    mhint_t* mh = mhint_create(32, 32, true);
    // Mode 5 draws a full box outline on macroblock 0, which includes pixel (0,0).
    mh->macroblocks[0].mode = 5;
    videosurface_t* o = mhint_overlay(s, mh);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->fmt, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    // Green box: Y 255, U 0, V 0 back in RGB is bright green.
    EXPECT_GT((o->rgb32[0] >> 8) & 0xff, 200u);
    videosurface_destroy(o);
    mhint_t* other = mhint_create(48, 32, true);
    // A hint sized 48x32 on a 32x32 surface gives null, and so does a null argument on either
    // side.
    EXPECT_EQ(mhint_overlay(s, other), nullptr);
    EXPECT_EQ(mhint_overlay(nullptr, mh), nullptr);
    EXPECT_EQ(mhint_overlay(s, nullptr), nullptr);
    mhint_destroy(other);
    mhint_destroy(mh);
    videosurface_destroy(s);
}

} // namespace
