// The dispatcher and the repacking conversions: supported pairs, cached
// versions, attachments, alpha, and the exact byte moves of each repack.
#include <random>

#include <gtest/gtest.h>

#include "media/video/colourspace/colourspace.h"
#include "media/video/layout/layout.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

void fill_random(videosurface_t* s, uint32_t seed)
{
    // The seed makes the fill reproducible, so separate tests get different but stable pictures.
    std::mt19937 rng(seed);
    auto fill = [&](uint8_t* p, int stride, int w, int h) {
        for (int r = 0; r < h; r++)
            for (int x = 0; x < w; x++)
                p[r * stride + x] = uint8_t(rng());
    };
    switch (s->fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        fill(s->y, s->stride_y, s->width, s->height);
        // YUV420 chroma covers half the size rounded up in each direction.
        fill(s->u, s->stride_uv, (s->width + 1) / 2, (s->height + 1) / 2);
        fill(s->v, s->stride_uv, (s->width + 1) / 2, (s->height + 1) / 2);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        fill(s->y, s->stride_y, s->width, s->height);
        // NV chroma rows hold interleaved pairs, so a row is the full width in bytes, over half
        // the height.
        fill(s->uv, s->stride_uv, s->width, s->height / 2);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        // RGB32 is filled as bytes: four per pixel, with the stride in pixels times 4.
        fill(reinterpret_cast<uint8_t*>(s->rgb32), 4 * s->stride_rgb, 4 * s->width, s->height);
        break;
    default:
        // Any other format fails the calling test.
        FAIL() << "format";
    }
}

TEST(Convert, SameFormatIsANewReference)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 16, 0);
    const int before = s->strong_reference_count;
    // Same-format conversion returns the source itself with one more strong reference, so it is
    // destroyed twice.
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(d, s);
    EXPECT_EQ(s->strong_reference_count, before + 1);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(Convert, UnsupportedPairsGiveNull)
{
    struct Pair
    {
        videosurface_pixel_format_t from, to;
    };
    // Each pair here is one the converter has no route for, and converting it must give null.
    const Pair pairs[] = {
        {VIDEOSURFACE_PIXEL_FORMAT_YUV420, VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV420, VIDEOSURFACE_PIXEL_FORMAT_RAW},
        {VIDEOSURFACE_PIXEL_FORMAT_RGB24, VIDEOSURFACE_PIXEL_FORMAT_YUV420},
        {VIDEOSURFACE_PIXEL_FORMAT_RGB32, VIDEOSURFACE_PIXEL_FORMAT_RGB24},
        {VIDEOSURFACE_PIXEL_FORMAT_UYVY, VIDEOSURFACE_PIXEL_FORMAT_RGB32},
    };
    for (const Pair& p : pairs) {
        videosurface_t* s = videosurface_create(p.from, 16, 16, 0);
        EXPECT_EQ(videosurface_convert(s, p.to), nullptr) << p.from << "->" << p.to;
        videosurface_destroy(s);
    }
}

TEST(Convert, SecondRequestFindsTheCachedVersion)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 32, 0);
    fill_random(s, 1);
    videosurface_t* a = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    // The second request returns the RGB32 version made by the first. Each call holds a reference,
    // hence two destroys.
    videosurface_t* b = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    EXPECT_EQ(a, b);
    videosurface_destroy(a);
    videosurface_destroy(b);
    videosurface_destroy(s);
}

// The test reads what the hook made and how often it ran through these globals.
videosurface_t* g_hook_result = nullptr;
int g_hook_calls = 0;

videosurface_t* hook(videosurface_t*, videosurface_pixel_format_t target)
{
    g_hook_calls++;
    // Only RGB24 is answered; a null return passes the request on to the built-in table.
    if (target != VIDEOSURFACE_PIXEL_FORMAT_RGB24)
        return nullptr;
    return g_hook_result = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB24, 16, 16, 0);
}

TEST(Convert, ExternalHookAnswersFirstAndInheritsAttachments)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
    s->mh = mhint_create(16, 16, true);
    // The hook is removed again at the end so that later tests convert through the table alone.
    videosurface_convert_set_external(hook);
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB24);
    EXPECT_EQ(d, g_hook_result);
    EXPECT_EQ(d->mh, s->mh);
    EXPECT_EQ(d->derived_from, nullptr);  // not recorded as a version
    // A declined request falls through to the built-in table.
    videosurface_t* e = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    EXPECT_EQ(e->fmt, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    // The hook is asked first on both requests, including the one it declines.
    EXPECT_EQ(g_hook_calls, 2);
    videosurface_convert_set_external(nullptr);
    videosurface_destroy(e);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(Convert, ResultCarriesAttachmentsAndMetadata)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 32, 32, 0);
    fill_random(s, 2);
    s->mh = mhint_create(32, 32, true);
    s->layout = layout_info_create(4);
    s->metadata.timestamp = 123456;
    // The result shares the source's mhint and layout attachments and copies its metadata.
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(d->mh, s->mh);
    EXPECT_EQ(d->layout, s->layout);
    EXPECT_EQ(d->metadata.timestamp, 123456u);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(Convert, NvSwapAndRoundTripsAreExact)
{
    // 66 by 34 gives 33 by 17 chroma, which the loops walk.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 66, 34, 0);
    fill_random(s, 3);
    const Bytes original = store_planes(s);
    videosurface_t* nv12 = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12);
    videosurface_t* nv21 = videosurface_convert(nv12, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21);
    for (int r = 0; r < 17; r++)
        for (int k = 0; k < 33; k++) {
            // NV12 keeps U at even bytes; NV21 keeps V at even bytes and U at odd ones.
            ASSERT_EQ(nv12->uv[r * nv12->stride_uv + 2 * k], s->u[r * s->stride_uv + k]);
            ASSERT_EQ(nv21->uv[r * nv21->stride_uv + 2 * k], s->v[r * s->stride_uv + k]);
            ASSERT_EQ(nv21->uv[r * nv21->stride_uv + 2 * k + 1], s->u[r * s->stride_uv + k]);
        }
    // NV21 back to NV12 must equal the NV12 made earlier, and back to YUV420 must equal the
    // original planes.
    videosurface_t* back12 = videosurface_convert(nv21, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12);
    EXPECT_EQ(store_planes(back12), store_planes(nv12));
    videosurface_t* back = videosurface_convert(nv21, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(store_planes(back), original);
    for (videosurface_t* x : {back, back12, nv21, nv12, s})
        videosurface_destroy(x);
}

TEST(Convert, PackedYuv422AveragesChromaRows)
{
    for (auto fmt : {VIDEOSURFACE_PIXEL_FORMAT_YUV422, VIDEOSURFACE_PIXEL_FORMAT_UYVY}) {
        videosurface_t* s = videosurface_create(fmt, 4, 2, 0);
        const bool uyvy = fmt == VIDEOSURFACE_PIXEL_FORMAT_UYVY;
        // Groups in Y0 U Y1 V order; UYVY below stores the same values as U Y0 V Y1.
        const uint8_t top[4] = {50, 10, 60, 200}, bottom[4] = {70, 13, 80, 201};  // Y0 U Y1 V
        for (int r = 0; r < 2; r++) {
            const uint8_t* g = r == 0 ? top : bottom;
            uint8_t* p = s->yuv422 + r * s->stride_yuv422;
            for (int k = 0; k < 2; k++) {
                if (uyvy) {
                    p[4 * k] = g[1];
                    p[4 * k + 1] = g[0];
                    p[4 * k + 2] = g[3];
                    p[4 * k + 3] = g[2];
                } else {
                    memcpy(p + 4 * k, g, 4);
                }
            }
        }
        videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
        ASSERT_NE(d, nullptr);
        // The two chroma rows are averaged with rounding up: U (10 + 13) gives 12 and V (200 +
        // 201) gives 201.
        EXPECT_EQ(d->u[0], 12);
        EXPECT_EQ(d->v[0], 201);
        // Luma is copied unchanged.
        EXPECT_EQ(d->y[0], 50);
        EXPECT_EQ(d->y[1], 60);
        EXPECT_EQ(d->y[d->stride_y + 1], 80);
        if (!uyvy) {
            videosurface_t* nv = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21);
            // NV21 stores V before U.
            EXPECT_EQ(nv->uv[0], 201);
            EXPECT_EQ(nv->uv[1], 12);
            videosurface_destroy(nv);
            // Back to 4:2:2 repeats the chroma row (a fresh surface: d's versions lead to s).
            videosurface_t* fresh = videosurface_create_from_raw(4, 2, d->y, d->u, d->v, d->stride_y, d->stride_uv,
                                                                 d->stride_uv, nullptr, nullptr, false);
            videosurface_t* back = videosurface_convert(fresh, VIDEOSURFACE_PIXEL_FORMAT_YUV422);
            videosurface_destroy(fresh);
            // Each output row repeats the single chroma pair.
            const uint8_t want0[4] = {50, 12, 60, 201}, want1[4] = {70, 12, 80, 201};
            EXPECT_EQ(memcmp(back->yuv422, want0, 4), 0);
            EXPECT_EQ(memcmp(back->yuv422 + back->stride_yuv422, want1, 4), 0);
            videosurface_destroy(back);
        }
        videosurface_destroy(d);
        videosurface_destroy(s);
    }
}

TEST(Convert, RgbRepacks)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB24, 3, 1, 0);
    s->rgb24[0] = 0x11;
    s->rgb24[1] = 0x22;
    s->rgb24[2] = 0x33;
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    // Bytes 11, 22, 33 become R, G, B with a zero alpha byte.
    EXPECT_EQ(d->rgb32[0], 0x00112233u);
    videosurface_destroy(d);
    videosurface_destroy(s);

    s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB565, 101, 51, 0);
    // RGB565 to YUV420 drops an odd last column and row: 101 by 51 gives 100 by 50.
    d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(d->width, 100);
    EXPECT_EQ(d->height, 50);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(Convert, OddSizesStayInsideThePicture)
{
    // Odd RGB32 sizes: the last column and row repeat; no sanitizer report.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 7, 5, 0);
    for (int r = 0; r < 5; r++)
        for (int x = 0; x < 7; x++)
            s->rgb32[r * s->stride_rgb + x] = 0x00ffffffu;
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    for (int r = 0; r < 5; r++)
        for (int x = 0; x < 7; x++)
            ASSERT_EQ(d->y[r * d->stride_y + x], 235);
    // The chroma is 4 by 3, half of 7 by 5 rounded up, and white gives U 127, V 128 as in the
    // block test.
    for (int r = 0; r < 3; r++)
        for (int x = 0; x < 4; x++) {
            ASSERT_EQ(d->u[r * d->stride_uv + x], 127);
            ASSERT_EQ(d->v[r * d->stride_uv + x], 128);
        }
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(Convert, Rgb32AlphaGivesPremultipliedYuv420)
{
    std::vector<uint32_t> px(64 * 4);
    for (int i = 0; i < 64 * 4; i++)
        px[size_t(i)] = (uint32_t(i * 7 % 256) << 24) | 0x00ffffffu;
    uint64_t m64 = 77;
    uint32_t m32 = 5;
    // true marks the pixels as carrying alpha; the two producer values are copied into metadata.
    videosurface_t* s = videosurface_create_from_raw_rgb(64, 4, px.data(), 64, true, &m64, &m32);
    EXPECT_EQ(s->metadata.producer_a64, 77u);
    EXPECT_EQ(s->metadata.producer_a32, 5u);
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    ASSERT_NE(d, nullptr);
    // The result carries the luma alpha plane and the chroma alpha plane, with the colour
    // premultiplied.
    ASSERT_TRUE(videosurface_has_alpha(d));
    EXPECT_TRUE(videosurface_has_premultiplied_alpha(d));
    EXPECT_TRUE(videosurface_has_alpha_uv(d));
    for (int r = 0; r < 4; r++)
        for (int x = 0; x < 64; x++) {
            const int a = (r * 64 + x) * 7 % 256;
            ASSERT_EQ(d->alpha[r * d->stride_alpha + x], a);
            // 235 premultiplied: rounded in aligned groups, truncated at the row's tail.
            const int y = d->y[r * d->stride_y + x];
            // Either form of premultiplication is accepted: at alpha 255 truncation gives 235 and
            // rounding gives 234.
            ASSERT_TRUE(y == 235 * a / 255 || y == (235 * a + 128) >> 8) << x;
        }
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(ConvertDeathTest, AlphaOnlyFromRgb32ToYuv420)
{
    // The threadsafe style runs the death test in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, VIDEOSURFACE_FLAG_ALPHA);
    // Converting a YUV420 surface with alpha to RGB32 must abort on the named assertion.
    EXPECT_DEATH(videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB32), "!videosurface_has_alpha\\(surf\\)");
    videosurface_destroy(s);
}

TEST(Convert, CreateFromRawCopiesPlanes)
{
    std::vector<uint8_t> y(10 * 6), u(5 * 3), v(5 * 3);
    for (size_t i = 0; i < y.size(); i++)
        y[i] = uint8_t(i);
    for (size_t i = 0; i < u.size(); i++) {
        u[i] = uint8_t(100 + i);
        v[i] = uint8_t(200 + i);
    }
    // The planes are copied into the surface's own strides, which may differ from the given 10 and
    // 5.
    videosurface_t* s = videosurface_create_from_raw(10, 6, y.data(), u.data(), v.data(), 10, 5, 5, nullptr, nullptr,
                                                     false);
    for (int r = 0; r < 6; r++)
        for (int x = 0; x < 10; x++)
            ASSERT_EQ(s->y[r * s->stride_y + x], y[size_t(r * 10 + x)]);
    // u[2*5 + 4] is u[14] = 114 and v[5 + 1] is v[6] = 206.
    EXPECT_EQ(s->u[2 * s->stride_uv + 4], 114);
    EXPECT_EQ(s->v[s->stride_uv + 1], 206);
    videosurface_destroy(s);
}

} // namespace
