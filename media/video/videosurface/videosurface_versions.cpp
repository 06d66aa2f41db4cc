// Pictures made from pictures: the cache of derived versions on an original,
// views sharing pixel memory, crops and pane extraction, and the metadata,
// pane data and passthrough identification carried from source to result.
#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/layout/layout.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface_internal.h"

namespace {

std::atomic<videosurface_crop_hook_t> g_crop_hook{nullptr};

videosurface_t* original_of(videosurface_t* s)
{
    // Cached versions point at their original; an original has no derived_from, so it is returned
    // as is.
    return s->derived_from != nullptr ? s->derived_from : s;
}

bool invalid_for_use(videosurface_t* s)
{
    return (vs_sflags(s) & SFLAG_INVALID_FOR_USE) != 0;
}

// The first of the original and its cached versions that matches; one more reference.
template <typename Match>
videosurface_t* find(videosurface_t* s, Match match)
{
    // Holding s's lock and its original's keeps the derivees list stable while scanning; the
    // original is tried first, then each derivee slot in order, skipping surfaces flagged invalid
    // for use.
    vs_lock_surface(s);
    videosurface_t* o = original_of(s);
    videosurface_t* found = nullptr;
    if (match(o) && !invalid_for_use(o)) {
        found = o;
    } else {
        for (videosurface_t* d : o->derivees) {
            if (d != nullptr && match(d) && !invalid_for_use(d)) {
                found = d;
                break;
            }
        }
    }
    if (found != nullptr) {
        VS_ASSERT_TEXT(found->strong_reference_count != 0, "cand->strong_reference_count!=0");
        // The caller owns this extra reference and must release it; taking it before unlocking
        // keeps the match alive in between.
        __atomic_fetch_add(&found->strong_reference_count, 1, __ATOMIC_RELAXED);
    }
    vs_unlock_surface(s);
    return found;
}

int round_down_even(int v)
{
    // Clears the low bit, so 7 gives 6 and 6 stays 6.
    return v & ~1;
}

// Passthrough fields live on the root of the chain: shared owner first, then original.
videosurface_t* passthrough_root_step(videosurface_t* s)
{
    return s->shared_derived_from != nullptr ? s->shared_derived_from : s->derived_from;
}

} // namespace

// Registers d as a cached version of s's original in the first free derivees slot. Nothing happens
// if d already has an original, if d is the original, if the original disallows versions or if no
// slot is free. On success the original gains a weak count and d an extra strong reference held by
// the slot.
void videosurface_set_as_derivation(videosurface_t* d, videosurface_t* s)
{
    if (d == nullptr || d == s)
        return;
    VS_ASSERT_TEXT(d->strong_reference_count != 0, "surf->strong_reference_count!=0");
    if (d->derived_from != nullptr)
        return;
    vs_lock_surface(s);
    videosurface_t* o = original_of(s);
    VS_ASSERT_TEXT(o->derived_from == nullptr, "original->derived_from==0");
    vs_unlock_surface(s);
    if (d == o)
        return;
    // Locks version then original, the same order as vs_lock_surface, and records the parent lock
    // while both are held.
    zq_lock(&d->lock);
    zq_lock(&o->lock);
    d->locked_parent_lock = &o->lock;
    // derived_from is tested again under the locks because another thread may have attached d
    // since the first test.
    if (o->derived_allowed && d->derived_from == nullptr) {
        for (videosurface_t*& slot : o->derivees) {
            if (slot == nullptr) {
                slot = d;
                o->weak_reference_count++;
                d->derived_from = o;
                __atomic_fetch_add(&d->strong_reference_count, 1, __ATOMIC_RELAXED);
                break;
            }
        }
    }
    d->locked_parent_lock = nullptr;
    zq_unlock(&o->lock);
    zq_unlock(&d->lock);
}

// Adds d under view only when no current version of s already carries that view; s's own derivees
// are scanned, not its original's.
void videosurface_set_as_derived_view_type(videosurface_t* d, videosurface_view_type_t view, videosurface_t* s)
{
    if (d == nullptr || s == nullptr)
        return;
    zq_lock(&s->lock);
    bool present = false;
    for (videosurface_t* v : s->derivees)
        present = present || (v != nullptr && v->metadata.view_type == view);
    zq_unlock(&s->lock);
    if (present)
        return;
    d->metadata.view_type = view;
    d->metadata.view_type_valid = 1;
    videosurface_set_as_derivation(d, s);
}

// Matches on size, format and view type; the result carries a reference the caller releases, or is
// null.
videosurface_t* videosurface_find_version(videosurface_t* s, int width, int height, videosurface_pixel_format_t fmt,
                                          videosurface_view_type_t view)
{
    return find(s, [&](videosurface_t* c) {
        return c->width == width && c->height == height && c->fmt == fmt && c->metadata.view_type == view;
    });
}

videosurface_t* videosurface_find_version_by_view_type(videosurface_t* s, videosurface_view_type_t view,
                                                       videosurface_pixel_format_t fmt)
{
    return find(s, [&](videosurface_t* c) {
        // Unlike videosurface_find_version, the view type must also be marked valid, so surfaces
        // whose metadata was only propagated are not matched.
        return c->fmt == fmt && c->metadata.view_type == view && c->metadata.view_type_valid;
    });
}

void videosurface_disallow_derived_surfaces(videosurface_t* s)
{
    s->derived_allowed = 0;
}

// Makes a new record pointing at the same pixel memory as s without owning it (mem is null) and
// keeps a reference on the root shared owner so those pixels stay alive. It takes its own
// references on mh, layout and pane data.
videosurface_t* videosurface_derived_copy(videosurface_t* s)
{
    if (s == nullptr)
        return nullptr;
    videosurface_t* orig = s->shared_derived_from != nullptr ? s->shared_derived_from : s;
    VS_ASSERT(!orig->shared_derived_from);
    videosurface_t* to_copy = s;
    VS_ASSERT((to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420) ||(to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_RGB32) ||(to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV422) ||(to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12) ||(to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU) ||(to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21) ||(to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_RGB565) ||(to_copy->fmt==VIDEOSURFACE_PIXEL_FORMAT_OPENGL_TEXTURE));
    VS_ASSERT(to_copy->fmt==orig->fmt);
    videosurface_t* d = vs_allocate_structure();
    if (d == nullptr)
        return nullptr;
    d->fmt = s->fmt;
    d->width = s->width;
    d->height = s->height;
    d->buffer_width = s->buffer_width;
    d->buffer_height = s->buffer_height;
    d->crop_x = s->crop_x;
    d->crop_y = s->crop_y;
    d->y = s->y;
    d->u = s->u;
    d->v = s->v;
    d->uv = s->uv;
    d->rgb32 = s->rgb32;
    d->rgb565 = s->rgb565;
    d->stride_y = s->stride_y;
    d->stride_uv = s->stride_uv;
    d->stride_rgb = s->stride_rgb;
    d->yuv422 = s->yuv422;
    d->stride_yuv422 = s->stride_yuv422;
    d->has_alpha = s->has_alpha;
    d->alpha = s->alpha;
    d->stride_alpha = s->stride_alpha;
    d->alpha_uv = s->alpha_uv;
    d->stride_alpha_uv = s->stride_alpha_uv;
    d->metadata = s->metadata;
    // Emptied before vs_copy_metadata_arrays fills them from s's metadata.
    d->metadata.regions = {};
    d->metadata.camera_metadata = {};
    vs_copy_metadata_arrays(&d->metadata, &s->metadata);
    d->sflags = SFLAG_OK;
    d->derived_allowed = 1;
    d->marker = VIDEOSURFACE_MARKER_VALUE;
    d->marker2 = VIDEOSURFACE_MARKER_VALUE;
    d->strong_reference_count = 1;
    d->mem = nullptr;
    d->mh = mhint_reference(s->mh);
    d->layout = s->layout != nullptr ? layout_info_reference(s->layout) : nullptr;
    d->pane_data = s->pane_data != nullptr ? zq_media_control_container_reference(s->pane_data) : nullptr;
    // A view of a view still points at the first owner, so chains stay one level deep; the
    // assertion above checks that owner has none.
    d->shared_derived_from = videosurface_reference(orig);
    return d;
}

// Returns s itself when the caller holds the only reference; otherwise hands back a fresh derived
// copy and drops the caller's reference to s, so only the returned pointer may be used afterwards.
// Null comes back if the copy cannot be allocated.
videosurface_t* videosurface_make_metadata_mutable(videosurface_t* s)
{
    if (s == nullptr)
        return nullptr;
    vs_lock_surface(s);
    const int32_t holders = s->strong_reference_count + s->weak_reference_count;
    vs_unlock_surface(s);
    if (holders == 1)
        return s;
    videosurface_t* copy = videosurface_derived_copy(s);
    videosurface_destroy(s);
    return copy;
}

// Rejects empty windows, windows over 4096 on non-RAW formats and offsets that would split chroma
// samples. YUV420 needs even x and y but allows odd sizes, RGB and greyscale accept any, other
// non-RAW formats need all four even. The end is summed in 64 bits so x + width cannot overflow.
bool videosurface_validate_crop_window(videosurface_t* s, int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_RAW) {
        if (width > 4096 || height > 4096)
            return false;
        switch (s->fmt) {
        case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
            if ((x & 1) || (y & 1))
                return false;
            break;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB32:
        case VIDEOSURFACE_PIXEL_FORMAT_RGB24:
        case VIDEOSURFACE_PIXEL_FORMAT_RGB565:
        case VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE:
            break;
        default:
            if ((width & 1) || (height & 1) || (x & 1) || (y & 1))
                return false;
        }
    }
    if (x < 0 || y < 0)
        return false;
    return int64_t(x) + width <= s->width && int64_t(y) + height <= s->height;
}

void videosurface_crop_set_external(videosurface_crop_hook_t hook)
{
    g_crop_hook.store(hook);
}

videosurface_t* videosurface_crop(videosurface_t* s, int x, int y, int width, int height)
{
    // A full-size window is just another reference to s.
    if (x == 0 && y == 0 && width == s->width && height == s->height)
        return videosurface_reference(s);
    videosurface_crop_hook_t hook = g_crop_hook.load();
    // An installed hook gets the first chance; a null result falls back to the built-in crop.
    if (hook != nullptr) {
        videosurface_t* r = hook(s, x, y, width, height);
        if (r != nullptr)
            return r;
    }
    if (s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU)
        return nullptr;
    VS_ASSERT((s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420) ||(s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV422) ||(s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12) ||(s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21) ||(s->fmt==VIDEOSURFACE_PIXEL_FORMAT_OPENGL_TEXTURE));
    zq_media_assertf(videosurface_validate_crop_window(s, x, y, width, height),
                     "videosurface_crop: bad window %dx%d at %d,%d for %s %dx%d surf %p", width, height, x, y,
                     videosurface_pixel_format_name(videosurface_pixel_format_t(s->fmt)), s->width, s->height,
                     static_cast<void*>(s));
    videosurface_t* d = videosurface_derived_copy(s);
    if (d == nullptr)
        return nullptr;
    switch (s->fmt) {
    case VIDEOSURFACE_PIXEL_FORMAT_YUV420:
        // Moves the plane pointers to the window's start; YUV420 chroma is half resolution, so x =
        // 6, y = 4 moves U and V by 3 samples and 2 rows.
        d->y += x + y * d->stride_y;
        d->u += x / 2 + (y / 2) * d->stride_uv;
        d->v += x / 2 + (y / 2) * d->stride_uv;
        // Only YUV420 views keep the pad.
        d->pad = s->pad;
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV422:
        // Packed 4:2:2 stores two pixels in 4 bytes, so x = 6 moves 12 bytes.
        d->yuv422 += y * d->stride_yuv422 + (x / 2) * 4;
        break;
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12:
    case VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21:
        d->y += x + y * d->stride_y;
        // Interleaved chroma has one U,V pair per two luma columns, so an even x equals the byte
        // offset: x = 6 starts at pair 3.
        d->uv += (y / 2) * d->stride_uv + round_down_even(x);
        break;
    default:
        break;
    }
    // Offsets add up, so a crop of a crop records its position in the first picture.
    d->crop_x += x;
    d->crop_y += y;
    d->width = width;
    d->height = height;
    // A guessed aspect ratio is guessed again for the new size.
    if (s->metadata.flags & VIDEOSURFACE_METADATA_PAR_GUESSED)
        d->metadata.par = guess_par_from_size(width, height);
    return d;
}

// Shrinks the window to even bounds inside the picture instead of asserting: the start rounds up
// to even and the end down. For x = 3 and width 10 the window becomes x = 4, width 8; a negative
// start becomes 0, an end past the picture is clamped, and an empty result gives null.
videosurface_t* videosurface_safe_crop(videosurface_t* s, int x, int y, int width, int height)
{
    if (s == nullptr)
        return nullptr;
    if (x == 0 && y == 0 && width == s->width && height == s->height)
        return videosurface_reference(s);
    if (s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU)
        return nullptr;
    const int64_t x0 = int64_t(x) + 1 < 0 ? 0 : round_down_even(x + 1);
    int64_t x1 = (int64_t(x) + width) & ~int64_t(1);
    x1 = x1 > s->width ? s->width : x1;
    const int64_t y0 = int64_t(y) + 1 < 0 ? 0 : round_down_even(y + 1);
    int64_t y1 = (int64_t(y) + height) & ~int64_t(1);
    y1 = y1 > s->height ? s->height : y1;
    const int64_t w = x1 < x0 ? 0 : x1 - x0;
    const int64_t h = y1 < y0 ? 0 : y1 - y0;
    if (w <= 0 || h <= 0)
        return nullptr;
    return videosurface_crop(s, int(x0), int(y0), int(w), int(h));
}

// Copies pixels into a new YUV420 surface instead of sharing memory; other formats return null
// after the bounds assertion.
videosurface_t* videosurface_crop_with_copy(videosurface_t* s, int x, int y, int width, int height)
{
    if (s == nullptr)
        return nullptr;
    VS_ASSERT_TEXT(x >= 0 && y >= 0 && int64_t(x) + width <= s->width && int64_t(y) + height <= s->height,
                   "x >= 0 && y >= 0 && x+w <= surf->width && y+h <= surf->height");
    if (x == 0 && y == 0 && width == s->width && height == s->height)
        return videosurface_reference(s);
    if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420)
        return nullptr;
    videosurface_t* d = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, width, height, 0);
    if (d == nullptr)
        return nullptr;
    for (int r = 0; r < height; r++)
        memcpy(d->y + r * d->stride_y, s->y + (y + r) * s->stride_y + x, size_t(width));
    // Chroma width rounds up, so an odd width of 9 copies 5 samples per row.
    const int cw = (width + 1) / 2;
    for (int r = 0; r < (height + 1) / 2; r++) {
        memcpy(d->u + r * d->stride_uv, s->u + (y / 2 + r) * s->stride_uv + x / 2, size_t(cw));
        memcpy(d->v + r * d->stride_uv, s->v + (y / 2 + r) * s->stride_uv + x / 2, size_t(cw));
    }
    // Metadata and the passthrough id follow the pixels; pane data and layout are not attached
    // here.
    videosurface_propagate_metadata(s, d);
    return d;
}

// Looks up the pane for uid and stream_index in the surface's layout and returns a crop, or a
// reference for a full-frame pane, storing the pane's flag word through pane_word when given.
// Returns null when there is no layout, no matching pane or the crop fails.
videosurface_t* videosurface_extract_pane(videosurface_t* s, uint32_t uid, uint32_t stream_index, uint32_t* pane_word)
{
    layout_info_t* li = s->layout;
    if (li == nullptr || li->num_panes == 0)
        return nullptr;
    const layout_pane_t* pane = nullptr;
    // Bounded by both the pane count and the capacity.
    for (int i = 0; i < li->num_panes && i < li->max_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        // Gathers flag bits 11, 12 and 13 into bits 0 to 2 and bit 4 into bit 3, so flags with
        // bits 11 and 4 set give index 9.
        const uint32_t index = ((p.flags >> 11) & 1) | (((p.flags >> 12) & 1) << 1) | (((p.flags >> 13) & 1) << 2) |
                               (((p.flags >> 4) & 1) << 3);
        if (p.uid == uid && index == stream_index) {
            pane = &p;
            break;
        }
    }
    if (pane == nullptr)
        return nullptr;
    if (pane_word != nullptr)
        *pane_word = pane->flags;
    videosurface_t* crop;
    if (pane->x == 0 && pane->y == 0 && pane->w == s->width && pane->h == s->height)
        crop = videosurface_reference(s);
    else
        crop = videosurface_safe_crop(s, pane->x, pane->y, pane->w, pane->h);
    if (crop == nullptr)
        return nullptr;
    // With this flag the pane's recorded source size replaces original_width and original_height
    // on the crop.
    if (pane->flags & LAYOUT_PANE_FLAG_SOURCE_GEOMETRY) {
        crop->metadata.original_width = pane->orig_w;
        crop->metadata.original_height = pane->orig_h;
    }
    if (crop->pane_data != nullptr) {
        // The whole picture is the pane: filter on a record of our own, so
        // the surface other holders read keeps its pane data.
        if (crop == s)
            crop = videosurface_make_metadata_mutable(crop);
        if (crop == nullptr)
            return nullptr;
        zq_media_control_container* old = crop->pane_data;
        // The filtered container built for uid takes the old one's place, and the crop's reference
        // to the old one is then released.
        crop->pane_data = zq_media_control_container_filter(old, uid);
        zq_media_control_container_destroy(old);
    }
    return crop;
}

// Walks from s towards its sources, preferring derived_from over shared_derived_from at each step,
// and returns the first non-zero id unless a surface on the way disallows passthrough; each
// surface is locked only while read. Otherwise 0 is returned and the stopping surface's reasons,
// or 0x40 when it has none, are ORed into reasons rather than overwriting it.
uint64_t videosurface_get_passthrough_id(videosurface_t* s, uint64_t* timestamp, bool* flag, uint32_t* reasons)
{
    if (s == nullptr)
        return 0;
    videosurface_t* c = s;
    while (true) {
        vs_lock_surface(c);
        const bool suppressed = (c->metadata.flags & VIDEOSURFACE_METADATA_NO_PASSTHROUGH) != 0;
        const uint64_t id = c->passthrough_id;
        const uint64_t ts = c->passthrough_timestamp;
        const bool f = c->passthrough_flag != 0;
        const uint32_t why = c->passthrough_reasons;
        videosurface_t* next = c->derived_from != nullptr ? c->derived_from : c->shared_derived_from;
        vs_unlock_surface(c);
        if (!suppressed && id != 0) {
            if (timestamp != nullptr)
                *timestamp = ts;
            if (flag != nullptr)
                *flag = f;
            return id;
        }
        if (suppressed || next == nullptr) {
            if (reasons != nullptr)
                *reasons |= why != 0 ? why : 0x40u;
            return 0;
        }
        c = next;
    }
}

// Climbs to the root, shared owner first and then original, and records the id there. The first id
// wins: a later call with the same id only adds reasons and one with a different id is ignored.
void videosurface_set_passthrough_id(videosurface_t* s, uint64_t id, uint64_t timestamp, bool flag, uint32_t reasons)
{
    if (s == nullptr)
        return;
    videosurface_t* c = s;
    while (true) {
        vs_lock_surface(c);
        videosurface_t* next = passthrough_root_step(c);
        if (next == nullptr) {
            if (c->passthrough_id == 0) {
                c->passthrough_reasons |= reasons;
                c->passthrough_flag = flag ? 1 : 0;
                c->passthrough_id = id;
                c->passthrough_timestamp = timestamp;
            } else if (c->passthrough_id == id) {
                c->passthrough_reasons |= reasons;
            }
            vs_unlock_surface(c);
            return;
        }
        vs_unlock_surface(c);
        c = next;
    }
}

void videosurface_propagate_passthrough_id(videosurface_t* src, videosurface_t* dst, bool copy_flag)
{
    uint64_t ts = 0;
    bool flag = false;
    uint32_t reasons = 0;
    const uint64_t id = videosurface_get_passthrough_id(src, &ts, &flag, &reasons);
    // The timestamp is zeroed when no id was found and the flag passed only when copy_flag is set;
    // reasons gathered during the lookup are recorded either way.
    videosurface_set_passthrough_id(dst, id, id != 0 ? ts : 0, copy_flag ? flag : false, reasons);
}

// Copies the listed fields from src to dst one by one, then the passthrough id; dst's region and
// camera arrays are refilled from src rather than assigned.
void videosurface_propagate_metadata(videosurface_t* src, videosurface_t* dst)
{
    if (src == nullptr || dst == nullptr)
        return;
    const videosurface_metadata& s = src->metadata;
    videosurface_metadata& d = dst->metadata;
    d.timestamp = s.timestamp;
    d.source_creation_time = s.source_creation_time;
    d.ntp_time = s.ntp_time;
    d.producer_u64[0] = s.producer_u64[0];
    d.producer_u64[1] = s.producer_u64[1];
    d.producer_a32 = s.producer_a32;
    d.producer_a64 = s.producer_a64;
    d.producer_b32 = s.producer_b32;
    d.ssrc = s.ssrc;
    d.word_count = s.word_count;
    // Bounded by the array size as well as word_count, so a larger count copies at most
    // VIDEOSURFACE_METADATA_WORDS words.
    for (int i = 0; i < s.word_count && i < VIDEOSURFACE_METADATA_WORDS; i++)
        d.words[i] = s.words[i];
    d.flags = s.flags;
    d.producer_c32[0] = s.producer_c32[0];
    d.producer_c32[1] = s.producer_c32[1];
    d.original_width = s.original_width;
    d.original_height = s.original_height;
    d.producer_d32 = s.producer_d32;
    d.original_par = s.original_par;
    d.producer_f32 = s.producer_f32;
    d.frame_duration = s.frame_duration;
    for (int i = 0; i < 3; i++)
        d.producer_g32[i] = s.producer_g32[i];
    d.producer_h8 = s.producer_h8;
    d.virtual_id_length = s.virtual_id_length;
    for (int i = 0; i < s.virtual_id_length && i < 4; i++)
        d.virtual_id[i] = s.virtual_id[i];
    d.par = s.par;
    d.producer_k32 = s.producer_k32;
    d.producer_l8 = s.producer_l8;
    d.producer_m16[0] = s.producer_m16[0];
    d.producer_m16[1] = s.producer_m16[1];
    d.producer_q64 = s.producer_q64;
    d.producer_r16 = s.producer_r16;
    d.producer_s32 = s.producer_s32;
    memcpy(d.producer_t8, s.producer_t8, sizeof(d.producer_t8));
    d.producer_u32 = s.producer_u32;
    d.producer_v64 = s.producer_v64;
    d.producer_w32 = s.producer_w32;
    // Rebuilt by appending each source item, and skipped when src and dst share metadata, since
    // clearing d would empty s.
    if (&d != &s) {
        d.regions.count = 0;
        for (uint32_t i = 0; i < s.regions.count; i++)
            videosurface_region_array_append(&d.regions, &s.regions.items[i]);
    }
    videosurface_propagate_passthrough_id(src, dst, true);
    d.producer_x8 = s.producer_x8;
    d.producer_z8 = s.producer_z8;
    d.view_type = s.view_type;
    // Cleared so dst is not returned by videosurface_find_version_by_view_type until
    // videosurface_set_as_derived_view_type marks it.
    d.view_type_valid = 0;
    if (&d != &s) {
        d.camera_metadata.count = 0;
        for (uint32_t i = 0; i < s.camera_metadata.count; i++)
            videosurface_camera_metadata_append(&d.camera_metadata, &s.camera_metadata.items[i]);
    }
    memcpy(d.producer_bb8, s.producer_bb8, sizeof(d.producer_bb8));
    d.producer_cc32 = s.producer_cc32;
    d.producer_dd8 = s.producer_dd8;
}

void videosurface_propagate_pane_data(videosurface_t* src, videosurface_t* dst)
{
    if (src == nullptr || dst == nullptr)
        return;
    videosurface_t* d = dst;
    // dst must not already hold pane data; it gets its own reference on src's container.
    VS_ASSERT(d->pane_data==0);
    d->pane_data = src->pane_data != nullptr ? zq_media_control_container_reference(src->pane_data) : nullptr;
}

void videosurface_propagate_latency_tracer(videosurface_t*, videosurface_t*) {}

void videosurface_latency_trace(videosurface_t*, uint32_t, uint32_t) {}

void videosurface_set_source_creation_time(videosurface_t* s, uint64_t time_90khz)
{
    if (s == nullptr)
        return;
    // The flag records that source_creation_time holds a set value, given in 90 kHz ticks.
    s->metadata.flags |= VIDEOSURFACE_SOURCE_CREATION_TIME_SET;
    s->metadata.source_creation_time = time_90khz;
}

void videosurface_set_source_creation_time(videosurface_t* s, media_clock* clock)
{
    if (s == nullptr)
        return;
    // Takes the clock's current value in 90 kHz ticks.
    videosurface_set_source_creation_time(s, media_clock_90khz(clock));
}

uint32_t videosurface_vexin_virtual_id(videosurface_t* s)
{
    // 0xFFFFFFFF is returned when there is no virtual id; otherwise the first element.
    if (s == nullptr || s->metadata.virtual_id_length == 0)
        return 0xFFFFFFFFu;
    return s->metadata.virtual_id[0];
}
