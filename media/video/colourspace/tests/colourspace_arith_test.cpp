// Colour arithmetic: exact vectors of each arithmetic style and the vector
// kernel against its plain twin.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/colourspace/colourspace_kernels.h"

namespace {

// Packs alpha into the top byte over R, G, B. The default alpha of 0 matches the A byte the RGB32
// expectations below carry.
uint32_t rgb(int r, int g, int b, int a = 0)
{
    return (uint32_t(a) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}

// A 2x2 surface of one format filled by fn, converted to target.
videosurface_t* convert_2x2(videosurface_pixel_format_t from, videosurface_pixel_format_t to,
                            void (*fill)(videosurface_t*))
{
    videosurface_t* s = videosurface_create(from, 2, 2, 0);
    fill(s);
    // The source is destroyed once converted; the result belongs to the caller, who destroys it.
    videosurface_t* d = videosurface_convert(s, to);
    videosurface_destroy(s);
    return d;
}

// One Y, U, V triple and the packed RGB32 pixel that every pixel of the converted block must
// equal.
struct YuvCase
{
    uint8_t y, u, v;
    uint32_t rgb32;
};

TEST(ColourArithmetic, FloatYuvToRgbTruncates)
{
    // Y 235 gives 254, not 255, because this path truncates. Extreme chroma shows which channels
    // clamp and which do not.
    const YuvCase cases[] = {
        {235, 128, 128, rgb(254, 254, 254)},
        {16, 128, 128, rgb(0, 0, 0)},
        {255, 255, 255, rgb(255, 183, 255)},
    };
    for (const YuvCase& c : cases) {
        // A 2x2 surface has a single chroma sample, so u[0] and v[0] colour all four pixels.
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2, 2, 0);
        for (int r = 0; r < 2; r++)
            for (int x = 0; x < 2; x++)
                s->y[r * s->stride_y + x] = c.y;
        s->u[0] = c.u;
        s->v[0] = c.v;
        videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
        ASSERT_NE(d, nullptr);
        for (int r = 0; r < 2; r++)
            for (int x = 0; x < 2; x++)
                EXPECT_EQ(d->rgb32[r * d->stride_rgb + x], c.rgb32) << int(c.y);
        // RGB24 stores R, G, B in that byte order, taken from the packed value's bytes 2, 1 and 0.
        videosurface_t* d24 = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB24);
        EXPECT_EQ(d24->rgb24[0], uint8_t(c.rgb32 >> 16));
        EXPECT_EQ(d24->rgb24[1], uint8_t(c.rgb32 >> 8));
        EXPECT_EQ(d24->rgb24[2], uint8_t(c.rgb32));
        videosurface_destroy(d24);
        videosurface_destroy(d);
        videosurface_destroy(s);
    }
}

TEST(ColourArithmetic, FixedPointYuvToRgb565)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2, 2, 0);
    // Black gives R 0, G 3, B 2 before packing: 0 after.
    memset(s->y, 16, 2);
    // The second row is white (235), so one surface checks both ends.
    memset(s->y + s->stride_y, 235, 2);
    s->u[0] = 128;
    s->v[0] = 128;
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB565);
    EXPECT_EQ(d->rgb565[0], 0);
    // Y 235: R = (74*235 - 15843 + 115*128) >> 6 = 255, G = 255, B = 254.
    const int R = (74 * 235 + 115 * 128 - 15843) >> 6, G = (74 * 235 - 46 * 128 + 4953) >> 6,
              B = (37 * 235 + 68 * 128 - 9226) >> 5;
    // c8 clamps only at the top: G computes to 257 and is held at 255. Packing keeps the top 5, 6
    // and 5 bits of R, G and B.
    const auto c8 = [](int x) { return x > 255 ? 255 : x; };
    EXPECT_EQ(d->rgb565[d->stride_rgb], uint16_t(((c8(R) >> 3) << 11) | ((c8(G) >> 2) << 5) | (c8(B) >> 3)));
    videosurface_destroy(d);
    videosurface_destroy(s);
}

// A 2x2 block with one colour on its top row and another on its bottom row, and the Y of each row
// with the block's shared U and V.
struct RgbBlockCase
{
    uint32_t top, bottom;
    uint8_t y_top, y_bottom, u, v;
};

TEST(ColourArithmetic, FixedPointRgbToYuvBlocks)
{
    // White gives U 127 here, one below the one-pixel function's 128. For red over black, Y of the
    // top row is (5865 + 2112) >> 7 = 62 and U is (-6656 + 65792) >> 9 = 115.
    const RgbBlockCase cases[] = {
        {rgb(255, 255, 255), rgb(255, 255, 255), 235, 235, 127, 128},
        {rgb(0, 0, 0), rgb(0, 0, 0), 16, 16, 128, 128},
        // Red over black: averaged R' = 128, V = (2*112*128 + 65792) >> 9 = 184.
        {rgb(255, 0, 0), rgb(0, 0, 0), uint8_t((23 * 255 + 2112) >> 7), 16,
         uint8_t((2 * -26 * 128 + 65792) >> 9), 184},
    };
    for (const RgbBlockCase& c : cases) {
        // The same expectations hold for all three YUV targets; only where U and V are stored
        // differs.
        for (auto target : {VIDEOSURFACE_PIXEL_FORMAT_YUV420, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12,
                            VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21}) {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 2, 2, 0);
            s->rgb32[0] = s->rgb32[1] = c.top;
            s->rgb32[s->stride_rgb] = s->rgb32[s->stride_rgb + 1] = c.bottom;
            videosurface_t* d = videosurface_convert(s, target);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->y[0], c.y_top);
            EXPECT_EQ(d->y[1], c.y_top);
            EXPECT_EQ(d->y[d->stride_y], c.y_bottom);
            uint8_t u, v;
            // Planar targets keep U and V in separate planes; NV12 interleaves U first, NV21 V
            // first.
            if (target == VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
                u = d->u[0];
                v = d->v[0];
            } else if (target == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12) {
                u = d->uv[0];
                v = d->uv[1];
            } else {
                v = d->uv[0];
                u = d->uv[1];
            }
            EXPECT_EQ(u, c.u);
            EXPECT_EQ(v, c.v);
            videosurface_destroy(d);
            videosurface_destroy(s);
        }
    }
}

TEST(ColourArithmetic, Rgb565WidensWithBitReplication)
{
    // 0xffff widens by bit replication to full 255 channels, so the result matches white from the
    // block test: Y 235, U 127, V 128.
    videosurface_t* d = convert_2x2(VIDEOSURFACE_PIXEL_FORMAT_RGB565, VIDEOSURFACE_PIXEL_FORMAT_YUV420,
                                    [](videosurface_t* s) {
                                        for (int r = 0; r < 2; r++)
                                            s->rgb565[r * s->stride_rgb] = s->rgb565[r * s->stride_rgb + 1] = 0xffff;
                                    });
    EXPECT_EQ(d->y[0], 235);
    EXPECT_EQ(d->u[0], 127);
    EXPECT_EQ(d->v[0], 128);
    videosurface_destroy(d);
    // Without replication towards RGB32.
    d = convert_2x2(VIDEOSURFACE_PIXEL_FORMAT_RGB565, VIDEOSURFACE_PIXEL_FORMAT_RGB32,
                    [](videosurface_t* s) { s->rgb565[0] = 0xffff; });
    // Towards RGB32 the bits are only shifted: the 5-bit 31 becomes 0xF8 and the 6-bit 63 becomes
    // 0xFC.
    EXPECT_EQ(d->rgb32[0], 0x00F8FCF8u);
    videosurface_destroy(d);
}

TEST(ColourArithmetic, OnePixelFunctionsRound)
{
    uint8_t y, u, v, r, g, b;
    // Unlike the block conversion, the one-pixel function rounds white's U to 128.
    convert_rgb_to_yuv_one(255, 255, 255, &y, &u, &v);
    EXPECT_EQ(std::make_tuple(y, u, v), std::make_tuple(235, 128, 128));
    convert_rgb_to_yuv_one(0, 0, 0, &y, &u, &v);
    EXPECT_EQ(std::make_tuple(y, u, v), std::make_tuple(16, 128, 128));
    convert_yuv_to_rgb_one(235, 128, 128, &r, &g, &b);
    EXPECT_EQ(std::make_tuple(r, g, b), std::make_tuple(255, 255, 255));
    convert_yuv_to_rgb_one(16, 128, 128, &r, &g, &b);
    EXPECT_EQ(std::make_tuple(r, g, b), std::make_tuple(0, 0, 0));
    // Out of range clamps: strong red chroma.
    convert_yuv_to_rgb_one(235, 128, 255, &r, &g, &b);
    EXPECT_EQ(r, 255);
    convert_yuv_to_rgb_one(16, 255, 128, &r, &g, &b);
    EXPECT_EQ(g, 0);
}

// The SSSE3 kernel gives exactly the plain kernel's bytes, extremes included.
TEST(ColourArithmetic, Ssse3KernelMatchesPlain)
{
    // Skipped, not failed, on a CPU without SSSE3.
    if ((zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) == 0)
        GTEST_SKIP() << "no SSSE3";
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        // Widths are multiples of 4 from 4 to 256.
        const int n = 4 * (1 + int(rng() % 64));
        std::vector<uint32_t> top(static_cast<size_t>(n)), bottom(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            // Roughly a quarter of top pixels are all ones and a quarter zero, and a quarter of
            // bottom pixels pure red, so the extremes turn up in every round.
            const uint32_t pick = rng() % 4;
            top[size_t(i)] = pick == 0 ? 0xffffffffu : (pick == 1 ? 0u : uint32_t(rng()));
            bottom[size_t(i)] = pick == 2 ? 0x00ff0000u : uint32_t(rng());
        }
        // Luma uses two halves of one buffer, one per row. Chroma starts U at offset 0 and V at
        // offset 1 with a step of 2. The two spare bytes are compared too, so both kernels must
        // leave them equal.
        std::vector<uint8_t> y1(size_t(2 * n)), y2(size_t(2 * n)), c1(size_t(n) + 2), c2(size_t(n) + 2);
        cs_rgb32_rows_plain(top.data(), bottom.data(), n, y1.data(), y1.data() + n, c1.data(), c1.data() + 1, 2);
        cs_rgb32_rows_ssse3(top.data(), bottom.data(), n, y2.data(), y2.data() + n, c2.data(), c2.data() + 1, 2);
        ASSERT_EQ(y1, y2);
        ASSERT_EQ(c1, c2);
    }
}

} // namespace

namespace {

// The SSE2 float row gives exactly the plain row's pixels over every Y, U, V.
TEST(ColourArithmetic, Sse2YuvRowMatchesPlain)
{
    if ((zq_cpu_get_caps() & ZQ_CPU_CAP_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    // Eight spare bytes follow each plane.
    std::vector<uint8_t> y(256 * 256 + 8), u(256 * 128 + 8), v(256 * 128 + 8);
    // Every (Y, U, V) triple appears: Y runs along the row, U and V over rows.
    for (int uv = 0; uv < 256; uv++) {
        for (int x = 0; x < 256; x++)
            y[size_t(x)] = uint8_t(x);
        for (int k = 0; k < 128; k++) {
            u[size_t(k)] = uint8_t(uv);
            // V changes along the row and with uv, so many U and V pairings appear, not only equal
            // pairs.
            v[size_t(k)] = uint8_t((uv * 7 + k * 2) & 255);
        }
        // 250 and 7 are widths that leave a tail past any whole vector group.
        for (int n : {256, 250, 7}) {
            std::vector<uint32_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
            cs_yuv_row_to_rgb32_plain(y.data(), u.data(), v.data(), a.data(), n);
            cs_yuv_row_to_rgb32_sse2(y.data(), u.data(), v.data(), b.data(), n);
            ASSERT_EQ(a, b) << uv << " " << n;
            // Two rows over one chroma row: the second row's luma reversed.
            std::vector<uint8_t> y2(y.rbegin(), y.rend());
            std::vector<uint32_t> c(static_cast<size_t>(n)), d(static_cast<size_t>(n)), e(static_cast<size_t>(n));
            // c is the plain reference for the reversed second row.
            cs_yuv_row_to_rgb32_plain(y2.data(), u.data(), v.data(), c.data(), n);
            // The two-row kernel must give, row for row, exactly what the plain single-row kernel
            // gives.
            cs_yuv_rows_to_rgb32_sse2(y.data(), y2.data(), u.data(), v.data(), d.data(), e.data(), n);
            ASSERT_EQ(d, a);
            ASSERT_EQ(e, c);
            // AVX2 is checked only when the CPU reports it, against the same references.
            if (zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2) {
                cs_yuv_rows_to_rgb32_avx2(y.data(), y2.data(), u.data(), v.data(), d.data(), e.data(), n);
                ASSERT_EQ(d, a);
                ASSERT_EQ(e, c);
            }
        }
    }
}

} // namespace
