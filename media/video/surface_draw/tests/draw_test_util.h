/*
 * Builds small YUV 4:2:0 test surfaces with one flat value per plane and reads single samples back
 * from each plane. flat_yuv writes each plane row by row through that plane's own stride, so row
 * padding is never touched, and with alpha it also makes both alpha planes opaque. premultiplied
 * starts from flat_yuv, overwrites both alpha planes with the given value and sets the
 * premultiplied and chroma-alpha metadata flags. The accessors index row times stride, so U, V and
 * AUV take half-resolution chroma coordinates.
 */
#pragma once
// Small surfaces of flat colour and plane accessors for the drawing tests.

#include <cstring>

#include "media/video/surface_draw/surface_draw.h"

inline videosurface_t* flat_yuv(int w, int h, uint8_t y, uint8_t u, uint8_t v, bool alpha = false)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, alpha ? VIDEOSURFACE_FLAG_ALPHA : 0);
    for (int r = 0; r < h; r++)
        memset(s->y + r * s->stride_y, y, size_t(w));
    // Chroma sizes round up for odd sizes: a width of 5 gives 3 chroma columns, and a height of 5
    // gives 3 chroma rows.
    for (int r = 0; r < (h + 1) / 2; r++) {
        memset(s->u + r * s->stride_uv, u, size_t((w + 1) / 2));
        memset(s->v + r * s->stride_uv, v, size_t((w + 1) / 2));
    }
    if (alpha) {
        for (int r = 0; r < h; r++)
            memset(s->alpha + r * s->stride_alpha, 255, size_t(w));
        for (int r = 0; r < (h + 1) / 2; r++)
            memset(s->alpha_uv + r * s->stride_alpha_uv, 255, size_t((w + 1) / 2));
    }
    return s;
}

// A premultiplied overlay: colour planes already multiplied by alpha a.
inline videosurface_t* premultiplied(int w, int h, uint8_t y, uint8_t u, uint8_t v, uint8_t a)
{
    videosurface_t* s = flat_yuv(w, h, y, u, v, true);
    for (int r = 0; r < h; r++)
        memset(s->alpha + r * s->stride_alpha, a, size_t(w));
    for (int r = 0; r < (h + 1) / 2; r++)
        memset(s->alpha_uv + r * s->stride_alpha_uv, a, size_t((w + 1) / 2));
    // The colour planes are not scaled here, so callers pass values they have already multiplied
    // by a; only the alpha planes and the flags change.
    s->metadata.flags |= VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA | VIDEOSURFACE_METADATA_ALPHA_UV;
    return s;
}

inline uint8_t Y(videosurface_t* s, int x, int y)
{
    return s->y[y * s->stride_y + x];
}
inline uint8_t U(videosurface_t* s, int x, int y)
{
    return s->u[y * s->stride_uv + x];
}
inline uint8_t V(videosurface_t* s, int x, int y)
{
    return s->v[y * s->stride_uv + x];
}
inline uint8_t A(videosurface_t* s, int x, int y)
{
    return s->alpha[y * s->stride_alpha + x];
}
inline uint8_t AUV(videosurface_t* s, int x, int y)
{
    return s->alpha_uv[y * s->stride_alpha_uv + x];
}
