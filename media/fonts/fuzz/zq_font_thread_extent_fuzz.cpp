// Lays out arbitrary UTF-32 at arbitrary sizes and width limits, with and
// without the fallback face, and renders what fits a small surface: the
// layout stays within its eight lines and the rendering within its surface.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/fonts/zq_font.h"
#include "media/fonts/zq_font_bitmap.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Opened once per process and shared by every input.
FT_Library g_library;
FT_Face g_latin;
FT_Face g_chinese;

// Fails if FreeType or either font at its fixed path cannot be loaded; the fuzzer then aborts.
bool open_fonts()
{
    return FT_Init_FreeType(&g_library) == 0 &&
           FT_New_Face(g_library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &g_latin) == 0 &&
           FT_New_Face(g_library, "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", 0, &g_chinese) == 0;
}

// Consumes up to four bytes in host order; with fewer left, the missing high bytes stay zero.
uint32_t read_u32(const uint8_t*& data, size_t& size)
{
    uint32_t v = 0;
    const size_t n = size < 4 ? size : 4;
    memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

} // namespace

// Input: a size word, a width word, then UTF-32 text cut to ZQ_FONT_MAX_TEXT_LENGTH. Size-word
// bits 0-7 give size_y minus 1, bits 8-15 size_x, bit 16 selects the fallback.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = open_fonts();
    if (!ready)
        abort();
    const uint32_t sizes = read_u32(data, size);
    const uint32_t max_width = read_u32(data, size);
    const uint32_t size_y = 1 + (sizes & 0xff);
    const uint32_t size_x = (sizes >> 8) & 0xff;  // 0: as size_y
    FT_Face fallback = (sizes & 0x10000) ? g_chinese : nullptr;
    uint32_t text[ZQ_FONT_MAX_TEXT_LENGTH];
    const uint32_t count = uint32_t(size / 4 < ZQ_FONT_MAX_TEXT_LENGTH ? size / 4 : ZQ_FONT_MAX_TEXT_LENGTH);
    memcpy(text, data, count * 4);

    zq_font_job_data_t job{};
    if (!zq_font_thread_extent(g_latin, fallback, text, count, size_x, size_y, max_width, &job))
        return 0;
    if (job.line_count < 1 || job.line_count > ZQ_FONT_MAX_LINES || job.width < 0)
        abort();
    // With any text, every line's start and end must index inside it.
    for (uint32_t k = 0; k < job.line_count; k++)
        if (count != 0 && (job.line_start[k] >= count || job.line_end[k] >= count))
            abort();
    if (job.width > 1024 || job.height > 1024)
        return 0;
    // Sides round up to even for YUV420, with 2 as minimum; layouts over 1024 were skipped above.
    const int w = job.width > 0 ? (job.width + 1) & ~1 : 2, h = job.height > 0 ? (job.height + 1) & ~1 : 2;
    job.bitmap = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, VIDEOSURFACE_FLAG_ALPHA);
    videosurface_clear_alpha(job.bitmap, 0);
    zq_font_thread_bitmap(g_latin, fallback, text, count, size_x, size_y, &job);
    videosurface_destroy(job.bitmap);
    return 0;
}
