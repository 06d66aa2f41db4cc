// PSNR against ffmpeg's psnr filter on coded pictures, and the edge cases of
// both comparisons.
#include "media/video/snr/snr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

// Grey test picture: the colour repeats value in its three low bytes with the top byte all ones.
// The dump check below shows luma 90 (hex 5a) for value 90.
videosurface_t* flat(int w, int h, uint8_t value)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    videosurface_clear(s, 0xFF000000u | value * 0x010101u);
    return s;
}

struct FramePsnr
{
    float y, u, v;
};

// Reads per-frame PSNR from the psnr filter's stats file. Lines missing any of the three fields
// are skipped, and a missing file gives an empty list, which the frame-count assert catches.
std::vector<FramePsnr> ffmpeg_stats(const std::string& path)
{
    std::vector<FramePsnr> out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        FramePsnr p{};
        const char* y = strstr(line, "psnr_y:");
        const char* u = strstr(line, "psnr_u:");
        const char* v = strstr(line, "psnr_v:");
        if (y && u && v && sscanf(y, "psnr_y:%f", &p.y) == 1 && sscanf(u, "psnr_u:%f", &p.u) == 1 &&
            sscanf(v, "psnr_v:%f", &p.v) == 1)
            out.push_back(p);
    }
    fclose(f);
    return out;
}

TEST(Psnr, MatchesFfmpegOnCodedPictures)
{
    TempDir t;
    const int w = 640, h = 360, frames = 8;
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 8 -pix_fmt yuv420p -f rawvideo " +
                           t.path("ref.yuv")));
    const Bytes ref = read_file(t.path("ref.yuv"));
    // One 640x360 4:2:0 frame is 640 · 360 · 3 / 2 = 345,600 bytes.
    const size_t frame_bytes = size_t(w * h * 3 / 2);
    ASSERT_EQ(ref.size(), frame_bytes * frames);
    // Two quality settings, so both a smaller and a larger coding error are compared.
    for (int crf : {20, 35}) {
        const std::string coded = t.path("c" + std::to_string(crf) + ".mp4");
        const std::string decoded = t.path("d" + std::to_string(crf) + ".yuv");
        const std::string stats = t.path("s" + std::to_string(crf) + ".log");
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 640x360 -i " + t.path("ref.yuv") +
                               " -c:v libx264 -crf " + std::to_string(crf) + " " + coded));
        ASSERT_TRUE(run_ffmpeg("-i " + coded + " -pix_fmt yuv420p -f rawvideo " + decoded));
        // The decoded picture is the filter's first input and the reference its second, the same
        // order as a and b below.
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 640x360 -i " + decoded +
                               " -f rawvideo -pix_fmt yuv420p -s 640x360 -i " + t.path("ref.yuv") +
                               " -lavfi psnr=stats_file=" + stats + " -f null -"));
        const Bytes dec = read_file(decoded);
        ASSERT_EQ(dec.size(), ref.size());
        const std::vector<FramePsnr> expect = ffmpeg_stats(stats);
        ASSERT_EQ(expect.size(), size_t(frames));
        for (int i = 0; i < frames; i++) {
            videosurface_t* a = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
            videosurface_t* b = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
            // Each frame is sliced out of the raw files at frame_bytes boundaries.
            load_planes(a, Bytes(dec.begin() + i * frame_bytes, dec.begin() + (i + 1) * frame_bytes));
            load_planes(b, Bytes(ref.begin() + i * frame_bytes, ref.begin() + (i + 1) * frame_bytes));
            float y = 0, u = 0, v = 0;
            videosurface_psnr(a, b, &y, &u, &v, false);
            EXPECT_NEAR(y, expect[i].y, 0.01) << "crf " << crf << " frame " << i;
            EXPECT_NEAR(u, expect[i].u, 0.01) << "crf " << crf << " frame " << i;
            EXPECT_NEAR(v, expect[i].v, 0.01) << "crf " << crf << " frame " << i;
            // Coded pictures must really differ, which rules out the 1000 returned for identical
            // planes.
            EXPECT_LT(y, 100.0f);
            videosurface_destroy(a);
            videosurface_destroy(b);
        }
    }
}

TEST(Psnr, IdenticalPicturesAndOneSample)
{
    videosurface_t* a = flat(640, 360, 90);
    videosurface_t* b = flat(640, 360, 90);
    float y = 0, u = 0, v = 0;
    videosurface_psnr(a, b, &y, &u, &v, false);
    EXPECT_EQ(y, 1000.0f);
    EXPECT_EQ(u, 1000.0f);
    EXPECT_EQ(v, 1000.0f);
    EXPECT_TRUE(videosurface_compare_eq(a, b, true, true, true));
    videosurface_destroy(a);
    videosurface_destroy(b);

    a = flat(16, 16, 90);
    b = flat(16, 16, 90);
    // Changes luma sample (7, 5) by one. It lies in the tile at 0,0, and the chroma stays
    // identical.
    b->y[5 * b->stride_y + 7] = 91;
    testing::internal::CaptureStdout();
    // v is null, so only Y and U are computed, and verbose prints the mismatching luma tile.
    videosurface_psnr(a, b, &y, &u, nullptr, true);
    const std::string out = testing::internal::GetCapturedStdout();
    // A single error of 1 over 256 samples gives mse 1/256.
    EXPECT_NEAR(y, 10 * std::log10(255.0 * 255.0 * 256.0), 0.001);
    EXPECT_EQ(u, 1000.0f);
    EXPECT_NE(out.find("[Y:] mismatch @ 0 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[U:]"), std::string::npos);
    EXPECT_NE(out.find(" -1 "), std::string::npos);  // a - b at the changed sample
    EXPECT_NE(out.find("5a 5a"), std::string::npos);
    // Only U selected: the luma difference is ignored.
    EXPECT_TRUE(videosurface_compare_eq(a, b, false, true, false));
    EXPECT_FALSE(videosurface_compare_eq(a, b, true, true, true));
    // With no plane selected nothing is compared, and the result is true.
    EXPECT_TRUE(videosurface_compare_eq(a, b, false, false, false));
    // Changing sample (7, 7) of the 8x8 V plane makes V alone differ.
    b->v[7 * b->stride_uv + 7] = 1;
    EXPECT_FALSE(videosurface_compare_eq(a, b, false, false, true));
    videosurface_destroy(a);
    videosurface_destroy(b);
}

TEST(Psnr, SizeMismatchWritesNothing)
{
    videosurface_t* a = flat(640, 360, 1);
    videosurface_t* b = flat(320, 180, 1);
    // A sentinel that shows the result was left untouched.
    float y = -5;
    testing::internal::CaptureStdout();
    videosurface_psnr(a, b, &y, nullptr, nullptr, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "videosurface_psnr: size error 640x360 and 320x180\n");
    EXPECT_EQ(y, -5.0f);
    videosurface_destroy(a);
    videosurface_destroy(b);
}

TEST(PsnrDeathTest, Contract)
{
    // The threadsafe style re-runs the test binary for each death check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* a = flat(16, 16, 1);
    videosurface_t* b = flat(32, 16, 1);
    float y;
    // The fatal message must contain the failing expression, here the null check on b.
    EXPECT_DEATH(videosurface_psnr(a, nullptr, &y, nullptr, nullptr, false), "b!=0");
    // The widths differ, 16 and 32, so the width assert fires after both surfaces are converted.
    EXPECT_DEATH(videosurface_compare_eq(a, b, true, false, false), "a->width==b->width");
    videosurface_destroy(a);
    videosurface_destroy(b);
}

} // namespace
