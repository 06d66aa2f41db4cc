// The font service: job ring, font thread, job data and glyph cache.
#include "media/fonts/zq_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <cstring>

#include "common/include/zq_debugout/zq_debugout.h"
#include "common/zq_environment/zq_environment.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/fonts/zq_font_bitmap.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/generic_cache.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

// Published with release in create_cache_once and read with acquire through cache(), so a thread
// that sees it non-null also sees the finished cache; it stays null until the first
// zq_font_thread_init.
generic_cache* zq_font_cache = nullptr;

namespace {

// Read by reserve: while set, every reservation fails and callers get the same false as for a full
// ring.
bool g_refuse_jobs = false;
// Claimed only by the first create_cache_once caller; later callers wait for zq_font_cache instead
// of making a second cache.
bool g_cache_claimed = false;

#define FONT_ASSERT(condition) zq_media_assertf((condition), "assertion failed: %s", #condition)

// Extent key: 1052 bytes; bitmap key: 1056 bytes; compared whole.
struct extent_key
{
    // Holds ZQ_FONT_CACHE_TYPE_EXTENT, so an extent key never compares equal to a bitmap key of
    // the same text.
    uint8_t kind;
    // Kept zero by the memset in fill_extent_key, so hashing and whole-key comparison see no
    // uninitialised bytes.
    uint8_t zero[3];
    uint32_t font, fallback, count, size_x, size_y, max_width;
    // Only the first count code points are meaningful; the rest are zero.
    uint32_t text[ZQ_FONT_MAX_TEXT_LENGTH];
};
// Kind plus three zero bytes (4), six 4-byte fields (24) and 256 code points (1024) make 1052; the
// assert catches any padding or size change that would alter hashing.
static_assert(sizeof(extent_key) == 1052, "extent key layout");

struct bitmap_key
{
    uint8_t kind;
    uint8_t zero[3];
    uint32_t font, fallback, count, size_x, size_y, width, height;
    uint32_t text[ZQ_FONT_MAX_TEXT_LENGTH];
};
// Same layout with width and height in place of max_width: 4 + 28 + 1024 = 1056.
static_assert(sizeof(bitmap_key) == 1056, "bitmap key layout");

void fill_extent_key(extent_key* k, uint32_t font, uint32_t fallback, const uint32_t* text, uint32_t count,
                     uint32_t size_x, uint32_t size_y, uint32_t max_width)
{
    // Zeroing first makes the text entries past count zero as well, because keys are hashed and
    // compared byte for byte.
    memset(k, 0, sizeof(*k));
    k->kind = ZQ_FONT_CACHE_TYPE_EXTENT;
    k->font = font, k->fallback = fallback, k->count = count;
    k->size_x = size_x, k->size_y = size_y, k->max_width = max_width;
    // count is used as given; the public text entry points assert it is at most
    // ZQ_FONT_MAX_TEXT_LENGTH before any key is built.
    memcpy(k->text, text, count * sizeof(uint32_t));
}

void fill_bitmap_key(bitmap_key* k, uint32_t font, uint32_t fallback, const uint32_t* text, uint32_t count,
                     uint32_t size_x, uint32_t size_y, int32_t width, int32_t height)
{
    memset(k, 0, sizeof(*k));
    k->kind = ZQ_FONT_CACHE_TYPE_BITMAP;
    k->font = font, k->fallback = fallback, k->count = count;
    // Width and height come from the job data's current layout and are stored as their bits, so a
    // key matches only the same text at the same layout size.
    k->size_x = size_x, k->size_y = size_y, k->width = uint32_t(width), k->height = uint32_t(height);
    memcpy(k->text, text, count * sizeof(uint32_t));
}

generic_cache* cache()
{
    // Acquire pairs with the release store in create_cache_once.
    return __atomic_load_n(&zq_font_cache, __ATOMIC_ACQUIRE);
}

uint32_t load_state(const zq_font_job_data_t* d)
{
    // Pairs with store_state's release: a reader that sees EXTENT or BITMAP also sees the layout
    // fields and bitmap written before the state changed.
    return __atomic_load_n(&d->state, __ATOMIC_ACQUIRE);
}

void store_state(zq_font_job_data_t* d, uint32_t state)
{
    __atomic_store_n(&d->state, state, __ATOMIC_RELEASE);
}

bool compare_exchange_state(zq_font_job_data_t* d, uint32_t expected, uint32_t desired)
{
    // Leaves the state unchanged when it is not expected; every caller asserts on the result, so
    // an unexpected state is fatal.
    return __atomic_compare_exchange_n(&d->state, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void copy_extent_to_job(zq_font_job_data_t* d, const zq_font_cache_data_t* c)
{
    // Copies layout only; the caller sets the job data's state afterwards, and its bitmap is not
    // touched.
    d->width = c->width;
    d->height = c->height;
    d->line_count = c->line_count;
    d->ascent = c->ascent;
    d->descent = c->descent;
    d->line_height = c->line_height;
    // Bounded by ZQ_FONT_MAX_LINES as well as line_count, so the fixed arrays are never overrun;
    // entries past line_count keep their old values.
    for (uint32_t k = 0; k < c->line_count && k < ZQ_FONT_MAX_LINES; k++) {
        d->line_x[k] = c->line_x[k];
        d->line_y[k] = c->line_y[k];
        d->line_start[k] = c->line_start[k];
        d->line_end[k] = c->line_end[k];
        d->wrapped[k] = c->wrapped[k];
    }
}

void copy_job_to_extent(zq_font_cache_data_t* c, const zq_font_job_data_t* d)
{
    // Zeroing also leaves bitmap null, so zq_font_cache_data_destroy has no surface to release for
    // an extent record.
    memset(c, 0, sizeof(*c));
    c->type = ZQ_FONT_CACHE_TYPE_EXTENT;
    c->marker = ZQ_FONT_CACHE_MARKER_GOOD;
    c->width = d->width;
    c->height = d->height;
    c->line_count = d->line_count;
    c->ascent = d->ascent;
    c->descent = d->descent;
    c->line_height = d->line_height;
    // Whole arrays are copied, unused lines included, unlike copy_extent_to_job, which stops at
    // line_count.
    memcpy(c->line_x, d->line_x, sizeof(c->line_x));
    memcpy(c->line_y, d->line_y, sizeof(c->line_y));
    memcpy(c->line_start, d->line_start, sizeof(c->line_start));
    memcpy(c->line_end, d->line_end, sizeof(c->line_end));
    memcpy(c->wrapped, d->wrapped, sizeof(c->wrapped));
}

zq_font_cache_data_t* checked_record(generic_cache_block_t* block, uint8_t type)
{
    auto* c = static_cast<zq_font_cache_data_t*>(block->data);
    // A DEAD marker means the record has been through zq_font_cache_data_destroy; the type check
    // catches an extent record found under a bitmap key or the other way round.
    zq_media_assertf(c->marker == ZQ_FONT_CACHE_MARKER_GOOD, "assertion failed: %s",
                     "ZQ_FONT_CACHE_MARKER_GOOD == d->marker");
    zq_media_assertf(c->type == type, "zq font: cache record of type %u where %u expected", c->type, type);
    return c;
}

// Gives the job data a new reference to bitmap, releasing the one it held.
void set_job_bitmap(zq_font_job_data_t* d, videosurface_t* bitmap)
{
    // The new reference is taken before the old one is released, so passing the surface the job
    // data already holds never drops it to zero in between.
    videosurface_t* old = d->bitmap;
    d->bitmap = videosurface_reference(bitmap);
    if (old != nullptr)
        videosurface_destroy(old);
}

// ---- FreeType's memory from the service's block allocator ----

void* ft_alloc(FT_Memory memory, long size)
{
    // FreeType's size is narrowed to uint32_t for the block allocator; user carries the allocator
    // set up in zq_font_thread_init.
    return media_block_alloc(static_cast<media_block_allocator_t*>(memory->user), uint32_t(size), nullptr);
}

void ft_free(FT_Memory memory, void* block)
{
    media_block_free(static_cast<media_block_allocator_t*>(memory->user), block);
}

void* ft_realloc(FT_Memory memory, long current_size, long new_size, void* block)
{
    // A shrink or same-size request keeps the block as it is, with no copy.
    if (current_size >= new_size)
        return block;
    // Growth allocates a new block and copies current_size bytes into it; when allocation fails,
    // null is returned and the old block stays with FreeType.
    void* fresh = ft_alloc(memory, new_size);
    if (fresh == nullptr)
        return nullptr;
    if (block != nullptr) {
        memcpy(fresh, block, size_t(current_size));
        ft_free(memory, block);
    }
    return fresh;
}

// ---- the ring ----

// Returns the record to fill with post_lock held, or null when the ring is full.
zq_font_job_t* reserve(zq_font_job_queue_t* q, uint32_t font)
{
    // On success the lock stays held and post releases it, so no other producer can reserve the
    // same slot while this record is filled.
    zq_lock(&q->post_lock);
    const uint32_t posted = __atomic_load_n(&q->posted, __ATOMIC_RELAXED);
    const uint32_t taken = __atomic_load_n(&q->taken, __ATOMIC_ACQUIRE);
    // Unsigned subtraction keeps the count right across wrap-around: with ring_size 8, posted 13
    // and taken 5 give 8 in use, so the ring is full.
    if (__atomic_load_n(&g_refuse_jobs, __ATOMIC_RELAXED) || posted - taken >= q->ring_size) {
        zq_unlock(&q->post_lock);
        return nullptr;
    }
    // ring_size is a power of two, so masking picks the slot: 13 & 7 gives 5.
    zq_font_job_t* job = &q->ring[posted & (q->ring_size - 1)];
    job->font = font;
    // Defaults for every job type; post_text_job overwrites fallback, while load and destroy jobs
    // keep no fallback.
    job->fallback = ZQ_FONT_NO_FALLBACK;
    return job;
}

void post(zq_font_job_queue_t* q)
{
    // The release increment publishes the filled record to the font thread, which reads posted
    // with acquire. posted must rise before the lock is dropped so that the next reserver takes
    // the next slot.
    const uint32_t posted = __atomic_add_fetch(&q->posted, 1u, __ATOMIC_RELEASE);
    zq_unlock(&q->post_lock);
    // Counted after unlocking, so used may include later posts or leave out records already taken;
    // it only feeds the peak statistics.
    const uint32_t used = posted - __atomic_load_n(&q->taken, __ATOMIC_ACQUIRE);
    zq_lock(&q->stats_lock);
    if (used > q->max_used)
        q->max_used = used;
    if (used > q->gmax_used)
        q->gmax_used = used;
    zq_unlock(&q->stats_lock);
    // One post per record; the font thread rechecks the counters after every wake, so an extra
    // wake only costs a loop.
    zq_native_semaphore_post(q->semaphore);
}

uint32_t stats_callback(void* context, char* buffer, uint32_t size)
{
    // Registered in zq_font_thread_init with the queue as context; producing the text also resets
    // the per-interval values.
    return zq_font_append_stats(static_cast<zq_font_job_queue_t*>(context), buffer, size);
}

void create_cache_once()
{
    bool expected = false;
    // Only the caller that flips g_cache_claimed from false creates the cache.
    if (__atomic_compare_exchange_n(&g_cache_claimed, &expected, true, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        FONT_ASSERT(!zq_font_cache);
        generic_cache* c = generic_cache_create("font", 10, 4, 0x8000000, 300000, true);
        FONT_ASSERT(c);
        generic_cache_enable(c, true);
        // Published last, after enabling, so a waiter that sees non-null gets a ready cache.
        __atomic_store_n(&zq_font_cache, c, __ATOMIC_RELEASE);
        return;
    }
    // Every other caller polls until the winner publishes, sleeping between checks.
    while (cache() == nullptr)
        zq_sleep(1);
}

// ---- font thread ----

void process_extent(zq_font_job_queue_t* q, const zq_font_job_t& job)
{
    extent_key key;
    // The key and hash are built once and used both for the lookup and, on a miss, for adding the
    // record.
    fill_extent_key(&key, job.font, job.fallback, job.text, job.count, job.size_x, job.size_y, job.max_width);
    const uint32_t hash = zq_font_key_hash(&key, sizeof(key));
    generic_cache_block_t* block = generic_cache_lookup(cache(), hash, &key, sizeof(key));
    if (block == nullptr) {
        // A fallback slot that is out of range or ZQ_FONT_NO_FALLBACK means no fallback face, and
        // the primary face is used alone.
        FT_Face fallback = job.fallback != ZQ_FONT_NO_FALLBACK && job.fallback < ZQ_FONT_SLOTS
                               ? q->faces[job.fallback]
                               : nullptr;
        // A size the font cannot take leaves the job data as it was and caches nothing.
        if (!zq_font_thread_extent(q->faces[job.font], fallback, job.text, job.count, job.size_x, job.size_y,
                                   job.max_width, job.data))
            return;
        zq_font_cache_data_t record;
        // On success zq_font_thread_extent has already moved the state to EXTENT, so only the
        // cache record is left to make.
        copy_job_to_extent(&record, job.data);
        block = generic_cache_create_block(&key, sizeof(key), &record, sizeof(record), zq_font_cache_data_destroy, 0);
        generic_cache_add(cache(), block, hash);
        // Checks the new record's marker and type.
        checked_record(block, ZQ_FONT_CACHE_TYPE_EXTENT);
        generic_cache_destroy_block(block);
        return;
    }
    // Hit: the cached layout goes into the job data, then the state moves from NONE, which
    // post_text_job set when it queued an extent job.
    copy_extent_to_job(job.data, checked_record(block, ZQ_FONT_CACHE_TYPE_EXTENT));
    generic_cache_destroy_block(block);
    const bool changed = compare_exchange_state(job.data, ZQ_FONT_JOB_DATA_NONE, ZQ_FONT_JOB_DATA_EXTENT);
    FONT_ASSERT(changed);
}

void process_bitmap(zq_font_job_queue_t* q, const zq_font_job_t& job)
{
    zq_font_job_data_t* d = job.data;
    bitmap_key key;
    fill_bitmap_key(&key, job.font, job.fallback, job.text, job.count, job.size_x, job.size_y, d->width, d->height);
    const uint32_t hash = zq_font_key_hash(&key, sizeof(key));
    generic_cache_block_t* block = generic_cache_lookup(cache(), hash, &key, sizeof(key));
    if (block == nullptr) {
        // Sizes are rounded up to even for the YUV420 surface, and an empty layout still gets a
        // 2x2 surface: width 37 gives 38, and width 0 gives 2.
        const int w = d->width > 0 ? (d->width + 1) & ~1 : 2;
        const int h = d->height > 0 ? (d->height + 1) & ~1 : 2;
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, VIDEOSURFACE_FLAG_ALPHA);
        zq_media_assertf(s != nullptr && videosurface_has_alpha(s), "assertion failed: %s",
                         "videosurface_has_alpha(job.data->bitmap)");
        videosurface_clear(s, videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2));
        // Alpha starts at zero so every pixel no glyph covers stays transparent; blit_coverage
        // writes only non-zero coverage.
        videosurface_clear_alpha(s, 0);
        // The job data's reference is in place before its state says BITMAP.
        if (d->bitmap != nullptr)
            videosurface_destroy(d->bitmap);
        d->bitmap = s;
        FT_Face fallback = job.fallback != ZQ_FONT_NO_FALLBACK && job.fallback < ZQ_FONT_SLOTS
                               ? q->faces[job.fallback]
                               : nullptr;
        // The renderer draws into d->bitmap, which is s, and moves the state from EXTENT to BITMAP
        // itself; on failure the state stays EXTENT and nothing is cached.
        if (!zq_font_thread_bitmap(q->faces[job.font], fallback, job.text, job.count, job.size_x, job.size_y, d))
            return;
        zq_font_cache_data_t record;
        memset(&record, 0, sizeof(record));
        record.type = ZQ_FONT_CACHE_TYPE_BITMAP;
        record.marker = ZQ_FONT_CACHE_MARKER_GOOD;
        // The record takes its own reference, so the cached surface outlives the job data's.
        record.bitmap = videosurface_reference(s);
        // Extent records pass 0 here; bitmap records pass w*h*3/2, the byte size of a YUV420 frame
        // of that size: 38x20 gives 1140.
        block = generic_cache_create_block(&key, sizeof(key), &record, sizeof(record), zq_font_cache_data_destroy,
                                           w * h * 3 / 2);
        generic_cache_add(cache(), block, hash);
        checked_record(block, ZQ_FONT_CACHE_TYPE_BITMAP);
        generic_cache_destroy_block(block);
        return;
    }
    // Hit: the job data swaps its surface for a reference to the cached one before the state says
    // BITMAP.
    set_job_bitmap(d, checked_record(block, ZQ_FONT_CACHE_TYPE_BITMAP)->bitmap);
    generic_cache_destroy_block(block);
    // run_job calls process_bitmap only while the state is EXTENT, so this move is expected to
    // succeed.
    const bool changed = compare_exchange_state(d, ZQ_FONT_JOB_DATA_EXTENT, ZQ_FONT_JOB_DATA_BITMAP);
    FONT_ASSERT(changed);
}

void count_delay(zq_font_job_queue_t* q, uint64_t post_time)
{
    const uint64_t now = zq_microsecond_clock();
    // A clock reading earlier than post_time counts as zero delay rather than wrapping.
    const uint64_t delay = now > post_time ? now - post_time : 0;
    zq_lock(&q->stats_lock);
    if (delay > q->max_delay)
        q->max_delay = delay;
    if (delay > q->gmax_delay)
        q->gmax_delay = delay;
    q->delay_sum += delay;
    q->delay_count++;
    zq_unlock(&q->stats_lock);
}

void run_job(zq_font_job_queue_t* q, const zq_font_job_t& job)
{
    // Only extent and bitmap jobs carry a job data reference and a delay sample; load and destroy
    // jobs carry neither.
    const bool text_job = job.type == ZQ_FONT_JOB_EXTENT || job.type == ZQ_FONT_JOB_BITMAP;
    // A load may target an empty slot; every other job needs a loaded face. Bad jobs are logged,
    // and text jobs still release their reference below.
    if (job.font >= ZQ_FONT_SLOTS || (job.type != ZQ_FONT_JOB_LOAD && q->faces[job.font] == nullptr)) {
        dbgout("Bad font index", job.font, 0, 0, 0);
    } else if (job.type == ZQ_FONT_JOB_LOAD) {
        // A load into an occupied slot replaces the old face.
        if (q->faces[job.font] != nullptr) {
            FT_Done_Face(q->faces[job.font]);
            q->faces[job.font] = nullptr;
        }
        FT_Face face = nullptr;
        if (FT_New_Face(q->library, job.file_name, 0, &face) != 0) {
            zq_media_logf(4, 4, "zq font: failed to load '%s'\n", job.file_name);
            // A failed load leaves the slot empty, so later text jobs for it are reported as a bad
            // font index.
            face = nullptr;
        }
        q->faces[job.font] = face;
    } else if (job.type == ZQ_FONT_JOB_DESTROY) {
        if (FT_Done_Face(q->faces[job.font]) != 0)
            dbgout("Failed to destroy font", job.font, 0, 0, 0);
        q->faces[job.font] = nullptr;
    } else if (job.type == ZQ_FONT_JOB_EXTENT) {
        // A count of 1 means only this job still holds the data, because its caller has freed it,
        // so the work is skipped.
        if (__atomic_load_n(&job.data->reference_count, __ATOMIC_ACQUIRE) > 1)
            process_extent(q, job);
    } else if (job.type == ZQ_FONT_JOB_BITMAP) {
        if (__atomic_load_n(&job.data->reference_count, __ATOMIC_ACQUIRE) > 1) {
            // A bitmap job whose data has no layout yet lays the text out first; post_text_job
            // resets the state to NONE unless the data already holds an extent.
            if (load_state(job.data) == ZQ_FONT_JOB_DATA_NONE)
                process_extent(q, job);
            // A layout the font could not do leaves nothing to render.
            if (load_state(job.data) == ZQ_FONT_JOB_DATA_EXTENT)
                process_bitmap(q, job);
        }
    }
    // The reference taken in post_text_job is dropped here whatever happened above, and it may be
    // the last one.
    if (text_job) {
        count_delay(q, job.post_time);
        zq_font_data_free(q, job.data);
    }
}

void font_thread_function(void* argument)
{
    auto* q = static_cast<zq_font_job_queue_t*>(argument);
    zq_debugout_thread_init("font thread", q->memory_allocator, 256);
    zq_font_job_t job;
    for (;;) {
        // Only this thread writes taken, so a relaxed read is enough; posted is read with acquire
        // to see the records filled before it rose.
        const uint32_t taken = __atomic_load_n(&q->taken, __ATOMIC_RELAXED);
        if (taken == __atomic_load_n(&q->posted, __ATOMIC_ACQUIRE)) {
            // Waits while the ring is empty, then loops to check again.
            zq_native_semaphore_wait(q->semaphore);
            continue;
        }
        // The record is copied out before taken advances, because once taken moves a producer may
        // reuse the slot.
        memcpy(&job, &q->ring[taken & (q->ring_size - 1)], sizeof(job));
        __atomic_store_n(&q->taken, taken + 1, __ATOMIC_RELEASE);
        run_job(q, job);
    }
}

bool post_text_job(zq_font_job_queue_t* q, uint32_t type, uint32_t font, uint32_t fallback, const uint32_t* text,
                   uint32_t count, uint32_t size_x, uint32_t size_y, zq_font_job_data_t* data, uint32_t max_width,
                   uint64_t post_time)
{
    // On success post_lock stays held until post below.
    zq_font_job_t* job = reserve(q, font);
    if (job == nullptr)
        return false;
    // The queued job keeps the data alive until run_job drops this reference.
    zq_font_data_reference(data);
    job->type = type;
    job->fallback = fallback;
    // text shares its storage with file_name; only count entries are copied.
    memcpy(job->text, text, count * sizeof(uint32_t));
    job->count = count;
    job->size_x = size_x;
    job->size_y = size_y;
    job->max_width = max_width;
    job->data = data;
    job->post_time = post_time;
    // A bitmap job on data already in EXTENT keeps that layout and only renders. Every other case
    // restarts from NONE: a new bitmap request on data in BITMAP goes to NONE, and run_job then
    // does extent and bitmap.
    if (type == ZQ_FONT_JOB_EXTENT || load_state(data) != ZQ_FONT_JOB_DATA_EXTENT)
        store_state(data, ZQ_FONT_JOB_DATA_NONE);
    post(q);
    return true;
}

// The public text entry points run this check first, so the text fits both a cache key and a ring
// record.
void check_text_request(const uint32_t* text, uint32_t count, const zq_font_job_data_t* data)
{
    zq_media_assertf((text != nullptr) && (data != nullptr) && (count <= ZQ_FONT_MAX_TEXT_LENGTH),
                     "assertion failed: %s", "(text !=0) && (data != 0) && (length <= ZQ_FONT_MAX_TEXT_LENGTH)");
}

} // namespace

uint32_t zq_font_key_hash(const void* key, uint32_t length)
{
    // Bytes 1 and 2 give 0*33+1 = 1, then 1*33+2 = 35; the arithmetic wraps modulo 2^32.
    const auto* p = static_cast<const uint8_t*>(key);
    uint32_t h = 0;
    for (uint32_t i = 0; i < length; i++)
        h = h * 33 + p[i];
    return h;
}

zq_font_job_queue_t* zq_font_thread_init(media_environment* environment, unsigned log2_slots, const char* name)
{
    // A null environment is replaced by the default one.
    ensure_media_environment(&environment);
    create_cache_once();
    // Caps the ring at 2^16 = 65536 records.
    FONT_ASSERT(log2_slots <= 16);

    media_block_allocator_t* blocks =
        media_block_allocator_create(environment->allocator, "font block alloc", 32, 0x4000000, 0, false);
    media_block_allocator_set_media_environment(blocks, environment);
    media_environment_register_block_allocator(zq_media_get_default_media_environment(), blocks);
    const uint32_t ring_size = 1u << log2_slots;
    // The queue struct already holds one ring record, so only ring_size - 1 more are added:
    // log2_slots 4 adds 15.
    const uint32_t bytes = uint32_t(sizeof(zq_font_job_queue_t) + (ring_size - 1) * sizeof(zq_font_job_t));
    auto* q = static_cast<zq_font_job_queue_t*>(media_block_alloc(blocks, bytes, nullptr));
    if (q == nullptr)
        return nullptr;
    // Zeroing starts every counter, face slot and statistic at zero.
    memset(q, 0, bytes);
    q->block_allocator = blocks;
    q->memory_allocator = environment->allocator;
    // FreeType allocates through this record, so all its memory comes from the service's block
    // allocator.
    q->memory = static_cast<FT_MemoryRec_*>(media_block_alloc(blocks, sizeof(FT_MemoryRec_), nullptr));
    if (q->memory == nullptr) {
        media_block_free(blocks, q);
        return nullptr;
    }
    q->memory->user = blocks;
    q->memory->alloc = ft_alloc;
    q->memory->free = ft_free;
    q->memory->realloc = ft_realloc;
    if (FT_New_Library(q->memory, &q->library) != 0) {
        media_block_free(blocks, q->memory);
        media_block_free(blocks, q);
        return nullptr;
    }
    FT_Add_Default_Modules(q->library);

    q->ring_size = ring_size;
    q->semaphore = zq_native_semaphore_create(0);
    zq_lock_init(&q->post_lock, "font post");
    zq_lock_init(&q->stats_lock, "font stats");
    // A null name is stored as empty.
    zq_string_copy(q->name, sizeof(q->name), name != nullptr ? name : "");
    zq_media_environment_register_stats_callback(zq_media_get_default_media_environment(), stats_callback, q);
    // The thread starts only once the ring, semaphore and locks are set up, because it reads them
    // at once.
    if (!zq_thread_start_impl(font_thread_function, q, "font thread", __FILE__, __LINE__, __func__)) {
        FT_Done_Library(q->library);
        media_block_free(blocks, q->memory);
        media_block_free(blocks, q);
        return nullptr;
    }
    return q;
}

bool zq_font_load(zq_font_job_queue_t* queue, unsigned font_index, const char* file_name)
{
    // The limit leaves room in the 256-byte file_name for a terminating zero.
    zq_media_assertf(file_name != nullptr && strlen(file_name) < 256, "assertion failed: %s",
                     "strlen(filename) < 256");
    zq_font_job_t* job = reserve(queue, font_index);
    if (job == nullptr)
        return false;
    job->type = ZQ_FONT_JOB_LOAD;
    // Zeroing first keeps the name terminated, since only strlen bytes are copied.
    memset(job->file_name, 0, sizeof(job->file_name));
    memcpy(job->file_name, file_name, strlen(file_name));
    job->data = nullptr;
    job->count = 0;
    // Load and destroy jobs get a post time, but run_job counts delays only for text jobs.
    job->post_time = zq_microsecond_clock();
    post(queue);
    return true;
}

bool zq_font_destroy(zq_font_job_queue_t* queue, unsigned font_index)
{
    zq_font_job_t* job = reserve(queue, font_index);
    if (job == nullptr)
        return false;
    job->type = ZQ_FONT_JOB_DESTROY;
    job->data = nullptr;
    job->count = 0;
    job->post_time = zq_microsecond_clock();
    post(queue);
    return true;
}

bool zq_font_extent(zq_font_job_queue_t* queue, uint32_t font, uint32_t fallback, const uint32_t* text,
                    uint32_t count, uint32_t size_x, uint32_t size_y, zq_font_job_data_t* data, uint32_t max_width)
{
    check_text_request(text, count, data);
    // Taken before the lookup, so the delay statistics include the time spent here.
    const uint64_t post_time = zq_microsecond_clock();
    extent_key key;
    fill_extent_key(&key, font, fallback, text, count, size_x, size_y, max_width);
    // The caller's own thread checks the cache first; a hit needs no job.
    generic_cache_block_t* block = generic_cache_lookup(cache(), zq_font_key_hash(&key, sizeof(key)), &key, sizeof(key));
    if (block != nullptr) {
        copy_extent_to_job(data, checked_record(block, ZQ_FONT_CACHE_TYPE_EXTENT));
        generic_cache_destroy_block(block);
        // Hit: the state becomes EXTENT by a plain store, no job is queued, and the job data gets
        // no extra reference.
        store_state(data, ZQ_FONT_JOB_DATA_EXTENT);
        return true;
    }
    return post_text_job(queue, ZQ_FONT_JOB_EXTENT, font, fallback, text, count, size_x, size_y, data, max_width,
                         post_time);
}

bool zq_font_bitmap(zq_font_job_queue_t* queue, uint32_t font, uint32_t fallback, const uint32_t* text,
                    uint32_t count, uint32_t size_x, uint32_t size_y, zq_font_job_data_t* data, uint32_t max_width)
{
    check_text_request(text, count, data);
    const uint64_t post_time = zq_microsecond_clock();
    bitmap_key key;
    // The key takes width and height from data's current layout, so a hit needs data to already
    // hold this text's extent at this size.
    fill_bitmap_key(&key, font, fallback, text, count, size_x, size_y, data->width, data->height);
    generic_cache_block_t* block = generic_cache_lookup(cache(), zq_font_key_hash(&key, sizeof(key)), &key, sizeof(key));
    if (block != nullptr) {
        set_job_bitmap(data, checked_record(block, ZQ_FONT_CACHE_TYPE_BITMAP)->bitmap);
        generic_cache_destroy_block(block);
        // max_width is not part of the bitmap key; it only reaches the job, which uses it if the
        // text has to be laid out again.
        store_state(data, ZQ_FONT_JOB_DATA_BITMAP);
        return true;
    }
    return post_text_job(queue, ZQ_FONT_JOB_BITMAP, font, fallback, text, count, size_x, size_y, data, max_width,
                         post_time);
}

zq_font_job_data_t* zq_font_data_alloc(zq_font_job_queue_t* queue)
{
    FONT_ASSERT(queue);
    auto* d = static_cast<zq_font_job_data_t*>(media_block_alloc(queue->block_allocator, sizeof(zq_font_job_data_t), nullptr));
    // Callers count on a record: running out of font memory is fatal.
    zq_media_assertf(d != nullptr, "zq font: out of job data memory");
    // Zeroing gives state NONE and a null bitmap; the single reference belongs to the caller.
    memset(d, 0, sizeof(*d));
    d->reference_count = 1;
    return d;
}

void zq_font_data_reference(zq_font_job_data_t* data)
{
    __atomic_fetch_add(&data->reference_count, 1, __ATOMIC_ACQ_REL);
}

void zq_font_data_free(zq_font_job_queue_t* queue, zq_font_job_data_t* data)
{
    if (data == nullptr)
        return;
    // Atomic decrement: only the call that takes the count to zero frees the record, and a
    // negative count asserts.
    const int32_t left = __atomic_sub_fetch(&data->reference_count, 1, __ATOMIC_ACQ_REL);
    FONT_ASSERT(left >= 0);
    if (left != 0)
        return;
    if (data->bitmap != nullptr)
        videosurface_destroy(data->bitmap);
    data->bitmap = nullptr;
    media_block_free(queue->block_allocator, data);
}

bool zq_font_data_ready(const zq_font_job_data_t* data, zq_font_job_data_state_t state)
{
    // Exact match only: data in BITMAP does not answer true for EXTENT.
    return load_state(data) == state;
}

void zq_font_cache_periodic_tasks()
{
    // Before the first zq_font_thread_init there is no cache, and both cache calls do nothing.
    if (cache() != nullptr)
        generic_cache_periodic_tasks(cache(), 900000);
}

void zq_font_cache_flush()
{
    if (cache() != nullptr)
        generic_cache_flush(cache());
}

uint32_t zq_font_append_stats(zq_font_job_queue_t* queue, char* text, uint32_t size)
{
    FONT_ASSERT(queue);
    zq_lock(&queue->stats_lock);
    // Mean in milliseconds from microsecond samples: 9000 over 3 jobs gives 3.00, and no jobs give
    // 0.
    const double mean = queue->delay_count != 0 ? double(queue->delay_sum) / double(queue->delay_count) / 1000.0 : 0.0;
    const uint32_t n = zq_text_append(text, size,
                                      "font thread '%s': mean/max/gmax delay %.2f/%.2f/%.2fms max/gmax used %u/%u "
                                      "(qlen %u)\n",
                                      queue->name, mean, double(queue->max_delay) / 1000.0,
                                      double(queue->gmax_delay) / 1000.0, queue->max_used, queue->gmax_used,
                                      queue->ring_size);
    // The per-interval values restart; the gmax values and the ring size are kept across calls.
    queue->max_delay = 0;
    queue->delay_sum = 0;
    queue->delay_count = 0;
    queue->max_used = 0;
    zq_unlock(&queue->stats_lock);
    return n;
}

void zq_font_cache_data_destroy(void* data)
{
    auto* d = static_cast<zq_font_cache_data_t*>(data);
    zq_media_assertf(d != nullptr && d->marker == ZQ_FONT_CACHE_MARKER_GOOD, "assertion failed: %s",
                     "ZQ_FONT_CACHE_MARKER_GOOD == d->marker");
    // DEAD makes a later checked_record or a second destroy of this record assert.
    d->marker = ZQ_FONT_CACHE_MARKER_DEAD;
    if (d->bitmap != nullptr)
        videosurface_destroy(d->bitmap);
    d->bitmap = nullptr;
}

void zq_font_set_refuse_jobs(bool refuse)
{
    // Relaxed store: reserve may see the change a few reservations late.
    __atomic_store_n(&g_refuse_jobs, refuse, __ATOMIC_RELAXED);
}
