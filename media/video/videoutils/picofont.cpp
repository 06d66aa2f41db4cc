#include "media/video/videoutils/picofont.h"

#include "media/video/videosurface/videosurface_internal.h"

namespace {

// Codes 32 to 127.
const picofont_glyph kGlyphs[96] = {
    {3, 7, 0x0000000000000000ULL}, // ' '
    {0, 0, 0x0000000000000000ULL}, // '!'
    {0, 0, 0x0000000000000000ULL}, // '"'
    {0, 0, 0x0000000000000000ULL}, // '#'
    {0, 0, 0x0000000000000000ULL}, // '$'
    {0, 0, 0x0000000000000000ULL}, // '%'
    {0, 0, 0x0000000000000000ULL}, // '&'
    {0, 0, 0x0000000000000000ULL}, // '''
    {3, 7, 0x0004020101010204ULL}, // '('
    {3, 7, 0x0001020404040201ULL}, // ')'
    {0, 0, 0x0000000000000000ULL}, // '*'
    {5, 7, 0x000004041F040400ULL}, // '+'
    {2, 8, 0x0102000000000000ULL}, // ','
    {4, 7, 0x000000000F000000ULL}, // '-'
    {1, 7, 0x0001000000000000ULL}, // '.'
    {0, 0, 0x0000000000000000ULL}, // '/'
    {4, 7, 0x0006090909090906ULL}, // '0'
    {3, 7, 0x0007020202020302ULL}, // '1'
    {4, 7, 0x000F010204080906ULL}, // '2'
    {4, 7, 0x0007080806080807ULL}, // '3'
    {4, 7, 0x0004040F05050604ULL}, // '4'
    {4, 7, 0x000609080807010FULL}, // '5'
    {4, 7, 0x0006090907010106ULL}, // '6'
    {4, 7, 0x000202020404080FULL}, // '7'
    {4, 7, 0x0006090906090906ULL}, // '8'
    {4, 7, 0x000608080E090906ULL}, // '9'
    {1, 7, 0x0000010000010000ULL}, // ':'
    {0, 0, 0x0000000000000000ULL}, // ';'
    {0, 0, 0x0000000000000000ULL}, // '<'
    {4, 7, 0x0000000F000F0000ULL}, // '='
    {3, 7, 0x0001020404040201ULL}, // '>'
    {4, 7, 0x0002000204080906ULL}, // '?'
    {0, 0, 0x0000000000000000ULL}, // '@'
    {4, 7, 0x000909090F090906ULL}, // 'A'
    {4, 7, 0x0007090907090907ULL}, // 'B'
    {4, 7, 0x0006090101010906ULL}, // 'C'
    {4, 7, 0x0007090909090907ULL}, // 'D'
    {4, 7, 0x000F01010701010FULL}, // 'E'
    {4, 7, 0x000101010701010FULL}, // 'F'
    {4, 7, 0x000E09090D010906ULL}, // 'G'
    {4, 7, 0x000909090F090909ULL}, // 'H'
    {3, 7, 0x0007020202020207ULL}, // 'I'
    {4, 7, 0x0006090808080808ULL}, // 'J'
    {4, 7, 0x0009050301030509ULL}, // 'K'
    {4, 7, 0x000F010101010101ULL}, // 'L'
    {5, 7, 0x0011111115151B11ULL}, // 'M'
    {4, 7, 0x0009090D0D0B0B09ULL}, // 'N'
    {4, 7, 0x0006090909090906ULL}, // 'O'
    {4, 7, 0x0001010107090907ULL}, // 'P'
    {4, 7, 0x0006090D09090906ULL}, // 'Q'
    {4, 7, 0x0009050307090907ULL}, // 'R'
    {4, 7, 0x000708080601010EULL}, // 'S'
    {3, 7, 0x0002020202020207ULL}, // 'T'
    {4, 7, 0x0006090909090909ULL}, // 'U'
    {5, 7, 0x00040A0A11111111ULL}, // 'V'
    {5, 7, 0x00111B1515111111ULL}, // 'W'
    {5, 7, 0x0011110A040A1111ULL}, // 'X'
    {5, 7, 0x00040404040A1111ULL}, // 'Y'
    {4, 7, 0x000F01010204080FULL}, // 'Z'
    {0, 0, 0x0000000000000000ULL}, // '['
    {0, 0, 0x0000000000000000ULL}, // 'backslash'
    {0, 0, 0x0000000000000000ULL}, // ']'
    {0, 0, 0x0000000000000000ULL}, // '^'
    {4, 8, 0x0F00000000000000ULL}, // '_'
    {0, 0, 0x0000000000000000ULL}, // '`'
    {4, 7, 0x000E090E08060000ULL}, // 'a'
    {4, 7, 0x0007090909070101ULL}, // 'b'
    {4, 7, 0x000E0101010E0000ULL}, // 'c'
    {4, 7, 0x000E0909090E0808ULL}, // 'd'
    {4, 7, 0x000E010F09060000ULL}, // 'e'
    {4, 7, 0x000202020F02020CULL}, // 'f'
    {4, 8, 0x07080E09090E0000ULL}, // 'g'
    {4, 7, 0x0009090909070101ULL}, // 'h'
    {3, 7, 0x0007020202030002ULL}, // 'i'
    {3, 8, 0x0205040404060004ULL}, // 'j'
    {4, 7, 0x0009050305090101ULL}, // 'k'
    {3, 7, 0x0007020202020203ULL}, // 'l'
    {5, 7, 0x00151515150B0000ULL}, // 'm'
    {4, 7, 0x0009090909070000ULL}, // 'n'
    {4, 7, 0x0006090909060000ULL}, // 'o'
    {4, 8, 0x0101070909070000ULL}, // 'p'
    {4, 8, 0x08080E09090E0000ULL}, // 'q'
    {4, 7, 0x00010101030D0000ULL}, // 'r'
    {4, 7, 0x00070806010E0000ULL}, // 's'
    {4, 7, 0x000C0202020F0202ULL}, // 't'
    {4, 7, 0x000E090909090000ULL}, // 'u'
    {5, 7, 0x00040A0A11110000ULL}, // 'v'
    {5, 7, 0x000A151515110000ULL}, // 'w'
    {5, 7, 0x00110A040A110000ULL}, // 'x'
    {4, 8, 0x06080E0909090000ULL}, // 'y'
    {4, 7, 0x000F0102040F0000ULL}, // 'z'
    {0, 0, 0x0000000000000000ULL}, // '{'
    {0, 0, 0x0000000000000000ULL}, // '|'
    {0, 0, 0x0000000000000000ULL}, // '}'
    {0, 0, 0x0000000000000000ULL}, // '~'
    {0, 0, 0x0000000000000000ULL}, // 'DEL'
};

} // namespace

const picofont_glyph* picofont_glyph_for(unsigned char ch)
{
    // Bytes outside 32 to 127, and table entries of height 0, fall back to the question mark
    // entry, which has its own size, so the result is never null.
    if (ch >= 32 && ch < 128 && kGlyphs[ch - 32].height != 0)
        return &kGlyphs[ch - 32];
    return &kGlyphs['?' - 32];
}

void picofont_write_string(videosurface* s, const char* text, int x0, int y0, uint32_t flags)
{
    // Other pixel formats are silently left unchanged.
    if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return;
    // Outlined text is not drawn by this code, and passing the flag trips the assertion.
    VS_ASSERT(!(flags & PICOFONT_FLAG_OUTLINE));
    int x = x0, y = y0;
    for (const char* p = text; *p != '\0'; p++) {
        // A newline returns to the starting column x0, not to column 0.
        if (*p == '\n') {
            x = x0;
            y += PICOFONT_LINE_STEP;
            continue;
        }
        const picofont_glyph* g = picofont_glyph_for(static_cast<unsigned char>(*p));
        // Only glyphs wholly inside the picture are drawn.
        if (x >= 0 && y >= 0 && x + g->width <= s->width && y + g->height <= s->height) {
            for (int r = 0; r < g->height; r++) {
                for (int c = 0; c < g->width; c++) {
                    // Row r sits in byte r and column c in bit c of that byte, lowest bit
                    // leftmost; unlit pixels keep the picture's values, so the background shows
                    // between strokes.
                    if ((g->bitmap >> (8 * r + c)) & 1) {
                        // Only the luma plane is written; chroma keeps its existing values.
                        s->y[(y + r) * s->stride_y + x + c] = 255;
                        // Surfaces with an alpha plane also get their lit pixels made opaque.
                        if (s->alpha != nullptr)
                            s->alpha[(y + r) * s->stride_alpha + x + c] = 255;
                    }
                }
            }
        }
        // The cursor advances even past skipped glyphs, so text that is partly off the picture
        // keeps its layout; the extra 1 is the blank column between characters.
        x += g->width + 1;
    }
}

// Width is the widest line and height is 10 per newline plus the tallest glyph on the last line.
// For "a\nb" the width is 5, because a character before a newline keeps its spacing column, and
// the height is 10 + 7 = 17. Empty text measures 0 by 0, and "a\n" measures 5 by 10.
void picofont_get_extent(const char* text, int* width, int* height)
{
    int w = 0, h = 0, line = 0, tallest = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '\n') {
            h += PICOFONT_LINE_STEP;
            line = 0;
            // Earlier lines are covered by the fixed step, so only the last line's glyphs set the
            // final height.
            tallest = 0;
            continue;
        }
        const picofont_glyph* g = picofont_glyph_for(static_cast<unsigned char>(*p));
        // The last character of the whole text adds no spacing column.
        line += g->width + (p[1] != '\0' ? 1 : 0);
        // A descender glyph such as 'g', of height 8, makes its line one pixel taller.
        tallest = g->height > tallest ? g->height : tallest;
        w = line > w ? line : w;
    }
    *width = w;
    *height = h + tallest;
}
