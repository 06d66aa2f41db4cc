// Conversions against ffmpeg's BT.709 studio-range conversions of the same
// blurred test picture.
#include <cstdlib>

#include <gtest/gtest.h>

#include "media/video/colourspace/colourspace.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

// The ffmpeg size string must match W and H.
const int W = 320, H = 180;
const std::string SIZE = "320x180";

// Renders one frame of ffmpeg's testsrc2 with a gaussian blur of sigma 1.5 as raw pixels of
// pix_fmt. A failed run gives empty Bytes, which the callers' size checks catch.
Bytes blurred(const TempDir& t, const char* pix_fmt)
{
    const std::string out = t.path(std::string("blur_") + pix_fmt + ".raw");
    if (!run_ffmpeg("-f lavfi -i testsrc2=size=" + SIZE + ":rate=1 -frames:v 1 -vf gblur=sigma=1.5 -f rawvideo -pix_fmt " +
                    pix_fmt + " " + out))
        return {};
    return read_file(out);
}

// Compares the mean absolute byte difference and the largest single difference against separate
// limits.
void expect_close(const Bytes& a, const Bytes& b, double mean_limit, int max_limit)
{
    ASSERT_EQ(a.size(), b.size());
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        sum += d;
        worst = std::max(worst, d);
    }
    EXPECT_LE(sum / double(a.size()), mean_limit);
    EXPECT_LE(worst, max_limit);
}

TEST(ConvertFfmpeg, Rgb32ToYuv420)
{
    TempDir t;
    const Bytes bgra = blurred(t, "bgra");
    ASSERT_EQ(bgra.size(), size_t(W * H * 4));
    write_file(t.path("in.bgra"), bgra);
    // The reference uses the BT.709 matrix at studio (tv) range.
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt bgra -s " + SIZE + " -i " + t.path("in.bgra") +
                           " -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -f rawvideo " +
                           t.path("ref.yuv")));
    // false means the pixels carry no alpha, so the result has no alpha plane.
    videosurface_t* s = videosurface_create_from_raw_rgb(W, H, reinterpret_cast<const uint32_t*>(bgra.data()), W,
                                                         false, nullptr, nullptr);
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    // The planes may be within 1 on average and 3 at most.
    expect_close(store_planes(d), read_file(t.path("ref.yuv")), 1.0, 3);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(ConvertFfmpeg, Yuv420ToRgb32)
{
    TempDir t;
    const Bytes yuv = blurred(t, "yuv420p");
    write_file(t.path("in.yuv"), yuv);
    // The reference goes the other way: BT.709 studio-range YUV in, bgra out.
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s " + SIZE + " -i " + t.path("in.yuv") +
                           " -vf scale=in_color_matrix=bt709:in_range=tv,format=bgra -f rawvideo " +
                           t.path("ref.bgra")));
    Bytes ref = read_file(t.path("ref.bgra"));
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, W, H, 0);
    load_planes(s, yuv);
    videosurface_t* d = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_RGB32);
    Bytes ours;
    // Only the visible width of each row is gathered, skipping any stride padding.
    for (int r = 0; r < H; r++) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(d->rgb32 + r * d->stride_rgb);
        ours.insert(ours.end(), p, p + 4 * W);
    }
    ASSERT_EQ(ref.size(), ours.size());
    // Our A byte is 0 by definition; compare colour only.
    for (size_t i = 3; i < ref.size(); i += 4)
        ref[i] = ours[i] = 0;
    // Colour may be within 1 on average and 2 at most.
    expect_close(ours, ref, 1.0, 2);
    videosurface_destroy(d);
    videosurface_destroy(s);
}

TEST(ConvertFfmpeg, Yuv420ToNvByteEqual)
{
    TempDir t;
    const Bytes yuv = blurred(t, "yuv420p");
    write_file(t.path("in.yuv"), yuv);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, W, H, 0);
    load_planes(s, yuv);
    // The NV repacks must match ffmpeg byte for byte, and converting ffmpeg's NV data back must
    // reproduce the input exactly.
    for (const char* nv : {"nv12", "nv21"}) {
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s " + SIZE + " -i " + t.path("in.yuv") +
                               " -pix_fmt " + nv + " -f rawvideo " + t.path("ref.nv")));
        const Bytes ref = read_file(t.path("ref.nv"));
        const auto fmt = std::string(nv) == "nv12" ? VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 : VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21;
        videosurface_t* d = videosurface_convert(s, fmt);
        EXPECT_EQ(store_planes(d), ref) << nv;
        videosurface_t* nvs = videosurface_create(fmt, W, H, 0);
        load_planes(nvs, ref);
        videosurface_t* back = videosurface_convert(nvs, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
        EXPECT_EQ(store_planes(back), yuv) << nv;
        for (videosurface_t* x : {back, nvs, d})
            videosurface_destroy(x);
    }
    videosurface_destroy(s);
}

} // namespace
