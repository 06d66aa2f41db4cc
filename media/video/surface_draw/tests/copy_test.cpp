// Copies and blends between surfaces, sub-pixel placement and whole copies.
#include <gtest/gtest.h>

#include "media/video/colourspace/colourspace.h"
#include "media/video/surface_draw/tests/draw_test_util.h"

namespace {

TEST(Copy, PremultipliedSourceBlendsOver)
{
    videosurface_t* dst = flat_yuv(32, 32, 200, 200, 200);
    videosurface_t* src = premultiplied(16, 16, 100, 100, 100, 128);
    videosurface_clipped_copy(dst, 8, 8, src, 0, 0, 16, 16);
    // ((127 * 200 + 128) >> 8) + 100
    EXPECT_EQ(Y(dst, 8, 8), 199);
    // Chroma (4, 4) is the sample under luma (8, 8).
    EXPECT_EQ(U(dst, 4, 4), 199);
    EXPECT_EQ(Y(dst, 7, 8), 200);
    EXPECT_EQ(Y(dst, 24, 8), 200);
    videosurface_destroy(src);
    videosurface_destroy(dst);
}

TEST(Copy, AlphaOfDestinationAccumulates)
{
    videosurface_t* dst = premultiplied(16, 16, 0, 0, 0, 100);
    videosurface_t* src = premultiplied(16, 16, 50, 50, 50, 128);
    videosurface_clipped_copy(dst, 0, 0, src, 0, 0, 16, 16);
    // Destination alpha becomes source alpha plus the uncovered share: 128 + ((127 * 100 + 128) >>
    // 8) = 178.
    EXPECT_EQ(A(dst, 0, 0), ((127 * 100 + 128) >> 8) + 128);
    EXPECT_EQ(AUV(dst, 0, 0), ((127 * 100 + 128) >> 8) + 128);
    videosurface_destroy(src);
    videosurface_destroy(dst);
}

TEST(Copy, OpaqueSourceIntoAlphaDestinationMakesItOpaque)
{
    videosurface_t* dst = premultiplied(16, 16, 0, 0, 0, 0);
    videosurface_t* src = flat_yuv(8, 8, 77, 66, 55);
    videosurface_clipped_copy(dst, 4, 4, src, 0, 0, 8, 8);
    EXPECT_EQ(Y(dst, 4, 4), 77);
    EXPECT_EQ(V(dst, 2, 2), 55);
    // The copied area covers luma 4..11 and chroma 2..5, so column 12 keeps alpha 0.
    EXPECT_EQ(A(dst, 11, 11), 255);
    EXPECT_EQ(AUV(dst, 5, 5), 255);
    EXPECT_EQ(A(dst, 12, 12), 0);
    videosurface_destroy(src);
    videosurface_destroy(dst);
}

TEST(Copy, ConstantAlphaCases)
{
    struct Case
    {
        uint8_t alpha;
        bool src_alpha;
        uint8_t expect;
    };
    const Case cases[] = {
        {128, false, 149},  // (200 * 64 + 100 * 63 + 64) >> 7
        {0, false, 100},    // untouched
        {255, false, 200},  // the plain copy
        {128, true, uint8_t(std::min(255, ((255 - ((255 * 128 + 128) >> 8)) * 100 + 200 * 128 + 128) >> 8))},
    };
    // The premultiplied case works out as (127 * 100 + 200 * 128 + 128) >> 8 = 150. Columns 1 and
    // 18 lie just outside the 16 columns copied to x = 2.
    for (const Case& c : cases) {
        videosurface_t* dst = flat_yuv(32, 32, 100, 100, 100);
        videosurface_t* src = c.src_alpha ? premultiplied(16, 16, 200, 200, 200, 255) : flat_yuv(16, 16, 200, 200, 200);
        videosurface_clipped_copy_constant_alpha(dst, {2, 4}, src, {0, 0, 16, 16}, c.alpha, nullptr);
        EXPECT_EQ(Y(dst, 2, 4), c.expect) << int(c.alpha);
        EXPECT_EQ(U(dst, 1, 2), c.expect) << int(c.alpha);
        EXPECT_EQ(V(dst, 8, 9), c.expect) << int(c.alpha);
        EXPECT_EQ(Y(dst, 1, 4), 100);
        EXPECT_EQ(Y(dst, 18, 4), 100);
        videosurface_destroy(src);
        videosurface_destroy(dst);
    }
}

TEST(Copy, OtherFormatSourceIsConvertedFirst)
{
    videosurface_t* dst = flat_yuv(16, 16, 0, 128, 128);
    uint32_t pixels[8 * 8];
    for (uint32_t& p : pixels)
        p = 0xFFFFFFFFu;
    videosurface_t* rgb = videosurface_create_from_raw_rgb(8, 8, pixels, 8, false, nullptr, nullptr);
    ASSERT_NE(rgb, nullptr);
    videosurface_clipped_copy(dst, 4, 4, rgb, 0, 0, 8, 8);
    // A separate conversion gives the value the copy must match.
    videosurface_t* yuv = videosurface_convert(rgb, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(Y(dst, 4, 4), Y(yuv, 0, 0));
    EXPECT_GT(Y(dst, 4, 4), 200);
    EXPECT_EQ(Y(dst, 3, 4), 0);
    videosurface_destroy(yuv);
    videosurface_destroy(rgb);
    videosurface_destroy(dst);
}

TEST(Copy, MaskBlendWeighsEachSample)
{
    videosurface_t* dst = flat_yuv(16, 16, 100, 100, 100);
    videosurface_t* src = flat_yuv(16, 16, 200, 200, 200);
    uint8_t mask_y[16 * 16], mask_uv[8 * 8];
    for (int i = 0; i < 256; i++)
        mask_y[i] = (i % 16) < 8 ? 0 : 255;
    memset(mask_uv, 128, sizeof mask_uv);
    video_surface_clipped_two_surface_dynamic_alpha_mask(dst, {0, 0, 16, 16}, src, {0, 0, 16, 16}, mask_y, mask_uv,
                                                         {0, 0, 16, 16}, 16, 8, {0, 0});
    // Mask 0 keeps the destination and mask 255 takes the source. Both go through a >> 7 blend, so
    // 200 comes back as 198. The uv mask of 128 gives 149, as with constant alpha 128.
    EXPECT_EQ(Y(dst, 0, 0), (100 * 127 + 64) >> 7);
    EXPECT_EQ(Y(dst, 15, 15), (200 * 127 + 64) >> 7);
    EXPECT_EQ(U(dst, 0, 0), 149);
    videosurface_destroy(src);
    videosurface_destroy(dst);
}

TEST(Offset, WholeEvenPositionsAndOtherFormatsReturnTheSource)
{
    videosurface_t* s = flat_yuv(64, 64, 50, 60, 70);
    // 512 has no fraction and no odd bit, and the chroma fraction (0 + 512) / 2 = 256 truncates to
    // 0, so nothing moves.
    videosurface_q8_coordinates_t pos = {512, 1024};
    videosurface_rectangle_t r = {0, 0, 32, 32};
    videosurface_t* o = videosurface_offset(s, &pos, &r);
    EXPECT_EQ(o, s);
    EXPECT_EQ(pos.x, 512);
    EXPECT_EQ(r.w, 32);
    // Releases the reference that the call added.
    videosurface_destroy(o);
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 8, 8, 0);
    pos = {100, 100};
    o = videosurface_offset(rgb, &pos, &r);
    EXPECT_EQ(o, rgb);
    EXPECT_EQ(pos.x, 100);
    videosurface_destroy(o);
    videosurface_destroy(rgb);
    videosurface_destroy(s);
}

TEST(Offset, HalfPixelShiftGrowsAndSoftensEdges)
{
    videosurface_t* s = flat_yuv(64, 64, 200, 60, 70);
    // The x position gives fx = 128 and an odd pixel, hence 34 columns. The y position has no
    // fraction, but the chroma fraction 192 still adds 2 rows.
    videosurface_q8_coordinates_t pos = {384, 512};  // 1.5 pixels right, 2 down
    videosurface_rectangle_t r = {0, 0, 32, 32};
    videosurface_t* o = videosurface_offset(s, &pos, &r);
    ASSERT_NE(o, s);
    EXPECT_EQ(o->width, 34);
    EXPECT_EQ(o->height, 34);
    EXPECT_EQ(pos.x, 0);
    EXPECT_EQ(pos.y, 512);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.w, 34);
    EXPECT_TRUE(videosurface_has_premultiplied_alpha(o));
    EXPECT_TRUE(videosurface_has_alpha_uv(o));
    EXPECT_EQ(Y(o, 0, 5), 0);  // the odd pixel
    EXPECT_EQ(A(o, 0, 5), 0);
    // Half of a pixel at the left edge, nearly all of it inside.
    EXPECT_NEAR(A(o, 1, 5), 127, 2);
    EXPECT_NEAR(A(o, 10, 5), 252, 2);
    EXPECT_NEAR(Y(o, 10, 5), 198, 2);
    videosurface_destroy(o);
    videosurface_destroy(s);
}

TEST(Offset, VerticalFractionOnOpaqueSource)
{
    videosurface_t* s = flat_yuv(32, 32, 100, 100, 100);
    videosurface_q8_coordinates_t pos = {0, 128};
    videosurface_rectangle_t r = {0, 0, 32, 32};
    videosurface_t* o = videosurface_offset(s, &pos, &r);
    EXPECT_EQ(o->width, 32);
    EXPECT_EQ(o->height, 34);
    EXPECT_EQ(A(o, 5, 0), 127 * 255 >> 8);  // half the first row
    EXPECT_NEAR(A(o, 5, 10), 252, 1);
    // Rows 0..31 are blended and row 32 is the trailing row, so row 33 is zero fill.
    EXPECT_EQ(A(o, 5, 33), 0);
    videosurface_destroy(o);
    videosurface_destroy(s);
}

TEST(Offset, PlaneRowBlendFollowsTheWeights)
{
    // A single bright sample shifted by a quarter pixel each way.
    uint8_t src[4 * 16] = {};
    src[16 + 1] = 200;
    uint8_t dst[6 * 8];
    // A width of 4 gives no rounded columns, so each expected value is the plain truncated
    // product.
    videosurface_offset_plane(dst, 8, 6, 8, src, 4, 4, 16, 64, 64, false, false);
    const int g = (191 * 191) >> 8, o = (64 * 191) >> 8, f = (64 * 191) >> 8, m = (64 * 64) >> 8;
    EXPECT_EQ(dst[1 * 8 + 1], (200 * g) >> 8);
    // Row 1 reads the sample as its current row, column 2 as its left neighbour. Row 2 reads it as
    // the upper row.
    EXPECT_EQ(dst[1 * 8 + 2], (200 * o) >> 8);
    EXPECT_EQ(dst[2 * 8 + 1], (200 * f) >> 8);
    EXPECT_EQ(dst[2 * 8 + 2], (200 * m) >> 8);
    EXPECT_EQ(dst[1 * 8 + 0], 0);
    // Row 4 is the trailing blend of source row 3, and row 5 is zero fill.
    EXPECT_EQ(dst[5 * 8 + 1], 0);
}

TEST(Copy, WholeCopyKeepsAlphaPlanes)
{
    videosurface_t* s = premultiplied(18, 10, 10, 20, 30, 40);
    s->metadata.timestamp = 1234;
    videosurface_t* c = videosurface_copy(s);
    ASSERT_NE(c, s);
    EXPECT_EQ(c->metadata.timestamp, 1234u);
    EXPECT_TRUE(videosurface_has_alpha(c));
    EXPECT_EQ(A(c, 17, 9), 40);
    EXPECT_EQ(AUV(c, 8, 4), 40);
    EXPECT_EQ(V(c, 8, 4), 30);
    EXPECT_EQ(videosurface_copy(nullptr), nullptr);
    videosurface_destroy(c);
    videosurface_destroy(s);
}

// Global because the hook must be a captureless lambda, which converts to a function pointer.
videosurface_t* g_hooked = nullptr;

TEST(Copy, HookIsTriedFirst)
{
    videosurface_t* s = flat_yuv(8, 8, 1, 2, 3);
    g_hooked = flat_yuv(2, 2, 0, 0, 0);
    videosurface_copy_set_external([](videosurface_t*) { return videosurface_reference(g_hooked); });
    videosurface_t* c = videosurface_copy(s);
    EXPECT_EQ(c, g_hooked);
    videosurface_destroy(c);
    // A hook that returns nullptr falls back to the built-in copy.
    videosurface_copy_set_external([](videosurface_t*) -> videosurface_t* { return nullptr; });
    c = videosurface_copy(s);
    EXPECT_EQ(c->width, 8);
    videosurface_destroy(c);
    videosurface_copy_set_external(nullptr);
    videosurface_destroy(g_hooked);
    videosurface_destroy(s);
}

TEST(Copy, RowHelpers)
{
    uint8_t a[32], b[32], d[64] = {};
    for (int i = 0; i < 32; i++)
        a[i] = uint8_t(i), b[i] = uint8_t(100 + i);
    videosurface_2d_copy_interleave_unsafe(d, 64, a, b, 32, 5, 1);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 100);
    EXPECT_EQ(d[15], 107);  // eight samples of each are interleaved
    EXPECT_EQ(d[16], 0);
    uint8_t e[64] = {};
    // The row 32 bytes on holds a's bytes again.
    videosurface_2d_copy_unsafe(e, 32, a, 0, 3, 2);
    EXPECT_EQ(e[15], 15);
    EXPECT_EQ(e[32 + 2], 2);
}

TEST(CopyDeathTest, ContractViolations)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* dst = flat_yuv(32, 32, 0, 0, 0);
    videosurface_t* src = flat_yuv(16, 16, 0, 0, 0);
    // An odd x for a YUV420 destination fails the alignment check.
    EXPECT_DEATH(videosurface_clipped_copy(dst, 3, 0, src, 0, 0, 4, 4), "");
    videosurface_t* raw_alpha = flat_yuv(16, 16, 0, 0, 0, true);  // not premultiplied
    EXPECT_DEATH(videosurface_clipped_copy(dst, 0, 0, raw_alpha, 0, 0, 4, 4), "videosurface_has_premultiplied_alpha\\(src\\)");
    videosurface_t* alpha_dst = premultiplied(32, 32, 0, 0, 0, 255);
    EXPECT_DEATH(videosurface_clipped_copy_constant_alpha(alpha_dst, {0, 0}, src, {0, 0, 4, 4}, 9, nullptr),
                 "!videosurface_has_alpha\\(dst\\)");
    videosurface_q8_coordinates_t pos = {128, 0};
    videosurface_rectangle_t empty = {0, 0, 0, 4};
    EXPECT_DEATH(videosurface_offset(src, &pos, &empty), "src_rect->w > 0");
    videosurface_rectangle_t beyond = {8, 0, 10, 4};
    EXPECT_DEATH(videosurface_offset(src, &pos, &beyond), "src_rect->x \\+ src_rect->w <= src->width");
    videosurface_rectangle_t odd = {1, 0, 4, 4};
    // x = 1 fails the rectangle alignment check.
    EXPECT_DEATH(videosurface_offset(src, &pos, &odd), "");
    videosurface_rectangle_t inside = {0, 0, 4, 4};
    EXPECT_DEATH(videosurface_offset(raw_alpha, &pos, &inside), "videosurface_has_premultiplied_alpha\\(src\\)");
    // RGB32 accepts an odd position.
    videosurface_t* rgb_dst = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 8, 8, 0);
    videosurface_t* rgb_src = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 4, 4, 0);
    videosurface_clear(rgb_dst);
    videosurface_clear(rgb_src, 0xFF112233u);
    // The 3 x 3 copy covers columns 3..5, so column 6 keeps the cleared opaque black.
    videosurface_clipped_copy(rgb_dst, 3, 1, rgb_src, 0, 0, 3, 3);
    EXPECT_EQ(rgb_dst->rgb32[1 * rgb_dst->stride_rgb + 3], 0xFF112233u);
    EXPECT_EQ(rgb_dst->rgb32[1 * rgb_dst->stride_rgb + 6], 0xFF000000u);
    videosurface_destroy(rgb_dst);
    videosurface_destroy(rgb_src);
    videosurface_destroy(alpha_dst);
    videosurface_destroy(raw_alpha);
    videosurface_destroy(src);
    videosurface_destroy(dst);
}

} // namespace
