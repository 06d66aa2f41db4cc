// Text layout and rendering on real fonts, called directly as the font
// thread calls them: wrapping at spaces, line feeds, the eight-line limit,
// the fallback face, and glyph coverage landing inside the surface.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

#include "media/fonts/zq_font.h"
#include "media/fonts/zq_font_bitmap.h"
#include "media/fonts/tests/zq_font_test_support.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using zq_font_test::kChineseFont;
using zq_font_test::kLatinFont;

// One FreeType library and two faces are shared by every test in the suite. They are opened once
// before the first test and closed after the last, so no test may close a face or keep a pointer
// into it past the suite.
class FontLayout : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(FT_Init_FreeType(&library_), 0);
        ASSERT_EQ(FT_New_Face(library_, kLatinFont, 0, &latin_), 0);
        ASSERT_EQ(FT_New_Face(library_, kChineseFont, 0, &chinese_), 0);
    }
    static void TearDownTestSuite()
    {
        FT_Done_Face(latin_);
        FT_Done_Face(chinese_);
        FT_Done_FreeType(library_);
    }

    // Lays out text with the Latin face first and an optional fallback, at the same pixel size in
    // both dimensions. A u32string's char32_t code points have the layout of uint32_t, so its data
    // is passed as is. The cases below show that a max_width of 0 does no wrapping.
    zq_font_job_data_t lay_out(const std::u32string& text, uint32_t size, uint32_t max_width,
                               FT_Face fallback = nullptr)
    {
        zq_font_job_data_t d{};
        EXPECT_TRUE(zq_font_thread_extent(latin_, fallback, reinterpret_cast<const uint32_t*>(text.data()),
                                          uint32_t(text.size()), size, size, max_width, &d));
        EXPECT_EQ(d.state, ZQ_FONT_JOB_DATA_EXTENT);
        return d;
    }

    static FT_Library library_;
    static FT_Face latin_;
    static FT_Face chinese_;
};
FT_Library FontLayout::library_;
FT_Face FontLayout::latin_;
FT_Face FontLayout::chinese_;

// One expected line. Start and end are inclusive indexes into the text, so "ab cd" split in two
// gives 0-1 and 3-4. Wrapped marks a line ended by the width limit rather than by a line feed.
struct line
{
    uint32_t start, end;
    bool wrapped;
};

void expect_lines(const zq_font_job_data_t& d, const std::vector<line>& lines)
{
    // ASSERT stops at a count mismatch, so the loop never reads past the lines the data holds.
    ASSERT_EQ(d.line_count, lines.size());
    for (size_t k = 0; k < lines.size(); k++) {
        EXPECT_EQ(d.line_start[k], lines[k].start) << "line " << k;
        EXPECT_EQ(d.line_end[k], lines[k].end) << "line " << k;
        EXPECT_EQ(d.wrapped[k] != 0, lines[k].wrapped) << "line " << k;
    }
}

TEST_F(FontLayout, LineBreaksByFeedsWrapsAndTheEightLineLimit)
{
    // A width limit that takes "ab" with the font's widest advance to spare, but not "ab c".
    const zq_font_job_data_t ab = lay_out(U"ab", 20, 0);
    // The face's size metrics belong to the last size set on it, so the size is set to 20 before
    // max_advance is read.
    FT_Set_Pixel_Sizes(latin_, 20, 20);
    // max_advance is in 26.6 fixed point, so adding 63 and shifting by 6 rounds up to whole
    // pixels. For example, 1300 becomes 1363 >> 6 = 21. With "ab" 22 pixels wide, the limit is 22
    // + 21 + 1 = 44.
    const uint32_t limit = uint32_t(ab.width) + uint32_t((latin_->size->metrics.max_advance + 63) >> 6) + 1;

    struct
    {
        std::u32string text;
        uint32_t max_width;
        std::vector<line> lines;
    } cases[] = {
        {U"ab cd", limit, {{0, 1, true}, {3, 4, false}}},
        {U"ab cd", 0, {{0, 4, false}}},
        {U"abcdefghijklmnop", 5, {{0, 15, false}}},            // one word never wraps
        {U"ab\n\ncd", 0, {{0, 1, false}, {3, 5, false}}},      // the second feed is laid out
        {U"ab  \ncd", 0, {{0, 1, false}, {5, 6, false}}},      // trailing spaces do not count
        {U"  ab", 0, {{2, 3, false}}},                         // leading spaces are skipped
        {U"ab\n", 0, {{0, 1, false}}},                         // an empty last line is not counted
        {U"a\nb\nc\nd\ne\nf\ng\nh\ni\nj", 0,
         {{0, 0, false}, {2, 2, false}, {4, 4, false}, {6, 6, false}, {8, 8, false}, {10, 10, false},
          {12, 12, false}, {14, 14, false}}},
    };
    for (const auto& c : cases) {
        // Each char32_t is narrowed to char, which reads correctly only because every case here is
        // ASCII.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const zq_font_job_data_t d = lay_out(c.text, 20, c.max_width);
        expect_lines(d, c.lines);
    }
    // The unbreakable word keeps its full width, overshooting the limit of 5.
    EXPECT_GT(lay_out(U"abcdefghijklmnop", 20, 5).width, 5);
}

TEST_F(FontLayout, LinesAreCentredAndStackedByLineHeight)
{
    // A wide line over a narrow one at 30 pixels. The block takes the wider line's width, and each
    // line is centred within it.
    const zq_font_job_data_t d = lay_out(U"Wide words here\nab", 30, 0);
    ASSERT_EQ(d.line_count, 2u);
    const zq_font_job_data_t wide = lay_out(U"Wide words here", 30, 0);
    const zq_font_job_data_t narrow = lay_out(U"ab", 30, 0);
    EXPECT_EQ(d.width, wide.width);
    EXPECT_EQ(d.line_y[1] - d.line_y[0], d.line_height);
    // The short line starts about half the difference in.
    EXPECT_NEAR(d.line_x[1] - d.line_x[0], (wide.width - narrow.width) / 2, 2);
    EXPECT_GT(d.height, d.line_height);
    // The ascent depends on the face and size, not on the text, so any single glyph gives the same
    // value.
    EXPECT_EQ(d.ascent, lay_out(U"x", 30, 0).ascent);
}

TEST_F(FontLayout, EmptyTextIsOneLineOfNoWidth)
{
    const zq_font_job_data_t d = lay_out(U"", 20, 0);
    // Even empty text reports one line, so line_count is never zero for a finished extent.
    EXPECT_EQ(d.line_count, 1u);
    EXPECT_EQ(d.width, 0);
}

TEST_F(FontLayout, ATextWithAGlyphMissingFromTheFirstFaceUsesTheFallbackWhole)
{
    const std::u32string mixed = U"Li 李";
    const std::u32string latin = U"Li Li";
    const uint32_t* m = reinterpret_cast<const uint32_t*>(mixed.data());
    const uint32_t* l = reinterpret_cast<const uint32_t*>(latin.data());
    // "Li 李" is four code points. One glyph missing from the Latin face sends the whole text to
    // the fallback face.
    EXPECT_EQ(zq_font_choose_face(latin_, chinese_, m, 4), chinese_);
    EXPECT_EQ(zq_font_choose_face(latin_, chinese_, l, 5), latin_);
    // With no fallback, the first face is kept even though a glyph is missing.
    EXPECT_EQ(zq_font_choose_face(latin_, nullptr, m, 4), latin_);
    const std::u32string feed = U"Li\nLi";
    // A line feed is not treated as a missing glyph, so the Latin face is kept.
    EXPECT_EQ(zq_font_choose_face(latin_, chinese_, reinterpret_cast<const uint32_t*>(feed.data()), 5), latin_);
}

TEST_F(FontLayout, RenderedCoverageLiesInsideTheExtentAndFillsIt)
{
    zq_font_job_data_t d = lay_out(U"Hg Wy", 32, 0);
    // Surface sides are rounded up to even, for example 57 to 58, by (n + 1) & ~1, as the YUV420
    // format is created here. The extent itself keeps its odd size.
    d.bitmap = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, (d.width + 1) & ~1, (d.height + 1) & ~1,
                                   VIDEOSURFACE_FLAG_ALPHA);
    ASSERT_NE(d.bitmap, nullptr);
    videosurface_clear(d.bitmap, videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2));
    // With alpha cleared to 0 first, any nonzero alpha after rendering is ink.
    videosurface_clear_alpha(d.bitmap, 0);
    const std::u32string text = U"Hg Wy";
    // Rendering uses the same face, text and size as the layout, so it must fit the extent already
    // stored in d.
    ASSERT_TRUE(zq_font_thread_bitmap(latin_, nullptr, reinterpret_cast<const uint32_t*>(text.data()), 5, 32, 32, &d));
    EXPECT_EQ(d.state, ZQ_FONT_JOB_DATA_BITMAP);
    // Ink reaches every edge of the extent: the box is tight, nothing is cut off.
    int top = -1, bottom = -1, left = d.width, right = -1;
    // The scan covers the whole surface, including any padding row or column from even rounding.
    // top is the first inked row and bottom the last.
    for (int y = 0; y < d.bitmap->height; y++) {
        for (int x = 0; x < d.bitmap->width; x++) {
            if (d.bitmap->alpha[y * d.bitmap->stride_alpha + x] == 0)
                continue;
            top = top < 0 ? y : top;
            bottom = y;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    // One pixel of slack is allowed at each edge. Bottom and right are compared with the extent,
    // not with the rounded surface size.
    EXPECT_LE(top, 1);
    EXPECT_GE(bottom, d.height - 2);
    EXPECT_LE(left, 1);
    EXPECT_GE(right, d.width - 2);
    EXPECT_TRUE(videosurface_has_alpha_uv(d.bitmap));
    // The test created the surface, so it destroys it here.
    videosurface_destroy(d.bitmap);
}

} // namespace
