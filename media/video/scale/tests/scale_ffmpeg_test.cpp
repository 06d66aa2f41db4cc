// Scaled pictures against ffmpeg's scalers on the same test picture.
#include <cmath>

#include <gtest/gtest.h>

#include "media/video/scale/scale.h"
#include "media/video/scale/scale_methods.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

std::string size(int w, int h)
{
    // Formats a size as WxH for the ffmpeg -s option and for failure messages.
    return std::to_string(w) + "x" + std::to_string(h);
}

// The luma plane of ffmpeg's scaling of raw yuv420p.
Bytes ffmpeg_scaled(const TempDir& t, const Bytes& in, int sw, int sh, int w, int h, const std::string& flags)
{
    write_file(t.path("in.yuv"), in);
    // in.yuv and out.yuv are overwritten on each call. When ffmpeg fails an empty buffer comes
    // back, and callers stop on their empty or size checks. The bytes returned are the whole raw
    // yuv420p frame, with luma first.
    if (!run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s " + size(sw, sh) + " -i " + t.path("in.yuv") + " -vf scale=" +
                    std::to_string(w) + ":" + std::to_string(h) + ":flags=" + flags +
                    " -pix_fmt yuv420p -f rawvideo " + t.path("out.yuv")))
        return {};
    return read_file(t.path("out.yuv"));
}

Bytes luma(videosurface_t* s)
{
    // Copies width bytes per row and drops stride padding, so the result lines up with the first w
    // x h bytes of a raw yuv420p frame.
    Bytes out;
    for (int r = 0; r < s->height; r++)
        out.insert(out.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + s->width);
    return out;
}

double psnr(const Bytes& a, const Bytes& b, size_t n)
{
    // Computes PSNR over the first n bytes as 10 log10(255² n / squared error). Identical buffers
    // give a zero error and an infinite result, which passes any lower bound.
    double se = 0;
    for (size_t i = 0; i < n; i++) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

videosurface_t* picture(const TempDir& t, int w, int h, Bytes* raw)
{
    *raw = ffmpeg_pattern(t, w, h, "yuv420p");
    // The same raw pattern bytes feed both the surface and ffmpeg, so both sides scale identical
    // input.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    load_planes(s, *raw);
    return s;
}

TEST(ScaleFfmpeg, HalfMatchesAreaScaling)
{
    TempDir t;
    Bytes raw;
    videosurface_t* s = picture(t, 640, 360, &raw);
    videosurface_t* d = videosurface_scale(s, 320, 180, nullptr);
    videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
    const Bytes ref = ffmpeg_scaled(t, raw, 640, 360, 320, 180, "area");
    const Bytes ours = store_planes(d);
    ASSERT_EQ(ours.size(), ref.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); i++)
        worst = std::max(worst, std::abs(int(ours[i]) - int(ref[i])));
    // Every sample of every plane of an exact halving must be within 1 of ffmpeg's area scaling.
    EXPECT_LE(worst, 1);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(ScaleFfmpeg, FastAndCubicAgainstLanczos)
{
    TempDir t;
    Bytes raw;
    videosurface_t* s = picture(t, 1280, 720, &raw);
    const Bytes ref = ffmpeg_scaled(t, raw, 1280, 720, 1000, 560, "lanczos+accurate_rnd+full_chroma_int");
    ASSERT_FALSE(ref.empty());
    for (int method = 0; method < 2; method++) {
        videosurface_t* d = method == 0 ? scale_fast(s, 1000, 560, nullptr) : scale_cubic(s, 1000, 560);
        ASSERT_NE(d, nullptr);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        const Bytes ours = store_planes(d);
        ASSERT_EQ(ours.size(), ref.size());
        EXPECT_GE(psnr(ours, ref, ours.size()), 35.0) << (method == 0 ? "fast" : "cubic");
        // This compares luma(d) with the first 1000 x 560 bytes of ref, which are ffmpeg's luma
        // plane.
        EXPECT_GE(psnr(luma(d), ref, 1000 * 560), 35.0);
        videosurface_destroy(d);
    }
    videosurface_destroy(s);
}

// The cubic scaler in the range of every base coefficient table: factors
// from strong enlargement through the ten tuned tables to strong reduction.
TEST(ScaleFfmpeg, CubicInEveryTableRange)
{
    TempDir t;
    Bytes raw;
    const int sw = 640, sh = 360;
    videosurface_t* s = picture(t, sw, sh, &raw);
    for (double factor : {2.5, 1.9, 1.7, 1.5, 1.3, 1.1, 0.95, 0.85, 0.75, 0.65, 0.55, 0.4, 0.3, 0.2}) {
        // Sizes are rounded to even. For example, factor 0.95 gives 640 x 0.95 / 2 = 304, so 608,
        // and 360 x 0.95 / 2 = 171, so 342.
        const int w = int(std::lround(sw * factor / 2)) * 2, h = int(std::lround(sh * factor / 2)) * 2;
        const Bytes ref = ffmpeg_scaled(t, raw, sw, sh, w, h, "lanczos+accurate_rnd+full_chroma_int");
        ASSERT_FALSE(ref.empty());
        videosurface_t* d = scale_cubic(s, w, h);
        ASSERT_NE(d, nullptr);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        EXPECT_GE(psnr(luma(d), ref, size_t(w * h)), 35.0) << "factor " << factor;
        videosurface_destroy(d);
    }
    videosurface_destroy(s);
}

// Reductions as the compositor makes them, from camera pictures whose sizes
// are or are not multiples of 4, to pane sizes from 1/2 down to 1/6: against
// the accurate Lanczos result, never worse than ffmpeg's bilinear scaling
// (which widens its filter with the ratio), so no ratio aliases.
TEST(ScaleFfmpeg, ReductionsForPanesAtLeastAsGoodAsBilinear)
{
    TempDir t;
    struct Source
    {
        int w, h;
    };
    for (const Source src : {Source{1280, 720}, Source{1278, 718}}) {
        Bytes raw;
        videosurface_t* s = picture(t, src.w, src.h, &raw);
        for (const int denominator : {8, 10, 12, 16, 20, 24}) {
            // Panes of 4/denominator of the picture's size, even sizes.
            const int w = (src.w * 4 / denominator) & ~1, h = (src.h * 4 / denominator) & ~1;
            // The sizes come from integer steps. For example, 1278 x 4 / 10 = 511 is cleared to
            // the even 510, and 1280 x 4 / 24 = 213 becomes 212.
            const Bytes ref = ffmpeg_scaled(t, raw, src.w, src.h, w, h, "lanczos+accurate_rnd+full_chroma_int");
            const Bytes bilinear = ffmpeg_scaled(t, raw, src.w, src.h, w, h, "bilinear");
            ASSERT_FALSE(ref.empty());
            ASSERT_EQ(ref.size(), bilinear.size());
            videosurface_t* d = videosurface_scale(s, w, h, nullptr);
            videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
            const Bytes ours = store_planes(d);
            ASSERT_EQ(ours.size(), ref.size());
            // Both results are measured against the same Lanczos reference, and ours must score no
            // lower than ffmpeg's bilinear.
            const double ours_db = psnr(ours, ref, ours.size()), bilinear_db = psnr(bilinear, ref, ref.size());
            EXPECT_GE(ours_db, bilinear_db) << size(src.w, src.h) << " -> " << size(w, h);
            videosurface_destroy(d);
        }
        videosurface_destroy(s);
    }
}

} // namespace
