// Text layout and glyph rendering of the font thread, on FreeType's public
// interface. Positions and boxes are 26.6 fixed point during layout; the job
// data holds whole pixels.
#include "media/fonts/zq_font_bitmap.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>

#include "common/include/zq_debugout/zq_debugout.h"
#include "common/text_utils/zq_string_utils.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/colourspace/surface_alpha.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// A line feed ends a line in layout and is the one character exempt from the fallback check.
constexpr uint32_t kLineFeed = 10;

inline int32_t round_up(FT_Pos v)
{
    // 26.6 to pixels, rounded up: 65 gives 2, and 64 gives 1.
    return int32_t((v + 63) >> 6);
}

inline int32_t round_down(FT_Pos v)
{
    // 26.6 to pixels by shift, rounded down: 127 gives 1.
    return int32_t(v >> 6);
}

struct line_box
{
    // Sentinels beyond any real coordinate, so the first extend sets all four; a line with no
    // glyph keeps them.
    FT_Pos x_min = 32000, y_min = 32000, x_max = -32000, y_max = -32000;

    // b is in glyph coordinates; dx and dy move it to the pen position within the line.
    void extend(const FT_BBox& b, FT_Pos dx, FT_Pos dy)
    {
        x_min = std::min(x_min, b.xMin + dx);
        y_min = std::min(y_min, b.yMin + dy);
        x_max = std::max(x_max, b.xMax + dx);
        y_max = std::max(y_max, b.yMax + dy);
    }
};

void note(const char* label, uint32_t value)
{
    dbgout(label, value, 0, 0, 0);
}

bool set_size(FT_Face face, uint32_t size_x, uint32_t size_y)
{
    // On failure the job data is left untouched and the caller caches nothing.
    if (FT_Set_Pixel_Sizes(face, size_x, size_y) != 0) {
        note("Failed to resize font", size_y);
        return false;
    }
    return true;
}

bool compare_exchange_state(uint32_t* state, uint32_t expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(state, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Copies an 8-bit coverage bitmap into the alpha plane at (x, y), clipped; a
// non-zero coverage byte replaces the destination, a zero byte leaves it.
void blit_coverage(videosurface_t* s, const FT_Bitmap& b, int x, int y)
{
    const int rows = int(b.rows), cols = int(b.width);
    for (int r = 0; r < rows; r++) {
        const int dy = y + r;
        if (dy < 0 || dy >= s->height)
            continue;
        const uint8_t* src = b.buffer + ptrdiff_t(r) * b.pitch;
        uint8_t* dst = s->alpha + ptrdiff_t(dy) * s->stride_alpha;
        for (int c = 0; c < cols; c++) {
            const int dx = x + c;
            if (dx < 0 || dx >= s->width)
                continue;
            uint8_t v;
            // Mono rows pack eight pixels per byte, high bit first: column 10 reads byte 1 with
            // mask 0x20. Pixel modes other than mono and gray are not drawn.
            if (b.pixel_mode == FT_PIXEL_MODE_MONO)
                v = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
            else if (b.pixel_mode == FT_PIXEL_MODE_GRAY)
                v = src[c];
            else
                continue;
            if (v != 0)
                dst[dx] = v;
        }
    }
}

} // namespace

FT_FaceRec_* zq_font_choose_face(FT_FaceRec_* face, FT_FaceRec_* fallback, const uint32_t* text, uint32_t count)
{
    // If the primary face lacks any non-line-feed character, the whole text switches to the
    // fallback; faces are never mixed within one text.
    if (fallback == nullptr)
        return face;
    for (uint32_t i = 0; i < count; i++) {
        if (text[i] != kLineFeed && FT_Get_Char_Index(face, text[i]) == 0)
            return fallback;
    }
    return face;
}

bool zq_font_thread_extent(FT_FaceRec_* first, FT_FaceRec_* fallback, const uint32_t* text, uint32_t count,
                           uint32_t size_x, uint32_t size_y, uint32_t max_width, zq_font_job_data_t* job)
{
    FT_Face face = zq_font_choose_face(first, fallback, text, count);
    if (!set_size(face, size_x, size_y))
        return false;
    // After set_size, the metrics are in 26.6 units.
    const FT_Size_Metrics& m = face->size->metrics;
    const bool kerning = FT_HAS_KERNING(face);

    line_box box[ZQ_FONT_MAX_LINES];
    uint32_t line_start[ZQ_FONT_MAX_LINES] = {};
    uint32_t line_end[ZQ_FONT_MAX_LINES] = {};
    uint8_t wrapped[ZQ_FONT_MAX_LINES] = {};
    uint32_t line = 0;
    bool at_line_start = true;
    bool have_break = false;
    // break_index is the last non-space character before the latest space, and break_box is the
    // line's box up to it; a wrap cuts the line there.
    uint32_t break_index = 0;
    line_box break_box;
    FT_Pos pen_x = 0, pen_y = 0;
    FT_UInt previous = 0;

    // Starts the next line; false when it would be the ninth.
    auto next_line = [&]() {
        // The main loop stops when this fails, so text past the eighth line is not laid out.
        if (line + 1 >= ZQ_FONT_MAX_LINES)
            return false;
        line++;
        pen_x = pen_y = 0;
        have_break = false;
        previous = 0;
        at_line_start = true;
        return true;
    };

    for (uint32_t i = 0; i < count; i++) {
        const uint32_t c = text[i];
        if (c == kLineFeed && !at_line_start) {
            // Trailing spaces do not count towards the line.
            if (have_break && i > 0 && zq_utf32_is_space(text[i - 1])) {
                box[line] = break_box;
                line_end[line] = break_index;
            }
            if (!next_line())
                break;
            continue;
        }
        if (c != kLineFeed && zq_utf32_is_space(c)) {
            // Spaces at a line start, including after a wrap, are skipped and get no glyph.
            if (at_line_start)
                continue;
            // Only the first space of a run records a break, so the break stays at the end of the
            // last word.
            if (i > 0 && !zq_utf32_is_space(text[i - 1])) {
                have_break = true;
                break_index = i - 1;
                break_box = box[line];
            }
        }
        const FT_UInt g = FT_Get_Char_Index(face, c);
        if (previous != 0 && kerning) {
            FT_Vector delta;
            if (FT_Get_Kerning(face, previous, g, FT_KERNING_DEFAULT, &delta) == 0)
                pen_x += delta.x;
        }
        if (FT_Load_Glyph(face, g, FT_LOAD_DEFAULT) != 0) {
            note("Error Loading Glyph.", c);
            continue;
        }
        if (at_line_start) {
            line_start[line] = i;
            wrapped[line] = 0;
        }
        line_end[line] = i;
        FT_BBox cbox;
        FT_Outline_Get_CBox(&face->glyph->outline, &cbox);
        box[line].extend(cbox, pen_x, pen_y);
        // The width adds max_advance as a margin for the next glyph. A line wraps only where a
        // break exists, so a single word wider than max_width stays on one line, and max_width 0
        // turns wrapping off.
        const int32_t width = round_up(box[line].x_max - box[line].x_min + m.max_advance);
        if (max_width != 0 && have_break && width > 0 && uint32_t(width) > max_width) {
            line_end[line] = break_index;
            box[line] = break_box;
            wrapped[line] = 1;
            if (!next_line())
                break;
            i = break_index;  // resume at the space, skipped at the new line's start
            continue;
        }
        previous = g;
        at_line_start = false;
        pen_x += face->glyph->advance.x;
        pen_y += face->glyph->advance.y;
    }

    // A trailing line feed leaves an empty line open, which is not counted: "ab" followed by a
    // line feed gives one line.
    const uint32_t line_count = (at_line_start && line > 0) ? line : line + 1;
    int32_t width = 0;
    int32_t w[ZQ_FONT_MAX_LINES];
    for (uint32_t k = 0; k < line_count; k++) {
        w[k] = round_up(box[k].x_max) - round_down(box[k].x_min);
        width = std::max(width, w[k]);
    }
    for (uint32_t k = 0; k < line_count; k++) {
        // Centres each line: width 40 and a line width of 30 give (40-30+1)>>1 = 5, less the
        // line's left edge so that its ink starts there.
        job->line_x[k] = ((width - w[k] + 1) >> 1) - round_down(box[k].x_min);
        job->line_y[k] = int32_t((box[0].y_max + FT_Pos(k) * m.height + 63) >> 6);
        job->line_start[k] = line_start[k];
        job->line_end[k] = line_end[k];
        job->wrapped[k] = wrapped[k];
    }
    const uint32_t last = line_count - 1;
    job->width = width;
    // Measured from the top of the first line to the lowest ink of the last line.
    job->height = round_up(box[0].y_max + FT_Pos(last) * m.height) - round_down(box[last].y_min);
    job->ascent = round_up(m.ascender);
    job->descent = round_up(-m.descender);
    job->line_height = round_up(m.height);
    job->line_count = line_count;
    // Written after every field, so a reader that sees EXTENT sees the finished layout; the state
    // must be NONE on entry.
    const bool changed = compare_exchange_state(&job->state, ZQ_FONT_JOB_DATA_NONE, ZQ_FONT_JOB_DATA_EXTENT);
    zq_media_assertf(changed, "assertion failed: %s",
                     "zq_font_job_state_compare_exchange(&job->state, ZQ_FONT_JOB_DATA_NONE, ZQ_FONT_JOB_DATA_EXTENT)");
    return true;
}

bool zq_font_thread_bitmap(FT_FaceRec_* first, FT_FaceRec_* fallback, const uint32_t* text, uint32_t count,
                           uint32_t size_x, uint32_t size_y, zq_font_job_data_t* job)
{
    FT_Face face = zq_font_choose_face(first, fallback, text, count);
    if (!set_size(face, size_x, size_y))
        return false;
    // The surface must already exist and be sized to the layout; process_bitmap creates it from
    // width and height.
    videosurface_t* s = job->bitmap;
    const bool kerning = FT_HAS_KERNING(face);
    const uint32_t lines = std::min<uint32_t>(job->line_count, ZQ_FONT_MAX_LINES);
    for (uint32_t k = 0; k < lines; k++) {
        int pen_x = job->line_x[k], pen_y = job->line_y[k];
        FT_UInt previous = 0;
        // The line end is inclusive, and the index is also bounded by count.
        for (uint32_t i = job->line_start[k]; i <= job->line_end[k] && i < count; i++) {
            const FT_UInt g = FT_Get_Char_Index(face, text[i]);
            // Here kerning and advances are rounded to whole pixels glyph by glyph, whereas layout
            // sums 26.6 values.
            if (previous != 0 && kerning) {
                FT_Vector delta;
                if (FT_Get_Kerning(face, previous, g, FT_KERNING_DEFAULT, &delta) == 0)
                    pen_x += round_down(delta.x);
            }
            if (FT_Load_Glyph(face, g, FT_LOAD_RENDER) != 0) {
                note("Error Loading Glyph.", text[i]);
                continue;
            }
            const FT_GlyphSlot slot = face->glyph;
            // Glyphs are placed from the pen on the baseline: bitmap_top counts up from the
            // baseline while surface rows count down.
            blit_coverage(s, slot->bitmap, pen_x + slot->bitmap_left, pen_y - slot->bitmap_top);
            previous = g;
            pen_x += round_down(slot->advance.x);
            pen_y += round_down(slot->advance.y);
        }
    }
    videosurface_set_uv_alpha(s);
    videosurface_premultiply_alpha(s);
    // Changed only once the surface is finished, so a reader that sees BITMAP gets the final
    // pixels.
    const bool changed = compare_exchange_state(&job->state, ZQ_FONT_JOB_DATA_EXTENT, ZQ_FONT_JOB_DATA_BITMAP);
    zq_media_assertf(changed, "assertion failed: %s",
                     "zq_font_job_state_compare_exchange(&job->state, ZQ_FONT_JOB_DATA_EXTENT, ZQ_FONT_JOB_DATA_BITMAP)");
    return true;
}
