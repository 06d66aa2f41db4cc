// Diagnostic drawing on YUV420 surfaces: lines clip sample by sample, so
// drawing near the picture's edges never touches memory outside it.
#include <cstdlib>

#include "media/video/surface_draw/surface_draw.h"

namespace {

// Writes value along the line from (x,y) to (x+dx,y+dy) inclusive in a pw by ph plane and skips
// every sample outside it. Straight lines fill a clamped run; other lines place one rounded sample
// per step of the longer axis.
void raster(uint8_t* plane, int stride, int pw, int ph, int x, int y, int dx, int dy, uint8_t value)
{
    if (dy == 0) {
        if (y < 0 || y >= ph)
            return;
        int a = x + (dx < 0 ? dx : 0), b = x + (dx > 0 ? dx : 0);
        a = a < 0 ? 0 : a;
        b = b > pw - 1 ? pw - 1 : b;
        for (int i = a; i <= b; i++)
            plane[y * stride + i] = value;
        return;
    }
    if (dx == 0) {
        if (x < 0 || x >= pw)
            return;
        int a = y + (dy < 0 ? dy : 0), b = y + (dy > 0 ? dy : 0);
        a = a < 0 ? 0 : a;
        b = b > ph - 1 ? ph - 1 : b;
        for (int i = a; i <= b; i++)
            plane[i * stride + x] = value;
        return;
    }
    const int n = std::abs(dx) > std::abs(dy) ? std::abs(dx) : std::abs(dy);
    for (int i = 0; i <= n; i++) {
        const int px = int(float(x) + float(i) * float(dx) / float(n) + 0.5f);
        const int py = int(float(y) + float(i) * float(dy) / float(n) + 0.5f);
        if (px >= 0 && px < pw && py >= 0 && py < ph)
            plane[py * stride + px] = value;
    }
}

// There is no clipping here; the caller must keep the rectangle inside the plane.
void fill(uint8_t* plane, int stride, int x, int y, int w, int h, uint8_t value)
{
    for (int r = 0; r < h; r++)
        for (int i = 0; i < w; i++)
            plane[(y + r) * stride + x + i] = value;
}

} // namespace

void videosurface_draw_line(videosurface_t* s, int x, int y, int dx, int dy, int colour)
{
    // Null and non-YUV420 surfaces return before the colour lookup, so an unknown code is fatal
    // only for YUV420.
    if (s == nullptr || s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return;
    const uint32_t c = videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, colour);
    raster(s->y, s->stride_y, s->width, s->height, x, y, dx, dy, uint8_t(c));
    const int cw = s->width / 2, ch = s->height / 2;
    raster(s->u, s->stride_uv, cw, ch, x >> 1, y >> 1, dx >> 1, dy >> 1, uint8_t(c >> 8));
    raster(s->v, s->stride_uv, cw, ch, x >> 1, y >> 1, dx >> 1, dy >> 1, uint8_t(c >> 16));
}

void videosurface_draw_box(videosurface_t* s, int x, int y, int w, int h, int colour)
{
    videosurface_draw_line(s, x, y, w, 0, colour);
    videosurface_draw_line(s, x, y, 0, h, colour);
    videosurface_draw_line(s, x + w, y, 0, h, colour);
    videosurface_draw_line(s, x, y + h, w, 0, colour);
}

void videosurface_draw_cross(videosurface_t* s, int x, int y, int size, int colour)
{
    // Draws the two diagonals of a size by size square, from its top-left and top-right corners.
    videosurface_draw_line(s, x, y, size, size, colour);
    videosurface_draw_line(s, x + size, y, -size, size, colour);
}

void videosurface_draw_filled_rectangle(videosurface_t* s, int x, int y, int w, int h, int colour)
{
    if (s == nullptr || s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return;
    // The bounds are strict, so a rectangle reaching the last column or row is skipped entirely
    // rather than clipped. For example, x=0 and w=width draws nothing.
    if (x < 0 || y < 0 || w < 0 || h < 0 || x + w >= s->width || y + h >= s->height)
        return;
    const uint32_t c = videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, colour);
    fill(s->y, s->stride_y, x, y, w, h, uint8_t(c));
    // Chroma is drawn only when both sides are at least 2, over w/2 by h/2 samples from x/2, y/2
    // with truncation. For example, x=3 and w=5 cover chroma columns 1 and 2.
    if (h >= 2 && w >= 2) {
        fill(s->u, s->stride_uv, x / 2, y / 2, w / 2, h / 2, uint8_t(c >> 8));
        fill(s->v, s->stride_uv, x / 2, y / 2, w / 2, h / 2, uint8_t(c >> 16));
    }
}
