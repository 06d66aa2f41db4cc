// Sub-pixel placement: a source rectangle resampled so that it sits a
// fraction of a pixel right and down, with soft alpha edges.
#include <cstring>
#include <vector>

#include "media/video/surface_draw/surface_draw.h"
#include "media/video/surface_draw/surface_draw_assert.h"

namespace {

// Builds one destination row by resampling two source rows: upper is the row above and cur the
// current one. Output column k mixes source columns k-1 and k of both rows, so the row comes out
// one sample wider than the source. That extra sample is followed by an optional leading zero
// column and then zero padding.
void blend_row(uint8_t* dst, int dst_w, const uint8_t* upper, const uint8_t* cur, int src_w, uint8_t fx, uint8_t fy,
               bool odd_x)
{
    SD_ASSERT(dst_w >= src_w);
    // The four weights are products of the two 8-bit fractions over 256, so their floors sum to at
    // most 254. For example, fx = fy = 0 gives g = 254 and the others 0, so a flat 200 comes back
    // as (200 * 254 + 128) >> 8 = 198. The sum times 255 plus 128 stays under 65536, so every byte
    // written fits.
    const int f = (fy * (255 - fx)) >> 8;
    const int g = ((255 - fy) * (255 - fx)) >> 8;
    const int m = (fx * fy) >> 8;
    const int o = (fx * (255 - fy)) >> 8;
    int pos = 0;
    // A set odd_x adds a whole pixel of shift as one transparent column before the blend.
    if (odd_x)
        dst[pos++] = 0;
    uint8_t* d = dst + pos;
    // Column 0 has no left neighbour, so only the f and g terms apply, with no rounding.
    d[0] = uint8_t((upper[0] * f + cur[0] * g) >> 8);
    // Whole blocks of 16 from column 1 round; the tail after them truncates.
    const int rounded_end = 1 + (src_w - 1) / 16 * 16;
    for (int k = 1; k < src_w; k++) {
        const int sum = upper[k - 1] * m + cur[k - 1] * o + upper[k] * f + cur[k] * g;
        // Example: src_w = 32 gives rounded_end = 1 + 31 / 16 * 16 = 17, so columns 1 to 16 get
        // +128 and columns 17 to 31 are truncated. src_w = 4 gives 1, so nothing rounds.
        d[k] = uint8_t((sum + (k < rounded_end ? 128 : 0)) >> 8);
    }
    // The column after the last source sample has no right neighbour and takes only the m and o
    // terms from column src_w - 1.
    pos += src_w;
    if (pos < dst_w)
        dst[pos++] = uint8_t((upper[src_w - 1] * m + cur[src_w - 1] * o) >> 8);
    // Whatever room is left is transparent border.
    if (pos < dst_w)
        memset(dst + pos, 0, size_t(dst_w - pos));
}

} // namespace

// Emits dst_h rows in order: an optional zero row for odd_y, one blended row per source row, one
// trailing row that blends the last source row with zeros below, then zero rows. Every step stops
// once dst_h rows exist, so a short destination cuts the picture off.
void videosurface_offset_plane(uint8_t* dst, int dst_w, int dst_h, int dst_stride, const uint8_t* src, int src_w,
                               int src_h, int src_stride, uint8_t frac_x, uint8_t frac_y, bool odd_x, bool odd_y)
{
    // The trailing row reads source row src_h - 1, so at least one row is needed.
    SD_ASSERT(src_h > 0);
    // Stands for the missing row above the first source row and below the last one.
    std::vector<uint8_t> zero(size_t(src_w) + 16, 0);
    int out = 0;
    if (odd_y && out < dst_h)
        memset(dst + (out++) * dst_stride, 0, size_t(dst_w));
    for (int r = 0; r < src_h && out < dst_h; r++) {
        // The first row blends with zeros, so its weight is only the (255 - fy) part and the top
        // edge comes out soft.
        const uint8_t* upper = r == 0 ? zero.data() : src + (r - 1) * src_stride;
        blend_row(dst + (out++) * dst_stride, dst_w, upper, src + r * src_stride, src_w, frac_x, frac_y, odd_x);
    }
    if (out < dst_h)
        blend_row(dst + (out++) * dst_stride, dst_w, src + (src_h - 1) * src_stride, zero.data(), src_w, frac_x,
                  frac_y, odd_x);
    for (; out < dst_h; out++)
        memset(dst + out * dst_stride, 0, size_t(dst_w));
}

// Positions are in 1/256 pixel. The low 8 bits and bit 8 (an odd whole pixel) are baked into a new
// premultiplied-alpha surface, and pos keeps only its multiple of 512. Both return paths give a
// surface the caller releases with videosurface_destroy, as the tests do.
videosurface_t* videosurface_offset(videosurface_t* src, videosurface_q8_coordinates_t* pos,
                                    videosurface_rectangle_t* src_rect)
{
    // Other formats come back as a new reference, with pos and src_rect left unchanged.
    if (src->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return videosurface_reference(src);
    SD_ASSERT(src_rect->w > 0);
    SD_ASSERT(src_rect->h > 0);
    SD_ASSERT(src_rect->x + src_rect->w <= src->width);
    SD_ASSERT(src_rect->y + src_rect->h <= src->height);
    videosurface_check_rectangle_alignment(*src_rect, videosurface_get_position_alignment_factor(src));

    // Example: pos->x = 384 gives fx = 128 and ox = true, that is 1.5 pixels.
    const uint8_t fx = uint8_t(pos->x & 255), fy = uint8_t(pos->y & 255);
    const bool ox = (pos->x & 256) != 0, oy = (pos->y & 256) != 0;
    // The chroma position is the absolute luma position halved, with only its low 8 bits kept as a
    // fraction and no odd flag. For x = 0 and pos->x = 384, (0 + 384) / 2 = 192 is 0.75 of a
    // chroma sample.
    const uint8_t cfx = uint8_t((src_rect->x * 256 + pos->x) / 2);
    const uint8_t cfy = uint8_t((src_rect->y * 256 + pos->y) / 2);
    // cfx is tested as well, because the chroma planes are resampled with their own fraction.
    const bool shift_x = fx != 0 || ox || cfx != 0;
    const bool shift_y = fy != 0 || oy;
    if (!shift_x && !shift_y)
        return videosurface_reference(src);
    // Two more columns hold the optional odd column and the right edge that the blend spills into.
    const int extra_cols = shift_x ? 2 : 0;
    const int extra_rows = shift_y ? 2 : (cfx != 0 ? 2 : 0);

    videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
    // The size is rounded up to even so the half-size chroma planes cover it. For example, a
    // 32-wide rectangle with 2 extra columns gives 34, and 33 gives 36.
    const int w = (src_rect->w + extra_cols + 1) & ~1, h = (src_rect->h + extra_rows + 1) & ~1;
    videosurface_t* dst = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, VIDEOSURFACE_FLAG_ALPHA);
    SD_ASSERT(dst);
    videosurface_propagate_metadata(src, dst);
    videosurface_propagate_pane_data(src, dst);
    // Colour and alpha planes go through the same linear weights and zero borders, so the colour
    // stays premultiplied by the new alpha.
    dst->metadata.flags |= VIDEOSURFACE_METADATA_PREMULTIPLIED_ALPHA | VIDEOSURFACE_METADATA_ALPHA_UV;

    const int sx = src_rect->x, sy = src_rect->y, sw = src_rect->w, sh = src_rect->h;
    videosurface_offset_plane(dst->y, w, h, dst->stride_y, src->y + sy * src->stride_y + sx, sw, sh, src->stride_y,
                              fx, fy, ox, oy);
    videosurface_offset_plane(dst->u, w / 2, h / 2, dst->stride_uv, src->u + sy / 2 * src->stride_uv + sx / 2, sw / 2,
                              sh / 2, src->stride_uv, cfx, cfy, false, false);
    videosurface_offset_plane(dst->v, w / 2, h / 2, dst->stride_uv, src->v + sy / 2 * src->stride_uv + sx / 2, sw / 2,
                              sh / 2, src->stride_uv, cfx, cfy, false, false);
    // The source colour is resampled as is, so its alpha must already be premultiplied for the
    // output flags to hold.
    if (videosurface_has_alpha(src)) {
        SD_ASSERT(videosurface_has_premultiplied_alpha(src));
        videosurface_offset_plane(dst->alpha, w, h, dst->stride_alpha, src->alpha + sy * src->stride_alpha + sx, sw,
                                  sh, src->stride_alpha, fx, fy, ox, oy);
        videosurface_offset_plane(dst->alpha_uv, w / 2, h / 2, dst->stride_alpha_uv,
                                  src->alpha_uv + sy / 2 * src->stride_alpha_uv + sx / 2, sw / 2, sh / 2,
                                  src->stride_alpha_uv, cfx, cfy, false, false);
    } else {
        // An opaque source: one row of 255s read for every row.
        std::vector<uint8_t> opaque(size_t(sw) + 16, 255);
        // A stride of 0 makes every source row the same opaque row. Alpha is then 255 inside and
        // soft only at the shifted edges.
        videosurface_offset_plane(dst->alpha, w, h, dst->stride_alpha, opaque.data(), sw, sh, 0, fx, fy, ox, oy);
        videosurface_offset_plane(dst->alpha_uv, w / 2, h / 2, dst->stride_alpha_uv, opaque.data(), sw / 2, sh / 2, 0,
                                  cfx, cfy, false, false);
    }
    // The fraction and the odd pixel are now inside the surface. For example, 384 becomes 0, while
    // 512 stays 512 for the caller to place.
    pos->x &= ~511;
    pos->y &= ~511;
    *src_rect = {0, 0, int16_t(w), int16_t(h)};
    return dst;
}
