#pragma once
// Picofont: a built-in bitmap font of at most 5x8 pixels per character for
// stamping debug text into YUV420 pictures (white luma, opaque alpha).

#include <cstdint>

struct videosurface;

#define PICOFONT_FLAG_OUTLINE 1u
#define PICOFONT_LINE_STEP 10

struct picofont_glyph
{
    int32_t width;
    int32_t height;   // 0: no glyph of its own
    uint64_t bitmap;  // pixel (c, r) lit when bit 8r + c is set
};

// The glyph a byte is drawn with (the question mark's for characters without one).
const picofont_glyph* picofont_glyph_for(unsigned char ch);
void picofont_write_string(videosurface* s, const char* text, int x, int y, uint32_t flags);
void picofont_get_extent(const char* text, int* width, int* height);
