// The scaling methods by their sample values, the coefficient tables, and the
// vector rows against the plain ones.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/scale/scale.h"
#include "media/video/scale/scale_box.h"
#include "media/video/scale/scale_coeffs.h"
#include "media/video/scale/scale_cubic.h"
#include "media/video/scale/scale_fast.h"
#include "media/video/scale/scale_methods.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

videosurface_t* flat(int w, int h, uint8_t y, uint8_t c)
{
    // Works like a flat grey but with chroma c. Chroma covers (w + 1) / 2 by (h + 1) / 2 samples,
    // so odd sizes get their last chroma column and row.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    for (int r = 0; r < h; r++)
        memset(s->y + r * s->stride_y, y, size_t(w));
    for (int r = 0; r < (h + 1) / 2; r++) {
        memset(s->u + r * s->stride_uv, c, size_t((w + 1) / 2));
        memset(s->v + r * s->stride_uv, c, size_t((w + 1) / 2));
    }
    return s;
}

void fill_noise(videosurface_t* s, uint32_t seed)
{
    // The noise is deterministic: the same seed gives the same picture, and each sample is the low
    // byte of one mt19937 output.
    std::mt19937 rng(seed);
    for (int r = 0; r < s->height; r++)
        for (int x = 0; x < s->width; x++)
            s->y[r * s->stride_y + x] = uint8_t(rng());
    for (int r = 0; r < (s->height + 1) / 2; r++)
        for (int x = 0; x < (s->width + 1) / 2; x++) {
            s->u[r * s->stride_uv + x] = uint8_t(rng());
            s->v[r * s->stride_uv + x] = uint8_t(rng());
        }
}

bool all_luma(videosurface_t* s, uint8_t v)
{
    // Besides luma v, every chroma sample must be 100, the chroma that the callers pass to flat.
    // The chroma loops stop at height / 2 and width / 2, so an odd last chroma row or column goes
    // unchecked.
    for (int r = 0; r < s->height; r++)
        for (int x = 0; x < s->width; x++)
            if (s->y[r * s->stride_y + x] != v)
                return false;
    for (int r = 0; r < s->height / 2; r++)
        for (int x = 0; x < s->width / 2; x++)
            if (s->u[r * s->stride_uv + x] != 100 || s->v[r * s->stride_uv + x] != 100)
                return false;
    return true;
}

TEST(ScaleHalf, AveragesRowsThenColumns)
{
    videosurface_t* s = flat(1280, 720, 0, 128);
    // The top-left 2x2 block is 1, 2 over 3, 4. Rounding each mean up, rows give (1 + 3 + 1) / 2 =
    // 2 and (2 + 4 + 1) / 2 = 3, then columns give (2 + 3 + 1) / 2 = 3. The next block is all
    // zero, hence 0 at y[1].
    s->y[0] = 1;
    s->y[1] = 2;
    s->y[s->stride_y] = 3;
    s->y[s->stride_y + 1] = 4;
    videosurface_t* d = scale_half(s, 640, 360);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->asynchronous);
    videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
    EXPECT_EQ(d->y[0], 3);
    EXPECT_EQ(d->y[1], 0);
    // Only exact halves are served: 641 from 1280 gives null, and so does 639 wide from 1278, an
    // odd result width.
    EXPECT_EQ(scale_half(s, 641, 360), nullptr);
    videosurface_t* odd = flat(1278, 720, 0, 128);
    EXPECT_EQ(scale_half(odd, 639, 360), nullptr);
    videosurface_destroy(odd);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(ScaleHalf, Ssse3RowsMatchPlain)
{
    if ((zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) == 0)
        GTEST_SKIP();
    std::mt19937 rng(3);
    // The widths fall below, at and just past a 16-sample step, and 40 and 333 leave remainders.
    // The source keeps 64 spare bytes beyond the rows read.
    for (int dw : {1, 8, 15, 16, 17, 40, 333}) {
        std::vector<uint8_t> src(size_t(4 * dw * 2 + 64));
        for (auto& b : src)
            b = uint8_t(rng());
        std::vector<uint8_t> a(size_t(dw * 2)), b(size_t(dw * 2));
        scale_plane_half_plain(src.data(), 2 * dw, a.data(), dw, 2, dw);
        scale_plane_half_ssse3(src.data(), 2 * dw, b.data(), dw, 2, dw);
        EXPECT_EQ(a, b) << dw;
    }
}

TEST(ScaleTwoThirds, FlatValuesAndServedSizes)
{
    struct Case
    {
        uint8_t in, out;
    };
    // Weights summing to one: a flat area keeps its value, white included.
    for (Case c : {Case{128, 128}, Case{255, 255}, Case{16, 16}, Case{0, 0}, Case{1, 1}, Case{254, 254}}) {
        videosurface_t* s = flat(96, 48, c.in, c.in);
        videosurface_t* d = scale_two_thirds(s, 64, 32);
        ASSERT_NE(d, nullptr);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        for (int r = 0; r < 32; r++)
            for (int x = 0; x < 64; x++)
                ASSERT_EQ(d->y[r * d->stride_y + x], c.out);
        EXPECT_EQ(d->u[0], c.out);
        videosurface_destroy(d);
        videosurface_destroy(s);
    }
    videosurface_t* s = flat(1280, 720, 50, 128);
    // 853 is 1280 x 2 / 3 rounded down. The test only expects a result here, and after that the
    // overlay flag makes the same request return null.
    videosurface_t* d = scale_two_thirds(s, 853, 480);
    ASSERT_NE(d, nullptr);
    videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
    videosurface_destroy(d);
    s->metadata.flags |= VIDEOSURFACE_METADATA_OVERLAY_IMAGE;
    EXPECT_EQ(scale_two_thirds(s, 853, 480), nullptr);
    videosurface_destroy(s);
}

TEST(ScaleBilinear, TwoByTwoToFourByFour)
{
    struct Case
    {
        uint8_t a, b, second;
    };
    // The midpoint 127.5 is expected as 128 on a rising edge and 127 on a falling one, so rounding
    // depends on the edge's direction. Columns 2 and 3 both hold the far sample, and row 1 is not
    // checked.
    for (Case c : {Case{0, 255, 128}, Case{255, 0, 127}}) {
        videosurface_t* s = flat(2, 2, 0, 128);
        s->y[0] = c.a;
        s->y[1] = c.b;
        s->y[s->stride_y] = c.a;
        s->y[s->stride_y + 1] = c.b;
        videosurface_t* d = scale_bilinear(s, 4, 4);
        const uint8_t want[4] = {c.a, c.second, c.b, c.b};
        for (int r : {0, 2, 3})
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(d->y[r * d->stride_y + x], want[x]) << r << "," << x;
        videosurface_destroy(d);
        videosurface_destroy(s);
    }
}

// Beyond 2:1 each destination sample is the mean of the source area it
// covers, partly covered samples weighted by their share: a 12x12 picture of
// one bright row and column every four samples gives 3x3 identical means at
// 4:1, and at 12:5 the exact coverage means.
TEST(ScaleBilinear, BeyondTwoToOneAveragesTheCoveredArea)
{
    videosurface_t* s = flat(12, 12, 0, 128);
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 12; x++)
            s->y[y * s->stride_y + x] = (x % 4 == 0 || y % 4 == 0) ? 160 : 0;
    // At 4:1 each 4x4 block has one bright row and one bright column sharing a corner, which gives
    // 160 x 7 / 16 = 70.
    videosurface_t* d = scale_bilinear(s, 3, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(d->y[y * d->stride_y + x], 70) << x << "," << y;  // 7 of 16 samples at 160
    videosurface_destroy(d);
    // 12 to 5: areas of 2.4 samples; the first output column covers columns
    // 0, 1 and 0.4 of column 2, of values 240, 0, 100 in every row.
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 12; x++)
            s->y[y * s->stride_y + x] = x == 0 ? 240 : x == 2 ? 100 : 0;
    d = scale_bilinear(s, 5, 5);
    // The expected value is (240 + 0.4 x 100) / 2.4 = 280 / 2.4 = 116.67, rounded to 117.
    EXPECT_EQ(d->y[0], uint8_t(std::lround((240 + 0.4 * 100) / 2.4)));
    // Every source row is the same, so the last output row must equal the first.
    EXPECT_EQ(d->y[d->stride_y * 4], d->y[0]);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(ScalePointSample, CentreForYuvTopLeftForRgb)
{
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 4, 4, 0);
    videosurface_t* yuv = flat(4, 4, 0, 128);
    for (int r = 0; r < 4; r++)
        for (int x = 0; x < 4; x++) {
            rgb->rgb32[r * rgb->stride_rgb + x] = uint32_t(r * 10 + x);
            yuv->y[r * yuv->stride_y + x] = uint8_t(r * 10 + x);
        }
    videosurface_t* a = scale_point_sample(rgb, 2, 2);
    videosurface_t* b = scale_point_sample(yuv, 2, 2);
    // From 4 to 2, RGB32 takes the top-left sample of each 2x2 block (0, 2, 20, 22). YUV takes row
    // 1, column 1 of each block (11, 13, 31, 33).
    const int rgb_want[4] = {0, 2, 20, 22}, yuv_want[4] = {11, 13, 31, 33};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(a->rgb32[(i / 2) * a->stride_rgb + i % 2], uint32_t(rgb_want[i]));
        EXPECT_EQ(b->y[(i / 2) * b->stride_y + i % 2], yuv_want[i]);
    }
    videosurface_t* grey = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE, 4, 4, 0);
    videosurface_t* packed = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV422, 4, 4, 0);
    EXPECT_EQ(scale_point_sample(grey, 2, 2), nullptr);
    EXPECT_EQ(scale_point_sample(packed, 2, 2), nullptr);
    for (videosurface_t* x : {packed, grey, b, a, yuv, rgb})
        videosurface_destroy(x);
}

TEST(ScaleCoefficients, TablesBySteps)
{
    struct Case
    {
        uint32_t step;
        int phase;
        float w[4];
    };
    // Phases run 0 to 31, with 16 halfway. There the tuned tables give symmetric taps, while at
    // 0x50000 phase 0 is uneven (0.4, 0.2, 0.2, 0.2).
    const Case cases[] = {
        {0x10000, 16, {-0.1f, 0.6f, 0.6f, -0.1f}},
        {0x10000, 8, {-0.092f, 0.881f, 0.267f, -0.056f}},
        {0x1AAAB, 8, {-0.091f, 0.877f, 0.270f, -0.057f}},
        {0xD555, 8, {-0.125f, 0.945f, 0.211f, -0.031f}},
        {0xA000, 16, {-0.042f, 0.542f, 0.542f, -0.042f}},
        {0x8000, 8, {-0.083f, 0.912f, 0.185f, -0.013f}},
        {0x7FFF, 16, {-0.0625f, 0.5625f, 0.5625f, -0.0625f}},
        {0x50000, 0, {0.4f, 0.2f, 0.2f, 0.2f}},
        {0x50000, 16, {0.3f, 0.2f, 0.2f, 0.3f}},
    };
    for (const Case& c : cases) {
        for (int n = 0; n < 4; n++) {
            EXPECT_NEAR((*get_all_base_coefficients(c.step))[c.phase][n], c.w[n], 0.001) << std::hex << c.step;
        }
    }
    // Every table: phases sum to 1, tuned ones symmetric.
    for (uint32_t step : {0x7FFFu, 0x8000u, 0x9000u, 0xA000u, 0xC000u, 0xE000u, 0x10000u, 0x13000u, 0x15000u,
                          0x18000u, 0x1C000u, 0x28000u, 0x38000u, 0x50000u}) {
        const scale_coeff_table_t& t = *get_all_base_coefficients(step);
        for (int p = 0; p < 32; p++) {
            EXPECT_NEAR(t[p][0] + t[p][1] + t[p][2] + t[p][3], 1.0f, 0.001f);
            // Tables from 0x8000 to 0x20000 must mirror: tap n of phase p equals tap 3 - n of
            // phase 32 - p. Phase 0 has no partner and is skipped.
            if (step >= 0x8000 && step <= 0x20000 && p > 0) {
                for (int n = 0; n < 4; n++) {
                    EXPECT_NEAR(t[p][n], t[32 - p][3 - n], 1e-5f);
                }
            }
        }
    }
    // Position 0.99 selects phase 31 (0.99 x 32 = 31.68, truncated), while 1.0 wraps to phase 0.
    EXPECT_EQ(get_one_base_coefficient(0.99f, 0x10000), (*get_all_base_coefficients(0x10000))[31]);
    EXPECT_EQ(get_one_base_coefficient(1.0f, 0x10000), (*get_all_base_coefficients(0x10000))[0]);
}

// Both sides of every selection boundary.
TEST(ScaleCoefficients, SelectionBoundaries)
{
    const scale_coeff_table_t* catmull = get_all_base_coefficients(0);
    const scale_coeff_table_t* s1 = get_all_base_coefficients(0x28000);
    const scale_coeff_table_t* s2 = get_all_base_coefficients(0x38000);
    const scale_coeff_table_t* s3 = get_all_base_coefficients(0x80000);
    auto tuned = [](int i) { return &scale_tuned_coefficients[i]; };
    struct Case
    {
        uint32_t last;
        const scale_coeff_table_t* below;
        const scale_coeff_table_t* above;
    };
    // Each entry gives the last step one table serves and expects the next step to get the
    // following table. The tuned tables run from index 9 at the low end down to 5, then from 0 up
    // to 4.
    const Case cases[] = {
        {0x7FFF, catmull, tuned(9)},  {0x8E37, tuned(9), tuned(8)}, {0x9FFF, tuned(8), tuned(7)},
        {0xB6DA, tuned(7), tuned(6)}, {0xD554, tuned(6), tuned(5)}, {0xFFFF, tuned(5), tuned(0)},
        {0x11C71, tuned(0), tuned(1)}, {0x14000, tuned(1), tuned(2)}, {0x16DB6, tuned(2), tuned(3)},
        {0x1AAAA, tuned(3), tuned(4)}, {0x20000, tuned(4), s1},      {0x307C1, s1, s2},
        {0x40000, s2, s3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_all_base_coefficients(c.last), c.below) << std::hex << c.last;
        EXPECT_EQ(get_all_base_coefficients(c.last + 1), c.above) << std::hex << c.last + 1;
    }
    EXPECT_NE(s1, s2);
    EXPECT_NE(s2, s3);
    // The largest step still gets the last table, so no step runs past the selection.
    EXPECT_EQ(get_all_base_coefficients(0xFFFFFFFFu), s3);
    // Phase 0 of every tuned table is the identity.
    for (int i = 0; i < 10; i++)
        for (int n = 0; n < 4; n++)
            EXPECT_NEAR(scale_tuned_coefficients[i][0][n], n == 1 ? 1.0f : 0.0f, 0.001f) << i;
}

TEST(ScaleHooks, AcceleratedScalerIsAbsent)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    for (auto [w, h] : {std::pair{32, 32}, std::pair{128, 72}, std::pair{64, 64}})
        EXPECT_EQ(ipp_scale(s, w, h), nullptr);
    videosurface_destroy(s);
}

TEST(ScaleCubic, QuantisedWeights)
{
    struct Case
    {
        float c[4];
        int k[4];
    };
    // Weights are quantised to 64ths and must still sum to 64. 0.3 x 64 = 19.2 gives 19, and 0.1
    // (6.4) gets 7 in either position, since 3 x 19 + 7 = 64.
    const Case cases[] = {
        {{0, 1, 0, 0}, {0, 64, 0, 0}},
        {{-0.0625f, 0.5625f, 0.5625f, -0.0625f}, {-4, 36, 36, -4}},
        {{0.3f, 0.3f, 0.3f, 0.1f}, {19, 19, 19, 7}},
        {{0.1f, 0.3f, 0.3f, 0.3f}, {7, 19, 19, 19}},
        {{0.25f, 0.25f, 0.25f, 0.25f}, {16, 16, 16, 16}},
    };
    for (const Case& c : cases) {
        const uint32_t p = make_coeffs_s8(c.c[0], c.c[1], c.c[2], c.c[3]);
        for (int n = 0; n < 4; n++)
            EXPECT_EQ(int(int8_t(uint8_t(p >> (8 * n)))), c.k[n]);
    }
}

TEST(ScaleCubic, FlatStaysFlatAndClamps)
{
    // From 500x300 these are enlargements to 640x360 and 1000x560 and a reduction to 322x98.
    // all_luma also requires chroma 100 throughout.
    for (auto size : {std::pair{640, 360}, std::pair{1000, 560}, std::pair{322, 98}}) {
        videosurface_t* s = flat(500, 300, 200, 100);
        videosurface_t* d = scale_cubic(s, size.first, size.second);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        EXPECT_TRUE(all_luma(d, 200));
        videosurface_destroy(d);
        videosurface_destroy(s);
    }
    // Sharp edges overshoot: clamped to 0 and 255.
    std::vector<uint8_t> src(64 * 8), dst(48 * 6);
    for (int r = 0; r < 8; r++)
        for (int x = 0; x < 64; x++)
            src[size_t(r * 64 + x)] = (x / 4) % 2 ? 255 : 0;
    scale_plane_cubic(src.data(), 64, 8, 64, dst.data(), 48, 6, 48);
    int zeros = 0, full = 0;
    for (uint8_t b : dst) {
        zeros += b == 0;
        full += b == 255;
    }
    EXPECT_GT(zeros, 0);
    EXPECT_GT(full, 0);
    videosurface_t* s = flat(64, 64, 1, 1);
    s->metadata.flags |= VIDEOSURFACE_METADATA_OVERLAY_IMAGE;
    EXPECT_EQ(scale_cubic(s, 32, 32), nullptr);
    videosurface_destroy(s);
}

TEST(ScaleFast, FlatStaysFlatAndDeclines)
{
    // The sizes reduce 1280x720 to 1000x560 and 700x380 and enlarge it to 1600x900 and 2000x1200.
    // A flat input must stay flat in every case.
    for (auto size : {std::pair{1000, 560}, std::pair{700, 380}, std::pair{1600, 900}, std::pair{2000, 1200}}) {
        videosurface_t* s = flat(1280, 720, 77, 100);
        videosurface_t* d = scale_fast(s, size.first, size.second, nullptr);
        ASSERT_NE(d, nullptr);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        EXPECT_TRUE(all_luma(d, 77)) << size.first;
        videosurface_destroy(d);
        videosurface_destroy(s);
    }
    videosurface_t* s = flat(1280, 720, 77, 100);
    EXPECT_EQ(scale_fast(s, 400, 240, nullptr), nullptr);  // ratio 3.2
    EXPECT_EQ(scale_fast(s, 500, 250, nullptr), nullptr);  // beyond 2:1: the area reduction's
    EXPECT_EQ(scale_fast(s, 0, 240, nullptr), nullptr);
    s->metadata.flags |= VIDEOSURFACE_METADATA_OVERLAY_IMAGE;
    EXPECT_EQ(scale_fast(s, 1000, 560, nullptr), nullptr);
    videosurface_destroy(s);
}

TEST(ScaleFast, SamePictureFromPlainAndSsse3Rows)
{
    if ((zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) == 0)
        GTEST_SKIP();
    struct Size
    {
        int sw, sh, dw, dh;
    };
    // The sizes cover reduction, odd sizes and one enlargement (64x32 to 250x120), each seeded by
    // dw so the noise differs.
    for (Size z : {Size{1280, 720, 1000, 560}, Size{333, 101, 130, 77}, Size{64, 32, 250, 120}, Size{90, 40, 31, 15}}) {
        videosurface_t* s = flat(z.sw, z.sh, 0, 0);
        fill_noise(s, uint32_t(z.dw));
        std::vector<uint8_t> a(size_t(z.dw * z.dh)), b(size_t(z.dw * z.dh));
        scale_data_t data{100, 150};
        // The row routine is set through a global setter. The same plane is scaled once with each
        // routine, and the setter goes back to nullptr before the comparison so the choice does
        // not outlive the test.
        scale_fast_set_row_routine(scale_fast_row_plain);
        scale_plane_fast(&data, s->y, z.sw, z.sh, s->stride_y, a.data(), z.dw, z.dh, z.dw);
        scale_fast_set_row_routine(scale_fast_row_ssse3);
        scale_plane_fast(&data, s->y, z.sw, z.sh, s->stride_y, b.data(), z.dw, z.dh, z.dw);
        scale_fast_set_row_routine(nullptr);
        EXPECT_EQ(a, b) << z.sw << "x" << z.sh << "->" << z.dw << "x" << z.dh;
        videosurface_destroy(s);
    }
}

TEST(ScaleFast, OffsetsFromParameters)
{
    // A single bright column: moving xo moves where it lands.
    videosurface_t* s = flat(256, 64, 0, 128);
    // One bright column sits at 128 of 256. With xo or yo at 128 the row must match the default,
    // an unknown key such as other=1 changes nothing, and xo=0 moves where the column lands.
    for (int r = 0; r < 64; r++)
        s->y[r * s->stride_y + 128] = 255;
    auto row = [&](const char* params) {
        videosurface_t* d = scale_fast(s, 200, 50, params);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        std::vector<uint8_t> out(d->y + 10 * d->stride_y, d->y + 10 * d->stride_y + 200);
        videosurface_destroy(d);
        return out;
    };
    const std::vector<uint8_t> centre = row(nullptr);
    EXPECT_EQ(row("scale_fast_xo=128;other=1"), centre);
    EXPECT_EQ(row("scale_fast_yo=128"), centre);
    EXPECT_NE(row("scale_fast_xo=0"), centre);
    // Same ratio bucket, one set.
    scale_set_t* a = get_scale_set(0x14800);
    scale_set_t* b = get_scale_set(0x14810);
    EXPECT_EQ(a, b);
    release_scale_set(a);
    release_scale_set(b);
    videosurface_destroy(s);
}

} // namespace

namespace {

TEST(ScaleTwoThirds, Ssse3MatchesPlain)
{
    if ((zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) == 0)
        GTEST_SKIP();
    std::mt19937 rng(11);
    // At 100 wide, dw is 66: eight 12-column groups read up to column 99 and the last 2 outputs go
    // to the plain routine. At 37 wide, dw is 24, but a third group would read to column 40, so
    // only 16 outputs are vector. 16x3 gives one group, 2 plain outputs and dh 2.
    for (auto [sw, sh] : {std::pair{96, 48}, std::pair{100, 31}, std::pair{1280, 720}, std::pair{37, 8}, std::pair{16, 3}}) {
        const int dw = 2 * sw / 3, dh = 2 * sh / 3;
        std::vector<uint8_t> src(static_cast<size_t>(sw * sh));
        for (auto& b : src)
            b = uint8_t(rng());
        std::vector<uint8_t> a(static_cast<size_t>(dw * dh)), b(static_cast<size_t>(dw * dh));
        // Both routines write the whole dw x dh plane with stride dw, so any column or row where
        // they differ shows as a mismatch.
        scale_plane_two_thirds_plain(src.data(), sw, sh, sw, a.data(), dw, dh, dw);
        scale_plane_two_thirds_ssse3(src.data(), sw, sh, sw, b.data(), dw, dh, dw);
        EXPECT_EQ(a, b) << sw << "x" << sh;
    }
}

} // namespace
