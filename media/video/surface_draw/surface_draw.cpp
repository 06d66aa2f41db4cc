// Copies, clearing and line drawing. Lines clip sample by sample, so debug
// drawing near the picture's edges never touches memory outside it.
#include "media/video/surface_draw/surface_draw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"

// Evaluates expr once; when it is false, passes the condition text, this module's name, the line
// and the enclosing function to zq_fatal_assert_fail, which stops the process.
#define SD_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/surface_draw", __LINE__, __PRETTY_FUNCTION__))

namespace {

// Copies rows rows of bytes bytes each. Each pointer advances by its own stride, so the source and
// destination may have different padding. Both strides are in bytes, so callers convert pixel
// strides first. Zero rows copies nothing.
void copy_rows(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int bytes, int rows)
{
    for (int r = 0; r < rows; r++)
        memcpy(dst + r * dst_stride, src + r * src_stride, size_t(bytes));
}

struct Colour
{
    // The YUV word is read by the draw code as Y in the low byte, U in bits 8 to 15 and V in bits
    // 16 to 23.
    uint32_t rgb, yuv;
};

// Indexed by code minus one, so the 11 entries serve codes 1 to 11 in videosurface_get_colour. A
// new entry also needs the range check there widened.
const Colour kColours[] = {
    {0xFF000000u, 0xFF808000u}, {0xFFFFFFFFu, 0xFF8080FFu}, {0xFFFF0000u, 0xFFFF544Eu}, {0xFF363E46u, 0xFF7C8444u},
    {0xFF808080u, 0xFF808080u}, {0xFF00FF00u, 0xFF0000FFu}, {0xFF000023u, 0xFF7F8F12u}, {0xFF00FFFFu, 0xFF129DBBu},
    {0xFFFFFF00u, 0xFF8B14D9u}, {0xFFFF00FFu, 0xFFE7D74Eu}, {0xFF0000FFu, 0xFF6BFF1Du},
};

// One plane's line raster.
void raster(uint8_t* plane, int stride, int pw, int ph, int x, int y, int dx, int dy, uint8_t value)
{
    // Horizontal case: the run covers x to x+dx inclusive for either sign of dx, so dx = -3 at x =
    // 5 fills columns 2 to 5, and dx = 0 fills just (x, y). A row outside the plane draws nothing,
    // and the ends are clamped to 0 and pw-1.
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
    // Vertical case, with the same inclusive run and clamping applied to the column.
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
    // General case: n is the longer axis length, giving n+1 samples, each rounded by adding 0.5
    // before truncation and written only inside the plane. For example, from (0,0) with dx=4 and
    // dy=2 the samples are (0,0), (1,1), (2,1), (3,2) and (4,2).
    const int n = std::abs(dx) > std::abs(dy) ? std::abs(dx) : std::abs(dy);
    for (int i = 0; i <= n; i++) {
        const int px = int(float(x) + float(i) * float(dx) / float(n) + 0.5f);
        const int py = int(float(y) + float(i) * float(dy) / float(n) + 0.5f);
        if (px >= 0 && px < pw && py >= 0 && py < ph)
            plane[py * stride + px] = value;
    }
}

} // namespace

uint32_t videosurface_get_colour(videosurface_pixel_format_t fmt, int code)
{
    // The message is printed and flushed so it reaches stdout before the fatal stop.
    if (code < 1 || code > 11) {
        printf("unknown colour %d\n", code);
        fflush(stdout);
        zq_fatal_assert_fail("unknown colour", "media/video/surface_draw", __LINE__, __PRETTY_FUNCTION__);
    }
    const Colour& c = kColours[code - 1];
    // RGB32 and RGB24 take the rgb word. Every other format, RGB565 included, gets the yuv word.
    return (fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32 || fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB24) ? c.rgb : c.yuv;
}

videosurface_t* videosurface_copy(videosurface_t* src)
{
    // Null gives null. Otherwise the new surface matches the source's format, size and alpha flag.
    if (src == nullptr)
        return nullptr;
    const uint32_t fmt = src->fmt;
    // Only these five formats can be copied, and an alpha flag on NV12 or NV21 is fatal.
    SD_ASSERT(fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32 || fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB565 ||
              fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420 || fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ||
              fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21);
    SD_ASSERT(!(videosurface_has_alpha(src) &&
                (fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 || fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21)));
    videosurface_t* d = videosurface_create(videosurface_pixel_format_t(fmt), src->width, src->height,
                                            videosurface_has_alpha(src) ? VIDEOSURFACE_FLAG_ALPHA : 0u);
    // A failed create is fatal, so a non-null source never yields null.
    SD_ASSERT(d != nullptr);
    videosurface_propagate_metadata(src, d);
    videosurface_propagate_pane_data(src, d);
    // All source planes are synced before the memcpy calls below read them.
    videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
    const int w = src->width, h = src->height;
    switch (fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        // RGB strides count pixels, so they and the row length are scaled to bytes: 4 per RGB32
        // pixel here and 2 per RGB565 pixel below.
        copy_rows(reinterpret_cast<uint8_t*>(d->rgb32), 4 * d->stride_rgb, reinterpret_cast<uint8_t*>(src->rgb32),
                  4 * src->stride_rgb, 4 * w, h);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB565:
        copy_rows(reinterpret_cast<uint8_t*>(d->rgb565), 2 * d->stride_rgb, reinterpret_cast<uint8_t*>(src->rgb565),
                  2 * src->stride_rgb, 2 * w, h);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        copy_rows(d->y, d->stride_y, src->y, src->stride_y, w, h);
        // Chroma planes are half size rounded up: a 5x3 picture has 3x2 U and 3x2 V samples.
        copy_rows(d->u, d->stride_uv, src->u, src->stride_uv, (w + 1) / 2, (h + 1) / 2);
        copy_rows(d->v, d->stride_uv, src->v, src->stride_uv, (w + 1) / 2, (h + 1) / 2);
        if (videosurface_has_alpha(src)) {
            copy_rows(d->alpha, d->stride_alpha, src->alpha, src->stride_alpha, w, h);
            copy_rows(d->alpha_uv, d->stride_alpha_uv, src->alpha_uv, src->stride_alpha_uv, (w + 1) / 2,
                      (h + 1) / 2);
            // The whole flags word is taken from the source, so the destination also carries its
            // premultiplied-alpha marking.
            d->metadata.flags = src->metadata.flags;
        }
        break;
    default:  // NV12, NV21
        copy_rows(d->y, d->stride_y, src->y, src->stride_y, w, h);
        // The interleaved UV plane holds w bytes per row, one U,V pair for every two luma columns,
        // over h/2 rows.
        copy_rows(d->uv, d->stride_uv, src->uv, src->stride_uv, w, h / 2);
        break;
    }
    return d;
}

void videosurface_clipped_copy(videosurface_t* dst, int dx, int dy, videosurface_t* src, int sx, int sy, int w, int h)
{
    // Both surfaces must have the same format.
    SD_ASSERT(dst->fmt == src->fmt);
    // Clip to the source, then to the destination.
    if (sx < 0) { w += sx; dx -= sx; sx = 0; }
    if (sy < 0) { h += sy; dy -= sy; sy = 0; }
    if (dx < 0) { w += dx; sx -= dx; dx = 0; }
    if (dy < 0) { h += dy; sy -= dy; dy = 0; }
    // The span is then cut to fit both surfaces. An empty or negative result returns without
    // syncing or writing.
    if (sx + w > src->width) w = src->width - sx;
    if (sy + h > src->height) h = src->height - sy;
    if (dx + w > dst->width) w = dst->width - dx;
    if (dy + h > dst->height) h = dst->height - dy;
    if (w <= 0 || h <= 0)
        return;
    // Only the source is synced, because the destination is only written.
    videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
    switch (src->fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        // The RGB32 pointers are uint32_t, so the offsets count pixels and only the memcpy length
        // is scaled by 4.
        for (int r = 0; r < h; r++)
            memcpy(dst->rgb32 + (dy + r) * dst->stride_rgb + dx, src->rgb32 + (sy + r) * src->stride_rgb + sx,
                   size_t(w) * 4);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        for (int r = 0; r < h; r++)
            memcpy(dst->y + (dy + r) * dst->stride_y + dx, src->y + (sy + r) * src->stride_y + sx, size_t(w));
        // Chroma uses halved, truncated origins and writes (w+1)/2 samples over (h+1)/2 rows. For
        // example, dx=3 and w=5 write chroma columns 1 to 3.
        for (int r = 0; r < (h + 1) / 2; r++) {
            const int cw = (w + 1) / 2;
            memcpy(dst->u + (dy / 2 + r) * dst->stride_uv + dx / 2, src->u + (sy / 2 + r) * src->stride_uv + sx / 2,
                   size_t(cw));
            memcpy(dst->v + (dy / 2 + r) * dst->stride_uv + dx / 2, src->v + (sy / 2 + r) * src->stride_uv + sx / 2,
                   size_t(cw));
        }
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        for (int r = 0; r < h; r++)
            memcpy(dst->y + (dy + r) * dst->stride_y + dx, src->y + (sy + r) * src->stride_y + sx, size_t(w));
        for (int r = 0; r < h / 2; r++)
            memcpy(dst->uv + (dy / 2 + r) * dst->stride_uv + (dx & ~1), src->uv + (sy / 2 + r) * src->stride_uv + (sx & ~1),
                   size_t(w & ~1));
        break;
    default:
        // Any format other than RGB32, YUV420, NV12 or NV21 is fatal here.
        SD_ASSERT(0);
    }
}

void videosurface_clear(videosurface_t* s)
{
    SD_ASSERT(s != nullptr);
    // The premultiplied marking is dropped because the written values are opaque. Formats without
    // a case below (RGB565, for one) only lose this flag.
    s->metadata.flags &= ~VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA;
    const int w = s->width, h = s->height;
    switch (s->fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        for (int r = 0; r < h; r++)
            for (int x = 0; x < w; x++)
                s->rgb32[r * s->stride_rgb + x] = 0xff000000u;
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB24:
        for (int r = 0; r < h; r++)
            memset(s->rgb24 + r * s->stride_rgb24, 0, size_t(3 * w));
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        for (int r = 0; r < h; r++)
            memset(s->y + r * s->stride_y, 0, size_t(w));
        for (int r = 0; r < (h + 1) / 2; r++) {
            memset(s->u + r * s->stride_uv, 128, size_t((w + 1) / 2));
            memset(s->v + r * s->stride_uv, 128, size_t((w + 1) / 2));
        }
        if (videosurface_has_alpha(s)) {
            for (int r = 0; r < h; r++)
                memset(s->alpha + r * s->stride_alpha, 255, size_t(w));
            for (int r = 0; r < (h + 1) / 2; r++)
                memset(s->alpha_uv + r * s->stride_alpha_uv, 255, size_t((w + 1) / 2));
        }
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        for (int r = 0; r < h; r++)
            memset(s->y + r * s->stride_y, 0, size_t(w));
        // NV12 and NV21 chroma is h/2 rows of w interleaved bytes.
        for (int r = 0; r < h / 2; r++)
            memset(s->uv + r * s->stride_uv, 128, size_t(w));
        break;
    default:
        break;
    }
}

void videosurface_draw_line(videosurface_t* s, int x, int y, int dx, int dy, int colour)
{
    // Null and non-YUV420 surfaces return before the colour lookup, so a bad code is fatal only on
    // YUV420 surfaces.
    if (s == nullptr || s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return;
    const uint32_t c = videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, colour);
    raster(s->y, s->stride_y, s->width, s->height, x, y, dx, dy, uint8_t(c));
    const int cw = s->width / 2, ch = s->height / 2;
    // Chroma uses half coordinates. Arithmetic shifts floor negative values, so -3 >> 1 is -2, and
    // the plane bounds are width/2 by height/2.
    raster(s->u, s->stride_uv, cw, ch, x >> 1, y >> 1, dx >> 1, dy >> 1, uint8_t(c >> 8));
    raster(s->v, s->stride_uv, cw, ch, x >> 1, y >> 1, dx >> 1, dy >> 1, uint8_t(c >> 16));
}

void videosurface_draw_box(videosurface_t* s, int x, int y, int w, int h, int colour)
{
    // w and h are offsets to the far edges, so the box spans w+1 by h+1 pixels and its corners are
    // drawn twice.
    videosurface_draw_line(s, x, y, w, 0, colour);
    videosurface_draw_line(s, x, y, 0, h, colour);
    videosurface_draw_line(s, x + w, y, 0, h, colour);
    videosurface_draw_line(s, x, y + h, w, 0, colour);
}
