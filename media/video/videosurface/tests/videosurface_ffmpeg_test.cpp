// Planes, crops and edges compared byte for byte with what ffmpeg makes of
// the same picture.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/video/videosurface/tests/surface_test_util.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Formats a frame size the way ffmpeg's -s option takes it, so 322 and 182 give "322x182".
std::string size(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// Maps a test case's ffmpeg pixel format name to a surface format; only "nv12" and "nv21" are told
// apart, and every other name, including a misspelt one, becomes planar YUV420.
videosurface_pixel_format_t format_of(const std::string& pix_fmt)
{
    if (pix_fmt == "nv12")
        return VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12;
    if (pix_fmt == "nv21")
        return VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21;
    return VIDEOSURFACE_PIXEL_FORMAT_YUV420;
}

// The parameter is the ffmpeg pixel format name; it picks the surface format through format_of and
// is pasted into each ffmpeg command line.
class SurfacePixels : public testing::TestWithParam<const char*>
{};

// Our planes written out as raw video are the picture ffmpeg reads: converted
// by ffmpeg to yuv420p they equal ffmpeg's own conversion of its source.
TEST_P(SurfacePixels, PlanesReadByFfmpeg)
{
    const std::string pix_fmt = GetParam();
    TempDir t;
    // 1280x720 halves evenly, while 322x182 gives odd chroma planes of 161x91, so the rounding of
    // half sizes is covered too.
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{322, 182}}) {
        const Bytes src = ffmpeg_pattern(t, w, h, pix_fmt.c_str());
        ASSERT_FALSE(src.empty());
        videosurface_t* s = videosurface_create(format_of(pix_fmt), w, h, 0);
        // Loading and then storing must give back ffmpeg's bytes unchanged, which checks the
        // strides and plane offsets before ffmpeg reads any of our output.
        load_planes(s, src);
        const Bytes ours = store_planes(s);
        EXPECT_EQ(ours, src);
        write_file(t.path("ours.raw"), ours);
        write_file(t.path("theirs.raw"), src);
        // Both files go through the same ffmpeg conversion, so any difference between the two
        // results comes from bytes that ffmpeg reads differently in our file.
        for (const char* name : {"ours", "theirs"}) {
            ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt " + pix_fmt + " -s " + size(w, h) + " -i " +
                                   t.path(std::string(name) + ".raw") + " -f rawvideo -pix_fmt yuv420p " +
                                   t.path(std::string(name) + "_420.raw")));
        }
        const Bytes a = read_file(t.path("ours_420.raw"));
        // Expected yuv420p size with each chroma dimension rounded up; for 322x182 it is 58604 + 2
        // * 161 * 91 = 87906 bytes.
        EXPECT_EQ(a.size(), size_t(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)));
        EXPECT_EQ(a, read_file(t.path("theirs_420.raw")));
        videosurface_destroy(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SurfacePixels, testing::Values("yuv420p", "nv12", "nv21"));

// Crop views copied out equal ffmpeg's crop filter.
TEST(SurfaceCrop, ViewsEqualFfmpegCrop)
{
    TempDir t;
    const int w = 640, h = 360;
    const Bytes src = ffmpeg_pattern(t, w, h, "yuv420p");
    write_file(t.path("src.raw"), src);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    load_planes(s, src);
    // Crop window in luma pixels.
    struct Window { int x, y, w, h; };
    // An interior window, one starting two columns in and reaching the right edge, an odd 33x17
    // window at an even position, and the bottom two rows alone.
    for (const Window& c : {Window{16, 8, 320, 240}, Window{2, 0, 638, 360}, Window{100, 50, 33, 17},
                            Window{0, 358, 640, 2}}) {
        // Names the window in failure output, since one test runs all four cases.
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        videosurface_t* view = videosurface_crop(s, c.x, c.y, c.w, c.h);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->crop_x, c.x);
        const std::string out = t.path("crop.raw");
        // exact=1 makes ffmpeg crop at the given position and size without rounding them down to
        // the chroma grid, which the 33x17 window needs.
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s " + size(w, h) + " -i " + t.path("src.raw") +
                               " -vf crop=" + std::to_string(c.w) + ":" + std::to_string(c.h) + ":" +
                               std::to_string(c.x) + ":" + std::to_string(c.y) + ":exact=1 -f rawvideo -pix_fmt yuv420p " + out));
        // Storing the view must give exactly ffmpeg's cropped frame, so its plane pointers and
        // strides have to address the window inside the parent's memory.
        EXPECT_EQ(store_planes(view), read_file(out));
        // The copying crop gives the same pixels in its own memory.
        videosurface_t* copy = videosurface_crop_with_copy(s, c.x, c.y, c.w, c.h);
        // The copying crop has a memory block of its own.
        EXPECT_NE(copy->mem, nullptr);
        EXPECT_EQ(store_planes(copy), read_file(out));
        videosurface_destroy(copy);
        videosurface_destroy(view);
    }
    // NV12 views as well.
    const Bytes nv = ffmpeg_pattern(t, w, h, "nv12");
    write_file(t.path("nv.raw"), nv);
    videosurface_t* n = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, w, h, 0);
    load_planes(n, nv);
    // Position 64,32 and size 200x100 are all even, so the window keeps whole UV pairs of the
    // interleaved plane.
    videosurface_t* view = videosurface_crop(n, 64, 32, 200, 100);
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt nv12 -s " + size(w, h) + " -i " + t.path("nv.raw") +
                           " -vf crop=200:100:64:32 -f rawvideo -pix_fmt nv12 " + t.path("nvcrop.raw")));
    EXPECT_EQ(store_planes(view), read_file(t.path("nvcrop.raw")));
    videosurface_destroy(view);
    videosurface_destroy(n);
    videosurface_destroy(s);
}

// Bytes of a plane over [x0, x0 + w) x [y0, y0 + h), padding included.
Bytes region(const uint8_t* plane, int stride, int x0, int y0, int w, int h)
{
    // Negative x0 or y0 reach back into the padding before the plane's first pixel, since each row
    // is read from plane + r * stride + x0.
    Bytes out;
    for (int r = y0; r < y0 + h; r++)
        out.insert(out.end(), plane + r * stride + x0, plane + r * stride + x0 + w);
    return out;
}

// Takes the w * h bytes starting at offset in a packed frame, such as one plane of an ffmpeg
// output file.
Bytes slice(const Bytes& frame, size_t offset, int w, int h)
{
    return Bytes(frame.begin() + long(offset), frame.begin() + long(offset + size_t(w) * size_t(h)));
}

TEST(SurfaceEdges, PadEqualsFfmpegPadAndSmear)
{
    TempDir t;
    // P is the padding per side, so the reference frame grows to 1344x784 luma and 672x392 chroma.
    const int w = 1280, h = 720, P = 32;
    const Bytes src = ffmpeg_pattern(t, w, h, "yuv420p");
    write_file(t.path("src.raw"), src);
    // pad places the picture 32 pixels in, and fillborders in smear mode copies the edge pixels
    // outward into that border.
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 1280x720 -i " + t.path("src.raw") +
                           " -vf pad=1344:784:32:32,fillborders=left=32:right=32:top=32:bottom=32:mode=smear"
                           " -f rawvideo -pix_fmt yuv420p " + t.path("pad.raw")));
    const Bytes ref = read_file(t.path("pad.raw"));
    const int W = w + 2 * P, H = h + 2 * P;
    // 1344 * 784 + 2 * 672 * 392 = 1053696 + 526848 = 1580544 bytes.
    ASSERT_EQ(ref.size(), size_t(W * H + 2 * (W / 2) * (H / 2)));
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    load_planes(s, src);
    // Every byte of the padded luma and chroma areas is compared next, so both the picture and its
    // border must match.
    videosurface_pad(s);
    EXPECT_EQ(region(s->y, s->stride_y, -P, -P, W, H), slice(ref, 0, W, H));
    // Chroma padding is P / 2 = 16 per side, as chroma is half size in both directions.
    EXPECT_EQ(region(s->u, s->stride_uv, -P / 2, -P / 2, W / 2, H / 2), slice(ref, size_t(W * H), W / 2, H / 2));
    EXPECT_EQ(region(s->v, s->stride_uv, -P / 2, -P / 2, W / 2, H / 2),
              slice(ref, size_t(W * H + (W / 2) * (H / 2)), W / 2, H / 2));
    videosurface_destroy(s);
}

TEST(SurfaceEdges, PadOfNv12EqualsFfmpeg)
{
    TempDir t;
    // 192 rows split into the two 96-row bands used below.
    const int w = 320, h = 192, P = 32;
    const Bytes src = ffmpeg_pattern(t, w, h, "nv12");
    write_file(t.path("src.raw"), src);
    // The reference pads a yuv420p conversion and converts back to nv12, so the expected UV pairs
    // come from separately padded U and V planes.
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt nv12 -s 320x192 -i " + t.path("src.raw") +
                           " -vf format=yuv420p,pad=384:256:32:32,fillborders=left=32:right=32:top=32:bottom=32:mode=smear"
                           ",format=nv12 -f rawvideo -pix_fmt nv12 " + t.path("pad.raw")));
    const Bytes ref = read_file(t.path("pad.raw"));
    const int W = w + 2 * P, H = h + 2 * P;
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, w, h, 0);
    load_planes(s, src);
    // Padded in two bands, as a decoder does while it writes rows.
    videosurface_pad(s, 0, 96);
    videosurface_pad(s, 96, 96);
    // The two band calls together must equal ffmpeg's single pass over the whole frame.
    EXPECT_EQ(region(s->y, s->stride_y, -P, -P, W, H), slice(ref, 0, W, H));
    // The UV plane has the luma width in bytes because each pair takes two bytes, so its
    // horizontal padding is P bytes (16 pairs) and its vertical padding P / 2 rows.
    EXPECT_EQ(region(s->uv, s->stride_uv, -P, -P / 2, W, H / 2), slice(ref, size_t(W * H), W, H / 2));
    videosurface_destroy(s);
}

// Fixture with a 1278x718 picture, two pixels short of 1280x720 each way; ref is ffmpeg's 1280x720
// frame whose two extra columns and rows repeat the last picture column and row.
class ExtendRightBottom : public testing::Test
{
protected:
    void SetUp() override
    {
        src = ffmpeg_pattern(t, w, h, "yuv420p");
        write_file(t.path("src.raw"), src);
        // pad at 0:0 adds the new area only on the right and at the bottom.
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 1278x718 -i " + t.path("src.raw") +
                               " -vf pad=1280:720:0:0,fillborders=right=2:bottom=2:mode=smear -f rawvideo -pix_fmt yuv420p " +
                               t.path("ext.raw")));
        ref = read_file(t.path("ext.raw"));
        s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
        load_planes(s, src);
    }
    void TearDown() override { videosurface_destroy(s); }

    // Pointers into ref's yuv420p layout: a 1280-wide luma plane followed by 640x360 U and V
    // planes.
    const uint8_t* ref_luma(int x, int y) const { return &ref[size_t(y * 1280 + x)]; }
    const uint8_t* ref_u(int x, int y) const { return &ref[size_t(1280 * 720 + y * 640 + x)]; }
    const uint8_t* ref_v(int x, int y) const { return &ref[size_t(1280 * 720 + 640 * 360 + y * 640 + x)]; }

    TempDir t;
    const int w = 1278, h = 718;
    Bytes src, ref;
    videosurface_t* s = nullptr;
};

TEST_F(ExtendRightBottom, EqualsFfmpegPadAndSmear)
{
    // Fills the surface out to 1280x720, the next multiple of 16 each way, and the three
    // comparisons check that whole area.
    videosurface_extend_right_bottom_16(s);
    EXPECT_EQ(region(s->y, s->stride_y, 0, 0, 1280, 720), slice(ref, 0, 1280, 720));
    EXPECT_EQ(region(s->u, s->stride_uv, 0, 0, 640, 360), slice(ref, 1280 * 720, 640, 360));
    EXPECT_EQ(region(s->v, s->stride_uv, 0, 0, 640, 360), slice(ref, 1280 * 720 + 640 * 360, 640, 360));
    // A null surface is accepted.
    videosurface_extend_right_bottom_16(nullptr);
}

// Macroblock reads extend the edges themselves, without the fill above.
TEST_F(ExtendRightBottom, MacroblockReadsEqualBlocksOfFfmpegOutput)
{
    alignas(16) uint8_t luma[256];
    alignas(16) uint8_t chroma[128];
    alignas(16) uint8_t luma2[256];
    alignas(16) uint8_t chroma2[128];
    // 1280x720 holds 80x45 macroblocks: 79,44 is the bottom-right corner, 0,0 the top-left, 79,3
    // lies on the right edge and 12,44 on the bottom edge.
    for (auto [mbx, mby] : {std::pair{79, 44}, std::pair{0, 0}, std::pair{79, 3}, std::pair{12, 44}}) {
        SCOPED_TRACE(std::to_string(mbx) + "," + std::to_string(mby));
        videosurface_get_extended_mb_luma(s, mbx, mby, luma);
        videosurface_get_extended_mb_chroma(s, mbx, mby, chroma);
        // The combined read must equal the separate luma and chroma reads.
        videosurface_get_extended_mb(s, mbx, mby, luma2, chroma2);
        EXPECT_EQ(memcmp(luma, luma2, 256), 0);
        EXPECT_EQ(memcmp(chroma, chroma2, 128), 0);
        for (int r = 0; r < 16; r++)
            EXPECT_EQ(memcmp(luma + 16 * r, ref_luma(16 * mbx, 16 * mby + r), 16), 0) << "luma row " << r;
        // The chroma buffer holds 8 rows of 16 bytes, U in the first 8 bytes of each row and V in
        // the last 8.
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(memcmp(chroma + 16 * r, ref_u(8 * mbx, 8 * mby + r), 8), 0) << "u row " << r;
            EXPECT_EQ(memcmp(chroma + 16 * r + 8, ref_v(8 * mbx, 8 * mby + r), 8), 0) << "v row " << r;
        }
    }
    // The bottom-right block repeats column 13 and row 13.
    videosurface_get_extended_mb_luma(s, 79, 44, luma);
    // Macroblock 79,44 starts at pixel 1264,704, so only columns and rows 0 to 13 of it hold
    // picture data, and 14 and 15 are filled.
    EXPECT_EQ(luma[14], luma[13]);
    EXPECT_EQ(luma[15], luma[13]);
    EXPECT_EQ(memcmp(luma + 16 * 14, luma + 16 * 13, 16), 0);
    EXPECT_EQ(memcmp(luma + 16 * 15, luma + 16 * 13, 16), 0);
}

// NV12 and NV21 reads split their pairs into the same U and V halves.
TEST(SurfaceEdges, InterleavedMacroblockReadsMatchPlanar)
{
    TempDir t;
    // At 318x174, macroblock 19,10 (columns 304 to 319, rows 160 to 175) runs past both edges,
    // while 3,4 lies fully inside.
    const int w = 318, h = 174;
    const Bytes planar = ffmpeg_pattern(t, w, h, "yuv420p");
    videosurface_t* p = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    load_planes(p, planar);
    // The same picture stored as nv12 and as nv21 must read into the same luma and U/V buffers as
    // the planar surface.
    for (const char* fmt : {"nv12", "nv21"}) {
        videosurface_t* n = videosurface_create(format_of(fmt), w, h, 0);
        load_planes(n, ffmpeg_pattern(t, w, h, fmt));
        alignas(16) uint8_t a[256], b[128], c[256], d[128];
        for (auto [mbx, mby] : {std::pair{19, 10}, std::pair{3, 4}}) {
            videosurface_get_extended_mb(p, mbx, mby, a, b);
            videosurface_get_extended_mb(n, mbx, mby, c, d);
            EXPECT_EQ(memcmp(a, c, 256), 0) << fmt;
            EXPECT_EQ(memcmp(b, d, 128), 0) << fmt;
        }
        videosurface_destroy(n);
    }
    videosurface_destroy(p);
}

} // namespace

namespace {

// Odd heights: the last odd picture row is copied before the bottom is
// extended, and the fill below the picture repeats the last chroma row that
// holds picture data.
TEST(SurfaceEdges, OddHeightsRepeatTheirLastRow)
{
    // A 30x13 picture has 15x7 chroma; macroblock 1,0 covers columns 16 to 31, so its last luma
    // column 31 and its last chroma column, 15, lie outside the picture.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 30, 13, 0);
    // Each luma row gets its own value 10 + r, and each chroma row gets 100 + r in U and 200 - r
    // in V, so a repeated row shows by its value.
    for (int r = 0; r < 13; r++)
        memset(s->y + r * s->stride_y, 10 + r, 30);
    for (int r = 0; r < 7; r++) {
        memset(s->u + r * s->stride_uv, 100 + r, 15);
        memset(s->v + r * s->stride_uv, 200 - r, 15);
    }
    alignas(16) uint8_t luma[256];
    alignas(16) uint8_t chroma[128];
    videosurface_get_extended_mb(s, 1, 0, luma, chroma);
    // Rows 13 to 15 lie below the picture and must hold row 12's value, 22.
    for (int r = 0; r < 16; r++)
        EXPECT_EQ(luma[16 * r + 15], 10 + (r < 13 ? r : 12)) << r;
    for (int r = 0; r < 8; r++) {
        // Chroma rows 0 to 6 hold picture data; row 7 repeats row 6, giving 106 in U and 194 in V.
        EXPECT_EQ(chroma[16 * r + 7], 100 + (r < 7 ? r : 6)) << r;
        EXPECT_EQ(chroma[16 * r + 15], 200 - (r < 7 ? r : 6)) << r;
    }
    videosurface_extend_right_bottom_16(s);
    // After extension to 32x16, luma pixel 31,15 holds the last picture row's value, 22.
    EXPECT_EQ(s->y[15 * s->stride_y + 31], 22);
    EXPECT_EQ(s->u[7 * s->stride_uv + 15], 106);
    // Chroma row 7, below the 7 picture rows, repeats row 6 at both edges: U 106 at column 15, V
    // 194 at column 0.
    EXPECT_EQ(s->v[7 * s->stride_uv], 194);
    videosurface_destroy(s);
}

} // namespace
