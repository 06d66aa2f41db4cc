// Clip steps of fills and copies. All arithmetic stays on the 16-bit fields:
// surfaces are at most 4096 x 4096, so every sum fits.
#include <algorithm>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/video/surface_draw/surface_geometry.h"
#include "media/video/videosurface/videosurface.h"

// Same pattern as the other assert macros: on failure it reports the expression, a fixed path, the
// line and the function.
#define VU_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/videoutils/videoutils", __LINE__, __PRETTY_FUNCTION__))

namespace {

// Narrows int results back into the 16-bit rectangle fields.
int16_t s16(int v)
{
    return int16_t(v);
}

} // namespace

// Only asserts and never modifies anything. An empty rectangle passes wherever it lies; otherwise
// it must lie in the surface and, when clip is given, in the clip.
void videosurface_validate_set_window(int surf_width, int surf_height, videosurface_rectangle_t* set_rect,
                                      videosurface_rectangle_t* clip_rect)
{
    VU_ASSERT(set_rect->w>=0);
    VU_ASSERT(set_rect->h>=0);
    if (set_rect->w == 0 || set_rect->h == 0)
        return;
    VU_ASSERT(set_rect->x>=0 && set_rect->x+set_rect->w<=surf_width);
    VU_ASSERT(set_rect->y>=0 && set_rect->y+set_rect->h<=surf_height);
    if (clip_rect != nullptr) {
        VU_ASSERT(set_rect->x>=clip_rect->x && set_rect->x+set_rect->w<=clip_rect->x+clip_rect->w);
        VU_ASSERT(set_rect->y>=clip_rect->y && set_rect->y+set_rect->h<=clip_rect->y+clip_rect->h);
    }
}

void videosurface_clip_set_window(int surf_width, int surf_height, videosurface_rectangle_t* r,
                                  videosurface_rectangle_t* clip)
{
    // d is how far the rectangle starts left of 0. x = -5 with w = 20 becomes x = 0 with w = 15,
    // and w is then cut to surf_width - x.
    int d = std::max(0, -r->x);
    r->x = s16(r->x + d);
    r->w = s16(std::min(surf_width - r->x, r->w - d));
    d = std::max(0, -r->y);
    r->y = s16(r->y + d);
    r->h = s16(std::min(surf_height - r->y, r->h - d));
    if (clip != nullptr) {
        // Intersects with clip. Clip x = 10, w = 50 and r x = 0, w = 100 give c = 10, x = 10, and
        // w = min(90, 10 + 50 - 10) = 50.
        int c = std::max(0, clip->x - r->x);
        r->x = s16(r->x + c);
        r->w = s16(std::min(r->w - c, clip->x + clip->w - r->x));
        c = std::max(0, clip->y - r->y);
        r->y = s16(r->y + c);
        r->h = s16(std::min(r->h - c, clip->y + clip->h - r->y));
    }
    // A rectangle wholly outside gets a negative size here, which becomes 0. Empty results skip
    // validation.
    r->w = s16(std::max<int>(r->w, 0));
    r->h = s16(std::max<int>(r->h, 0));
    if (r->w == 0 || r->h == 0)
        return;
    videosurface_validate_set_window(surf_width, surf_height, r, clip);
}

void videosurface_validate_copy_window(int dst_width, int dst_height, videosurface_coordinates_t* dst_coords,
                                       videosurface_t* src, videosurface_rectangle_t* src_rect,
                                       videosurface_rectangle_t* dst_clip)
{
    VU_ASSERT(src_rect->w>=0);
    VU_ASSERT(src_rect->h>=0);
    if (src_rect->w == 0 || src_rect->h == 0)
        return;
    VU_ASSERT(src_rect->x>=0 && src_rect->x+src_rect->w<=src->width);
    VU_ASSERT(src_rect->y>=0 && src_rect->y+src_rect->h<=src->height);
    VU_ASSERT(dst_coords->x>=0 && dst_coords->x+src_rect->w<=dst_width);
    VU_ASSERT(dst_coords->y>=0 && dst_coords->y+src_rect->h<=dst_height);
    if (dst_clip != nullptr) {
        VU_ASSERT(dst_coords->x>=dst_clip->x && dst_coords->x+src_rect->w<=dst_clip->x+dst_clip->w);
        VU_ASSERT(dst_coords->y>=dst_clip->y && dst_coords->y+src_rect->h<=dst_clip->y+dst_clip->h);
    }
}

void videosurface_clip_copy_window(int dst_width, int dst_height, videosurface_coordinates_t* dc, videosurface_t* src,
                                   videosurface_rectangle_t* sr, videosurface_rectangle_t* clip)
{
    // Source edge, destination edge, then the far sides; x then y.
    int a = std::max(0, -sr->x);
    // Source and destination move together to keep pixels paired. sr.x = -3, dc.x = 10 and w = 20
    // become sr.x = 0, dc.x = 13 and w = 17.
    dc->x = s16(dc->x + a), sr->x = s16(sr->x + a), sr->w = s16(sr->w - a);
    int c = std::max(0, -dc->x);
    dc->x = s16(dc->x + c), sr->x = s16(sr->x + c), sr->w = s16(sr->w - c);
    // The far sides are bounded by the source width, then the destination width.
    sr->w = s16(std::min(int(sr->w), src->width - sr->x));
    sr->w = s16(std::min(int(sr->w), dst_width - dc->x));
    a = std::max(0, -sr->y);
    dc->y = s16(dc->y + a), sr->y = s16(sr->y + a), sr->h = s16(sr->h - a);
    c = std::max(0, -dc->y);
    dc->y = s16(dc->y + c), sr->y = s16(sr->y + c), sr->h = s16(sr->h - c);
    sr->h = s16(std::min(int(sr->h), src->height - sr->y));
    sr->h = s16(std::min(int(sr->h), dst_height - dc->y));
    if (clip != nullptr) {
        // The clip is in destination coordinates; moving past its left edge moves the source start
        // by the same amount.
        int r = std::max(0, clip->x - dc->x);
        dc->x = s16(dc->x + r), sr->x = s16(sr->x + r);
        sr->w = s16(std::min(sr->w - r, clip->x + clip->w - dc->x));
        r = std::max(0, clip->y - dc->y);
        dc->y = s16(dc->y + r), sr->y = s16(sr->y + r);
        sr->h = s16(std::min(sr->h - r, clip->y + clip->h - dc->y));
    }
    // Negative sizes become 0. Validation always runs and returns at once for an empty result.
    sr->w = s16(std::max<int>(sr->w, 0));
    sr->h = s16(std::max<int>(sr->h, 0));
    videosurface_validate_copy_window(dst_width, dst_height, dc, src, sr, clip);
}

void videosurface_check_rectangle_alignment(videosurface_rectangle_t rect, int alignment)
{
    // The mask alignment - 1 assumes a power of two. With alignment 2, any odd x, y, w or h fails;
    // with alignment 1, the mask is 0 and every value passes.
    if (((rect.x | rect.y | rect.w | rect.h) & (alignment - 1)) != 0)
        zq_fatal_assert_fail("0", "media/video/videoutils/videoutils", __LINE__, __PRETTY_FUNCTION__);
}

void videosurface_check_coordinate_alignment(videosurface_coordinates_t coords, int alignment)
{
    if (((coords.x | coords.y) & (alignment - 1)) != 0)
        zq_fatal_assert_fail("0", "media/video/videoutils/videoutils", __LINE__, __PRETTY_FUNCTION__);
}

void clip_copy_rects(videosurface_rectangle_t& window, videosurface_rectangle_t& src_rect,
                     videosurface_rectangle_t& mask_rect, videosurface_coordinates_t& offset)
{
    // A negative offset advances both the source and the mask by the same amount and shrinks them,
    // then zeroes the offset.
    if (offset.x < 0) {
        const int d = -offset.x;
        src_rect.x = s16(src_rect.x + d), mask_rect.x = s16(mask_rect.x + d);
        src_rect.w = s16(src_rect.w - d), mask_rect.w = s16(mask_rect.w - d);
        offset.x = 0;
    }
    if (offset.y < 0) {
        const int d = -offset.y;
        src_rect.y = s16(src_rect.y + d), mask_rect.y = s16(mask_rect.y + d);
        src_rect.h = s16(src_rect.h - d), mask_rect.h = s16(mask_rect.h - d);
        offset.y = 0;
    }
    // Only the window's far edges bound the sizes here; each size is cut to window end minus start
    // minus offset.
    src_rect.h = s16(std::min(int(src_rect.h), window.y + window.h - src_rect.y - offset.y));
    src_rect.w = s16(std::min(int(src_rect.w), window.x + window.w - src_rect.x - offset.x));
    mask_rect.h = s16(std::min(int(mask_rect.h), window.y + window.h - mask_rect.y - offset.y));
    mask_rect.w = s16(std::min(int(mask_rect.w), window.x + window.w - mask_rect.x - offset.x));
}
