// Clip steps of fills and copies, and the alignment checks.
#include <gtest/gtest.h>

#include "media/video/surface_draw/tests/draw_test_util.h"

namespace {

struct Rect
{
    // Plain ints, so expected values can be written without int16_t casts.
    int x, y, w, h;
};

bool same(const videosurface_rectangle_t& r, const Rect& e)
{
    return r.x == e.x && r.y == e.y && r.w == e.w && r.h == e.h;
}

// The surface is 100 x 100. The rectangle is clipped to the surface and then to the clip window,
// which is itself clipped to the surface first. In the fourth case, the window {50, -20, 100, 60}
// becomes {50, 0, 50, 40}.
TEST(Clip, SetWindowCases)
{
    struct Case
    {
        Rect in;
        bool has_clip;
        Rect clip;
        Rect out;  // only w and h are compared when empty
    };
    const Case cases[] = {
        {{-10, -10, 30, 30}, false, {}, {0, 0, 20, 20}},
        {{150, 10, 20, 20}, false, {}, {150, 10, 0, 20}},
        {{90, 95, 20, 20}, false, {}, {90, 95, 10, 5}},
        {{0, 0, 100, 100}, true, {50, -20, 100, 60}, {50, 0, 50, 40}},   // window partly outside
        {{10, 10, 20, 20}, true, {40, 40, 10, 10}, {40, 40, 0, 0}},      // disjoint from the window
        {{-5, 20, 200, 10}, true, {10, 0, 30, 100}, {10, 20, 30, 10}},
    };
    for (const Case& c : cases) {
        videosurface_rectangle_t r = {int16_t(c.in.x), int16_t(c.in.y), int16_t(c.in.w), int16_t(c.in.h)};
        videosurface_rectangle_t clip = {int16_t(c.clip.x), int16_t(c.clip.y), int16_t(c.clip.w), int16_t(c.clip.h)};
        videosurface_clip_set_window(100, 100, &r, c.has_clip ? &clip : nullptr);
        // An empty result has no defined position, so only emptiness is checked.
        if (c.out.w == 0 || c.out.h == 0) {
            EXPECT_TRUE(r.w == 0 || r.h == 0) << c.in.x << "," << c.in.y;
            continue;
        }
        EXPECT_TRUE(same(r, c.out)) << r.x << "," << r.y << "," << r.w << "," << r.h;
        // Whatever was asked, the result lies inside the surface and the window.
        videosurface_validate_set_window(100, 100, &r, c.has_clip ? &clip : nullptr);
    }
}

// The first case sends destination -16 off the left edge, so source x moves to 16 and the width to
// 48. The second starts the source at -8, -4, so it is clipped to 56 x 60 and the destination
// moves to 8, 4. The last case is empty because destination 0 would need source column 72 of a
// 64-wide picture.
TEST(Clip, CopyWindowKeepsEachPixelsDestination)
{
    videosurface_t* src = flat_yuv(64, 64, 1, 2, 3);
    struct Case
    {
        Rect src;
        int dx, dy;
        bool has_clip;
        Rect clip;
        Rect out;
        int ox, oy;
    };
    const Case cases[] = {
        {{0, 0, 64, 64}, -16, 8, false, {}, {16, 0, 48, 64}, 0, 8},
        {{-8, -4, 64, 64}, 0, 0, false, {}, {0, 0, 56, 60}, 8, 4},
        {{0, 0, 64, 64}, 80, 90, false, {}, {0, 0, 20, 10}, 80, 90},
        {{0, 0, 64, 64}, 0, 0, true, {10, 20, 30, 30}, {10, 20, 30, 30}, 10, 20},
        {{32, 32, 64, 64}, -40, 0, false, {}, {72, 32, 0, 32}, 0, 0},  // empty: position irrelevant
    };
    for (const Case& c : cases) {
        videosurface_rectangle_t r = {int16_t(c.src.x), int16_t(c.src.y), int16_t(c.src.w), int16_t(c.src.h)};
        videosurface_coordinates_t d = {int16_t(c.dx), int16_t(c.dy)};
        videosurface_rectangle_t clip = {int16_t(c.clip.x), int16_t(c.clip.y), int16_t(c.clip.w), int16_t(c.clip.h)};
        videosurface_clip_copy_window(100, 100, &d, src, &r, c.has_clip ? &clip : nullptr);
        // Every empty case here has out.w 0.
        if (c.out.w == 0) {
            EXPECT_TRUE(r.w == 0 || r.h == 0);
            continue;
        }
        EXPECT_TRUE(same(r, c.out)) << r.x << "," << r.y << "," << r.w << "," << r.h;
        EXPECT_EQ(d.x, c.ox);
        EXPECT_EQ(d.y, c.oy);
        // Source pixel minus destination pixel is unchanged by clipping.
        EXPECT_EQ(r.x - d.x, c.src.x - c.dx);
        EXPECT_EQ(r.y - d.y, c.src.y - c.dy);
    }
    videosurface_destroy(src);
}

TEST(Clip, CopyRectsForMaskBlend)
{
    videosurface_rectangle_t window = {0, 0, 50, 40};
    videosurface_rectangle_t src = {0, 0, 64, 64}, mask = {4, 4, 64, 64};
    videosurface_coordinates_t offset = {-6, 10};
    // The negative x offset moves into both rectangles: each start grows by 6, and the offset
    // becomes 0.
    clip_copy_rects(window, src, mask, offset);
    EXPECT_EQ(offset.x, 0);
    EXPECT_EQ(src.x, 6);
    EXPECT_EQ(mask.x, 10);
    EXPECT_EQ(src.w, 44);   // min(58, 50 - 6)
    EXPECT_EQ(mask.w, 40);  // min(58, 50 - 10)
    EXPECT_EQ(src.h, 30);   // 40 - 0 - 10
    EXPECT_EQ(mask.h, 26);
}

TEST(ClipDeathTest, ValidatorsAndAlignment)
{
    // Each death check re-runs the test binary, so no thread state carries over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_rectangle_t outside = {90, 0, 20, 10};
    EXPECT_DEATH(videosurface_validate_set_window(100, 100, &outside, nullptr),
                 "set_rect->x>=0 && set_rect->x\\+set_rect->w<=surf_width");
    videosurface_rectangle_t negative = {0, 0, -1, 10};
    EXPECT_DEATH(videosurface_validate_set_window(100, 100, &negative, nullptr), "set_rect->w>=0");
    videosurface_rectangle_t empty = {500, 500, 0, 10};
    videosurface_validate_set_window(100, 100, &empty, nullptr);  // empty passes anywhere
    // A width of 3 is not a multiple of 2, and neither is the x of 3 on the next line. Factor 1
    // accepts odd values.
    EXPECT_DEATH(videosurface_check_rectangle_alignment({2, 2, 3, 2}, 2), "");
    EXPECT_DEATH(videosurface_check_coordinate_alignment({3, 0}, 2), "");
    videosurface_check_rectangle_alignment({3, 5, 7, 9}, 1);
    videosurface_check_coordinate_alignment({4, 6}, 2);
}

} // namespace
