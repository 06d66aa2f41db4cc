#pragma once
// Copies, clearing and debug drawing on video surfaces.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

// A new surface of src's format, size and alpha holding a copy of its pixels,
// metadata and pane data; waits for src's rows. Null gives null.
videosurface_t* videosurface_copy(videosurface_t* src);
// Copies the w x h rectangle at (sx, sy) of src to (dx, dy) of dst, clipped to
// both surfaces. Both surfaces must have the same format (YUV420, NV12/NV21 or RGB32).
void videosurface_clipped_copy(videosurface_t* dst, int dx, int dy, videosurface_t* src, int sx, int sy, int w, int h);
// Fills the whole surface black and clears the premultiplied flag.
void videosurface_clear(videosurface_t* s);
// Colour word of a built-in colour code (1 to 11): 0xAARRGGBB for RGB32 and
// RGB24, 0xAAVVUUYY otherwise. Any other code is fatal.
uint32_t videosurface_get_colour(videosurface_pixel_format_t fmt, int code);
// Line from (x, y) along (dx, dy) on a YUV420 surface, clipped; other formats ignored.
void videosurface_draw_line(videosurface_t* s, int x, int y, int dx, int dy, int colour);
// Outline of the box from (x, y) to (x + w, y + h) as four lines.
void videosurface_draw_box(videosurface_t* s, int x, int y, int w, int h, int colour);
