#pragma once
// The font service: a thread of its own that loads fonts into four slots and
// lays out ("extent") and renders ("bitmap") texts with FreeType, so that the
// threads composing video never wait for glyph work. Callers post jobs into
// a ring; results come back in reference-counted job data whose state the
// caller polls. Every extent and rendered bitmap is also kept in the
// process-wide glyph cache, so a text seen before costs only a lookup.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

struct media_environment;
struct media_block_allocator;
struct videosurface;
struct generic_cache;
class MemoryAllocator;
struct FT_LibraryRec_;
struct FT_FaceRec_;
struct FT_MemoryRec_;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

#define ZQ_FONT_MAX_TEXT_LENGTH 256
#define ZQ_FONT_MAX_LINES 8
#define ZQ_FONT_SLOTS 4
#define ZQ_FONT_NO_FALLBACK 255u

enum zq_font_job_data_state_t : uint32_t
{
    ZQ_FONT_JOB_DATA_NONE = 0,
    ZQ_FONT_JOB_DATA_EXTENT = 1,  // layout known
    ZQ_FONT_JOB_DATA_BITMAP = 2,  // bitmap rendered
};

enum zq_font_job_type_t : uint32_t
{
    ZQ_FONT_JOB_LOAD = 0,
    ZQ_FONT_JOB_DESTROY = 1,
    ZQ_FONT_JOB_EXTENT = 2,
    ZQ_FONT_JOB_BITMAP = 3,
};

// The result of one text, shared by its caller and every queued job.
struct zq_font_job_data_t
{
    uint32_t state;            // zq_font_job_data_state_t, atomic
    int32_t reference_count;   // atomic
    int32_t width;
    int32_t height;
    int32_t line_x[ZQ_FONT_MAX_LINES];   // pen start of each line, centring it within width
    int32_t line_y[ZQ_FONT_MAX_LINES];   // baseline of each line, from the top
    uint32_t line_start[ZQ_FONT_MAX_LINES];
    uint32_t line_end[ZQ_FONT_MAX_LINES];
    uint8_t wrapped[ZQ_FONT_MAX_LINES];
    uint32_t line_count;
    int32_t ascent;
    int32_t descent;
    int32_t line_height;
    videosurface* bitmap;      // a reference, or null
};

// One ring record, copied whole by the font thread.
struct zq_font_job_t
{
    uint32_t type;
    uint32_t font;
    uint32_t fallback;
    union {
        char file_name[256];
        uint32_t text[ZQ_FONT_MAX_TEXT_LENGTH];
    };
    uint32_t count;
    uint32_t size_x;
    uint32_t size_y;
    uint32_t max_width;
    zq_font_job_data_t* data;
    uint64_t post_time;
};

struct zq_font_job_queue_t
{
    FT_LibraryRec_* library;
    FT_MemoryRec_* memory;   // FreeType's allocator record, served by block_allocator
    FT_FaceRec_* faces[ZQ_FONT_SLOTS];
    uint32_t ring_size;
    MemoryAllocator* memory_allocator;
    media_block_allocator* block_allocator;
    uint32_t posted;   // atomic
    uint32_t taken;    // atomic, advanced by the font thread only
    ZqNativeSemaphore* semaphore;
    zq_lock_t post_lock;   // held from reserving a record until it is posted
    char name[64];
    zq_lock_t stats_lock;
    uint64_t gmax_delay;
    uint64_t max_delay;
    uint64_t delay_sum;
    uint64_t delay_count;
    uint32_t max_used;
    uint32_t gmax_used;
    zq_font_job_t ring[1];   // ring_size records
};

// Glyph cache record kinds and the record itself.
#define ZQ_FONT_CACHE_TYPE_POST_PROCESSED_BITMAP 1
#define ZQ_FONT_CACHE_TYPE_EXTENT 2
#define ZQ_FONT_CACHE_TYPE_BITMAP 3
#define ZQ_FONT_CACHE_MARKER_GOOD 0x12563478u
#define ZQ_FONT_CACHE_MARKER_DEAD 0xdeaddeadu

struct zq_font_cache_data_t
{
    uint8_t type;
    uint32_t marker;
    videosurface* bitmap;   // a reference owned by the record
    uint16_t offset_x;      // post-processed bitmaps: the text's place on its plaque
    uint16_t offset_y;
    int32_t width;
    int32_t height;
    int32_t line_x[ZQ_FONT_MAX_LINES];
    int32_t line_y[ZQ_FONT_MAX_LINES];
    uint32_t line_start[ZQ_FONT_MAX_LINES];
    uint32_t line_end[ZQ_FONT_MAX_LINES];
    uint32_t line_count;
    int32_t ascent;
    int32_t descent;
    int32_t line_height;
    uint8_t wrapped[ZQ_FONT_MAX_LINES];   // extents: kept so a cached text reports its wrapped lines
};

// The process-wide glyph cache: created by the first zq_font_thread_init, never destroyed.
extern generic_cache* zq_font_cache;

// Null environment: the default one. The ring holds 2^log2_slots records.
// Null when FreeType or the thread cannot be started.
zq_font_job_queue_t* zq_font_thread_init(media_environment* environment, unsigned log2_slots, const char* name);
// Post a job; false when the ring is full (nothing queued, try again later).
// The file name must be shorter than 256 characters.
bool zq_font_load(zq_font_job_queue_t* queue, unsigned font_index, const char* file_name);
bool zq_font_destroy(zq_font_job_queue_t* queue, unsigned font_index);
// True when the result was in the glyph cache (the job data is ready at once)
// or a job was posted; false when the ring is full.
bool zq_font_extent(zq_font_job_queue_t* queue, uint32_t font, uint32_t fallback, const uint32_t* text,
                    uint32_t count, uint32_t size_x, uint32_t size_y, zq_font_job_data_t* data, uint32_t max_width);
bool zq_font_bitmap(zq_font_job_queue_t* queue, uint32_t font, uint32_t fallback, const uint32_t* text,
                    uint32_t count, uint32_t size_x, uint32_t size_y, zq_font_job_data_t* data, uint32_t max_width);

zq_font_job_data_t* zq_font_data_alloc(zq_font_job_queue_t* queue);
void zq_font_data_reference(zq_font_job_data_t* data);
// Drops one reference; the last releases the bitmap and frees the record.
void zq_font_data_free(zq_font_job_queue_t* queue, zq_font_job_data_t* data);
bool zq_font_data_ready(const zq_font_job_data_t* data, zq_font_job_data_state_t state);

void zq_font_cache_periodic_tasks();
void zq_font_cache_flush();
uint32_t zq_font_append_stats(zq_font_job_queue_t* queue, char* text, uint32_t size);
// Destroy function of every glyph cache block.
void zq_font_cache_data_destroy(void* data);

// Hash of a glyph cache key: h = h x 33 + byte over every byte, from 0.
uint32_t zq_font_key_hash(const void* key, uint32_t length);

// Test switch: while set every reservation fails as if the ring were full.
void zq_font_set_refuse_jobs(bool refuse);
