// The pane text decider: groups, sizes, font jobs and plaques.
#include "media/video/pane_text/pane_text_decider.h"

#include <cstring>
#include <initializer_list>

#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/misc/generic_cache.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/colourspace/surface_alpha.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// The failure message includes the condition's source text.
#define TEXT_ASSERT(condition) zq_media_assertf((condition), "assertion failed: %s", #condition)

// Rounds up to an even number. For example, 5 gives 6, 6 stays 6, and -3 gives -2.
inline int round_up_even(int v)
{
    return (v + 1) & ~1;
}

// Unlike video_compose_text_decider_create, which returns null, a failed allocation here asserts.
// The block is zero-filled, so new groups and elements start with empty links and counts.
void* allocate(video_compose_text_decider_t* d, uint32_t size, const char* what)
{
    void* p = media_block_alloc(d->allocator, size, nullptr);
    zq_media_assertf(p != nullptr, "assertion failed: %s", what);
    memset(p, 0, size);
    return p;
}

// Frees the font job and the bitmap and marks the element as having no job. The next extent pass
// therefore allocates a fresh job for it.
void release_element_work(video_compose_text_decider_t* d, video_compose_text_element_t* e)
{
    if (e->font_job != nullptr)
        zq_font_data_free(d->font_job_queue, e->font_job);
    e->font_job = nullptr;
    if (e->bitmap != nullptr)
        videosurface_destroy(e->bitmap);
    e->bitmap = nullptr;
    e->current_job = ZQ_FONT_JOB_DATA_NONE;
}

// Releases every element's work and returns the smallest of start and each
// element's min(pane height, max height), compared unsigned after sign
// extension so that a negative value never wins.
uint32_t clear_group(video_compose_text_decider_t* d, video_compose_text_group_t* g, uint32_t start)
{
    uint32_t result = start;
    for (video_compose_text_element_t* e = g->elements; e != nullptr; e = e->next) {
        release_element_work(d, e);
        // For example, pane height 100 with max height 40 gives 40. A pane height of -5 becomes
        // 0xFFFFFFFB and so loses to any non-negative value.
        const int16_t h = e->pane_height < e->max_height ? e->pane_height : e->max_height;
        const uint32_t v = uint32_t(int32_t(h));
        if (v < result)
            result = v;
    }
    return result;
}

// The horizontal glyph size is the vertical one scaled by b/a when both are non-zero. For example,
// size_y 40 with a = 4 and b = 3 gives size_x 30. Otherwise the two sizes are equal.
void set_sizes(video_compose_text_group_t* g, uint32_t size_y, uint8_t a, uint8_t b)
{
    g->size_y = size_y;
    g->size_x = (a != 0 && b != 0) ? size_y * b / a : size_y;
}

// The pane width is passed as the wrap width only for wrapping elements.
uint32_t max_width_of(const video_compose_text_element_t* e)
{
    return e->wrap ? uint32_t(int32_t(e->pane_width)) : 0;
}

// Issues extent jobs for the elements that have none, in list order; stops
// at the first the font service refuses.
void issue_extents(video_compose_text_decider_t* d, video_compose_text_group_t* g)
{
    for (video_compose_text_element_t* e = g->elements; e != nullptr; e = e->next) {
        if (e->current_job != ZQ_FONT_JOB_DATA_NONE)
            continue;
        // An existing job allocation is reused across passes and is freed only by
        // release_element_work.
        if (e->font_job == nullptr)
            e->font_job = zq_font_data_alloc(d->font_job_queue);
        if (!zq_font_extent(d->font_job_queue, e->font, e->fallback, e->text, e->count, g->size_x, g->size_y,
                            e->font_job, max_width_of(e)))
            return;
        e->current_job = ZQ_FONT_JOB_DATA_EXTENT;
    }
}

// Requires every element to hold an extent job, which is asserted. Bitmap jobs reuse the same job
// data. Like issue_extents, this stops at the first refusal and leaves the rest to a later pass.
void issue_bitmaps(video_compose_text_decider_t* d, video_compose_text_group_t* g)
{
    for (video_compose_text_element_t* e = g->elements; e != nullptr; e = e->next) {
        if (e->current_job == ZQ_FONT_JOB_DATA_BITMAP)
            continue;
        TEXT_ASSERT(e->current_job == ZQ_FONT_JOB_DATA_EXTENT);
        TEXT_ASSERT(e->font_job);
        if (!zq_font_bitmap(d->font_job_queue, e->font, e->fallback, e->text, e->count, g->size_x, g->size_y,
                            e->font_job, max_width_of(e)))
            return;
        e->current_job = ZQ_FONT_JOB_DATA_BITMAP;
    }
}

// Keeps the low 24 bits of the YUV420 colour for code and puts alpha in the top byte.
uint32_t plaque_colour(int code, uint32_t alpha)
{
    return (videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, code) & 0xffffffu) | (alpha << 24);
}

// Builds the plaque of one rendered element and its text offset.
videosurface_t* build_plaque(const video_compose_text_element_t* e, const zq_font_job_data_t* j, uint8_t a, uint8_t b,
                             int* offset_x, int* offset_y)
{
    const bool par = a != 0 && b != 0;
    const int t = j->descent / 2;
    const int u = round_up_even(t);
    // H is the text block height. For example, ascent 30, descent 10 and 3 lines of height 45 give
    // 30 + 10 + 2*45 = 130.
    const int H = j->ascent + j->descent + (int(j->line_count) - 1) * j->line_height;
    const int W = j->bitmap->width;
    int tx = 0, ty = 0;
    videosurface_t* plaque;
    switch (e->background) {
    case 1: {
        // The side margin is twice t, scaled by b/a and rounded even. For example, t = 5 with a =
        // 1 and b = 2 gives 20.
        const int mx = par ? round_up_even(2 * t * b / a) : 2 * t;
        const int cx = par ? 2 * u * b / a : 2 * u;
        plaque = videosurface_create_plaque(W, H, 1, uint32_t(cx), uint32_t(2 * u), plaque_colour(1, 0x80),
                                            uint32_t(mx), uint32_t(u), &tx, &ty);
        *offset_x = mx, *offset_y = u;
        break;
    }
    case 2:
    case 3:
        // A plaque as wide as the pane minus both side margins. Background 2 uses colour code 1 at
        // alpha 0x80, and background 3 uses code 7 at alpha 0x34.
        plaque = videosurface_create_plaque(W, H, 2, uint32_t(e->pane_width - 2 * e->margin_x),
                                            e->background == 2 ? plaque_colour(1, 0x80) : plaque_colour(7, 0x34),
                                            uint32_t(u), 0, 0, &tx, &ty);
        *offset_x = 0, *offset_y = u;
        break;
    default:
        plaque = videosurface_create_plaque(W, H, 0, 0, 0, 0, 0, 0, &tx, &ty);
        *offset_x = par ? round_up_even(t * b / a) : u, *offset_y = u;
        break;
    }
    videosurface_set_uv_alpha(plaque);
    videosurface_premultiply_alpha(plaque);
    // The glyph bitmap is placed at the plaque's text position, lowered by the ascent minus the
    // first line's y. Both coordinates are rounded to even.
    videosurface_clipped_copy(plaque, round_up_even(tx), round_up_even(ty + j->ascent - j->line_y[0]), j->bitmap, 0, 0,
                              j->bitmap->width, j->bitmap->height);
    return plaque;
}

// Gives every element of a rendered group its plaque, from the glyph cache
// or newly built and cached.
void take_plaques(video_compose_text_group_t* g, uint8_t a, uint8_t b)
{
    generic_cache* cache = __atomic_load_n(&zq_font_cache, __ATOMIC_ACQUIRE);
    // The glyph cache must exist before any group reaches this stage.
    TEXT_ASSERT(zq_font_cache);
    for (video_compose_text_element_t* e = g->elements; e != nullptr; e = e->next) {
        TEXT_ASSERT(e->font_job && zq_font_data_ready(e->font_job, ZQ_FONT_JOB_DATA_BITMAP));
        video_compose_text_plaque_key_t key;
        // The key covers every input that shapes the plaque, including the group sizes and the
        // ratio, so a change to any of them misses the cache and rebuilds.
        video_compose_text_plaque_key(&key, e, a, b);
        const uint32_t hash = zq_font_key_hash(&key, sizeof(key));
        generic_cache_block_t* block = generic_cache_lookup(cache, hash, &key, sizeof(key));
        if (block == nullptr) {
            int ox = 0, oy = 0;
            videosurface_t* plaque = build_plaque(e, e->font_job, a, b, &ox, &oy);
            zq_font_cache_data_t record;
            memset(&record, 0, sizeof(record));
            record.type = ZQ_FONT_CACHE_TYPE_POST_PROCESSED_BITMAP;
            record.marker = ZQ_FONT_CACHE_MARKER_GOOD;
            record.bitmap = plaque;
            record.offset_x = uint16_t(ox);
            record.offset_y = uint16_t(oy);
            block = generic_cache_create_block(&key, sizeof(key), &record, sizeof(record), zq_font_cache_data_destroy,
                                               plaque->width * plaque->height * 3 / 2);
            generic_cache_add(cache, block, hash);
        }
        const auto* record = static_cast<const zq_font_cache_data_t*>(block->data);
        zq_media_assertf(record->marker == ZQ_FONT_CACHE_MARKER_GOOD &&
                             record->type == ZQ_FONT_CACHE_TYPE_POST_PROCESSED_BITMAP,
                         "assertion failed: %s", "plaque cache record");
        if (e->bitmap != nullptr)
            videosurface_destroy(e->bitmap);
        // The element releases its previous bitmap and takes its own reference on the cached one
        // before the cache block is released below.
        e->bitmap = videosurface_reference(record->bitmap);
        e->offset_x = int16_t(record->offset_x);
        e->offset_y = int16_t(record->offset_y);
        generic_cache_destroy_block(block);
    }
}

// Steps a group through IDLE, DECIDING, DECIDED, RENDERED_TEXT and DONE. When results are already
// ready, several steps run in one call. Otherwise it returns early while font jobs are
// outstanding, and a later decide call resumes from the stored state. The PRECHARGING states are
// never entered here.
void process_group(video_compose_text_decider_t* d, video_compose_text_group_t* g, uint8_t a, uint8_t b)
{
    media_marker_check(&g->marker, "text_group");
    zq_media_assertf(g->state <= TEXT_GROUP_DONE, "assertion failed: %s", "text_group->state <= TEXT_GROUP_DONE");
    if (g->state == TEXT_GROUP_IDLE) {
        // A fresh pass drops all previous work and starts from the smallest per-element height
        // limit.
        set_sizes(g, clear_group(d, g, UINT32_MAX), a, b);
        g->state = TEXT_GROUP_DECIDING;
        for (video_compose_text_element_t* e = g->elements; e != nullptr; e = e->next) {
            zq_media_assertf(e->current_job == ZQ_FONT_JOB_DATA_NONE, "assertion failed: %s",
                             "text_element->current_job == ZQ_FONT_JOB_DATA_NONE");
            zq_media_assertf(!e->font_job, "assertion failed: %s", "!text_element->font_job");
        }
        issue_extents(d, g);
    }
    if (g->state == TEXT_GROUP_DECIDING) {
        uint32_t limit = g->size_y;
        bool pending = false, missing = false;
        for (video_compose_text_element_t* e = g->elements; e != nullptr; e = e->next) {
            if (e->current_job != ZQ_FONT_JOB_DATA_EXTENT) {
                missing = true;
                continue;
            }
            if (!zq_font_data_ready(e->font_job, ZQ_FONT_JOB_DATA_EXTENT)) {
                pending = true;
                continue;
            }
            const int32_t width = e->font_job->width;
            if (width > e->pane_width && width > 0) {
                // Shrinks the size to fit the widest overflow. For example, pane 300, size 40 and
                // measured width 400 give 300*40/400 = 30. The 64-bit product avoids overflow, and
                // the width > 0 test guards the division.
                const uint32_t fit = uint32_t(int64_t(e->pane_width) * g->size_y / width);
                if (fit < limit)
                    limit = fit;
            }
        }
        // Any overflow clears the whole group and re-measures it at the smaller size. The size
        // only ever falls, and every element in the group shares it.
        if (g->size_y > limit) {
            set_sizes(g, clear_group(d, g, limit), a, b);
            issue_extents(d, g);
            return;
        }
        // Elements refused earlier are retried before the size can be settled.
        if (missing) {
            issue_extents(d, g);
            return;
        }
        if (pending)
            return;
        g->state = TEXT_GROUP_DECIDED;
        issue_bitmaps(d, g);
    }
    // Moves on only when every element's bitmap job is ready. Unissued jobs are retried, and ones
    // still in progress are simply waited on.
    if (g->state == TEXT_GROUP_DECIDED) {
        bool all_ready = true, unissued = false;
        for (video_compose_text_element_t* e = g->elements; e != nullptr; e = e->next) {
            if (e->current_job != ZQ_FONT_JOB_DATA_BITMAP) {
                all_ready = false;
                unissued = true;
            } else if (!zq_font_data_ready(e->font_job, ZQ_FONT_JOB_DATA_BITMAP)) {
                all_ready = false;
            }
        }
        if (!all_ready) {
            if (unissued)
                issue_bitmaps(d, g);
            return;
        }
        g->state = TEXT_GROUP_RENDERED_TEXT;
    }
    // Plaques are taken only once all bitmaps are ready, so get_bitmap sees a complete group or
    // nothing.
    if (g->state == TEXT_GROUP_RENDERED_TEXT) {
        take_plaques(g, a, b);
        g->state = TEXT_GROUP_DONE;
    }
}

// The new group is pushed at the head of the given list.
video_compose_text_group_t* new_group(video_compose_text_decider_t* d, uint32_t number,
                                      video_compose_text_group_t** list)
{
    auto* g = static_cast<video_compose_text_group_t*>(allocate(d, sizeof(video_compose_text_group_t), "text_group"));
    media_marker_init(&g->marker);
    g->group_number = number;
    g->state = TEXT_GROUP_IDLE;
    g->next = *list;
    *list = g;
    return g;
}

// Walks the links to unlink g. g must be on the list, which is asserted.
void free_group(video_compose_text_decider_t* d, video_compose_text_group_t** list, video_compose_text_group_t* g)
{
    video_compose_text_group_t** p = list;
    while (*p != nullptr && *p != g)
        p = &(*p)->next;
    zq_media_assertf(*p != nullptr, "assertion failed: %s", "*text_group_ptr");
    *p = g->next;
    media_marker_destroy(&g->marker, "text_group");
    media_block_free(d->allocator, g);
}

} // namespace

void video_compose_text_plaque_key(video_compose_text_plaque_key_t* key, const video_compose_text_element_t* e,
                                   uint8_t par_num, uint8_t par_den)
{
    // The key is hashed and compared over its full sizeof. Zeroing first fixes its padding and its
    // unused text slots.
    memset(key, 0, sizeof(*key));
    key->kind = ZQ_FONT_CACHE_TYPE_POST_PROCESSED_BITMAP;
    key->count = e->count;
    key->font = e->font;
    key->fallback = e->fallback;
    key->background = e->background;
    key->pane_width = e->pane_width;
    key->pane_height = e->pane_height;
    key->max_height = e->max_height;
    key->margin_x = e->margin_x;
    key->margin_y = e->margin_y;
    key->size_x = e->group->size_x;
    key->size_y = e->group->size_y;
    key->par_num = par_num;
    key->par_den = par_den;
    memcpy(key->text, e->text, e->count * sizeof(uint32_t));
}

const char* video_compose_text_group_state_name(uint32_t state)
{
    static const char* const names[] = {"TEXT_GROUP_IDLE",     "TEXT_GROUP_PRECHARGING_EXTENT",
                                        "TEXT_GROUP_DECIDING", "TEXT_GROUP_PRECHARGING_BITMAP",
                                        "TEXT_GROUP_DECIDED",  "TEXT_GROUP_RENDERED_TEXT",
                                        "TEXT_GROUP_DONE"};
    // Names are indexed by state value, so their order must follow the enum. Any value past DONE
    // yields the fallback name.
    return state <= TEXT_GROUP_DONE ? names[state] : "TEXT_GROUP_?";
}

video_compose_text_decider_t* video_compose_text_decider_create(media_block_allocator* allocator)
{
    TEXT_ASSERT(allocator);
    auto* d = static_cast<video_compose_text_decider_t*>(
        media_block_alloc(allocator, sizeof(video_compose_text_decider_t), nullptr));
    // Allocation failure returns null here rather than asserting.
    if (d == nullptr)
        return nullptr;
    memset(d, 0, sizeof(*d));
    media_marker_init(&d->marker);
    d->allocator = allocator;
    return d;
}

void video_compose_text_decider_destroy(video_compose_text_decider_t* d)
{
    media_marker_check(&d->marker, "text_decider");
    // Every text must be removed before the decider is destroyed.
    zq_media_assertf(d->ungrouped == nullptr, "assertion failed: %s", "text_decider->ungrouped == 0");
    zq_media_assertf(d->grouped == nullptr, "assertion failed: %s", "text_decider->grouped == 0");
    media_marker_destroy(&d->marker, "text_decider");
    media_block_free(d->allocator, d);
}

void video_compose_text_decider_set_font_job_queue(video_compose_text_decider_t* d, zq_font_job_queue_t* queue)
{
    media_marker_check(&d->marker, "text_decider");
    // The queue is used for every later job allocation, issue and free.
    d->font_job_queue = queue;
}

video_compose_text_element_t* video_compose_text_decider_add_text(video_compose_text_decider_t* d,
                                                                  const uint32_t* text, uint32_t length, uint8_t font,
                                                                  uint8_t fallback, int8_t vertical, int8_t horizontal,
                                                                  uint32_t group_number, uint16_t scale_factor,
                                                                  uint8_t background, bool wrap)
{
    media_marker_check(&d->marker, "text_decider");
    auto* e = static_cast<video_compose_text_element_t*>(
        allocate(d, sizeof(video_compose_text_element_t), "text_element"));
    media_marker_init(&e->marker);
    // Only 1 to 255 code points are copied. Anything else leaves an empty element with count 0.
    if (text != nullptr && length >= 1 && length <= 255) {
        memcpy(e->text, text, length * sizeof(uint32_t));
        e->count = uint8_t(length);
    }
    e->font = font;
    e->fallback = fallback;
    e->vertical = vertical;
    e->horizontal = horizontal;
    e->scale_factor = scale_factor;
    e->background = background;
    e->wrap = wrap;
    video_compose_text_group_t* g = nullptr;
    // Group number 0 gives each text its own group on the ungrouped list.
    if (group_number == 0) {
        g = new_group(d, 0, &d->ungrouped);
    } else {
        for (g = d->grouped; g != nullptr && g->group_number != group_number; g = g->next) {
        }
        if (g == nullptr)
            g = new_group(d, group_number, &d->grouped);
        // Joining or creating a numbered group resets it to IDLE, so its shared size is recomputed
        // with the new element included.
        g->state = TEXT_GROUP_IDLE;
    }
    e->group = g;
    e->next = g->elements;
    g->elements = e;
    return e;
}

void video_compose_text_decider_remove_text(video_compose_text_decider_t* d, video_compose_text_element_t* e)
{
    media_marker_check(&d->marker, "text_decider");
    media_marker_check(&e->marker, "text_element");
    video_compose_text_group_t* g = e->group;
    // A numbered group is freed when its last element leaves.
    if (g->group_number != 0) {
        video_compose_text_element_t** p = &g->elements;
        while (*p != nullptr && *p != e)
            p = &(*p)->next;
        zq_media_assertf(*p != nullptr, "assertion failed: %s", "*text_element_ptr");
        *p = e->next;
        if (g->elements == nullptr)
            free_group(d, &d->grouped, g);
    } else {
        // An ungrouped element must be the only member of its own group.
        zq_media_assertf(g->elements == e, "assertion failed: %s", "text_group->elements == text_element");
        zq_media_assertf(e->next == nullptr, "assertion failed: %s", "text_element->next == 0");
        free_group(d, &d->ungrouped, g);
    }
    // The element's work is released only after it has been unlinked from its group.
    release_element_work(d, e);
    media_marker_destroy(&e->marker, "text_element");
    media_block_free(d->allocator, e);
}

void video_compose_text_decider_set_pane_size(video_compose_text_element_t* e, int16_t pane_width, int16_t pane_height,
                                              int16_t margin_x, int16_t margin_y, int16_t max_height)
{
    media_marker_check(&e->marker, "text_element");
    // A call with the same geometry is skipped only when the element already has a job. Otherwise
    // the whole group restarts, so its siblings are re-laid out too.
    if (e->current_job != ZQ_FONT_JOB_DATA_NONE && e->pane_width == pane_width && e->pane_height == pane_height &&
        e->margin_x == margin_x && e->margin_y == margin_y && e->max_height == max_height)
        return;
    e->pane_width = pane_width;
    e->pane_height = pane_height;
    e->margin_x = margin_x;
    e->margin_y = margin_y;
    e->max_height = max_height;
    e->group->state = TEXT_GROUP_IDLE;
}

uint16_t video_compose_text_decider_get_scale_factor(const video_compose_text_element_t* e)
{
    return e->scale_factor;
}

void video_compose_text_decider_decide(video_compose_text_decider_t* d, uint8_t par_num, uint8_t par_den)
{
    media_marker_check(&d->marker, "text_decider");
    // Ungrouped groups run first, then numbered ones.
    for (video_compose_text_group_t* list : {d->ungrouped, d->grouped}) {
        for (video_compose_text_group_t* g = list; g != nullptr; g = g->next) {
            bool sized = false;
            for (video_compose_text_element_t* e = g->elements; e != nullptr && !sized; e = e->next)
                sized = e->pane_width > 0 && e->pane_height > 0;
            if (sized)
                process_group(d, g, par_num, par_den);
        }
    }
}

videosurface* video_compose_text_decider_get_bitmap(video_compose_text_element_t* e, int16_t* x, int16_t* y)
{
    media_marker_check(&e->marker, "text_element");
    // Null until the element's group reaches DONE.
    if (e->group->state != TEXT_GROUP_DONE)
        return nullptr;
    zq_media_assertf(e->bitmap != nullptr, "assertion failed: %s", "text_element->bitmap");
    const int w = e->bitmap->width, h = e->bitmap->height;
    // A negative setting aligns to the left margin and a positive one to the right; zero centres
    // the bitmap and ignores margins. For example, pane 1920, margin 40, offset 6 and width 500,
    // aligned right, give 1920 - 40 - 6 - 500 = 1374.
    if (e->horizontal < 0)
        *x = int16_t(e->margin_x + e->offset_x);
    else if (e->horizontal > 0)
        *x = int16_t(e->pane_width - e->margin_x - e->offset_x - w);
    else
        *x = int16_t((e->pane_width - w) / 2);
    if (e->vertical < 0)
        *y = int16_t(e->margin_y + e->offset_y);
    else if (e->vertical > 0)
        *y = int16_t(e->pane_height - e->margin_y - e->offset_y - h);
    else
        *y = int16_t((e->pane_height - h) / 2);
    // The caller receives its own reference to the bitmap.
    return videosurface_reference(e->bitmap);
}

uint32_t video_compose_text_decider_get_report_string(video_compose_text_element_t* e, char* text, uint32_t size,
                                                      bool* has_text)
{
    media_marker_check(&e->marker, "text_element");
    *has_text = false;
    // Empty until the group is past PRECHARGING_BITMAP, that is, DECIDED or later, and only for a
    // non-empty element that holds a job.
    if (e->group->state <= TEXT_GROUP_PRECHARGING_BITMAP || e->count == 0 || e->font_job == nullptr)
        return 0;
    const zq_font_job_data_t* j = e->font_job;
    uint32_t n = zq_text_append(text, size, "PaneTextLength %u\n", uint32_t(e->count));
    n += zq_text_append(text + n, size - n, "PaneTextLines ");
    // Each line prints as start, then w for wrapped or n, then end. Entries are separated by
    // commas, the last is followed by a newline, and at most ZQ_FONT_MAX_LINES are printed.
    for (uint32_t k = 0; k < j->line_count && k < ZQ_FONT_MAX_LINES; k++)
        n += zq_text_append(text + n, size - n, "%u%c%u%c", j->line_start[k], j->wrapped[k] ? 'w' : 'n',
                            j->line_end[k], k + 1 == j->line_count ? '\n' : ',');
    n += zq_text_append(text + n, size - n, "PaneTextWidth %d\n", j->width);
    n += zq_text_append(text + n, size - n, "PaneTextHeight %d\n", j->height);
    *has_text = true;
    return n;
}
