// The scaling dispatcher: identity and cached versions, scaling from a cached
// halving of the original picture, halving first, the hook, then the methods
// in order of preference, and conversion to YUV420 as the last resort.
#include "media/video/scale/scale.h"

#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/scale/scale_methods.h"
#include "media/video/surface_draw/surface_draw.h"

// Read once per call into ov, so a change takes effect from the next call. Each recursive call in
// videosurface_scale reads it again. Zero lets every step and method run.
int32_t scale_override = 0;

namespace {

// Set by videosurface_scale_set_external. It is consulted only after the identity, cache and
// halving steps have not produced a result, and before any built-in method is tried. Null means
// there is no hook.
videosurface_scale_hook_t g_hook = nullptr;

// A method is tried only when none of its disabling bits is set.
constexpr int32_t kTwoThirdsOff = 0x17C;
// Each mask is tested against the override copy. If any of its bits is set, the method is skipped.
// scale_half and scale_point_sample have no mask, so they are tried whenever the methods before
// them return null.
constexpr int32_t kFastOff = 0x178;
constexpr int32_t kAcceleratedOff = 0x134;
constexpr int32_t kBilinearOff = 0x120;
constexpr int32_t kCubicOff = 0x20;

// Truncating division, so for non-negative v this rounds down to a multiple of a. For example,
// align_down(13, 4) = 12. The value a must not be zero.
int align_down(int v, int a)
{
    return (v / a) * a;
}

// Rounds non-negative v up to a multiple of a. For example, align_up(13, 4) = (13 + 3) / 4 * 4 =
// 16.
int align_up(int v, int a)
{
    return (v + a - 1) / a * a;
}

// Copies rows byte for byte. Both strides and the width are in bytes, and the caller keeps every
// row inside both buffers.
void copy_bytes(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int bytes, int rows)
{
    for (int r = 0; r < rows; r++)
        memcpy(dst + r * dst_stride, src + r * src_stride, size_t(bytes));
}

// The w x h block at (sx, sy) of src to (dx, dy) of dst: same format, inside
// both, positions on the chroma grid. Unlike the public clipped copy an odd
// size is allowed: the last chroma column and row come along, so a picture of
// odd size is covered to its edge.
void copy_block(videosurface_t* dst, int dx, int dy, videosurface_t* src, int sx, int sy, int w, int h)
{
    // The source planes are synchronised before any row is read from them.
    videosurface_sync(src, VIDEOSURFACE_PLANE_ALL);
    // Chroma sizes round up, so the last half-covered chroma column and row are copied. For
    // example, w = 5 gives cw = 3.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (src->fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        copy_bytes(dst->y + dy * dst->stride_y + dx, dst->stride_y, src->y + sy * src->stride_y + sx, src->stride_y, w, h);
        // Chroma positions are the luma positions halved, which is why the block must start on the
        // chroma grid.
        copy_bytes(dst->u + dy / 2 * dst->stride_uv + dx / 2, dst->stride_uv, src->u + sy / 2 * src->stride_uv + sx / 2,
                   src->stride_uv, cw, ch);
        copy_bytes(dst->v + dy / 2 * dst->stride_uv + dx / 2, dst->stride_uv, src->v + sy / 2 * src->stride_uv + sx / 2,
                   src->stride_uv, cw, ch);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        copy_bytes(dst->y + dy * dst->stride_y + dx, dst->stride_y, src->y + sy * src->stride_y + sx, src->stride_y, w, h);
        // Interleaved chroma has two bytes per chroma sample. The byte offset of chroma column dx
        // / 2 is therefore dx for an even dx, and a row is 2 * cw bytes.
        copy_bytes(dst->uv + dy / 2 * dst->stride_uv + dx, dst->stride_uv, src->uv + sy / 2 * src->stride_uv + sx,
                   src->stride_uv, 2 * cw, ch);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE:
        copy_bytes(dst->y + dy * dst->stride_y + dx, dst->stride_y, src->y + sy * src->stride_y + sx, src->stride_y, w, h);
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        // Pointer arithmetic on rgb32 counts whole 4-byte pixels. Strides and widths are
        // multiplied by 4 only when turned into byte counts for copy_bytes.
        copy_bytes(reinterpret_cast<uint8_t*>(dst->rgb32 + dy * dst->stride_rgb + dx), 4 * dst->stride_rgb,
                   reinterpret_cast<const uint8_t*>(src->rgb32 + sy * src->stride_rgb + sx), 4 * src->stride_rgb, 4 * w,
                   h);
        break;
    default:
        // Any other format is handed to the public clipped copy.
        videosurface_clipped_copy(dst, dx, dy, src, sx, sy, w, h);
        break;
    }
}

// Whether halving (sw, sh) again and again, each time from sizes the half
// scaler takes (multiples of 4), gives (w, h).
bool reached_by_halving(int sw, int sh, int w, int h)
{
    // The caller passes sizes that are already halved once. For example, reached_by_halving(640,
    // 480, 160, 120) passes through 320x240 and then meets 160x120, so it returns true. A target
    // of 200x150 stops after 320x240, because 200 > 160, and it returns false.
    while ((sw & 3) == 0 && (sh & 3) == 0 && w <= sw / 2 && h <= sh / 2) {
        sw /= 2;
        sh /= 2;
        if (sw == w && sh == h)
            return true;
    }
    return false;
}

} // namespace

void videosurface_scale_set_external(videosurface_scale_hook_t fn)
{
    g_hook = fn;
}

videosurface_t* videosurface_scale(videosurface_t* surf, int w, int h, const char* params)
{
    if (surf == nullptr)
        return nullptr;
    // Validation runs before any field of surf is trusted by the steps below.
    videosurface_validate(surf);
    const auto fmt = videosurface_pixel_format_t(surf->fmt);
    // A failed dimension check is reported through the media assert, naming the format and the
    // requested size.
    if (!videosurface_validate_dimensions(fmt, w, h))
        zq_media_assertf(0, "scale failed dimension check %s %dx%d", videosurface_pixel_format_name(fmt), w, h);
    if (videosurface_has_alpha(surf) && !videosurface_has_premultiplied_alpha(surf))
        zq_fatal_assert_fail("videosurface_has_premultiplied_alpha(surf)", "media/video/scale/scale", __LINE__,
                             __PRETTY_FUNCTION__);
    // One copy of the override bits is kept, so that every step of this call sees the same
    // settings.
    const int32_t ov = scale_override;
    const videosurface_view_type_t view = surf->metadata.view_type;
    // Identity hands back a fresh reference to surf itself; no pixels are copied.
    if (!(ov & SCALE_OVERRIDE_NO_IDENTITY) && w == surf->width && h == surf->height)
        return videosurface_reference(surf);
    if (!(ov & SCALE_OVERRIDE_NO_CACHE)) {
        // The lookup is keyed by size, format and view type. A hit is returned as the caller's
        // reference.
        videosurface_t* v = videosurface_find_version(surf, w, h, fmt, view);
        if (v != nullptr)
            return v;
    }

    // From a cached halving of the original picture.
    const int ow = surf->metadata.original_width, oh = surf->metadata.original_height;
    // An original size of zero is treated as unknown, and this step is skipped.
    if (ow != 0 && oh != 0) {
        const int a = videosurface_get_position_alignment_factor(fmt);
        int cw = ow, ch = oh;
        // Halves the original size, aligned down, for as long as the target still fits. For
        // example, an original of 1280x720 with a = 2 and a target of 300x200 stops at 640x360,
        // because 200 > 180.
        while (w <= align_down(cw / 2, a) && h <= align_down(ch / 2, a)) {
            cw = align_down(cw / 2, a);
            ch = align_down(ch / 2, a);
        }
        // The step is skipped in two cases. When the halving equals surf, the recursion would
        // repeat this same request. When the halving equals the target, it is just the cache
        // lookup already made above.
        if (!(cw == surf->width && ch == surf->height) && !(cw == w && ch == h)) {
            videosurface_t* v = videosurface_find_version(surf, cw, ch, fmt, view);
            if (v != nullptr) {
                // A version is used only if it records the same original size, so the chain cannot
                // start from a different picture.
                const bool same = v->metadata.original_width == ow && v->metadata.original_height == oh;
                if (same) {
                    // The recursion scales the cached halving to the target. No params are passed
                    // along, so the fast scaler's offsets fall back to their defaults there.
                    videosurface_t* r = videosurface_scale(v, w, h, nullptr);
                    // Drops the reference the lookup returned; the caller owns only r.
                    videosurface_destroy(v);
                    return r;
                }
                videosurface_destroy(v);
            }
        }
    }

    // Halve first, when halvings reach the target exactly: a further step
    // after them would filter twice, and any other reduction beyond 2:1 is
    // served in one step by the area reduction.
    if (!(ov & SCALE_OVERRIDE_NO_HALVE_FIRST) && (surf->width & 3) == 0 && (surf->height & 3) == 0 &&
        w <= surf->width / 2 && h <= surf->height / 2 && !(w == surf->width / 2 && h == surf->height / 2) &&
        reached_by_halving(surf->width / 2, surf->height / 2, w, h)) {
        // Reached when halving the source again and again lands exactly on the target. For
        // example, 1280x720 to 320x180 first scales to 640x360 and then halves that. Both steps
        // run the whole dispatcher, so each of them tries the cache and the method chain on its
        // own.
        videosurface_t* half = videosurface_scale(surf, surf->width / 2, surf->height / 2, nullptr);
        videosurface_t* r = videosurface_scale(half, w, h, nullptr);
        videosurface_destroy(half);
        return r;
    }

    // A non-null hook result is returned at once. Null falls through to the built-in methods.
    if (g_hook != nullptr) {
        videosurface_t* r = g_hook(surf, w, h);
        if (r != nullptr)
            return r;
    }

    // Each method returns null for requests it cannot serve, so the first method that accepts the
    // request decides the result.
    videosurface_t* r = scale_half(surf, w, h);
    if (r == nullptr && (ov & kTwoThirdsOff) == 0)
        r = scale_two_thirds(surf, w, h);
    if (r == nullptr && (ov & kFastOff) == 0)
        r = scale_fast(surf, w, h, params);
    if (r == nullptr && (ov & kAcceleratedOff) == 0)
        r = ipp_scale(surf, w, h);
    if (r == nullptr && (ov & kBilinearOff) == 0)
        r = scale_bilinear(surf, w, h);
    if (r == nullptr && (ov & kCubicOff) == 0)
        r = scale_cubic(surf, w, h);
    if (r == nullptr)
        r = scale_point_sample(surf, w, h);
    if (r != nullptr)
        return r;

    // Reached only when every method has declined. The picture is converted to YUV420, and the
    // whole dispatcher is run again on the converted copy.
    videosurface_t* converted = videosurface_convert(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    if (converted == nullptr)
        return nullptr;
    r = videosurface_scale(converted, w, h, nullptr);
    videosurface_destroy(converted);
    return r;
}

videosurface_t* videosurface_scale(videosurface_t* surf, int w, int h, bool keep_aspect, bool fill)
{
    if (surf == nullptr)
        return nullptr;
    if (!keep_aspect)
        return videosurface_scale(surf, w, h, nullptr);
    // Compares the source aspect ratio with the target aspect ratio. Within 3 percent, the picture
    // is simply stretched. For example, 1920x1080 to 1280x720 gives a ratio of 1.
    const float ratio = (float(surf->width) / float(surf->height)) / (float(w) / float(h));
    if (ratio > 0.97f && ratio < 1.03f)
        return videosurface_scale(surf, w, h, nullptr);
    videosurface_t* converted = nullptr;
    videosurface_t* src = surf;
    // YUV422 sources go through a YUV420 copy. That copy is released on every path that returns
    // after it is made.
    if (surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV422) {
        converted = videosurface_convert(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
        if (converted == nullptr)
            return nullptr;
        src = converted;
    }
    const int a = videosurface_get_position_alignment_factor(src->fmt);
    const int sw = src->width, sh = src->height;
    // hw is the height that width w implies at the source aspect ratio, and wh is the width that
    // height h implies. For example, a 1920x1080 source with a 640x640 target and a = 2 gives hw =
    // 360 and wh = 1136.
    const int hw = align_down(w * sh / sw, a);
    const int wh = align_down(h * sw / sh, a);
    // The result is always the full requested size. Metadata and pane data come from src, which is
    // the converted copy if one was made.
    videosurface_t* result = videosurface_create(videosurface_pixel_format_t(src->fmt), w, h, 0);
    if (result == nullptr) {
        if (converted != nullptr)
            videosurface_destroy(converted);
        return nullptr;
    }
    videosurface_propagate_metadata(src, result);
    videosurface_propagate_pane_data(src, result);
    videosurface_t* scaled;
    if (fill) {
        // Rounded up, so the scaled picture covers an odd-sized result too.
        const int sw2 = align_up(w > wh ? w : wh, a), sh2 = align_up(h > hw ? h : hw, a);
        // Scales to cover the box, then copies the centred w x h block out. With the numbers
        // above, the picture is scaled to 1136x640 and the block is taken from (248, 0).
        scaled = videosurface_scale(src, sw2, sh2, nullptr);
        if (scaled != nullptr)
            copy_block(result, 0, 0, scaled, align_down((sw2 - w) / 2, a), align_down((sh2 - h) / 2, a), w, h);
    } else {
        // Scales to fit inside the box. With the numbers above, the picture is scaled to 640x360
        // and placed at (0, 140) on the cleared result.
        const int sw2 = align_down(w < wh ? w : wh, a), sh2 = align_down(h < hw ? h : hw, a);
        scaled = videosurface_scale(src, sw2, sh2, nullptr);
        // Greyscale results are cleared by zeroing their luma rows. All other formats go through
        // videosurface_clear.
        if (result->fmt == VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE) {
            for (int r = 0; r < h; r++)
                memset(result->y + r * result->stride_y, 0, size_t(w));
        } else {
            videosurface_clear(result);
        }
        if (scaled != nullptr)
            copy_block(result, align_down((w - sw2) / 2, a), align_down((h - sh2) / 2, a), scaled, 0, 0, sw2, sh2);
    }
    if (scaled != nullptr)
        videosurface_destroy(scaled);
    if (converted != nullptr)
        videosurface_destroy(converted);
    return result;
}

videosurface_t* videosurface_scale_approx_preserve_aspect_ratio(videosurface_t* surf, int w, int h, bool fit)
{
    if (surf == nullptr)
        return nullptr;
    // sx and sy are the factors that would match the width and the height respectively.
    const float sx = float(w) / float(surf->width), sy = float(h) / float(surf->height);
    const int a = videosurface_get_position_alignment_factor(surf->fmt);
    int nw, nh;
    // With fit, the smaller factor is used, so both sides stay inside the box. Without fit, the
    // height factor is always used.
    if (fit && sy > sx) {
        nw = int(float(surf->width) * sx + 0.5f);
        nh = int(float(surf->height) * sx + 0.5f);
    } else {
        nw = int(float(surf->width) * sy + 0.5f);
        nh = int(float(surf->height) * sy + 0.5f);
        if (!fit) {
            // Adds a - 2 before aligning down, which rounds to the nearest multiple when a = 4.
            // For example, 637 becomes 636 and 638 becomes 640. When a = 2, nothing is added.
            nw += a - 2;
            nh += a - 2;
        }
    }
    return videosurface_scale(surf, align_down(nw, a), align_down(nh, a), nullptr);
}
