// The compose queue: records packed in one growing buffer, sources held once
// each, drawn tile by tile at the end of the frame.
#include "media/video/compose_queue/compose_queue.h"

#include <algorithm>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/layout/layout.h"
#include "media/video/surface_draw/surface_draw.h"

// Passes the failed expression's text, this file's path, the line and the function to
// zq_fatal_assert_fail.
#define CQ_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/compose_queue/compose_queue", __LINE__, __PRETTY_FUNCTION__))

namespace {

// A record's kind sits in the tag byte's low 7 bits.
const uint8_t kOpSolid = 1;
const uint8_t kOpCopy = 2;
// A high bit ORed onto a tag hides the record without removing it, so walks still step over its
// body.
const uint8_t kOpDisabled = 0x80;
// Drawing works in 256 by 64 tiles; the edge tiles are cut to the output.
const int kTileWidth = 256;
const int kTileHeight = 64;
// The record buffer grows by room for 16 copy records at a time.
const int kBufStep = int(16 * sizeof(compose_queue_op_surface_copy_t));

void check(compose_queue_t* q)
{
    CQ_ASSERT(q);
    // Asserts on any marker but the live one, so a destroyed queue, which carries the dead marker,
    // is refused.
    zq_media_assertf(q->marker == COMPOSE_QUEUE_MARKER, "bad compose queue marker %x", q->marker);
}

int body_offset(int tag_offset)
{
    // A record's body starts at the next multiple of 8 after its tag byte: a tag at 0 puts its
    // body at 8, at 13 at 16, at 16 at 24.
    return (tag_offset + 8) & ~7;
}

void check_for_space(compose_queue_t* q, int n)
{
    // Grows one step at a time until an n-byte body fits after the padding; only the used bytes
    // are copied across.
    while (q->buf_size < body_offset(q->buf_used) + n) {
        const int new_buf_size = q->buf_size + kBufStep;
        // Growth asserts once the buffer would pass room for 1024*1024 copy records.
        CQ_ASSERT(new_buf_size<=(int)(1024*1024*sizeof(compose_queue_op_surface_copy_t)));
        uint8_t* new_buf = static_cast<uint8_t*>(zq_calloc(uint32_t(new_buf_size), "compose queue"));
        CQ_ASSERT(new_buf);
        if (q->buf != nullptr) {
            memcpy(new_buf, q->buf, size_t(q->buf_used));
            zq_free(q->buf);
        }
        q->buf = new_buf;
        q->buf_size = new_buf_size;
    }
}

// Appends a record of kind tag and returns its body.
void* append(compose_queue_t* q, uint8_t tag, int n)
{
    // The buffer may move here, so a body pointer from an earlier append is stale after a later
    // one.
    check_for_space(q, n);
    q->buf[q->buf_used] = tag;
    void* body = q->buf + body_offset(q->buf_used);
    // buf_used lands just past the body, so the next tag byte follows it directly.
    q->buf_used = body_offset(q->buf_used) + n;
    CQ_ASSERT(q->buf_used<=q->buf_size);
    return body;
}

void release_passthrough(compose_queue_t* q)
{
    // Dropping the passthrough candidate after any posted drawing means the candidate only
    // survives when nothing was drawn after it.
    videosurface_safe_destroy(&q->passthrough_parent, false);
}

// Forgets every record and source: what was queued is hidden or drawn.
void discard_all(compose_queue_t* q)
{
    // Releases the queue's one reference per source and empties the records; start returns to the
    // buffer's beginning.
    for (int i = 0; i < q->num_src; i++)
        videosurface_destroy(q->src[i]);
    q->num_src = 0;
    q->buf_used = 0;
    q->start = 0;
    release_passthrough(q);
}

int source_index(compose_queue_t* q, videosurface_t* src)
{
    // A linear search keeps each surface listed once, so the queue holds a single reference
    // however many copies use it. The array grows 16 entries at a time, up to 1024*1024.
    for (int i = 0; i < q->num_src; i++)
        if (q->src[i] == src)
            return i;
    if (q->num_src == q->max_src) {
        const int new_max_src = q->max_src + 16;
        CQ_ASSERT(new_max_src<=1024*1024);
        auto** new_src =
            static_cast<videosurface_t**>(zq_calloc(uint32_t(new_max_src * sizeof(videosurface_t*)), "compose queue"));
        CQ_ASSERT(new_src);
        if (q->src != nullptr) {
            memcpy(new_src, q->src, size_t(q->num_src) * sizeof(videosurface_t*));
            zq_free(q->src);
        }
        q->src = new_src;
        q->max_src = new_max_src;
    }
    q->src[q->num_src] = videosurface_reference(src);
    // Returns the entry's index, which copy records keep in src_index.
    return q->num_src++;
}

void extend(compose_queue_t* q, int x, int y, int w, int h)
{
    // Widens the extent to the union with the box. open_frame sets x to the width and w to minus
    // it, so the right edge starts at 0 and the first box is taken whole: width 640 with box x 10,
    // w 20 gives nx 10 and nw max(0, 30) - 10 = 20.
    const int nx = std::min<int>(q->extent.x, x), ny = std::min<int>(q->extent.y, y);
    const int nw = std::max(q->extent.x + q->extent.w, x + w) - nx;
    const int nh = std::max(q->extent.y + q->extent.h, y + h) - ny;
    q->extent = {int16_t(nx), int16_t(ny), int16_t(nw), int16_t(nh)};
}

bool opaque_source(const videosurface_t* s)
{
    // A source counts as opaque when it has no alpha plane.
    return !videosurface_has_alpha(s);
}

void open_frame(compose_queue_t* q, uint32_t flags)
{
    // Each frame starts with the whole frame as clip and the inverted extent that extend relies
    // on.
    q->flags = flags;
    q->clip = {0, 0, int16_t(q->width), int16_t(q->height)};
    q->extent = {int16_t(q->width), int16_t(q->height), int16_t(-q->width), int16_t(-q->height)};
    q->started_frame = true;
}

struct Box
{
    // Half-open boxes: x1 and y1 lie just past the last column and row.
    int x0, y0, x1, y1;
};

bool contains(const Box& outer, const Box& inner)
{
    return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

Box intersect(const Box& a, const Box& b)
{
    // The result can be empty (x1 <= x0 or y1 <= y0); callers test for that before drawing.
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Walks the records from offset `from`: calls fn(tag, body, tag_offset).
template <typename Fn>
void for_each_op(compose_queue_t* q, int from, Fn fn)
{
    int at = from;
    while (at < q->buf_used) {
        const uint8_t tag = q->buf[at];
        uint8_t* body = q->buf + body_offset(at);
        int size;
        // The size comes from the low 7 bits only, so disabled records are still stepped over. An
        // unknown kind asserts and ends the walk, since the next record's position cannot be
        // found.
        switch (tag & 0x7F) {
        case kOpSolid:
            size = int(sizeof(compose_queue_op_solid_colour_t));
            break;
        case kOpCopy:
            size = int(sizeof(compose_queue_op_surface_copy_t));
            break;
        default:
            zq_media_assertf(0, "unknown compose_queue op %d", tag & 0x7F);
            return;
        }
        // fn runs before the step, so it may set the disabled bit on this record's own tag.
        fn(tag, body, at);
        at = body_offset(at) + size;
    }
}

Box solid_box(const compose_queue_op_solid_colour_t* op)
{
    return {op->x, op->y, op->x + op->w, op->y + op->h};
}

Box copy_box(const compose_queue_op_surface_copy_t* op)
{
    return {op->dst_x, op->dst_y, op->dst_x + op->w, op->dst_y + op->h};
}

// Moves every record by minus the output position and clips it to the output.
void filter(compose_queue_t* q, videosurface_t* out, int px, int py)
{
    // Runs once per frame before drawing. Records are moved into output coordinates and clipped to
    // the output, and those left empty are disabled. A copy that fills the whole output opaquely
    // moves start to its tag; since records are walked in order, the last such copy wins.
    for_each_op(q, 0, [&](uint8_t tag, uint8_t* body, int at) {
        if (tag & kOpDisabled)
            return;
        if ((tag & 0x7F) == kOpSolid) {
            auto* op = reinterpret_cast<compose_queue_op_solid_colour_t*>(body);
            videosurface_rectangle_t r = {int16_t(op->x - px), int16_t(op->y - py), op->w, op->h};
            videosurface_clip_set_window(out->width, out->height, &r, nullptr);
            op->x = r.x, op->y = r.y, op->w = r.w, op->h = r.h;
            if (r.w == 0 || r.h == 0)
                q->buf[at] |= kOpDisabled;
            return;
        }
        auto* op = reinterpret_cast<compose_queue_op_surface_copy_t*>(body);
        CQ_ASSERT(op->src_index>=0&&op->src_index<q->num_src);
        videosurface_t* src = q->src[op->src_index];
        videosurface_coordinates_t dc = {int16_t(op->dst_x - px), int16_t(op->dst_y - py)};
        videosurface_rectangle_t sr = {op->src_x, op->src_y, op->w, op->h};
        videosurface_clip_copy_window(out->width, out->height, &dc, src, &sr, nullptr);
        // The mask origin moves as far as clipping moved the source origin, so mask and source
        // stay in step: src_x clipped from 0 to 5 moves mask_x from 0 to 5.
        op->mask_x = int16_t(op->mask_x + sr.x - op->src_x);
        op->mask_y = int16_t(op->mask_y + sr.y - op->src_y);
        op->src_x = sr.x, op->src_y = sr.y, op->w = sr.w, op->h = sr.h;
        op->dst_x = dc.x, op->dst_y = dc.y;
        if (sr.w == 0 || sr.h == 0) {
            q->buf[at] |= kOpDisabled;
            return;
        }
        if (dc.x == 0 && dc.y == 0 && sr.w == out->width && sr.h == out->height && op->alpha == 255 &&
            opaque_source(src))
            q->start = at;
    });
}

bool covers_opaquely(compose_queue_t* q, uint8_t tag, uint8_t* body, const Box& tile)
{
    // A solid record hides the tile only when its colour's top byte is 0xFF and its box contains
    // the whole tile. A copy needs alpha 255, a source without alpha and full containment.
    if ((tag & 0x7F) == kOpSolid) {
        auto* op = reinterpret_cast<compose_queue_op_solid_colour_t*>(body);
        return (op->colour >> 24) == 0xFF && contains(solid_box(op), tile);
    }
    auto* op = reinterpret_cast<compose_queue_op_surface_copy_t*>(body);
    return op->alpha == 255 && opaque_source(q->src[op->src_index]) && contains(copy_box(op), tile);
}

void draw_copy(compose_queue_t* q, videosurface_t* out, const compose_queue_op_surface_copy_t* op, const Box& cut)
{
    videosurface_t* src = q->src[op->src_index];
    // dx and dy give where the cut starts inside the record; the source and mask rectangles shift
    // by the same amount.
    const int dx = cut.x0 - op->dst_x, dy = cut.y0 - op->dst_y;
    const videosurface_coordinates_t dc = {int16_t(cut.x0), int16_t(cut.y0)};
    const videosurface_rectangle_t sr = {int16_t(op->src_x + dx), int16_t(op->src_y + dy), int16_t(cut.x1 - cut.x0),
                                         int16_t(cut.y1 - cut.y0)};
    // Alpha 255 copies straight, even from a source with alpha. Otherwise the source's own alpha
    // planes, placed at the mask position, are used when the queue has COMPOSE_QUEUE_FLAG_MASK and
    // the source has alpha; failing either, the record's constant alpha blends the copy.
    if (op->alpha == 255) {
        videosurface_clipped_copy(out, dc, src, sr, nullptr);
    } else if ((q->flags & COMPOSE_QUEUE_FLAG_MASK) && videosurface_has_alpha(src)) {
        const videosurface_rectangle_t window = {0, 0, int16_t(out->width), int16_t(out->height)};
        const videosurface_rectangle_t mask = {int16_t(op->mask_x + dx), int16_t(op->mask_y + dy), sr.w, sr.h};
        video_surface_clipped_two_surface_dynamic_alpha_mask(out, window, src, sr, src->alpha, src->alpha_uv, mask,
                                                             src->stride_alpha, src->stride_alpha_uv, dc);
    } else {
        videosurface_clipped_copy_constant_alpha(out, dc, src, sr, op->alpha, nullptr);
    }
}

void draw_tiles(compose_queue_t* q, videosurface_t* out, bool created)
{
    // Each tile is drawn from the last enabled record, at or after start, that paints all of it
    // opaquely, since everything before that record would be painted over.
    for (int ty = 0; ty < out->height; ty += kTileHeight) {
        for (int tx = 0; tx < out->width; tx += kTileWidth) {
            const Box tile = {tx, ty, std::min(tx + kTileWidth, out->width), std::min(ty + kTileHeight, out->height)};
            int first = -1;
            for_each_op(q, q->start, [&](uint8_t tag, uint8_t* body, int at) {
                if (!(tag & kOpDisabled) && covers_opaquely(q, tag, body, tile))
                    first = at;
            });
            if (first < 0) {
                // Without such a record the tile is drawn from start. The fill below uses one
                // constant for RGB32 and RGB24 and another for every other format.
                first = q->start;
                // Nothing paints all of this tile: a picture made here starts
                // black rather than showing whatever its memory held.
                if (created)
                    videosurface_set(out, {int16_t(tile.x0), int16_t(tile.y0), int16_t(tile.x1 - tile.x0),
                                           int16_t(tile.y1 - tile.y0)},
                                     out->fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32 ||
                                             out->fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB24
                                         ? 0xFF000000u
                                         : 0xFF808000u);
            }
            // Every later enabled record that overlaps the tile is drawn in posting order, cut to
            // the tile.
            for_each_op(q, first, [&](uint8_t tag, uint8_t* body, int) {
                if (tag & kOpDisabled)
                    return;
                if ((tag & 0x7F) == kOpSolid) {
                    auto* op = reinterpret_cast<compose_queue_op_solid_colour_t*>(body);
                    const Box cut = intersect(solid_box(op), tile);
                    if (cut.x1 > cut.x0 && cut.y1 > cut.y0)
                        videosurface_set(out, {int16_t(cut.x0), int16_t(cut.y0), int16_t(cut.x1 - cut.x0),
                                               int16_t(cut.y1 - cut.y0)},
                                         op->colour);
                    return;
                }
                auto* op = reinterpret_cast<compose_queue_op_surface_copy_t*>(body);
                const Box cut = intersect(copy_box(op), tile);
                if (cut.x1 > cut.x0 && cut.y1 > cut.y0)
                    draw_copy(q, out, op, cut);
            });
        }
    }
}

} // namespace

compose_queue_t* compose_queue_create()
{
    auto* q = static_cast<compose_queue_t*>(zq_calloc(sizeof(compose_queue_t), "compose queue"));
    CQ_ASSERT(q);
    // From here check accepts the queue.
    q->marker = COMPOSE_QUEUE_MARKER;
    return q;
}

void compose_queue_destroy(compose_queue_t* q)
{
    check(q);
    // A queue may be destroyed only between frames, with no sources and no passthrough candidate
    // left, which is how end_frame leaves it.
    CQ_ASSERT(!q->started_frame);
    zq_free(q->buf);
    zq_free(q->src);
    q->buf = nullptr;
    q->src = nullptr;
    CQ_ASSERT(0==q->num_src);
    CQ_ASSERT(0==q->passthrough_parent);
    // The dead marker is written before the memory is freed.
    q->marker = COMPOSE_QUEUE_MARKER_DEAD;
    zq_free(q);
}

void compose_queue_start_frame(compose_queue_t* q, videosurface_pixel_format_t fmt, int width, int height,
                               uint32_t flags)
{
    check(q);
    CQ_ASSERT(!q->started_frame);
    CQ_ASSERT(videosurface_validate_dimensions(fmt, width, height));
    q->fmt = fmt;
    q->width = width;
    q->height = height;
    // Drops any candidate and any destination surface left from a start with a surface, so
    // end_frame will create the picture.
    release_passthrough(q);
    videosurface_safe_destroy(&q->dst.videosurface, false);
    open_frame(q, flags);
}

void compose_queue_start_frame(compose_queue_t* q, videosurface_t* dst, uint32_t flags)
{
    check(q);
    CQ_ASSERT(!q->started_frame);
    CQ_ASSERT(dst);
    // Passthrough and auto crop are refused: the picture is the caller's surface, fixed in size.
    CQ_ASSERT(!(flags & (COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH | COMPOSE_QUEUE_FLAG_AUTO_CROP)));
    videosurface_validate(dst);
    q->fmt = videosurface_pixel_format_t(dst->fmt);
    q->width = dst->width;
    q->height = dst->height;
    release_passthrough(q);
    videosurface_t* old = q->dst.videosurface;
    // The new surface is referenced before the old one is released, so passing the same surface
    // again never lets its count reach zero here.
    q->dst.videosurface = videosurface_reference(dst);
    if (old != nullptr)
        videosurface_destroy(old);
    open_frame(q, flags);
}

void compose_queue_set_clip_window(compose_queue_t* q, videosurface_rectangle_t clip)
{
    check(q);
    // Only posts made after this are clipped to the window; records already queued keep their
    // earlier clipping.
    q->clip = clip;
}

void compose_queue_reset_clip_window(compose_queue_t* q)
{
    check(q);
    q->clip = {0, 0, int16_t(q->width), int16_t(q->height)};
}

void compose_queue_post_op_solid_colour(compose_queue_t* q, int x, int y, int w, int h, uint32_t colour,
                                        uint32_t flags)
{
    check(q);
    videosurface_rectangle_t r = {int16_t(x), int16_t(y), int16_t(w), int16_t(h)};
    // The rectangle is clipped to the frame and to the clip window; an empty result posts nothing.
    videosurface_clip_set_window(q->width, q->height, &r, &q->clip);
    if (r.w == 0 || r.h == 0)
        return;
    // COMPOSE_QUEUE_POST_NO_EXTENT draws without widening the extent that auto crop uses.
    if (!(flags & COMPOSE_QUEUE_POST_NO_EXTENT))
        extend(q, r.x, r.y, r.w, r.h);
    auto* op = static_cast<compose_queue_op_solid_colour_t*>(append(q, kOpSolid, sizeof(compose_queue_op_solid_colour_t)));
    *op = {r.x, r.y, r.w, r.h, colour};
    release_passthrough(q);
}

void compose_queue_post_op_surface_copy(compose_queue_t* q, int src_x, int src_y, int dst_x, int dst_y, int w, int h,
                                        videosurface_t* src, uint8_t alpha, uint32_t flags)
{
    check(q);
    CQ_ASSERT(src);
    videosurface_coordinates_t dc = {int16_t(dst_x), int16_t(dst_y)};
    videosurface_rectangle_t sr = {int16_t(src_x), int16_t(src_y), int16_t(w), int16_t(h)};
    videosurface_clip_copy_window(q->width, q->height, &dc, src, &sr, &q->clip);
    const bool empty = sr.w == 0 || sr.h == 0;
    if (!empty && !(flags & COMPOSE_QUEUE_POST_NO_EXTENT))
        extend(q, dc.x, dc.y, sr.w, sr.h);
    const bool whole_frame = dc.x == 0 && dc.y == 0 && sr.w == q->width && sr.h == q->height;
    // An opaque copy of the whole frame hides everything queued so far, so those records and
    // sources are dropped before this one is added.
    if (whole_frame && alpha == 255 && opaque_source(src))
        discard_all(q);
    if (empty)
        return;
    // source_index takes the queue's own reference to src, separate from the caller's.
    auto* op = static_cast<compose_queue_op_surface_copy_t*>(append(q, kOpCopy, sizeof(compose_queue_op_surface_copy_t)));
    videosurface_validate(src);
    *op = {sr.x, sr.y, sr.w, sr.h, dc.x, dc.y, int16_t(source_index(q, src)), alpha, 0, 0, 0, 0};
    release_passthrough(q);
    // A frame that is one whole, opaque, untouched source of the frame's own
    // format can be handed on without drawing.
    const bool whole_source = sr.x == 0 && sr.y == 0 && sr.w == src->width && sr.h == src->height;
    const bool at_extent = (q->flags & COMPOSE_QUEUE_FLAG_AUTO_CROP) && dc.x == q->extent.x && dc.y == q->extent.y &&
                           sr.w == q->extent.w && sr.h == q->extent.h;
    // The candidate needs the whole source at alpha 255, with no alpha plane and in the frame's
    // own format. It must lie over the whole frame or, with auto crop, exactly over the extent so
    // far. The next post of either kind releases it.
    if (whole_source && alpha == 255 && opaque_source(src) && src->fmt == uint32_t(q->fmt) && (whole_frame || at_extent)) {
        q->passthrough_parent = videosurface_reference(src);
        // The candidate's position becomes the frame's output position at end_frame.
        q->passthrough_x = dc.x;
        q->passthrough_y = dc.y;
    }
}

void compose_queue_post_op_surface_copy_subpixel(compose_queue_t* q, int src_x, int src_y, int dst_x_q8,
                                                 int dst_y_q8, int w, int h, videosurface_t* src, uint8_t alpha,
                                                 uint32_t flags)
{
    check(q);
    CQ_ASSERT(src);
    videosurface_q8_coordinates_t pos = {dst_x_q8, dst_y_q8};
    videosurface_rectangle_t r = {int16_t(src_x), int16_t(src_y), int16_t(w), int16_t(h)};
    videosurface_t* shifted = videosurface_offset(src, &pos, &r);
    // >> 8 takes the whole-pixel part of the 1/256-pixel position: 640 gives 2.
    compose_queue_post_op_surface_copy(q, r.x, r.y, pos.x >> 8, pos.y >> 8, r.w, r.h, shifted, alpha, flags);
    // Releases the local reference to the shifted surface; a recorded copy holds the queue's own.
    videosurface_destroy(shifted);
}

videosurface_t* compose_queue_end_frame(compose_queue_t* q, int* out_x, int* out_y)
{
    check(q);
    CQ_ASSERT(q->started_frame);
    videosurface_t* out = nullptr;
    int px = 0, py = 0;
    // Passthrough hands back a derived copy of the candidate at the candidate's position, without
    // drawing. start_frame with a surface refuses the flag, so no destination can be set on this
    // path.
    if ((q->flags & COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH) && q->passthrough_parent != nullptr) {
        CQ_ASSERT(!(videosurface_t*)q->dst.videosurface);
        out = videosurface_derived_copy(q->passthrough_parent);
        CQ_ASSERT(out);
        if (out->layout != nullptr) {
            layout_info_destroy(out->layout);
            out->layout = nullptr;
        }
        px = q->passthrough_x;
        py = q->passthrough_y;
    } else {
        bool created = false;
        if (q->dst.videosurface != nullptr) {
            // The queue's reference goes to the caller.
            out = q->dst.videosurface;
            q->dst.videosurface = nullptr;
        } else {
            int w = q->width, h = q->height;
            // Auto crop shrinks the picture to the extent only when the extent is at least 64 by
            // 64, and reports its origin through out_x and out_y. A smaller or empty extent keeps
            // the full frame at 0, 0.
            if ((q->flags & COMPOSE_QUEUE_FLAG_AUTO_CROP) && q->extent.w >= 64 && q->extent.h >= 64) {
                w = q->extent.w, h = q->extent.h;
                px = q->extent.x, py = q->extent.y;
            }
            out = videosurface_create(q->fmt, w, h, 0);
            CQ_ASSERT(out);
            created = true;
        }
        // filter must run before draw_tiles: it puts the records in output coordinates and sets
        // start.
        filter(q, out, px, py);
        draw_tiles(q, out, created);
    }
    // Whichever path ran, the frame ends with no sources, records or candidate held.
    discard_all(q);
    if (out_x != nullptr)
        *out_x = px;
    if (out_y != nullptr)
        *out_y = py;
    q->started_frame = false;
    return out;
}
