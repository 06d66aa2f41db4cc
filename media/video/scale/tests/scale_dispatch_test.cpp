// The dispatcher's cases: identity, cached versions, halving chains, method
// choice by format and ratio, and the aspect-preserving geometry.
#include <gtest/gtest.h>

#include "media/video/colourspace/colourspace.h"
#include "media/video/scale/scale.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

// Makes a YUV420 surface of flat luma y and neutral chroma 128. The chroma planes are filled for
// (w + 1) / 2 by (h + 1) / 2 samples, so an odd size keeps its last chroma column: 641 wide gives
// 321. Only width bytes of each row are set, and stride padding is left as created.
videosurface_t* grey(int w, int h, uint8_t y = 90)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    for (int r = 0; r < h; r++)
        memset(s->y + r * s->stride_y, y, size_t(w));
    for (int r = 0; r < (h + 1) / 2; r++) {
        memset(s->u + r * s->stride_uv, 128, size_t((w + 1) / 2));
        memset(s->v + r * s->stride_uv, 128, size_t((w + 1) / 2));
    }
    return s;
}

bool has_version(videosurface_t* s, int w, int h)
{
    // Asks for a version of s in s's own format and view type. Only presence matters, so a found
    // surface is passed to videosurface_destroy at once.
    videosurface_t* v = videosurface_find_version(s, w, h, videosurface_pixel_format_t(s->fmt), s->metadata.view_type);
    if (v == nullptr)
        return false;
    videosurface_destroy(v);
    return true;
}

TEST(ScaleDispatch, IdentityAndCache)
{
    videosurface_t* s = grey(640, 360);
    // At the same size the test expects the very source pointer back.
    videosurface_t* same = videosurface_scale(s, 640, 360, nullptr);
    EXPECT_EQ(same, s);
    videosurface_t* a = videosurface_scale(s, 500, 280, nullptr);
    // A second request for a size already made must return the same surface, so it comes from the
    // source's versions rather than from a new scaling.
    videosurface_t* b = videosurface_scale(s, 500, 280, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(videosurface_scale(nullptr, 10, 10, nullptr), nullptr);
    // Each returned pointer is destroyed once per call that returned it, equal ones included: b
    // and a are one surface, and same and s are another.
    for (videosurface_t* x : {b, a, same, s})
        videosurface_destroy(x);
}

struct Route
{
    int sw, sh, w, h;
    bool asynchronous;                      // box, fast and cubic jobs; bilinear is synchronous
    std::vector<std::pair<int, int>> kept;  // intermediate versions of the source
};

TEST(ScaleDispatch, RoutesByRatio)
{
    // 1280x720 to 320x180 is two exact halvings and must leave 640x360 kept on the source.
    // 1278x718 halves to 639x359, which are odd sizes, so like 300x170 it expects one synchronous
    // step and no intermediates. 1920 to 1280 (1.5:1) and 1280 to 1000 (1.28:1) expect an
    // asynchronous job.
    const Route routes[] = {
        {1280, 720, 320, 180, true, {{640, 360}}},
        // Halvings that do not reach the target: one area reduction instead.
        {1280, 720, 300, 170, false, {}},
        {1278, 718, 320, 180, false, {}},
        {1920, 1080, 1280, 720, true, {}},
        {1280, 720, 1000, 560, true, {}},
    };
    for (const Route& r : routes) {
        videosurface_t* s = grey(r.sw, r.sh);
        videosurface_t* d = videosurface_scale(s, r.w, r.h, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->width, r.w);
        EXPECT_EQ(d->height, r.h);
        EXPECT_EQ(bool(d->asynchronous), r.asynchronous) << r.sw << "->" << r.w;
        for (auto [w, h] : r.kept)
            EXPECT_TRUE(has_version(s, w, h)) << w << "x" << h;
        // Results may be asynchronous, so samples are read only after all planes are synced.
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        // Every route keeps a flat grey as it is.
        EXPECT_EQ(d->y[d->stride_y * (r.h / 2) + r.w / 2], 90) << r.sw << "->" << r.w;
        videosurface_destroy(d);
        videosurface_destroy(s);
    }
}

TEST(ScaleDispatch, FormatsWithoutAMethodConvertFirst)
{
    // The surfaces are left unfilled because only the result format is checked. RGB32 keeps its
    // format, packed YUV422 comes back as YUV420, and RGB24 yields null.
    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 64, 32, 0);
    videosurface_t* a = videosurface_scale(rgb, 32, 16, nullptr);
    EXPECT_EQ(a->fmt, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    videosurface_t* packed = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV422, 64, 32, 0);
    videosurface_t* b = videosurface_scale(packed, 32, 16, nullptr);
    EXPECT_EQ(b->fmt, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    videosurface_t* rgb24 = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB24, 64, 32, 0);
    EXPECT_EQ(videosurface_scale(rgb24, 32, 16, nullptr), nullptr);
    for (videosurface_t* x : {rgb24, b, packed, a, rgb})
        videosurface_destroy(x);
}

TEST(ScaleDispatch, ChainFromCachedHalvingOfTheOriginal)
{
    videosurface_t* s = grey(1280, 720);
    videosurface_set_as_original(s);
    videosurface_t* quarter = videosurface_scale(s, 320, 180, nullptr);
    // 300x170 from the same original: served from the cached 320x180.
    videosurface_t* d = videosurface_scale(s, 300, 170, nullptr);
    // The 300x170 result is looked up as a version of quarter, not of s, which shows the second
    // request was scaled from the cached 320x180.
    EXPECT_TRUE(has_version(quarter, 300, 170));
    for (videosurface_t* x : {d, quarter, s})
        videosurface_destroy(x);
}

TEST(ScaleDispatch, LetterboxAndFillGeometry)
{
    videosurface_t* s = grey(1280, 720, 200);
    // 16:9 into 640x480 scales to 640x360 and centres it, leaving (480 - 360) / 2 = 60 black rows
    // above and below. Rows 59 and 420 are bar, and rows 60 and 419 are picture. The last argument
    // chooses filling over bars, as the later call shows.
    videosurface_t* fit = videosurface_scale(s, 640, 480, true, false);
    ASSERT_EQ(fit->width, 640);
    ASSERT_EQ(fit->height, 480);
    EXPECT_EQ(fit->y[59 * fit->stride_y + 320], 0);
    EXPECT_EQ(fit->y[60 * fit->stride_y + 320], 200);
    EXPECT_EQ(fit->y[419 * fit->stride_y + 320], 200);
    EXPECT_EQ(fit->y[420 * fit->stride_y + 320], 0);
    // Fill: scaled to 852x480, 640 columns from 106 kept; columns of a ramp show the offset.
    videosurface_t* ramp = grey(1280, 720);
    // x / 6 makes a horizontal ramp of the values 0 to 213, so columns at different offsets hold
    // different values.
    for (int r = 0; r < 720; r++)
        for (int x = 0; x < 1280; x++)
            ramp->y[r * ramp->stride_y + x] = uint8_t(x / 6);
    videosurface_t* cover = videosurface_scale(ramp, 640, 480, true, true);
    videosurface_t* wide = videosurface_scale(ramp, 852, 480, nullptr);
    videosurface_sync(wide, VIDEOSURFACE_PLANE_ALL);
    // 852 - 640 = 212 columns are cropped, 106 per side, so cover column x must equal column 106 +
    // x of the full 852x480 scaling.
    for (int x : {0, 100, 639})
        EXPECT_EQ(cover->y[240 * cover->stride_y + x], wide->y[240 * wide->stride_y + 106 + x]) << x;
    // 2 % aspect difference: no bars.
    videosurface_t* near = videosurface_scale(s, 640, 367, true, false);
    videosurface_sync(near, VIDEOSURFACE_PLANE_ALL);
    EXPECT_EQ(near->y[0], 200);
    // 16:9 fitted approximately into 500x500 is expected as 500x280. The exact height is 500 x 720
    // / 1280 = 281.25.
    videosurface_t* approx = videosurface_scale_approx_preserve_aspect_ratio(s, 500, 500, true);
    EXPECT_EQ(approx->width, 500);
    EXPECT_EQ(approx->height, 280);
    for (videosurface_t* x : {approx, near, wide, cover, ramp, fit, s})
        videosurface_destroy(x);
}

// Odd result sizes on a subsampled format: covered to the last column and
// row, bars black, and no alignment fault.
TEST(ScaleDispatch, LetterboxAndFillOfOddSizes)
{
    videosurface_t* s = grey(1280, 720, 200);
    videosurface_t* cover = videosurface_scale(s, 641, 481, true, true);
    videosurface_sync(cover, VIDEOSURFACE_PLANE_ALL);
    ASSERT_EQ(cover->width, 641);
    // The last column 640 and the last row 480 must hold picture within 2 of 200, which shows that
    // the odd edge is written.
    for (auto [x, y] : {std::pair{640, 480}, std::pair{0, 480}, std::pair{640, 0}, std::pair{320, 240}})
        EXPECT_NEAR(cover->y[y * cover->stride_y + x], 200, 2) << x << "," << y;
    // A 641x481 picture has 321x241 chroma samples. Position 320, 240 is the last of them and must
    // be neutral 128.
    EXPECT_EQ(cover->u[240 * cover->stride_uv + 320], 128);
    videosurface_t* fit = videosurface_scale(s, 641, 481, true, false);
    videosurface_sync(fit, VIDEOSURFACE_PLANE_ALL);
    // 16:9 fitted into 641x481 leaves bars above and below, so the first and last samples are
    // black while the centre is picture.
    EXPECT_EQ(fit->y[0], 0);
    EXPECT_EQ(fit->y[480 * fit->stride_y + 640], 0);
    EXPECT_NEAR(fit->y[240 * fit->stride_y + 320], 200, 2);
    videosurface_destroy(fit);
    videosurface_destroy(cover);
    videosurface_destroy(s);
}

TEST(ScaleDispatchDeathTest, AlphaMustBePremultiplied)
{
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, VIDEOSURFACE_FLAG_ALPHA);
    EXPECT_DEATH(videosurface_scale(s, 32, 32, nullptr), "videosurface_has_premultiplied_alpha");
    // The media assertion prints its line on standard output and aborts.
    videosurface_t* nv = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 64, 64, 0);
    // An odd width on NV12 must abort. The even 32x32 case below must run through scale and
    // destroy and then exit with 0.
    EXPECT_DEATH(videosurface_scale(nv, 33, 32, nullptr), "");
    EXPECT_EXIT((videosurface_destroy(videosurface_scale(nv, 32, 32, nullptr)), exit(0)), testing::ExitedWithCode(0), "");
    videosurface_destroy(nv);
    videosurface_destroy(s);
}

TEST(ScaleDispatch, PremultipliedAlphaPlanesScaled)
{
    videosurface_t* s = grey(64, 64);
    videosurface_t* with_alpha = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, VIDEOSURFACE_FLAG_ALPHA);
    videosurface_clear(with_alpha);
    for (int r = 0; r < 64; r++)
        memset(with_alpha->alpha + r * with_alpha->stride_alpha, 77, 64);
    // The alpha_uv plane is half size in each direction, 32x32 for a 64x64 picture.
    for (int r = 0; r < 32; r++)
        memset(with_alpha->alpha_uv + r * with_alpha->stride_alpha_uv, 77, 32);
    with_alpha->metadata.flags |= VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA | VIDEOSURFACE_METADATA_ALPHA_UV;
    for (auto [w, h] : {std::pair{32, 32}, std::pair{50, 40}}) {
        videosurface_t* d = videosurface_scale(with_alpha, w, h, nullptr);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        ASSERT_TRUE(videosurface_has_alpha(d));
        EXPECT_EQ(d->alpha[(h / 2) * d->stride_alpha + w / 2], 77);
        // w / 4 and h / 4 give the centre of the half-size alpha_uv plane, for example 12, 10 for
        // 50x40.
        EXPECT_EQ(d->alpha_uv[(h / 4) * d->stride_alpha_uv + w / 4], 77);
        videosurface_destroy(d);
    }
    videosurface_destroy(with_alpha);
    videosurface_destroy(s);
}

} // namespace
