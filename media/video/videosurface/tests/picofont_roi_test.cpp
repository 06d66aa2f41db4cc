/*
 * Tests the small bitmap font and the region-of-interest helpers. The glyph tests pin exact
 * bitmaps for a few characters, the width and height of each character, and the fallback to the
 * question mark. The extent tests pin the measured text box. The writing tests check that only
 * whole glyphs are drawn into YUV luma with matching alpha, that other formats are left alone, and
 * that the outline flag stops on YUV. One test renders the whole font and round-trips it through
 * ffmpeg as a PNG. The region tests pin union rules and macroblock membership.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "media/video/videosurface/tests/surface_test_util.h"
#include "media/video/videoutils/picofont.h"
#include "media/video/videoutils/roi.h"

namespace {

TEST(Picofont, GlyphExamplesAndSizes)
{
    EXPECT_EQ(picofont_glyph_for('0')->bitmap, 0x0006090909090906ull);
    EXPECT_EQ(picofont_glyph_for('?')->bitmap, 0x0002000204080906ull);
    EXPECT_EQ(picofont_glyph_for('+')->bitmap, 0x000004041F040400ull);
    EXPECT_EQ(picofont_glyph_for(',')->bitmap, 0x0102000000000000ull);
    struct Group { const char* chars; int w, h; };
    const Group groups[] = {
        {".:", 1, 7}, {",", 2, 8}, {" ()1>ITil", 3, 7}, {"j", 3, 8},
        {"-0234567899=?ABCDEFGHJKLNOPQRSUZabcdefhknorstuz", 4, 7}, {"_gpqy", 4, 8}, {"+MVWXYmvwx", 5, 7},
    };
    // Each glyph is checked against its group's box. Bit 8*r+col is row r, column col, so a 4x7
    // glyph may set only the low four bits of each of its first seven bytes.
    for (const Group& g : groups) {
        for (const char* c = g.chars; *c; c++) {
            const picofont_glyph* glyph = picofont_glyph_for(static_cast<unsigned char>(*c));
            EXPECT_EQ(glyph->width, g.w) << *c;
            EXPECT_EQ(glyph->height, g.h) << *c;
            // Every lit pixel lies inside the glyph's box, and something is lit (but the space).
            uint64_t box = 0;
            for (int r = 0; r < g.h; r++)
                for (int col = 0; col < g.w; col++)
                    box |= 1ull << (8 * r + col);
            EXPECT_EQ(glyph->bitmap & ~box, 0u) << *c;
            EXPECT_EQ(glyph->bitmap == 0, *c == ' ') << *c;
        }
    }
    // Characters without a glyph are drawn as the question mark.
    for (int c : {int('!'), int('"'), int('#'), int('/'), int(';'), int('@'), int('['), int('\\'), int('~'), 0x7f, 0x80, 0xff, 0x01})
        EXPECT_EQ(picofont_glyph_for(static_cast<unsigned char>(c)), picofont_glyph_for('?')) << c;
}

TEST(Picofont, Extents)
{
    struct Case { const char* text; int w, h; };
    // The expected heights show each newline adding 10 and the last line adding its own glyph
    // height: "A\n" gives 10, "A\nA" gives 10+7=17, and "a\nbcd\n." gives 10+10+7=27. "!" measures
    // as the 4x7 question mark.
    for (const Case& c : {Case{"AB", 9, 7}, Case{"A\nA", 5, 17}, Case{"A\n", 5, 10}, Case{"", 0, 0},
                          Case{"gM", 10, 8}, Case{"a\nbcd\n.", 15, 27}, Case{"!", 4, 7}}) {
        int w = -1, h = -1;
        picofont_get_extent(c.text, &w, &h);
        EXPECT_EQ(w, c.w) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
    }
}

// Renders the visible luma as text, with '#' for 255 and '.' for any other value, one line per
// row.
std::string luma_art(videosurface_t* s)
{
    std::string art;
    for (int r = 0; r < s->height; r++) {
        for (int c = 0; c < s->width; c++)
            art += s->y[r * s->stride_y + c] == 255 ? '#' : '.';
        art += '\n';
    }
    return art;
}

TEST(Picofont, WritesWholeGlyphsOnly)
{
    // The luma and alpha rows are zeroed so that any 255 found afterwards was written by the font.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 6, 7, VIDEOSURFACE_FLAG_ALPHA);
    for (int r = 0; r < 7; r++) {
        memset(s->y + r * s->stride_y, 0, 6);
        memset(s->alpha + r * s->stride_alpha, 0, 6);
    }
    memset(s->u, 0x40, 3);
    // "1" is three columns wide. "2" does not fit in what is left of the 6-column picture, so it
    // is left out entirely rather than clipped.
    picofont_write_string(s, "12", 0, 0, 0);
    EXPECT_EQ(luma_art(s), ".#....\n"
                           "##....\n"
                           ".#....\n"
                           ".#....\n"
                           ".#....\n"
                           ".#....\n"
                           "###...\n");
    // Alpha is set to 255 under lit pixels and left at zero elsewhere.
    EXPECT_EQ(s->alpha[6 * s->stride_alpha + 2], 255);
    EXPECT_EQ(s->alpha[6 * s->stride_alpha + 3], 0);
    EXPECT_EQ(s->u[0], 0x40);   // chroma untouched
    // Off the picture, nothing; the newline returns to the start column.
    picofont_write_string(s, "0", -1, 0, 0);
    // At x=3, a 4-wide "0" would run past column 5, so none of it is written.
    picofont_write_string(s, "0", 3, 1, 0);
    EXPECT_EQ(s->y[1 * s->stride_y + 4], 0);
    videosurface_destroy(s);

    videosurface_t* rgb = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 16, 16, 0);
    rgb->rgb32[0] = 7;
    picofont_write_string(rgb, "8", 0, 0, PICOFONT_FLAG_OUTLINE);   // other formats: nothing, whatever the flags
    EXPECT_EQ(rgb->rgb32[0], 7u);
    videosurface_destroy(rgb);

    // With this style, each death test runs in a re-executed child process, so the assertion kills
    // only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    videosurface_t* y = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
    EXPECT_DEATH(picofont_write_string(y, "8", 0, 0, PICOFONT_FLAG_OUTLINE), "!\\(flags & PICOFONT_FLAG_OUTLINE\\)");
    videosurface_destroy(y);
}

// The whole font rendered and written as a PNG through ffmpeg for a look.
TEST(Picofont, RenderedThroughFfmpeg)
{
    TempDir t;
    const char* text = "Picofont 0123456789 +-=?:.,()>_\nABCDEFGHIJKLMNOPQRSTUVWXYZ\nabcdefghijklmnopqrstuvwxyz\n"
                       "Video 1280x720 qp=27 fps:29.97 [unknown!]";
    int w = 0, h = 0;
    picofont_get_extent(text, &w, &h);
    // Adds four columns of margin on each side and makes the size even: a 151-wide extent gives
    // 151+8+1=160, and a 150-wide extent gives 159, rounded down to 158.
    const int W = (w + 8 + 1) & ~1, H = (h + 8 + 1) & ~1;
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, W, H, 0);
    for (int r = 0; r < H; r++)
        memset(s->y + r * s->stride_y, 16, size_t(W));
    picofont_write_string(s, text, 4, 4, 0);
    Bytes gray;
    for (int r = 0; r < H; r++)
        gray.insert(gray.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + W);
    write_file(t.path("text.raw"), gray);
    // Setting PICOFONT_PNG keeps the image at that path instead of in the temporary directory,
    // which is removed after the test.
    const char* keep = getenv("PICOFONT_PNG");
    const std::string png = keep != nullptr ? std::string(keep) : t.path("text.png");
    // Nearest-neighbour scaling by 4 turns each pixel into a 4x4 block with no new shades, which
    // is what lets the reverse scale below return the exact bytes.
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt gray -s " + std::to_string(W) + "x" + std::to_string(H) + " -i " +
                           t.path("text.raw") + " -vf scale=iw*4:ih*4:flags=neighbor " + png));
    // ffmpeg reads the PNG back to the same pixels.
    ASSERT_TRUE(run_ffmpeg("-i " + png + " -vf scale=iw/4:ih/4:flags=neighbor -f rawvideo -pix_fmt gray " +
                           t.path("back.raw")));
    EXPECT_EQ(read_file(t.path("back.raw")), gray);
    videosurface_destroy(s);
}

// Builds a valid region; the fields follow the struct order valid, include, left, right, top,
// bottom.
region_of_interest_t roi(bool include, int l, int r, int t, int b)
{
    return region_of_interest_t{1, uint8_t(include ? 1 : 0), int16_t(l), int16_t(r), int16_t(t), int16_t(b)};
}

TEST(Roi, Union)
{
    region_of_interest_t none;
    roi_init(&none);
    EXPECT_EQ(none.valid, 0);
    region_of_interest_t out = roi(true, 9, 9, 9, 9);
    // Two invalid regions give an invalid result.
    roi_union(&none, &none, &out);
    EXPECT_EQ(out.valid, 0);
    const region_of_interest_t a = roi(true, 0, 16, 0, 16);
    const region_of_interest_t b = roi(true, 32, 48, 32, 48);
    // Two include regions merge into their bounding box, and an invalid side yields the other side
    // unchanged.
    roi_union(&a, &b, &out);
    EXPECT_EQ(out.valid, 1);
    EXPECT_EQ(out.include, 1);
    EXPECT_EQ(out.left, 0);
    EXPECT_EQ(out.right, 48);
    EXPECT_EQ(out.top, 0);
    EXPECT_EQ(out.bottom, 48);
    roi_union(&none, &b, &out);
    EXPECT_EQ(out.left, 32);
    roi_union(&a, &none, &out);
    EXPECT_EQ(out.right, 16);
    const region_of_interest_t x = roi(false, 0, 40, 8, 40);
    const region_of_interest_t y = roi(false, 8, 48, 0, 32);
    // Two exclude regions give their overlap: left max(0,8)=8, right min(40,48)=40, top 8, bottom
    // 32.
    roi_union(&x, &y, &out);
    EXPECT_EQ(out.include, 0);
    EXPECT_EQ(out.left, 8);
    EXPECT_EQ(out.right, 40);
    EXPECT_EQ(out.top, 8);
    EXPECT_EQ(out.bottom, 32);
    out = a;
    // Mixing include and exclude clears valid and leaves the other fields as they were.
    roi_union(&a, &x, &out);
    EXPECT_EQ(out.valid, 0);
    EXPECT_EQ(out.right, 16);   // the rest stays as it was
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(roi_union(nullptr, &a, &out), "src_a!=0");
}

TEST(Roi, MacroblockInRegion)
{
    const region_of_interest_t inc = roi(true, 16, 32, 16, 32);
    const region_of_interest_t exc = roi(false, 16, 32, 16, 32);
    struct Case { int x, y; bool in_include, in_exclude; };
    for (const Case& c : {Case{0, 0, false, true}, Case{8, 8, true, true}, Case{16, 16, true, false},
                          Case{32, 16, false, true}, Case{1, 1, true, true}, Case{16, 32, false, true}}) {
        EXPECT_EQ(roi_macroblock_in_region(&inc, c.x, c.y), c.in_include) << c.x << "," << c.y;
        EXPECT_EQ(roi_macroblock_in_region(&exc, c.x, c.y), c.in_exclude) << c.x << "," << c.y;
    }
    region_of_interest_t none;
    roi_init(&none);
    // A region that is not valid counts every macroblock as inside.
    EXPECT_TRUE(roi_macroblock_in_region(&none, 1000, 1000));
}

} // namespace
