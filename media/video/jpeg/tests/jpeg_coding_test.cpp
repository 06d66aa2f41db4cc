// JPEG decoding against djpeg, our JPEGs through djpeg and ffprobe, and
// damaged or unsupported files that must give null without ending the process.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "media/video/jpeg/jpeg_coding.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

// system returns -1 when no shell could be run; only a normal exit with status 0 counts, and death
// by a signal is a failure.
bool run(const std::string& cmd)
{
    const int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string size(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// A test picture as a JPEG made by cjpeg with the given extra options.
Bytes cjpeg(const TempDir& t, int w, int h, const std::string& options)
{
    // Returns empty bytes when ffmpeg or cjpeg fails, which the tests assert against.
    const std::string ppm = t.path("in.ppm"), jpg = t.path("in.jpg");
    // The pattern source makes even sizes; odd ones are cropped from the next even size.
    if (!run_ffmpeg("-f lavfi -i testsrc2=size=" + size((w + 1) & ~1, (h + 1) & ~1) + ":rate=1 -frames:v 1 -vf format=rgb24,crop=" +
                    std::to_string(w) + ":" + std::to_string(h) + ":0:0 -c:v ppm -f image2 " + ppm))
        return {};
    if (!run("cjpeg " + options + " " + ppm + " > " + jpg))
        return {};
    return read_file(jpg);
}

// djpeg's luma (PGM body) of a JPEG file.
Bytes djpeg_luma(const TempDir& t, const Bytes& jpg, int w, int h)
{
    write_file(t.path("d.jpg"), jpg);
    // -dct fast matches the JDCT_IFAST that jpeg_decode uses, so luma can be compared byte for
    // byte. djpeg's status is not checked, so its warnings on damaged input do not stop the
    // comparison.
    run("djpeg -dct fast -grayscale -outfile " + t.path("d.pgm") + " " + t.path("d.jpg") + " 2>/dev/null");
    const Bytes pgm = read_file(t.path("d.pgm"));
    // The PGM body is the last w*h bytes, which skips the text header; a short file gives empty
    // bytes, which cannot equal a decoded luma.
    if (pgm.size() < size_t(w * h))
        return {};
    return Bytes(pgm.end() - w * h, pgm.end());
}

// Takes only the first w columns of the first h rows, leaving out stride and alignment padding.
Bytes luma(videosurface_t* s, int w, int h)
{
    Bytes out;
    for (int r = 0; r < h; r++)
        out.insert(out.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + w);
    return out;
}

// Odd sizes test the rounding: 33x17 must give a 34x18 surface.
TEST(JpegDecode, LumaEqualsDjpegAtOddSizes)
{
    TempDir t;
    for (auto [w, h] : {std::pair{101, 75}, std::pair{320, 240}, std::pair{33, 17}, std::pair{250, 131}}) {
        const Bytes jpg = cjpeg(t, w, h, "-quality 90 -sample 2x2");
        ASSERT_FALSE(jpg.empty());
        videosurface_t* s = jpeg_decode(nullptr, jpg.data(), int(jpg.size()));
        ASSERT_NE(s, nullptr) << w << "x" << h;
        EXPECT_EQ(s->width, (w + 1) & ~1);
        EXPECT_EQ(s->height, (h + 1) & ~1);
        EXPECT_EQ(s->metadata.par.num, 1u);
        EXPECT_EQ(s->metadata.par.den, 1u);
        EXPECT_EQ(s->metadata.flags & VIDEOSURFACE_METADATA_PAR_GUESSED, 0u);
        EXPECT_EQ(luma(s, w, h), djpeg_luma(t, jpg, w, h)) << w << "x" << h;
        // Up to the 16-aligned size by edge replication.
        const int ew = (s->width + 15) & ~15, eh = (s->height + 15) & ~15;
        EXPECT_EQ(s->y[(eh - 1) * s->stride_y + ew - 1], s->y[(s->height - 1) * s->stride_y + s->width - 1]);
        videosurface_destroy(s);
    }
}

TEST(JpegDecode, TruncatedDecodesLikeDjpeg)
{
    TempDir t;
    const Bytes jpg = cjpeg(t, 160, 120, "-quality 90 -sample 2x2");
    // Cuts at half the file, just before the final EOI marker, and at a fixed 700 bytes; each must
    // decode through the fake EOI the way djpeg does.
    for (size_t cut : {jpg.size() / 2, jpg.size() - 2, size_t(700)}) {
        const Bytes part(jpg.begin(), jpg.begin() + long(cut));
        videosurface_t* s = jpeg_decode(nullptr, part.data(), int(part.size()));
        ASSERT_NE(s, nullptr) << cut;
        EXPECT_EQ(luma(s, 160, 120), djpeg_luma(t, part, 160, 120)) << cut;
        videosurface_destroy(s);
    }
}

TEST(JpegDecode, DamagedAndUnsupportedGiveNull)
{
    TempDir t;
    // 2x1 is 4:2:2, 1x1 is 4:4:4, and greyscale has one component; is_420 rejects all three.
    const Bytes s422 = cjpeg(t, 64, 48, "-sample 2x1");
    const Bytes s444 = cjpeg(t, 64, 48, "-sample 1x1");
    const Bytes grey = cjpeg(t, 64, 48, "-grayscale");
    for (const Bytes* b : {&s422, &s444, &grey}) {
        ASSERT_FALSE(b->empty());
        EXPECT_EQ(jpeg_decode(nullptr, b->data(), int(b->size())), nullptr);
    }
    // Corrupt headers and data: garbage after the SOI, damaged tables.
    Bytes good = cjpeg(t, 64, 48, "-sample 2x2");
    // Overwrites up to 40 bytes from each offset with a pattern. The result is not checked: the
    // call only has to return, and any surface is freed.
    for (size_t at : {size_t(4), size_t(20), size_t(150), good.size() / 2}) {
        Bytes bad = good;
        for (size_t i = at; i < at + 40 && i < bad.size(); i++)
            bad[i] = uint8_t(i * 37);
        videosurface_t* s = jpeg_decode(nullptr, bad.data(), int(bad.size()));
        if (s != nullptr)
            videosurface_destroy(s);
    }
    // Not a JPEG at all.
    const uint8_t short_soi[31] = {0xFF, 0xD8};
    // A valid SOI but 31 bytes, one below the 32-byte minimum.
    EXPECT_EQ(jpeg_decode(nullptr, short_soi, 31), nullptr);
    EXPECT_EQ(jpeg_decode(nullptr, nullptr, 100), nullptr);
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1 " + t.path("p.png")));
    const Bytes png = read_file(t.path("p.png"));
    EXPECT_EQ(jpeg_decode(nullptr, png.data(), int(png.size())), nullptr);
    EXPECT_EQ(png_decode(nullptr, png.data(), int(png.size())), nullptr);
}

// The decode may give null or a surface; only a surface has its luma checked against djpeg's.
TEST(JpegDecode, ProgressiveNeverStopsTheProcess)
{
    TempDir t;
    const Bytes jpg = cjpeg(t, 96, 64, "-sample 2x2 -progressive");
    videosurface_t* s = jpeg_decode(nullptr, jpg.data(), int(jpg.size()));
    if (s != nullptr) {
        EXPECT_EQ(luma(s, 96, 64), djpeg_luma(t, jpg, 96, 64));
        videosurface_destroy(s);
    }
    const Bytes cut(jpg.begin(), jpg.begin() + long(jpg.size() / 2));
    s = jpeg_decode(nullptr, cut.data(), int(cut.size()));
    if (s != nullptr)
        videosurface_destroy(s);
}

TEST(JpegEncode, SnapshotsDecodeWithDjpegAndFfprobe)
{
    TempDir t;
    const int w = 320, h = 240;
    const Bytes raw = ffmpeg_pattern(t, w, h, "yuv420p");
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    load_planes(s, raw);
    // 0x60000 is 393216 bytes, room enough for a 320x240 JPEG at quality 90.
    std::vector<uint8_t> out(0x60000);
    const int n = jpeg_encode(s, out.data(), int(out.size()), 90);
    ASSERT_GT(n, 0);
    write_file(t.path("snap.jpg"), Bytes(out.begin(), out.begin() + n));
    ASSERT_TRUE(run("ffprobe -v error -show_entries stream=pix_fmt,width,height -of csv=p=0 " + t.path("snap.jpg") +
                    " > " + t.path("probe.txt")));
    const Bytes probe = read_file(t.path("probe.txt"));
    // yuvj420p shows that the encoder's default sampling is 4:2:0 even though the input was packed
    // 4:2:2.
    EXPECT_EQ(std::string(probe.begin(), probe.end()), "320,240,yuvj420p\n");
    const Bytes decoded = djpeg_luma(t, Bytes(out.begin(), out.begin() + n), w, h);
    ASSERT_EQ(decoded.size(), size_t(w * h));
    double se = 0;
    for (int i = 0; i < w * h; i++) {
        const double d = double(decoded[size_t(i)]) - double(raw[size_t(i)]);
        se += d * d;
    }
    // PSNR over luma, 10 * log10(255² * w * h / squared error), must be at least 38 dB.
    EXPECT_GE(10 * std::log10(255.0 * 255.0 * w * h / se), 38.0);
    // Our own decoder reads it back too.
    videosurface_t* back = jpeg_decode(nullptr, out.data(), n);
    ASSERT_NE(back, nullptr);
    // Both decoders use the fast DCT, so jpeg_decode's luma must equal djpeg's exactly.
    EXPECT_EQ(luma(back, w, h), decoded);
    videosurface_destroy(back);

    // Too small a buffer: 0, and the buffer is untouched.
    std::vector<uint8_t> small(100, 0xAB);
    // A 100-byte buffer is too small: 0 is returned and the fill pattern must still be intact.
    EXPECT_EQ(jpeg_encode(s, small.data(), int(small.size()), 90), 0);
    EXPECT_EQ(small, std::vector<uint8_t>(100, 0xAB));
    EXPECT_EQ(png_encode(nullptr, s, out.data(), int(out.size())), 0);
    videosurface_destroy(s);
}

TEST(JpegEncode, SurfacesThatCannotBeCodedGiveZero)
{
    std::vector<uint8_t> out(0x10000);
    // An odd-width YUV420 surface and an RGB24 surface are both expected to give 0, as is a null
    // surface.
    videosurface_t* odd = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 33, 32, 0);
    EXPECT_EQ(jpeg_encode(odd, out.data(), int(out.size()), 90), 0);
    videosurface_t* rgb24 = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB24, 32, 32, 0);
    EXPECT_EQ(jpeg_encode(rgb24, out.data(), int(out.size()), 90), 0);
    EXPECT_EQ(jpeg_encode(nullptr, out.data(), int(out.size()), 90), 0);
    videosurface_destroy(rgb24);
    videosurface_destroy(odd);
}

} // namespace
