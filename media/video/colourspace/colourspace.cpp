// The conversion dispatcher: same format, cached versions, the external hook,
// then the built-in table. Built-in results are recorded as versions of their
// source so that several consumers of one picture convert it once.
#include "media/video/colourspace/colourspace.h"

#include <cstring>

#include "media/video/colourspace/colourspace_assert.h"
#include "media/video/colourspace/colourspace_routines.h"
#include "media/video/layout/layout.h"
#include "media/video/mhint/mhint.h"

namespace {

// Set by videosurface_convert_set_external and tried by each conversion before the built-in
// routines; nullptr means no hook.
videosurface_convert_hook_t g_hook = nullptr;

typedef void (*routine_t)(videosurface_t*, videosurface_t*);

// Routines that wait for the source's luma and chroma rows themselves.
bool waits_itself(routine_t fn)
{
    // For any other routine the dispatcher syncs all of the source's planes before calling it.
    return fn == convert_nv_to_yuv420 || fn == convert_yuv420_to_nv || fn == convert_nvxy_to_nvyx;
}

// Gives the built-in routine for a pair of formats, or nullptr, which makes the conversion return
// nullptr. NV12 and NV21 share routines. Since equal formats return earlier, the NV-to-NV routine
// is reached only for NV12 to NV21 or NV21 to NV12.
routine_t pick(uint32_t from, uint32_t to)
{
    switch (from) {
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        switch (to) {
        case VIDEOSURFACE_PIXEL_FORMAT_RGB32: return convert_yuv420_to_rgb32;
        case VIDEOSURFACE_PIXEL_FORMAT_YUV422: return convert_yuv420_to_yuv422;
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21: return convert_yuv420_to_nv;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB24: return convert_yuv420_to_rgb24;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB565: return convert_yuv420_to_rgb565;
        default: return nullptr;
        }
    case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        switch (to) {
        case VIDEOSURFACE_PIXEL_FORMAT_YUV420: return convert_rgb32_to_yuv420;
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21: return convert_rgb32_to_nv;
        default: return nullptr;
        }
    case VIDEOSURFACE_PIXEL_FORMAT_YUV422:
        switch (to) {
        case VIDEOSURFACE_PIXEL_FORMAT_YUV420: return convert_yuv422_to_yuv420;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB32: return convert_yuv422_to_rgb32;
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21: return convert_yuv422_to_nv;
        default: return nullptr;
        }
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        switch (to) {
        case VIDEOSURFACE_PIXEL_FORMAT_YUV420: return convert_nv_to_yuv420;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB32: return convert_nv_to_rgb32;
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
        case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21: return convert_nvxy_to_nvyx;
        default: return nullptr;
        }
    case VIDEOSURFACE_PIXEL_FORMAT_RGB24:
        return to == VIDEOSURFACE_PIXEL_FORMAT_RGB32 ? convert_rgb24_to_rgb32 : nullptr;
    case VIDEOSURFACE_PIXEL_FORMAT_UYVY:
        return to == VIDEOSURFACE_PIXEL_FORMAT_YUV420 ? convert_uyvy_to_yuv420 : nullptr;
    case VIDEOSURFACE_PIXEL_FORMAT_RGB565:
        switch (to) {
        case VIDEOSURFACE_PIXEL_FORMAT_YUV420: return convert_rgb565_to_yuv420;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB32: return convert_rgb565_to_rgb32;
        default: return nullptr;
        }
    default:
        return nullptr;
    }
}

// Adds a reference to each of the source's mh and layout only where the result has none, so a hook
// result keeps any it already carries.
void inherit_attachments(videosurface_t* src, videosurface_t* dst)
{
    if (src->mh != nullptr && dst->mh == nullptr)
        dst->mh = mhint_reference(src->mh);
    if (src->layout != nullptr && dst->layout == nullptr)
        dst->layout = layout_info_reference(src->layout);
}

} // namespace

videosurface_t* ipp_videosurface_convert(videosurface_t*, videosurface_pixel_format_t)
{
    return nullptr;
}

// Replaces any earlier hook; passing nullptr turns hooks off.
void videosurface_convert_set_external(videosurface_convert_hook_t fn)
{
    g_hook = fn;
}

// Same format returns a new reference to surf. A cached version must match size, format and view
// type. A hook result is returned without being recorded as a version, so a later call asks the
// hook again. A built-in result is recorded, and the next request for that format finds it in the
// cache.
videosurface_t* videosurface_convert(videosurface_t* surf, videosurface_pixel_format_t target)
{
    videosurface_validate(surf);
    if (surf->fmt == target)
        return videosurface_reference(surf);
    videosurface_t* cached =
        videosurface_find_version(surf, surf->width, surf->height, target, surf->metadata.view_type);
    if (cached != nullptr)
        return cached;
    if (g_hook != nullptr) {
        videosurface_t* r = g_hook(surf, target);
        if (r != nullptr) {
            inherit_attachments(surf, r);
            return r;
        }
    }
    // Only RGB32 to YUV420 may take a source with alpha, and it keeps the alpha flag on the
    // result; every other route asserts that the source has none.
    const bool alpha_allowed = surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32 && target == VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    if (!alpha_allowed)
        CS_ASSERT_TEXT(!videosurface_has_alpha(surf), "!videosurface_has_alpha(surf)");

    videosurface_t* d = ipp_videosurface_convert(surf, target);
    if (d == nullptr) {
        const routine_t fn = pick(surf->fmt, target);
        if (fn == nullptr)
            return nullptr;
        int w = surf->width, h = surf->height;
        // This routine gets even dimensions, for example 641x481 becomes 640x480, so its result
        // can be smaller than the source.
        if (fn == convert_rgb565_to_yuv420) {
            w &= ~1;
            h &= ~1;
        }
        const uint32_t flags = alpha_allowed && videosurface_has_alpha(surf) ? VIDEOSURFACE_FLAG_ALPHA : 0u;
        d = videosurface_create(target, w, h, flags);
        if (d == nullptr)
            return nullptr;
        // Metadata and pane data are copied onto the new surface before any pixels are written.
        videosurface_propagate_metadata(surf, d);
        videosurface_propagate_pane_data(surf, d);
        if (!waits_itself(fn))
            videosurface_sync(surf, VIDEOSURFACE_PLANE_ALL);
        fn(surf, d);
    }
    // Attachments and the derivation link are set for built-in results only; the hook path has
    // already returned.
    inherit_attachments(surf, d);
    videosurface_set_as_derivation(d, surf);
    return d;
}

// Copies into a new YUV420 surface row by row, so the source strides may differ from the
// surface's. Chroma gets height / 2 rows of width / 2 bytes, for example 5 rows give 2, and a
// height of 1 copies no chroma.
videosurface_t* videosurface_create_from_raw(int width, int height, uint8_t* y, uint8_t* u, uint8_t* v, int stride_y,
                                             int stride_u, int stride_v, uint64_t* meta64, uint32_t* meta32, bool)
{
    videosurface_t* ret = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, width, height, 0);
    CS_ASSERT(ret);
    if (meta64 != nullptr)
        ret->metadata.producer_a64 = *meta64;
    if (meta32 != nullptr)
        ret->metadata.producer_a32 = *meta32;
    for (int r = 0; r < height; r++)
        memcpy(ret->y + r * ret->stride_y, y + r * stride_y, size_t(width));
    if (height > 1) {
        for (int r = 0; r < height / 2; r++) {
            memcpy(ret->u + r * ret->stride_uv, u + r * stride_u, size_t(width / 2));
            memcpy(ret->v + r * ret->stride_uv, v + r * stride_v, size_t(width / 2));
        }
    }
    return ret;
}

videosurface_t* videosurface_create_from_raw_rgb(int width, int height, const uint32_t* pixels, int stride,
                                                 bool alpha, uint64_t* meta64, uint32_t* meta32)
{
    videosurface_t* ret =
        videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, width, height, alpha ? VIDEOSURFACE_FLAG_ALPHA : 0u);
    CS_ASSERT(ret);
    if (meta64 != nullptr)
        ret->metadata.producer_a64 = *meta64;
    if (meta32 != nullptr)
        ret->metadata.producer_a32 = *meta32;
    // stride counts uint32_t pixels, not bytes, because it is added to a uint32_t pointer; each
    // row copies width x 4 bytes.
    for (int r = 0; r < height; r++)
        memcpy(ret->rgb32 + r * ret->stride_rgb, pixels + r * stride, size_t(width) * 4);
    return ret;
}
