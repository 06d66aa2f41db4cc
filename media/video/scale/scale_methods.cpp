// The exact-ratio box methods (asynchronous), bilinear and point sampling
// (synchronous).
#include <cstring>
#include <vector>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/scale/scale.h"
#include "media/video/scale/scale_box.h"
#include "media/video/scale/scale_job.h"
#include "media/video/scale/scale_reduce.h"

// Both macros abort through zq_fatal_assert_fail.
#define SM_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/scale/scale_methods", __LINE__, __PRETTY_FUNCTION__))
// Reports the given text instead of the stringified expression.
#define SM_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(text, "media/video/scale/scale_methods", __LINE__, __PRETTY_FUNCTION__))

namespace {

// The source size is ignored: halving reads exactly 2 dw by 2 dh samples, so it relies on the
// checks in scale_half and half_job. The SSSE3 or plain routine is chosen on every call.
void half_plane(const scale_job_data*, const uint8_t* s, int, int, int ss, uint8_t* d, int dw, int dh, int ds)
{
    if (zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3)
        scale_plane_half_ssse3(s, ss, d, dw, dh, ds);
    else
        scale_plane_half_plain(s, ss, d, dw, dh, ds);
}

// Unlike halving, both two-thirds routines take the source size, which the plain one uses to clamp
// the last rows and columns.
void two_thirds_plane(const scale_job_data*, const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh,
                      int ds)
{
    if (zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3)
        scale_plane_two_thirds_ssse3(s, sw, sh, ss, d, dw, dh, ds);
    else
        scale_plane_two_thirds_plain(s, sw, sh, ss, d, dw, dh, ds);
}

// Checks, on every run, the sizes scale_half guarantees; the second argument is unused.
work_function_return_t half_job(uint8_t* data, int)
{
    const auto* job = reinterpret_cast<const scale_job_data*>(data);
    SM_ASSERT_TEXT(job->src->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "surf->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    SM_ASSERT_TEXT(job->dest->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "dest->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    // Example: 640 by 480 gives 320 by 240; because scale_half requires multiples of 4, the
    // rounding to even never changes the half.
    SM_ASSERT_TEXT(job->dest->width == ((job->src->width >> 1) & ~1), "dest->width ==((surf->width >>1)&~1)");
    SM_ASSERT_TEXT(job->dest->height == ((job->src->height >> 1) & ~1), "dest->height==((surf->height>>1)&~1)");
    return scale_job_run(data, half_plane);
}

work_function_return_t two_thirds_job(uint8_t* data, int)
{
    const auto* job = reinterpret_cast<const scale_job_data*>(data);
    SM_ASSERT_TEXT(job->src->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "surf->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    SM_ASSERT_TEXT(job->dest->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "dest->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    // Example: a width of 640 gives 426, the same value scale_two_thirds requires.
    SM_ASSERT_TEXT(job->dest->width == ((job->src->width * 2) / 3), "dest->width ==((surf->width *2)/3)");
    SM_ASSERT_TEXT(job->dest->height == ((job->src->height * 2) / 3), "dest->height==((surf->height*2)/3)");
    return scale_job_run(data, two_thirds_plane);
}

// 16.16 bilinear with weights summing to 0xFFFF, top-left aligned. The
// column positions and weights are computed once per plane, not per row.
// Two taps alias beyond 2:1, so such reductions average the covered area.
void bilinear_plane(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    // An empty source or destination writes nothing.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    // Beyond 2:1 in either direction the whole plane goes to area reduction instead.
    if (scale_reduce_wanted(sw, sh, dw, dh)) {
        scale_plane_reduce(s, sw, sh, ss, d, dw, dh, ds);
        return;
    }
    // Source step per destination sample in 16.16; for sw 640 and dw 960 it is 43690, about two
    // thirds. The shift keeps sw and sh below 65536.
    const uint32_t xs = (uint32_t(sw) << 16) / uint32_t(dw), ys = (uint32_t(sh) << 16) / uint32_t(dh);
    struct column
    {
        int32_t c0, c1;
        uint32_t wl, wr;
    };
    std::vector<column> cols(static_cast<size_t>(dw));
    uint32_t x = 0;
    for (int j = 0; j < dw; j++, x += xs) {
        const int c0 = int(x >> 16);
        // The right tap is clamped to the last column, and wl plus wr is always 0xffff.
        cols[size_t(j)] = {c0, c0 + 1 < sw ? c0 + 1 : sw - 1, 0xffff - (x & 0xffff), x & 0xffff};
    }
    for (int i = 0; i < dh; i++) {
        const uint32_t y = uint32_t(i) * ys;
        const int r0 = int(y >> 16), r1 = r0 + 1 < sh ? r0 + 1 : sh - 1;
        const uint32_t wb = y & 0xffff, wt = 0xffff - wb;
        const uint8_t* a = s + r0 * ss;
        const uint8_t* b = s + r1 * ss;
        uint8_t* o = d + i * ds;
        for (int j = 0; j < dw; j++) {
            const column& c = cols[size_t(j)];
            // Each sum is at most 0xffff times 255, so it fits in 32 bits; for a flat 255,
            // (0xffff*255+0x8000)>>16 is 255, so flat areas keep their value through both stages.
            const uint32_t L = (wt * a[c.c0] + wb * b[c.c0] + 0x8000) >> 16;
            const uint32_t R = (wt * a[c.c1] + wb * b[c.c1] + 0x8000) >> 16;
            o[j] = uint8_t((c.wl * L + c.wr * R + 0x8000) >> 16);
        }
    }
}

// Centre (centre true) or top-left sampling of one byte plane.
void point_plane(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds, bool centre)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    const uint32_t xs = (uint32_t(sw) << 16) / uint32_t(dw), ys = (uint32_t(sh) << 16) / uint32_t(dh);
    // Centre sampling starts half a step in: sw 4 to dw 2 gives xs 0x20000 and x0 0x10000, so
    // columns 1 and 3 are read, where top-left reads 0 and 2.
    const uint32_t x0 = centre ? xs / 2 : 0, y0 = centre ? ys / 2 : 0;
    for (int i = 0; i < dh; i++) {
        const uint8_t* r = s + int((y0 + uint32_t(i) * ys) >> 16) * ss;
        uint8_t* o = d + i * ds;
        uint32_t x = x0;
        for (int j = 0; j < dw; j++, x += xs)
            o[j] = r[x >> 16];
    }
}

// Unlike scale_job_start, the destination is neither marked asynchronous nor linked here; the
// synchronous callers fill it first, then link it.
videosurface_t* new_dest(videosurface_t* surf, videosurface_pixel_format_t fmt, int w, int h, bool alpha)
{
    videosurface_t* d = videosurface_create(fmt, w, h, alpha ? VIDEOSURFACE_FLAG_ALPHA : 0u);
    SM_ASSERT(d);
    videosurface_propagate_metadata(surf, d);
    videosurface_propagate_pane_data(surf, d);
    return d;
}

} // namespace

videosurface_t* ipp_scale(videosurface_t*, int, int)
{
    return nullptr;
}

videosurface_t* scale_half(videosurface_t* surf, int w, int h)
{
    // Width and height must be multiples of 4 so the chroma planes halve exactly too, and w and h
    // must be exact halves; anything else returns nullptr before any surface exists.
    if (surf->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420 || (surf->width & 3) != 0 || (surf->height & 3) != 0 ||
        w != surf->width / 2 || h != surf->height / 2)
        return nullptr;
    return scale_job_start(surf, w, h, half_job, 0, 0);
}

videosurface_t* scale_two_thirds(videosurface_t* surf, int w, int h)
{
    // w and h must be the rounded-down two thirds of the source, and the CPU capability test must
    // pass.
    if (surf->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420 || w != (2 * surf->width) / 3 || h != (2 * surf->height) / 3 ||
        (zq_cpu_get_caps() & 0x210u) == 0)
        return nullptr;
    // Overlay images must scale exactly 3 to 2: a 640-wide overlay asks for w 426, and 1280
    // differs from 1278, so it is rejected.
    if ((surf->metadata.flags & VIDEOSURFACE_METADATA_OVERLAY_IMAGE) &&
        (2 * surf->width != 3 * w || 2 * surf->height != 3 * h))
        return nullptr;
    return scale_job_start(surf, w, h, two_thirds_job, 0, 0);
}

videosurface_t* scale_bilinear(videosurface_t* surf, int w, int h)
{
    if (surf->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return nullptr;
    const bool alpha = videosurface_has_alpha(surf);
    videosurface_t* d = new_dest(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, alpha);
    // Each plane is synced just before it is read, and the derivation link is set only after every
    // plane is written.
    videosurface_sync(surf, VIDEOSURFACE_PLANE_LUMA);
    bilinear_plane(surf->y, surf->width, surf->height, surf->stride_y, d->y, w, h, d->stride_y);
    videosurface_sync(surf, VIDEOSURFACE_PLANE_CHROMA);
    // Halves rounded down; bilinear_plane returns at once when any of them is zero.
    const int sw = surf->width >> 1, sh = surf->height >> 1, dw = w >> 1, dh = h >> 1;
    bilinear_plane(surf->u, sw, sh, surf->stride_uv, d->u, dw, dh, d->stride_uv);
    bilinear_plane(surf->v, sw, sh, surf->stride_uv, d->v, dw, dh, d->stride_uv);
    if (alpha) {
        videosurface_sync(surf, VIDEOSURFACE_PLANE_ALPHA);
        bilinear_plane(surf->alpha, surf->width, surf->height, surf->stride_alpha, d->alpha, w, h, d->stride_alpha);
        bilinear_plane(surf->alpha_uv, sw, sh, surf->stride_alpha_uv, d->alpha_uv, dw, dh, d->stride_alpha_uv);
    }
    videosurface_set_as_derivation(d, surf);
    return d;
}

videosurface_t* scale_point_sample(videosurface_t* surf, int w, int h)
{
    const uint32_t fmt = surf->fmt;
    videosurface_t* d = nullptr;
    // Computed for every format but used only by the YUV420 and NV12/NV21 branches.
    const int sw = surf->width >> 1, sh = surf->height >> 1, dw = w >> 1, dh = h >> 1;
    if (fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
        const bool alpha = videosurface_has_alpha(surf);
        d = new_dest(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, alpha);
        videosurface_sync(surf, VIDEOSURFACE_PLANE_LUMA);
        point_plane(surf->y, surf->width, surf->height, surf->stride_y, d->y, w, h, d->stride_y, true);
        videosurface_sync(surf, VIDEOSURFACE_PLANE_CHROMA);
        // With w or h of 1 the destination chroma is zero-sized, so those planes are skipped.
        if (w > 1 && h > 1) {
            point_plane(surf->u, sw, sh, surf->stride_uv, d->u, dw, dh, d->stride_uv, true);
            point_plane(surf->v, sw, sh, surf->stride_uv, d->v, dw, dh, d->stride_uv, true);
        }
        if (alpha) {
            videosurface_sync(surf, VIDEOSURFACE_PLANE_ALPHA);
            point_plane(surf->alpha, surf->width, surf->height, surf->stride_alpha, d->alpha, w, h, d->stride_alpha,
                        true);
            if (w > 1 && h > 1)
                point_plane(surf->alpha_uv, sw, sh, surf->stride_alpha_uv, d->alpha_uv, dw, dh, d->stride_alpha_uv,
                            true);
        }
    } else if (fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 || fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21) {
        // NV12 and NV21 keep their own format and never get alpha.
        d = new_dest(surf, videosurface_pixel_format_t(fmt), w, h, false);
        videosurface_sync(surf, VIDEOSURFACE_PLANE_LUMA);
        point_plane(surf->y, surf->width, surf->height, surf->stride_y, d->y, w, h, d->stride_y, true);
        videosurface_sync(surf, VIDEOSURFACE_PLANE_CHROMA);
        if (sw > 0 && sh > 0 && dw > 0 && dh > 0) {
            // Interleaved chroma: each step copies one two-byte pair, sampled top-left, unlike the
            // centred luma above.
            const uint32_t xs = (uint32_t(sw) << 16) / uint32_t(dw), ys = (uint32_t(sh) << 16) / uint32_t(dh);
            for (int i = 0; i < dh; i++) {
                const uint8_t* r = surf->uv + int((uint32_t(i) * ys) >> 16) * surf->stride_uv;
                uint8_t* o = d->uv + i * d->stride_uv;
                uint32_t x = 0;
                for (int j = 0; j < dw; j++, x += xs)
                    memcpy(o + 2 * j, r + 2 * (x >> 16), 2);
            }
        }
    } else if (fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32) {
        d = new_dest(surf, VIDEOSURFACE_PIXEL_FORMAT_RGB32, w, h, false);
        // All planes are synced at once and whole 32-bit pixels are copied; stride_rgb counts
        // pixels, since it offsets a uint32_t pointer.
        videosurface_sync(surf, VIDEOSURFACE_PLANE_ALL);
        const uint32_t xs = (uint32_t(surf->width) << 16) / uint32_t(w), ys = (uint32_t(surf->height) << 16) / uint32_t(h);
        for (int i = 0; i < h; i++) {
            const uint32_t* r = surf->rgb32 + int((uint32_t(i) * ys) >> 16) * surf->stride_rgb;
            uint32_t* o = d->rgb32 + i * d->stride_rgb;
            uint32_t x = 0;
            for (int j = 0; j < w; j++, x += xs)
                o[j] = r[x >> 16];
        }
    } else {
        // Other formats return before any surface is created.
        return nullptr;
    }
    videosurface_set_as_derivation(d, surf);
    return d;
}
