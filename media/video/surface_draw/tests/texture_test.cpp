// Interface textures: ranges, symmetry and the documented channel values.
#include "media/video/surface_draw/interface_textures.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Textures, PaneBorderIsMirrorSymmetric)
{
    const int w = 40, h = 30;
    std::vector<uint32_t> t(size_t(w * h), 0xDEADBEEFu);
    create_pane_border_texture_raw(t.data(), w, h, w * 4, 10, 8, 2, 0, 9, 12, 9, 0.8f, 0);
    for (int j = 0; j < h; j++)
        for (int k = 0; k < w; k++) {
            ASSERT_EQ(t[size_t(j * w + k)], t[size_t(j * w + (w - 1 - k))]) << k << "," << j;
            ASSERT_EQ(t[size_t(j * w + k)], t[size_t((h - 1 - j) * w + k)]) << k << "," << j;
            ASSERT_EQ((t[size_t(j * w + k)] >> 16) & 0xFF, 0u);
        }
    // Deep inside: full fill, no shadow distance; the corner texel is outside the fill.
    EXPECT_EQ(t[size_t(15 * w + 20)] & 0xFF, 255u);
    EXPECT_EQ(t[0] & 0xFF, 0u);
    EXPECT_EQ(t[0] >> 24, 255u);
    // A vertical offset breaks the top-bottom symmetry, not the left-right one.
    create_pane_border_texture_raw(t.data(), w, h, w * 4, 10, 8, 2, 3, 9, 12, 9, 0.8f, 0);
    EXPECT_NE(t[size_t(2 * w + 5)] >> 24, t[size_t((h - 3) * w + 5)] >> 24);
    EXPECT_EQ(t[size_t(2 * w + 5)], t[size_t(2 * w + w - 6)]);
}

TEST(Textures, ScrollBarBandsAndColour)
{
    const int w = 40, h = 40;
    std::vector<uint32_t> t(size_t(w * h), 1);
    create_scrollbar_texture_raw(t.data(), w, h, w * 4, 8, 7, 12, 9, 0.5f, 1, 0x80FF4020u);
    // Middle of the first band: fully covered, colour times coverage, alpha A.
    EXPECT_EQ(t[size_t(8 * w + 20)], 0x80FF4020u);
    EXPECT_EQ(t[size_t(28 * w + 20)], 0x80FF4020u);
    // Rows outside both bands (0..15 and 20..35) stay zero.
    for (int k = 0; k < w; k++) {
        EXPECT_EQ(t[size_t(17 * w + k)], 0u);
        EXPECT_EQ(t[size_t(39 * w + k)], 0u);
    }
    // The ends are alike.
    for (int j = 0; j < 16; j++)
        EXPECT_EQ(t[size_t(j * w + 1)], t[size_t(j * w + w - 2)]) << j;
}

TEST(Textures, SelfViewFlatShading)
{
    const int w = 32, h = 24;
    std::vector<uint32_t> t(size_t(w * h));
    create_self_video_container_texture_raw(t.data(), w, h, w * 4, 4, 0, 8, 1, false, false, false, false, false,
                                            false, 1, true);
    for (uint32_t texel : t) {
        ASSERT_EQ((texel >> 16) & 0xFF, 89u);
        ASSERT_EQ(texel >> 24, 0u);
    }
    EXPECT_EQ(t[size_t(12 * w + 16)] & 0xFF, 255u);         // inner area
    EXPECT_EQ((t[size_t(12 * w + 16)] >> 8) & 0xFF, 191u);  // 0.75 of the outer frame
    EXPECT_EQ(t[0] & 0xFF, 0u);
    // Open at the top and extended: the first row repeats its last texel.
    create_self_video_container_texture_raw(t.data(), w, h, w * 4, 4, 0, 8, 1, true, false, true, false, true, true,
                                            2, false);
    for (int k = 0; k < w; k++)
        EXPECT_EQ(t[size_t(k)] & 0xFFFFFFu, t[size_t(w - 1)] & 0xFFFFFFu);
}

TEST(TexturesDeathTest, RangesAreContract)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint32_t> t(100 * 100);
    EXPECT_DEATH(create_pane_border_texture_raw(t.data(), 97, 8, 97 * 4, 1, 2, 1, 0, 1, 2, 1, 1, 0), "w>=8 && w<=96");
    create_pane_border_texture_raw(t.data(), 8, 8, 32, 2, 2, 1, 0, 1, 2, 1, 1, 0);
    create_scrollbar_texture_raw(t.data(), 40, 40, 160, 10, 9, 12, 9, 0.5f, 1, 0xFFFFFFFFu);
    EXPECT_DEATH(create_scrollbar_texture_raw(t.data(), 40, 40, 160, 11, 9, 12, 9, 0.5f, 1, 0xFFFFFFFFu),
                 "total_radius\\*2<=h/2");
    EXPECT_DEATH(create_scrollbar_texture_raw(t.data(), 40, 41, 160, 5, 9, 12, 9, 0.5f, 1, 0), "!\\(h&1\\)");
    EXPECT_DEATH(create_self_video_container_texture_raw(t.data(), 8, 8, 32, 1, 0, 2, 1, false, false, false, false,
                                                         false, false, 4, false),
                 "device_pixel_ratio");
}

} // namespace
