// The modifier's transforms and their process-wide table.
#include <cstring>
#include <map>

#include "media/video/scale/scale.h"
#include "media/video/video_modifier/video_modifier.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Filled before any modifier exists and never changed, so read without a lock.
const std::map<int32_t, video_modifier_transform_fn>& transform_table()
{
    // A function-local static, so the language builds it once, on the first call, even when
    // threads race to make that call. Every later call returns the same map.
    static const std::map<int32_t, video_modifier_transform_fn> table = {
        {VIDEO_MODIFIER_TYPE_NULL, video_modifier_null_transform},
        {VIDEO_MODIFIER_TYPE_INVERT, video_modifier_invert_host},
        {VIDEO_MODIFIER_TYPE_NEGATIVE, video_modifier_negative_host},
        {VIDEO_MODIFIER_TYPE_MONO, video_modifier_mono_host},
        {VIDEO_MODIFIER_TYPE_X2_UPSCALE, video_modifier_x2_upscale},
    };
    return table;
}

// Built at start-up, before any modifier exists.
[[maybe_unused]] const auto& g_table_at_start_up = transform_table();

// A new picture of the input's size, its metadata copied; null when none can be made.
videosurface_t* same_size(videosurface_t* in)
{
    // A null input gives a null result, and each transform that uses this helper returns at once
    // on null.
    if (in == nullptr)
        return nullptr;
    // A producer may still be writing rows of its picture.
    videosurface_sync(in, VIDEOSURFACE_PLANE_ALL);
    // The output is always YUV420 at the input's width and height, whatever the input's format.
    // The transforms then fill its planes themselves.
    videosurface_t* out = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, in->width, in->height, 0);
    if (out != nullptr)
        videosurface_propagate_metadata(in, out);
    return out;
}

// Copies row by row because source and destination strides may differ from the width and from each
// other. For example, width 5 with strides 64 and 32 copies 5 bytes per row at offsets 64·r and
// 32·r.
void copy_rows(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width, int rows)
{
    for (int r = 0; r < rows; r++)
        memcpy(dst + r * dst_stride, src + r * src_stride, size_t(width));
}

} // namespace

// Unknown types give null, so callers must check for null before calling the result.
video_modifier_transform_fn video_modifier_find_transform(int32_t type)
{
    const auto& table = transform_table();
    const auto it = table.find(type);
    return it == table.end() ? nullptr : it->second;
}

videosurface* video_modifier_null_transform(video_modifier_t*, videosurface* picture)
{
    // Returns a new reference to the same picture rather than a copy. The caller owns one
    // reference either way.
    return picture != nullptr ? videosurface_reference(picture) : nullptr;
}

videosurface* video_modifier_invert_host(video_modifier_t*, videosurface* in)
{
    videosurface_t* out = same_size(in);
    if (out == nullptr)
        return nullptr;
    // cw and ch are the 4:2:0 chroma sizes rounded up, so odd sizes keep their last column and
    // row: w=5 gives cw=3.
    const int w = in->width, h = in->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Flips the picture vertically: output row i comes from input row h-1-i, so with h=4 row 0
    // takes row 3. The chroma loop mirrors its ch rows the same way.
    for (int i = 0; i < h; i++)
        memcpy(out->y + i * out->stride_y, in->y + (h - 1 - i) * in->stride_y, size_t(w));
    for (int i = 0; i < ch; i++) {
        memcpy(out->u + i * out->stride_uv, in->u + (ch - 1 - i) * in->stride_uv, size_t(cw));
        memcpy(out->v + i * out->stride_uv, in->v + (ch - 1 - i) * in->stride_uv, size_t(cw));
    }
    return out;
}

videosurface* video_modifier_negative_host(video_modifier_t*, videosurface* in)
{
    videosurface_t* out = same_size(in);
    if (out == nullptr)
        return nullptr;
    const int w = in->width, h = in->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int i = 0; i < h; i++) {
        const uint8_t* src = in->y + i * in->stride_y;
        uint8_t* dst = out->y + i * out->stride_y;
        // Inverts each luma byte, so 16 becomes 239 and 235 becomes 20. Chroma is copied
        // unchanged.
        for (int x = 0; x < w; x++)
            dst[x] = uint8_t(~src[x]);
    }
    copy_rows(out->u, out->stride_uv, in->u, in->stride_uv, cw, ch);
    copy_rows(out->v, out->stride_uv, in->v, in->stride_uv, cw, ch);
    return out;
}

videosurface* video_modifier_mono_host(video_modifier_t*, videosurface* in)
{
    videosurface_t* out = same_size(in);
    if (out == nullptr)
        return nullptr;
    const int w = in->width, h = in->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    copy_rows(out->y, out->stride_y, in->y, in->stride_y, w, h);
    for (int i = 0; i < ch; i++) {
        // Chroma set to 128, the neutral value for 8-bit samples, leaves only luma, so the picture
        // turns grey. Luma is kept as it is.
        memset(out->u + i * out->stride_uv, 128, size_t(cw));
        memset(out->v + i * out->stride_uv, 128, size_t(cw));
    }
    return out;
}

videosurface* video_modifier_x2_upscale(video_modifier_t*, videosurface* in)
{
    if (in == nullptr)
        return nullptr;
    // Scales to twice each dimension, so 352x288 becomes 704x576.
    return videosurface_scale(in, 2 * in->width, 2 * in->height, static_cast<const char*>(nullptr));
}
