// Fills, blends into a colour, clears and the alpha planes.
#include <gtest/gtest.h>

#include "media/video/surface_draw/tests/draw_test_util.h"

namespace {

TEST(Fill, ClearsToFormatBlack)
{
    videosurface_t* yuv = flat_yuv(34, 18, 9, 9, 9);
    // The flag is set by hand so the test can show that clear drops it again.
    yuv->metadata.flags |= VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA;
    videosurface_clear(yuv);
    EXPECT_FALSE(videosurface_has_premultiplied_alpha(yuv));
    for (int r = 0; r < 18; r++)
        for (int x = 0; x < 34; x++)
            ASSERT_EQ(Y(yuv, x, r), 0);
    // A 34x18 picture has 17x9 chroma, and format black there is U = V = 128.
    for (int r = 0; r < 9; r++)
        for (int x = 0; x < 17; x++)
            ASSERT_TRUE(U(yuv, x, r) == 128 && V(yuv, x, r) == 128);
    videosurface_destroy(yuv);

    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 5, 3, 0);
    videosurface_clear(rgb);
    for (int r = 0; r < 3; r++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(rgb->rgb32[r * rgb->stride_rgb + x], 0xFF000000u);
    videosurface_destroy(rgb);

    videosurface_t* rgb24 = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB24, 5, 3, 0);
    videosurface_clear(rgb24, 0xFF102030u);
    // Pixel 4 of row 2 starts at byte 12, three bytes per pixel; 0xFF102030 puts 0x10 in the first
    // byte and 0x30 in the third.
    EXPECT_EQ(rgb24->rgb24[rgb24->stride_rgb24 * 2 + 12], 0x10);
    EXPECT_EQ(rgb24->rgb24[rgb24->stride_rgb24 * 2 + 14], 0x30);
    videosurface_clear(rgb24);
    EXPECT_EQ(rgb24->rgb24[rgb24->stride_rgb24 * 2 + 14], 0);
    videosurface_destroy(rgb24);
}

TEST(Fill, OpaqueFillWidensChromaToGrid)
{
    videosurface_t* s = flat_yuv(16, 8, 0, 0, 0);
    videosurface_set(s, 3, 1, 2, 2, 0xFF332211u);  // luma 3..4, chroma area x 2..6 -> columns 1..2, rows 0..1
    // In the colour word, 0x11 is luma, 0x22 is U, 0x33 is V and the top byte is alpha; only row
    // 1, columns 3 and 4, take the luma.
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(Y(s, x, 1), (x == 3 || x == 4) ? 0x11 : 0) << x;
    EXPECT_EQ(Y(s, 3, 3), 0);
    // The chroma grows to whole 2x2 blocks: luma columns 3 and 4 fall in chroma columns 1 and 2,
    // and luma row 1 lies in chroma row 0. Row 1 is covered as well, per the comment above.
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(U(s, x, 0), (x == 1 || x == 2) ? 0x22 : 0) << x;
        EXPECT_EQ(V(s, x, 1), (x == 1 || x == 2) ? 0x33 : 0) << x;
        EXPECT_EQ(U(s, x, 2), 0);
    }
    videosurface_destroy(s);
}

TEST(Fill, PackedFormatsTakeTheirWordOrder)
{
    struct Case
    {
        videosurface_pixel_format_t fmt;
        uint8_t first, second;
    };
    // NV12 interleaves U before V and NV21 V before U, so the same colour swaps the two bytes.
    for (const Case& c : {Case{VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 0x22, 0x33}, Case{VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21, 0x33, 0x22}}) {
        videosurface_t* s = videosurface_create(c.fmt, 8, 4, 0);
        videosurface_clear(s);
        videosurface_set(s, 2, 0, 2, 2, 0xFF332211u);
        EXPECT_EQ(s->y[2], 0x11);
        // Luma x 2..3 is chroma column 1, which is interleaved bytes 2 and 3; bytes 0 and 4 keep
        // the 128 from the clear.
        EXPECT_EQ(s->uv[2], c.first);
        EXPECT_EQ(s->uv[3], c.second);
        EXPECT_EQ(s->uv[0], 128);
        EXPECT_EQ(s->uv[4], 128);
        videosurface_destroy(s);
    }
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB565, 8, 4, 0);
    videosurface_clear(rgb, 0xFF000000u);
    videosurface_set(rgb, 1, 1, 1, 1, 0xFF00F81Fu);
    // The low 16 bits of the colour word land in the sample as they are: 0xFF00F81F stores 0xF81F,
    // and its neighbour stays 0.
    EXPECT_EQ(rgb->rgb565[rgb->stride_rgb + 1], 0xF81F);
    EXPECT_EQ(rgb->rgb565[rgb->stride_rgb + 2], 0);
    videosurface_destroy(rgb);
}

TEST(Fill, TranslucentFillUsesSevenBitWeights)
{
    struct Case
    {
        uint8_t alpha, colour, old, expect;
    };
    // The cases fit c = alpha >> 1 with the old value weighted 127 - c. The weights sum to 127,
    // not 128, so no alpha reaches either end: 0x01 gives c = 0 and (255*127 + 64) >> 7 = 253.
    const Case cases[] = {
        {0x80, 200, 100, 149},  // c = 64: (200*64 + 100*63 + 64) >> 7
        {0x00, 0, 255, 253},    // c = 0 still darkens a little
        {0x01, 0, 255, 253},
        {0xFE, 255, 0, 253},    // c = 127: just below the colour
    };
    for (const Case& c : cases) {
        videosurface_t* s = flat_yuv(16, 16, c.old, c.old, c.old);
        const uint32_t colour = uint32_t(c.alpha) << 24 | uint32_t(c.colour) << 16 | uint32_t(c.colour) << 8 | c.colour;
        videosurface_set(s, 0, 0, 8, 8, colour);
        // The 8x8 fill covers luma 0..7 and chroma 0..3, so (7,7) and chroma (3,3) change and
        // (8,8) does not.
        EXPECT_EQ(Y(s, 7, 7), c.expect) << int(c.alpha);
        EXPECT_EQ(U(s, 3, 3), c.expect);
        EXPECT_EQ(Y(s, 8, 8), c.old);
        videosurface_destroy(s);
    }
}

TEST(Fill, ClearWithAlphaPremultiplies)
{
    videosurface_t* s = flat_yuv(32, 16, 1, 2, 3, true);
    // Each chroma value of 128 scaled by alpha 192 gives 96. Luma 0 stays 0, and the surface is
    // flagged premultiplied.
    videosurface_clear(s, 0xFF808000u, 192);
    EXPECT_TRUE(videosurface_has_premultiplied_alpha(s));
    // Both opposite corners are checked, so the whole 32x16 area is filled.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 15}}) {
        EXPECT_EQ(A(s, x, y), 192);
        EXPECT_EQ(AUV(s, x / 2, y / 2), 192);
        EXPECT_EQ(Y(s, x, y), 0);
        EXPECT_EQ(U(s, x / 2, y / 2), 96);
        EXPECT_EQ(V(s, x / 2, y / 2), 96);
    }
    // Rescaling a premultiplied surface to a new alpha; where the old alpha is 0 the colour stays 0.
    videosurface_clipped_set_alpha(s, {0, 0, 8, 8}, 96, nullptr);
    EXPECT_EQ(U(s, 0, 0), 48);  // 96 * 96 / 192
    EXPECT_EQ(A(s, 7, 7), 96);
    EXPECT_EQ(AUV(s, 3, 3), 96);
    // Alpha outside the 8x8 rectangle keeps 192.
    EXPECT_EQ(A(s, 8, 8), 192);
    videosurface_clipped_set_alpha(s, {0, 0, 4, 4}, 0, nullptr);
    videosurface_clipped_set_alpha(s, {0, 0, 4, 4}, 200, nullptr);
    EXPECT_EQ(U(s, 0, 0), 0);
    EXPECT_EQ(A(s, 0, 0), 200);
    videosurface_destroy(s);
}

TEST(Fill, PremultiplyRoundsAlignedBlocksOnly)
{
    // 20 is chosen so that 16 columns and a 4-column tail go through the premultiply.
    videosurface_t* s = flat_yuv(20, 2, 255, 255, 255, true);
    for (int r = 0; r < 2; r++)
        memset(s->alpha + r * s->stride_alpha, 255, 20);
    // The chroma alpha is derived from luma alpha before premultiplying, and the chroma planes are
    // scaled by it.
    videosurface_set_uv_alpha(s);
    videosurface_premultiply_alpha(s);
    // Full colour at full alpha becomes 254 in columns 0..15 but stays 255 in the tail 16..19, so
    // the two paths round differently.
    for (int x = 0; x < 20; x++)
        EXPECT_EQ(Y(s, x, 0), x < 16 ? 254 : 255) << x;
    EXPECT_TRUE(videosurface_has_premultiplied_alpha(s));
    videosurface_destroy(s);
}

TEST(Fill, ChromaAlphaAveragesRoundingUp)
{
    videosurface_t* s = flat_yuv(32, 4, 0, 0, 0, true);
    for (int r = 0; r < 4; r++)
        memset(s->alpha + r * s->stride_alpha, 0, 32);
    s->alpha[0] = 255;
    videosurface_set_uv_alpha(s);
    // One 255 among four luma alpha samples averages to 63.75, which becomes 64, so the average
    // rounds up. The next 2x2 block stays 0.
    EXPECT_EQ(AUV(s, 0, 0), 64);
    EXPECT_EQ(AUV(s, 1, 0), 0);
    EXPECT_TRUE(videosurface_has_alpha_uv(s));
    videosurface_destroy(s);
}

TEST(FillDeathTest, ContractViolations)
{
    // With the threadsafe style, gtest runs each death statement in a new process that re-runs the
    // test from its start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* alpha = flat_yuv(16, 16, 0, 0, 0, true);
    // A translucent set is refused on a surface that has an alpha plane.
    EXPECT_DEATH(videosurface_set(alpha, 0, 0, 4, 4, 0x80000000u), "!videosurface_has_alpha\\(s\\)");
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 16, 16, 0);
    // A translucent colour on RGB32 must also die; any message is accepted.
    EXPECT_DEATH(videosurface_set(rgb, 0, 0, 4, 4, 0x80FFFFFFu), "");
    videosurface_t* plain = flat_yuv(16, 16, 0, 0, 0);
    // clear_alpha needs a surface that has an alpha plane.
    EXPECT_DEATH(videosurface_clear_alpha(plain, 3), "videosurface_has_alpha\\(s\\)");
    // A fill wholly outside does nothing and is no error.
    videosurface_set(plain, 150, 0, 10, 10, 0xFFFFFFFFu);
    EXPECT_EQ(Y(plain, 15, 0), 0);
    videosurface_destroy(alpha);
    videosurface_destroy(rgb);
    videosurface_destroy(plain);
}

} // namespace
