// Clipped copies and blends between surfaces, whole-surface copies and the
// raw row helpers.
#include <algorithm>
#include <cstring>

#include "media/video/colourspace/colourspace.h"
#include "media/video/mhint/mhint.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/surface_draw/surface_draw_assert.h"

namespace {

// Set by videosurface_copy_set_external. videosurface_copy tries it first and falls back to its
// own copy when it returns null.
videosurface_t* (*g_copy_hook)(videosurface_t*) = nullptr;

// Strides are in bytes. A width of zero or less, or rows of zero or less, writes nothing.
void copy_rows(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int bytes, int rows)
{
    if (bytes <= 0)
        return;
    for (int r = 0; r < rows; r++)
        memcpy(dst + r * dst_stride, src + r * src_stride, size_t(bytes));
}

void set_rows(uint8_t* dst, int stride, int bytes, int rows, uint8_t value)
{
    if (bytes <= 0)
        return;
    for (int r = 0; r < rows; r++)
        memset(dst + r * stride, value, size_t(bytes));
}

// Premultiplied source over the destination.
inline uint8_t over(uint8_t out, uint8_t src, uint8_t a)
{
    // Computes (255 - a) * out / 256, rounded, plus src, saturating at 255. out = 200, src = 100
    // and a = 128 give 25528 >> 8 = 99, plus 100, for 199.
    return uint8_t(std::min(255, (((255 - a) * out + 128) >> 8) + src));
}

void over_row(uint8_t* d, const uint8_t* s, const uint8_t* a, int n)
{
    for (int i = 0; i < n; i++)
        d[i] = over(d[i], s[i], a[i]);
}

// Alpha of the destination after laying alpha a over it.
void over_alpha_row(uint8_t* d, const uint8_t* a, int n)
{
    // Passing a as both the source and the weight gives a + d(1 - a), the combined coverage.
    for (int i = 0; i < n; i++)
        d[i] = over(d[i], a[i], a[i]);
}

// Seven-bit weight: (src * c + out * (127 - c) + 64) >> 7 with c = weight >> 1.
inline uint8_t weigh(uint8_t out, uint8_t src, uint8_t weight)
{
    // weight 0..255 becomes c in 0..127: 255 keeps the source and 0 keeps out. With out = 0, src =
    // 200 and weight 128, c = 64 and (12800 + 64) >> 7 = 100.
    const int c = weight >> 1;
    return uint8_t(std::min(255, (src * c + out * (127 - c) + 64) >> 7));
}

void weigh_row(uint8_t* d, const uint8_t* s, uint8_t weight, int n)
{
    for (int i = 0; i < n; i++)
        d[i] = weigh(d[i], s[i], weight);
}

// Premultiplied source at a constant opacity A.
void over_constant_row(uint8_t* d, const uint8_t* s, const uint8_t* a, uint8_t A, int n)
{
    for (int i = 0; i < n; i++) {
        // Both the pixel's alpha and the premultiplied source are scaled by A. a = 255, A = 128, d
        // = 100 and s = 200 give a2 = 128 and d = 38428 >> 8 = 150.
        const int a2 = (a[i] * A + 128) >> 8;
        d[i] = uint8_t(std::min(255, ((255 - a2) * d[i] + s[i] * A + 128) >> 8));
    }
}

// Shared first steps of the copies: clip, convert to dst's format, check the
// alignment. Returns the source to use (a new reference when converted, which
// the caller releases through *converted) or null when nothing is to be done.
videosurface_t* prepare(videosurface_t* dst, videosurface_coordinates_t* dc, videosurface_t* src,
                        videosurface_rectangle_t* sr, videosurface_rectangle_t* clip, videosurface_t** converted)
{
    *converted = nullptr;
    // Checks the surfaces and syncs dst before clipping. An empty clip returns before any
    // conversion, and a failed conversion returns null, so nothing is copied. Alignment is checked
    // on the clipped values.
    videosurface_validate(dst);
    videosurface_validate(src);
    videosurface_sync(dst, VIDEOSURFACE_PLANE_ALL);
    videosurface_clip_copy_window(dst->width, dst->height, dc, src, sr, clip);
    if (sr->w == 0 || sr->h == 0)
        return nullptr;
    if (src->fmt != dst->fmt) {
        *converted = videosurface_convert(src, videosurface_pixel_format_t(dst->fmt));
        if (*converted == nullptr)
            return nullptr;
        src = *converted;
    }
    // The factor comes from dst, the format every source is now in.
    const int e = videosurface_get_position_alignment_factor(dst);
    videosurface_check_rectangle_alignment(*sr, e);
    videosurface_check_coordinate_alignment(*dc, e);
    return src;
}

void copy_yuv420(videosurface_t* dst, videosurface_coordinates_t dc, videosurface_t* src, videosurface_rectangle_t sr)
{
    const int w = sr.w, h = sr.h;
    // A source with alpha is blended rather than copied. Both surfaces must be premultiplied, and
    // a destination alpha plane is updated to the combined coverage.
    if (videosurface_has_alpha(src)) {
        videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
        SD_ASSERT(videosurface_has_premultiplied_alpha(src));
        const bool dst_alpha = videosurface_has_alpha(dst);
        if (dst_alpha)
            SD_ASSERT(videosurface_has_premultiplied_alpha(dst));
        for (int r = 0; r < h; r++) {
            const uint8_t* a = src->alpha + (sr.y + r) * src->stride_alpha + sr.x;
            over_row(dst->y + (dc.y + r) * dst->stride_y + dc.x, src->y + (sr.y + r) * src->stride_y + sr.x, a, w);
            if (dst_alpha)
                over_alpha_row(dst->alpha + (dc.y + r) * dst->stride_alpha + dc.x, a, w);
        }
        // Chroma and alpha_uv are half resolution, and w / 2 and h / 2 truncate, so an odd last
        // column or row gets no chroma.
        for (int r = 0; r < h / 2; r++) {
            const int sy = sr.y / 2 + r, dy = dc.y / 2 + r;
            const uint8_t* a = src->alpha_uv + sy * src->stride_alpha_uv + sr.x / 2;
            over_row(dst->u + dy * dst->stride_uv + dc.x / 2, src->u + sy * src->stride_uv + sr.x / 2, a, w / 2);
            over_row(dst->v + dy * dst->stride_uv + dc.x / 2, src->v + sy * src->stride_uv + sr.x / 2, a, w / 2);
            if (dst_alpha)
                over_alpha_row(dst->alpha_uv + dy * dst->stride_alpha_uv + dc.x / 2, a, w / 2);
        }
        return;
    }
    videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
    copy_rows(dst->y + dc.y * dst->stride_y + dc.x, dst->stride_y, src->y + sr.y * src->stride_y + sr.x, src->stride_y,
              w, h);
    videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
    copy_rows(dst->u + dc.y / 2 * dst->stride_uv + dc.x / 2, dst->stride_uv,
              src->u + sr.y / 2 * src->stride_uv + sr.x / 2, src->stride_uv, w / 2, h / 2);
    copy_rows(dst->v + dc.y / 2 * dst->stride_uv + dc.x / 2, dst->stride_uv,
              src->v + sr.y / 2 * src->stride_uv + sr.x / 2, src->stride_uv, w / 2, h / 2);
    // The copied pixels came from a source without alpha, so the destination alpha is set to
    // opaque over the same area.
    if (videosurface_has_alpha(dst)) {
        set_rows(dst->alpha + dc.y * dst->stride_alpha + dc.x, dst->stride_alpha, w, h, 255);
        set_rows(dst->alpha_uv + dc.y / 2 * dst->stride_alpha_uv + dc.x / 2, dst->stride_alpha_uv, w / 2, h / 2, 255);
    }
}

} // namespace

// Null surfaces do nothing. A surface converted by prepare is destroyed at the end.
void videosurface_clipped_copy(videosurface_t* dst, videosurface_coordinates_t dc, videosurface_t* src,
                               videosurface_rectangle_t sr, videosurface_rectangle_t* dst_clip)
{
    if (dst == nullptr || src == nullptr)
        return;
    videosurface_t* converted;
    src = prepare(dst, &dc, src, &sr, dst_clip, &converted);
    if (src == nullptr)
        return;
    switch (dst->fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        // stride_rgb counts pixels here, since rgb32 is indexed in 4-byte words; memcpy takes
        // bytes, hence sr.w * 4.
        videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
        for (int r = 0; r < sr.h; r++)
            memcpy(dst->rgb32 + (dc.y + r) * dst->stride_rgb + dc.x, src->rgb32 + (sr.y + r) * src->stride_rgb + sr.x,
                   size_t(sr.w) * 4);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        copy_yuv420(dst, dc, src, sr);
        break;
    // NV12 and NV21 interleave U and V in one plane, so a chroma row holds sr.w bytes starting at
    // dc.x, over sr.h / 2 rows.
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
        copy_rows(dst->y + dc.y * dst->stride_y + dc.x, dst->stride_y, src->y + sr.y * src->stride_y + sr.x,
                  src->stride_y, sr.w, sr.h);
        videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
        copy_rows(dst->uv + dc.y / 2 * dst->stride_uv + dc.x, dst->stride_uv, src->uv + sr.y / 2 * src->stride_uv + sr.x,
                  src->stride_uv, sr.w, sr.h / 2);
        break;
    default:
        SD_FAIL();
    }
    if (converted != nullptr)
        videosurface_destroy(converted);
}

void videosurface_clipped_copy(videosurface_t* dst, int dst_x, int dst_y, videosurface_t* src, int src_x, int src_y,
                               int w, int h)
{
    // Narrows each int to int16_t and copies with no clip rectangle.
    videosurface_clipped_copy(dst, {int16_t(dst_x), int16_t(dst_y)}, src,
                              {int16_t(src_x), int16_t(src_y), int16_t(w), int16_t(h)}, nullptr);
}

void videosurface_clipped_copy_constant_alpha(videosurface_t* dst, videosurface_coordinates_t dc, videosurface_t* src,
                                              videosurface_rectangle_t sr, uint8_t alpha,
                                              videosurface_rectangle_t* dst_clip)
{
    // Alpha 255 is a plain copy and alpha 0 draws nothing, so the blend below only sees 1..254.
    if (alpha == 255) {
        videosurface_clipped_copy(dst, dc, src, sr, dst_clip);
        return;
    }
    if (alpha == 0 || dst == nullptr || src == nullptr)
        return;
    videosurface_t* converted;
    src = prepare(dst, &dc, src, &sr, dst_clip, &converted);
    if (src == nullptr)
        return;
    // The destination must be YUV420 without alpha; anything else fails fatally.
    SD_ASSERT(!videosurface_has_alpha(dst));
    if (dst->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        SD_FAIL();
    videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
    const int w = sr.w, h = sr.h;
    if (videosurface_has_alpha(src)) {
        SD_ASSERT(videosurface_has_premultiplied_alpha(src));
        for (int r = 0; r < h; r++) {
            const int sy = sr.y + r;
            over_constant_row(dst->y + (dc.y + r) * dst->stride_y + dc.x, src->y + sy * src->stride_y + sr.x,
                              src->alpha + sy * src->stride_alpha + sr.x, alpha, w);
            // Chroma is blended once per source row pair, on even rows. sr.y = 4 and dc.y = 6 at r
            // = 0 use chroma rows cs = 2 and cd = 3.
            if ((sy & 1) == 0) {
                const int cs = sy / 2, cd = (r + dc.y) / 2;
                const uint8_t* a = src->alpha_uv + cs * src->stride_alpha_uv + sr.x / 2;
                over_constant_row(dst->u + cd * dst->stride_uv + dc.x / 2, src->u + cs * src->stride_uv + sr.x / 2, a,
                                  alpha, w / 2);
                over_constant_row(dst->v + cd * dst->stride_uv + dc.x / 2, src->v + cs * src->stride_uv + sr.x / 2, a,
                                  alpha, w / 2);
            }
        }
    } else {
        // A source without alpha is mixed at a constant weight: alpha 200 gives c = 100, about
        // 100/127 of the source.
        for (int r = 0; r < h; r++)
            weigh_row(dst->y + (dc.y + r) * dst->stride_y + dc.x, src->y + (sr.y + r) * src->stride_y + sr.x, alpha, w);
        for (int r = 0; r < h / 2; r++) {
            const int cs = sr.y / 2 + r, cd = dc.y / 2 + r;
            weigh_row(dst->u + cd * dst->stride_uv + dc.x / 2, src->u + cs * src->stride_uv + sr.x / 2, alpha, w / 2);
            weigh_row(dst->v + cd * dst->stride_uv + dc.x / 2, src->v + cs * src->stride_uv + sr.x / 2, alpha, w / 2);
        }
    }
    if (converted != nullptr)
        videosurface_destroy(converted);
}

void video_surface_clipped_two_surface_dynamic_alpha_mask(videosurface_t* dst, videosurface_rectangle_t dst_rect,
                                                          videosurface_t* src, videosurface_rectangle_t src_rect,
                                                          uint8_t* mask_y, uint8_t* mask_uv,
                                                          videosurface_rectangle_t mask_rect, short mask_stride_y,
                                                          short mask_stride_uv, videosurface_coordinates_t offset)
{
    // Only YUV420 destinations are drawn. mask_y weights each luma sample, and mask_uv weights U
    // and V at half resolution.
    if (dst == nullptr || src == nullptr || mask_y == nullptr || mask_uv == nullptr ||
        dst->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return;
    // dst_rect serves as the clip window, and the offset is zero or positive afterwards.
    clip_copy_rects(dst_rect, src_rect, mask_rect, offset);
    videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
    // The destination start is the window origin plus the clipped offset.
    const int dx = dst_rect.x + offset.x, dy = dst_rect.y + offset.y;
    for (int i = 0; i < src_rect.h; i++) {
        uint8_t* d = dst->y + (dy + i) * dst->stride_y + dx;
        const uint8_t* s = src->y + (src_rect.y + i) * src->stride_y + src_rect.x;
        const uint8_t* m = mask_y + (mask_rect.y + i) * mask_stride_y + mask_rect.x;
        for (int k = 0; k < src_rect.w; k++)
            d[k] = weigh(d[k], s[k], m[k]);
    }
    // One mask row weights both chroma planes for the same row.
    for (int j = 0; j < src_rect.h / 2; j++) {
        const int drow = dy / 2 + j, srow = src_rect.y / 2 + j, mrow = mask_rect.y / 2 + j;
        const uint8_t* m = mask_uv + mrow * mask_stride_uv + mask_rect.x / 2;
        for (int plane = 0; plane < 2; plane++) {
            uint8_t* d = (plane == 0 ? dst->u : dst->v) + drow * dst->stride_uv + dx / 2;
            const uint8_t* s = (plane == 0 ? src->u : src->v) + srow * src->stride_uv + src_rect.x / 2;
            for (int k = 0; k < src_rect.w / 2; k++)
                d[k] = weigh(d[k], s[k], m[k]);
        }
    }
}

void videosurface_copy_set_external(videosurface_t* (*hook)(videosurface_t*))
{
    // A null hook makes videosurface_copy use only its own copy.
    g_copy_hook = hook;
}

// Null gives null. Otherwise the hook is tried first, then a new surface of the same format, size
// and alpha flag receives the metadata, the pane data and every plane.
videosurface_t* videosurface_copy(videosurface_t* src)
{
    if (src == nullptr)
        return nullptr;
    videosurface_validate(src);
    if (g_copy_hook != nullptr) {
        videosurface_t* r = g_copy_hook(src);
        if (r != nullptr)
            return r;
    }
    const uint32_t fmt = src->fmt;
    videosurface_t* dst = videosurface_create(videosurface_pixel_format_t(fmt), src->width, src->height,
                                              videosurface_has_alpha(src) ? VIDEOSURFACE_FLAG_ALPHA : 0u);
    SD_ASSERT(dst);
    videosurface_propagate_metadata(src, dst);
    videosurface_propagate_pane_data(src, dst);
    const int w = src->width, h = src->height;
    switch (fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
        // RGB strides are in pixels, so they become bytes as 4x for RGB32 and 2x for RGB565.
        copy_rows(reinterpret_cast<uint8_t*>(dst->rgb32), 4 * dst->stride_rgb,
                  reinterpret_cast<const uint8_t*>(src->rgb32), 4 * src->stride_rgb, 4 * w, h);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB565:
        videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
        copy_rows(reinterpret_cast<uint8_t*>(dst->rgb565), 2 * dst->stride_rgb,
                  reinterpret_cast<const uint8_t*>(src->rgb565), 2 * src->stride_rgb, 2 * w, h);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
        copy_rows(dst->y, dst->stride_y, src->y, src->stride_y, w, h);
        videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
        // Odd sizes keep their last chroma column and row.
        copy_rows(dst->u, dst->stride_uv, src->u, src->stride_uv, (w + 1) / 2, (h + 1) / 2);
        copy_rows(dst->v, dst->stride_uv, src->v, src->stride_uv, (w + 1) / 2, (h + 1) / 2);
        if (videosurface_has_alpha(src)) {
            videosurface_sync(src, VIDEOSURFACE_PLANE_ALPHA);
            copy_rows(dst->alpha, dst->stride_alpha, src->alpha, src->stride_alpha, w, h);
            copy_rows(dst->alpha_uv, dst->stride_alpha_uv, src->alpha_uv, src->stride_alpha_uv, (w + 1) / 2,
                      (h + 1) / 2);
        }
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        // NV formats must have no alpha. The interleaved chroma plane is w bytes wide over h / 2
        // rows.
        SD_ASSERT(!videosurface_has_alpha(src));
        videosurface_sync(src, VIDEOSURFACE_PLANE_LUMA);
        copy_rows(dst->y, dst->stride_y, src->y, src->stride_y, w, h);
        videosurface_sync(src, VIDEOSURFACE_PLANE_CHROMA);
        copy_rows(dst->uv, dst->stride_uv, src->uv, src->stride_uv, w, h / 2);
        break;
    default:
        SD_FAIL();
    }
    // dst takes a reference to src's mh only when it has none yet.
    if (src->mh != nullptr && dst->mh == nullptr)
        dst->mh = mhint_reference(src->mh);
    return dst;
}

void videosurface_2d_copy_unsafe(uint8_t* dst, int dst_step, uint8_t* src, int src_step, int width, int height)
{
    if (width <= 0)
        return;
    // The row length is rounded up to a multiple of 16: width 17 copies 32 bytes per row, so both
    // buffers need that much room in each row.
    copy_rows(dst, dst_step, src, src_step, (width + 15) & ~15, height);
}

void videosurface_2d_copy_interleave_unsafe(uint8_t* dst, int dst_step, uint8_t* a, uint8_t* b, int src_step,
                                            int width, int height)
{
    if (width <= 0)
        return;
    // n is rounded up to a multiple of 8. Width 5 reads 8 bytes from each source row and writes 16
    // bytes per destination row.
    const int n = (width + 7) & ~7;
    for (int r = 0; r < height; r++) {
        uint8_t* d = dst + r * dst_step;
        const uint8_t* pa = a + r * src_step;
        const uint8_t* pb = b + r * src_step;
        for (int i = 0; i < n; i++)
            d[2 * i] = pa[i], d[2 * i + 1] = pb[i];
    }
}
