// Clipped fills, whole-surface clears and alpha-plane setting.
#include <algorithm>
#include <cstring>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/surface_draw/surface_draw_assert.h"

namespace {

bool is_rgb_word(uint32_t fmt)
{
    // RGB32 and RGB24 read colour words as RGB. Every other format reads them as Y, U and V bytes.
    return fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32 || fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB24;
}

// Chroma area of a luma rectangle: widened outward to the alignment grid.
struct ChromaArea
{
    // These are in chroma samples, which are half the luma coordinates.
    int x, y, w, h;
};

ChromaArea chroma_area(const videosurface_t* s, const videosurface_rectangle_t& r)
{
    // The start is rounded down and the end rounded up to a multiple of the alignment factor e,
    // then both are halved. For example, with e=2, x=3 and w=4: x0=2 and x1=8, giving chroma x=1
    // and w=3.
    const int e = videosurface_get_position_alignment_factor(s);
    const int x0 = r.x / e * e, y0 = r.y / e * e;
    const int x1 = (r.x + r.w + e - 1) / e * e, y1 = (r.y + r.h + e - 1) / e * e;
    return {x0 / 2, y0 / 2, x1 / 2 - x0 / 2, y1 / 2 - y0 / 2};
}

// There is no clipping here; callers pass rectangles already clipped to the plane.
void fill_bytes(uint8_t* plane, int stride, int x, int y, int w, int h, uint8_t value)
{
    for (int r = 0; r < h; r++)
        memset(plane + (y + r) * stride + x, value, size_t(w));
}

// Seven-bit blend toward value: (value * c + old * (127 - c) + 64) >> 7.
void blend_bytes(uint8_t* plane, int stride, int x, int y, int w, int h, uint8_t value, int c)
{
    // c runs from 0 to 127, and +64 rounds the shift. For example, value 200, old 100 and c=64
    // give (12800+6300+64)>>7 = 149.
    for (int r = 0; r < h; r++) {
        uint8_t* p = plane + (y + r) * stride + x;
        for (int i = 0; i < w; i++)
            p[i] = uint8_t((value * c + p[i] * (127 - c) + 64) >> 7);
    }
}

void fill_opaque(videosurface_t* s, const videosurface_rectangle_t& r, uint32_t colour)
{
    // The rectangle arrives clipped, and the colour word's bytes are taken low first as Y, U and
    // V.
    const uint8_t y = uint8_t(colour), u = uint8_t(colour >> 8), v = uint8_t(colour >> 16);
    switch (s->fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420: {
        fill_bytes(s->y, s->stride_y, r.x, r.y, r.w, r.h, y);
        const ChromaArea c = chroma_area(s, r);
        fill_bytes(s->u, s->stride_uv, c.x, c.y, c.w, c.h, u);
        fill_bytes(s->v, s->stride_uv, c.x, c.y, c.w, c.h, v);
        break;
    }
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        for (int row = 0; row < r.h; row++)
            std::fill_n(s->rgb32 + (r.y + row) * s->stride_rgb + r.x, r.w, colour);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB24:
        // Clearing names a black for RGB24 too: bytes R, G, B.
        for (int row = 0; row < r.h; row++) {
            uint8_t* p = s->rgb24 + (r.y + row) * s->stride_rgb24 + 3 * r.x;
            for (int i = 0; i < r.w; i++)
                p[3 * i] = uint8_t(colour >> 16), p[3 * i + 1] = uint8_t(colour >> 8), p[3 * i + 2] = uint8_t(colour);
        }
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB565:
        // RGB565 takes the low 16 bits of the word as the pixel.
        for (int row = 0; row < r.h; row++)
            std::fill_n(s->rgb565 + (r.y + row) * s->stride_rgb + r.x, r.w, uint16_t(colour));
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21: {
        fill_bytes(s->y, s->stride_y, r.x, r.y, r.w, r.h, y);
        const ChromaArea c = chroma_area(s, r);
        // NV12 stores U first in each pair and NV21 stores V first.
        const uint8_t first = s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ? u : v;
        const uint8_t second = s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ? v : u;
        for (int row = 0; row < c.h; row++) {
            uint8_t* p = s->uv + (c.y + row) * s->stride_uv + 2 * c.x;
            for (int i = 0; i < c.w; i++)
                p[2 * i] = first, p[2 * i + 1] = second;
        }
        break;
    }
    default:
        SD_FAIL();
    }
    // Surfaces with alpha must be YUV420, and the filled luma area becomes fully opaque in the
    // alpha plane.
    if (videosurface_has_alpha(s)) {
        if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
            SD_FAIL();
        fill_bytes(s->alpha, s->stride_alpha, r.x, r.y, r.w, r.h, 255);
    }
}

void fill_translucent(videosurface_t* s, const videosurface_rectangle_t& r, uint32_t colour)
{
    // A translucent fill needs a YUV420 surface without alpha. A missing SSSE3 capability is
    // reported through zq_media_assertf.
    SD_ASSERT(!videosurface_has_alpha(s));
    if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        SD_FAIL();
    if ((zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) == 0)
        zq_media_assertf(0, "blend with no SSSE3");
    // The alpha byte is halved to the 0 to 127 weight blend_bytes expects; 0x80 gives 64.
    const int c = int(colour >> 24) >> 1;
    blend_bytes(s->y, s->stride_y, r.x, r.y, r.w, r.h, uint8_t(colour), c);
    const ChromaArea a = chroma_area(s, r);
    blend_bytes(s->u, s->stride_uv, a.x, a.y, a.w, a.h, uint8_t(colour >> 8), c);
    blend_bytes(s->v, s->stride_uv, a.x, a.y, a.w, a.h, uint8_t(colour >> 16), c);
}

} // namespace

void videosurface_clipped_set(videosurface_t* s, videosurface_rectangle_t rect, uint32_t colour,
                              videosurface_rectangle_t* clip)
{
    if (s == nullptr)
        return;
    // The surface is validated, synced, then clipped to itself and the optional window. An empty
    // result writes nothing.
    videosurface_validate(s);
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
    videosurface_clip_set_window(s->width, s->height, &rect, clip);
    if (rect.w == 0 || rect.h == 0)
        return;
    // Only alpha byte 0xFF writes directly. Any lower value, 0 included, blends.
    if ((colour >> 24) == 0xFF)
        fill_opaque(s, rect, colour);
    else
        fill_translucent(s, rect, colour);
}

void videosurface_set(videosurface_t* s, videosurface_rectangle_t rect, uint32_t colour)
{
    videosurface_clipped_set(s, rect, colour, nullptr);
}

void videosurface_set(videosurface_t* s, int x, int y, int w, int h, uint32_t colour)
{
    // Coordinates are narrowed to int16_t, so values beyond that range wrap.
    videosurface_clipped_set(s, {int16_t(x), int16_t(y), int16_t(w), int16_t(h)}, colour, nullptr);
}

void videosurface_clear(videosurface_t* s, uint32_t colour)
{
    if (s == nullptr)
        return;
    // The flag is cleared because the fill writes straight, not premultiplied, colour.
    s->metadata.flags &= ~VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA;
    videosurface_clipped_set(s, {0, 0, int16_t(s->width), int16_t(s->height)}, colour, nullptr);
}

void videosurface_clear(videosurface_t* s)
{
    SD_ASSERT(s != nullptr);
    // Picks the RGB-form or YUV-form default word by format family.
    videosurface_clear(s, is_rgb_word(s->fmt) ? 0xFF000000u : 0xFF808000u);
}

void videosurface_clear(videosurface_t* s, uint32_t colour, uint32_t alpha)
{
    if (s == nullptr)
        return;
    // Without alpha planes the alpha argument is ignored and the colour is filled as usual.
    if (!videosurface_has_alpha(s)) {
        videosurface_clipped_set(s, {0, 0, int16_t(s->width), int16_t(s->height)}, colour, nullptr);
        return;
    }
    // The flag is cleared before clear_alpha so that call sets alpha without rescaling the old
    // colour. The flag is set again once the premultiplied colour is in place.
    s->metadata.flags &= ~VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA;
    videosurface_clear_alpha(s, uint8_t(alpha));
    // Written as they are: the colour premultiplied by the new alpha.
    const uint32_t a = alpha & 0xFF;
    // For example, alpha 128 and Y 200 give (128*200)>>8 = 100.
    const uint8_t y = uint8_t((a * (colour & 0xFF)) >> 8);
    const uint8_t u = uint8_t((a * ((colour >> 8) & 0xFF)) >> 8);
    const uint8_t v = uint8_t((a * ((colour >> 16) & 0xFF)) >> 8);
    // The planes are written directly rather than through clipped_set, whose opaque path would
    // reset the alpha plane to 255.
    fill_bytes(s->y, s->stride_y, 0, 0, s->width, s->height, y);
    fill_bytes(s->u, s->stride_uv, 0, 0, (s->width + 1) / 2, (s->height + 1) / 2, u);
    fill_bytes(s->v, s->stride_uv, 0, 0, (s->width + 1) / 2, (s->height + 1) / 2, v);
    s->metadata.flags |= VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA;
}

void videosurface_clipped_set_alpha(videosurface_t* s, videosurface_rectangle_t rect, uint8_t alpha,
                                    videosurface_rectangle_t* clip)
{
    if (s == nullptr)
        return;
    videosurface_validate(s);
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
    // Alpha planes are required and only YUV420 is supported; either violation is fatal.
    SD_ASSERT(videosurface_has_alpha(s));
    videosurface_clip_set_window(s->width, s->height, &rect, clip);
    if (rect.w == 0 || rect.h == 0)
        return;
    if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        SD_FAIL();
    const bool premultiplied = videosurface_has_premultiplied_alpha(s);
    // Where the old alpha is 0 a premultiplied colour is 0 as well; it stays 0
    // rather than dividing by zero.
    auto rescale = [alpha](uint8_t* p, const uint8_t* old, int n) {
        for (int i = 0; i < n; i++)
            p[i] = old[i] == 0 ? 0 : uint8_t(std::min(255, p[i] * alpha / old[i]));
    };
    for (int row = rect.y; row < rect.y + rect.h; row++) {
        uint8_t* a = s->alpha + row * s->stride_alpha + rect.x;
        if (premultiplied) {
            // Colour is rescaled before the memset below, because rescale reads the old alpha from
            // the same bytes.
            rescale(s->y + row * s->stride_y + rect.x, a, rect.w);
            // Chroma is rescaled on even rows only, against the half-resolution alpha_uv, over
            // rect.w/2 samples from rect.x/2. This runs before alpha_uv is overwritten after the
            // loop.
            if ((row & 1) == 0 && rect.w >= 2) {
                const uint8_t* auv = s->alpha_uv + (row / 2) * s->stride_alpha_uv + rect.x / 2;
                rescale(s->u + (row / 2) * s->stride_uv + rect.x / 2, auv, rect.w / 2);
                rescale(s->v + (row / 2) * s->stride_uv + rect.x / 2, auv, rect.w / 2);
            }
        }
        memset(a, alpha, size_t(rect.w));
    }
    // The half-resolution alpha area uses truncated halves of the rectangle.
    fill_bytes(s->alpha_uv, s->stride_alpha_uv, rect.x / 2, rect.y / 2, rect.w / 2, rect.h / 2, alpha);
}

void videosurface_clear_alpha(videosurface_t* s, uint8_t alpha)
{
    if (s == nullptr)
        return;
    // The whole surface is passed as the rectangle, so clipping leaves it unchanged.
    videosurface_clipped_set_alpha(s, {0, 0, int16_t(s->width), int16_t(s->height)}, alpha, nullptr);
}
