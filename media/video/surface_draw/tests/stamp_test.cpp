// Frame-number stamps, checksums against an independent implementation, and
// filled rectangles, crosses and random pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "media/video/colourspace/colourspace.h"
#include "media/video/surface_draw/tests/draw_test_util.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

TEST(Stamp, WriteAndReadBack)
{
    const int numbers[] = {0x1234, 0, 0xFFFF, 0x12345, 1, 0x8000};
    for (int n : numbers) {
        videosurface_t* s = flat_yuv(176, 64, 128, 128, 128);
        videosurface_write_number(s, n);
        // The stamp holds 16 bits, so 0x12345 reads back as 0x2345.
        EXPECT_EQ(videosurface_read_number(s), n & 0xFFFF) << n;
        videosurface_destroy(s);
    }
}

TEST(Stamp, CopiesMustAgree)
{
    videosurface_t* s = flat_yuv(320, 240, 60, 128, 128);
    videosurface_write_number(s, 0x1234);
    // Block 0 of the second copy carries bit 0, which is 0 in 0x1234: mid-grey reads as one.
    for (int r = 0; r < 8; r++)
        memset(s->y + (240 - 32 + r) * s->stride_y + 320 - 96, 128, 8);
    // When the two copies disagree, the read returns -1 rather than either copy's value.
    EXPECT_EQ(videosurface_read_number(s), -1);
    // Block 2 carries bit 1 of 0x1235... rewrite and damage a block that is already one.
    videosurface_write_number(s, 0x1235);
    for (int r = 0; r < 8; r++)
        memset(s->y + (240 - 32 + r) * s->stride_y + 320 - 96, 128, 8);
    EXPECT_EQ(videosurface_read_number(s), 0x1235);
    videosurface_destroy(s);
}

TEST(Stamp, SmallPicturesAreLeftAlone)
{
    videosurface_t* s = flat_yuv(94, 32, 77, 128, 128);
    // At 94x32 the write leaves every luma sample as it was, and reading finds no stamp.
    videosurface_write_number(s, 0xFFFF);
    for (int r = 0; r < 32; r++)
        for (int x = 0; x < 94; x++)
            ASSERT_EQ(Y(s, x, r), 77);
    EXPECT_EQ(videosurface_read_number(s), -1);
    videosurface_destroy(s);
}

TEST(Stamp, ReadsOtherFormatsThroughConversion)
{
    videosurface_t* s = flat_yuv(192, 96, 100, 128, 128);
    videosurface_write_number(s, 4660);
    // The stamp written into YUV420 must survive conversion to NV12 and still be read there.
    videosurface_t* nv = videosurface_convert(s, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12);
    ASSERT_NE(nv, nullptr);
    EXPECT_EQ(videosurface_read_number(nv), 4660);
    videosurface_destroy(nv);
    videosurface_destroy(s);
}

// The hash written out by an independent implementation in Python.
uint32_t python_checksum(const TempDir& t, const Bytes& luma, const Bytes& u, const Bytes& v, int w, int h,
                         bool chroma)
{
    // The script reads each plane from its own file, packed with no stride padding.
    write_file(t.path("y"), luma);
    write_file(t.path("u"), u);
    write_file(t.path("v"), v);
    const std::string script = t.path("hash.py");
    FILE* f = fopen(script.c_str(), "w");
    // The script seeds the hash with (w*h) ^ 0xdeadbeef. For each little-endian 32-bit word, it
    // multiplies by M, xors in the word shifted right by 24 and multiplies by M again. It then
    // multiplies the hash by M and xors in the word. Only w/4 whole words per row are read, so
    // trailing bytes are skipped, and chroma is mixed only when asked and h > 1.
    fprintf(f,
            "import struct,sys\n"
            "w,h,c=%d,%d,%d\n"
            "M=0x5bd1e995\n"
            "def mix(hh,data,width,rows,words):\n"
            "  for r in range(rows):\n"
            "    for k in range(words):\n"
            "      x=struct.unpack_from('<I',data,r*width+4*k)[0]\n"
            "      x=(x*M)&0xffffffff\n"
            "      x^=x>>24\n"
            "      x=(x*M)&0xffffffff\n"
            "      hh=(hh*M)&0xffffffff\n"
            "      hh^=x\n"
            "  return hh\n"
            "hh=(w*h)^0xdeadbeef\n"
            "hh=mix(hh,open('%s','rb').read(),w,h,w//4)\n"
            "if c and h>1:\n"
            "  hh=mix(hh,open('%s','rb').read(),w//2,h//2,w//8)\n"
            "  hh=mix(hh,open('%s','rb').read(),w//2,h//2,w//8)\n"
            "print(hh)\n",
            w, h, chroma ? 1 : 0, t.path("y").c_str(), t.path("u").c_str(), t.path("v").c_str());
    fclose(f);
    // python3 prints the hash as one decimal line, which fscanf reads back.
    FILE* p = popen(("/usr/bin/python3 " + script).c_str(), "r");
    unsigned long value = 0;
    EXPECT_EQ(fscanf(p, "%lu", &value), 1);
    pclose(p);
    // Every step in the script masks to 32 bits, so the narrowing loses nothing.
    return uint32_t(value);
}

TEST(Checksum, MatchesIndependentImplementation)
{
    TempDir t;
    struct Case
    {
        int w, h;
    };
    // In 35x9, each row has 3 trailing bytes that no word covers. In 4x2, w/8 is 0 words, so
    // chroma adds nothing.
    for (const Case& c : {Case{64, 36}, Case{35, 9}, Case{4, 2}}) {
        videosurface_t* s = flat_yuv(c.w, c.h, 0, 0, 0);
        // The chroma arrays use rounded-down sizes, w/2 by h/2, which matches what the script
        // reads.
        Bytes y(size_t(c.w * c.h)), u(size_t(c.w / 2 * (c.h / 2))), v(u.size());
        uint32_t seed = 12345;
        // A linear congruential step takes a byte from bits 16..23. The same sequence fills the
        // surface and the byte arrays, so both hashes see identical data.
        auto next = [&seed] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
        for (int r = 0; r < c.h; r++)
            for (int x = 0; x < c.w; x++)
                s->y[r * s->stride_y + x] = y[size_t(r * c.w + x)] = next();
        for (int r = 0; r < c.h / 2; r++)
            for (int x = 0; x < c.w / 2; x++) {
                s->u[r * s->stride_uv + x] = u[size_t(r * (c.w / 2) + x)] = next();
                s->v[r * s->stride_uv + x] = v[size_t(r * (c.w / 2) + x)] = next();
            }
        for (bool chroma : {false, true})
            EXPECT_EQ(videosurface_checksum_full(s, chroma), python_checksum(t, y, u, v, c.w, c.h, chroma))
                << c.w << "x" << c.h << " " << chroma;
        videosurface_destroy(s);
    }
    // A null surface hashes to 0.
    EXPECT_EQ(videosurface_checksum_full(nullptr, true), 0u);
}

TEST(Checksum, TinyPictureIgnoresChromaAndRecordsKind)
{
    videosurface_t* s = flat_yuv(4, 2, 9, 1, 2);
    const uint32_t a = videosurface_checksum_full(s, true);
    memset(s->u, 200, 2);
    // At width 4, chroma has no whole word to mix, so changing U leaves the chroma checksum
    // unchanged.
    EXPECT_EQ(videosurface_checksum_full(s, true), a);
    s->y[0] = 10;
    EXPECT_NE(videosurface_checksum_full(s, false), a);
    // The stored checksum is the luma-only one, and for kind 0x10 the low byte of checksum_state
    // becomes 17.
    videosurface_checksum(s, 0x10);
    EXPECT_EQ(s->checksum, videosurface_checksum_full(s, false));
    EXPECT_EQ(s->checksum_state & 0xFF, 17u);
    videosurface_destroy(s);
}

TEST(Drawing, FilledRectangleMustLieStrictlyInside)
{
    videosurface_t* s = flat_yuv(32, 16, 0, 128, 128);
    // x 16 plus width 16 reaches column 32 on a 32-wide picture, so nothing is drawn.
    videosurface_draw_filled_rectangle(s, 16, 0, 16, 4, 2);  // touches the right edge: refused
    EXPECT_EQ(Y(s, 20, 0), 0);
    videosurface_draw_filled_rectangle(s, 2, 2, 4, 4, 3);
    // Colour 3 fills luma 2..5 in both directions with 0x4E and chroma column 1 with V 0xFF;
    // chroma column 3 keeps 128.
    EXPECT_EQ(Y(s, 2, 2), 0x4E);
    EXPECT_EQ(Y(s, 5, 5), 0x4E);
    EXPECT_EQ(Y(s, 6, 5), 0);
    EXPECT_EQ(V(s, 1, 1), 0xFF);
    EXPECT_EQ(V(s, 3, 1), 128);
    videosurface_destroy(s);
}

TEST(Drawing, CrossAndLineEnds)
{
    videosurface_t* s = flat_yuv(32, 32, 0, 0, 0);
    videosurface_draw_line(s, 10, 10, 5, 0, 2);
    // A length of 5 lights 6 samples, x 10..15, so both ends are included.
    for (int x = 9; x <= 16; x++)
        EXPECT_EQ(Y(s, x, 10), (x >= 10 && x <= 15) ? 255 : 0) << x;
    for (int x = 4; x <= 8; x++)
        EXPECT_EQ(U(s, x, 5), (x >= 5 && x <= 7) ? 128 : 0) << x;
    videosurface_draw_cross(s, 0, 16, 10, 2);
    // The cross draws both diagonals of the 10-wide box whose top-left is (0,16), with corners
    // included.
    for (int i = 0; i <= 10; i++) {
        EXPECT_EQ(Y(s, i, 16 + i), 255);
        EXPECT_EQ(Y(s, 10 - i, 16 + i), 255);
    }
    videosurface_destroy(s);
}

TEST(Drawing, RandomPicture)
{
    videosurface_t* a = videosurface_random(64, 32);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12));
    int histogram[256] = {};
    for (int r = 0; r < 32; r++)
        for (int x = 0; x < 64; x++)
            histogram[a->y[r * a->stride_y + x]]++;
    int used = 0;
    for (int v : histogram)
        used += v > 0;
    // 2048 random luma samples must use more than 200 of the 256 values.
    EXPECT_GT(used, 200);
    videosurface_destroy(a);
}

} // namespace
