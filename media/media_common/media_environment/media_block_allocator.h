#pragma once
// Size-class block allocator of all media data. Superblocks from a
// MemoryAllocator are cut into equal blocks of one class (classes a quarter
// octave apart); each class can be split into lock stripes. Every block has a
// 64-byte header naming its superblock, its owner and optionally the memory
// cache that takes it back on free.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

class MemoryAllocator;
struct media_environment;
struct media_memory_cache;
struct media_superblock;

#define MEDIA_BLOCK_HEADER_SIZE 64u
#define MEDIA_BLOCK_MARKER_ALLOCATED 0x1234u
#define MEDIA_BLOCK_MARKER_FREE 0xDED2u
#define MEDIA_BLOCK_MARKER_END 0xDED3u
#define SUPERBLOCK_MARKER 0x5678u
#define SUPERBLOCK_MARKER_RELEASED 0xDED1u
#define MMC_MAX_SIZE 8
#define L2_LINE_SIZE 64

// One size class in one stripe; two cache lines of its own.
struct alignas(64) media_size_class_record
{
    zq_lock_t lock;
    media_superblock* free_list;
    uint32_t block_size;
    uint32_t spread_counter;      // atomic; used in the first stripe of each class
    uint64_t allocations;         // atomic
    uint64_t frees;               // atomic
    uint64_t cached;              // atomic
    uint64_t bytes_in_use;        // atomic
    uint64_t peak_bytes_in_use;   // atomic
    uint8_t padding[24];
};
static_assert(sizeof(media_size_class_record) == 128, "a record fills two cache lines");

struct media_superblock
{
    media_superblock* next;
    uint8_t* first_block;
    uint32_t size;
    int16_t numa_node;
    uint16_t blocks;
    uint32_t free_mask;
    uint32_t full_mask;
    uint32_t record_index;
    uint32_t marker;
    uint32_t stride;
    uint32_t size_again;
    uint64_t all_free_time;
    uint64_t last_check;
};
typedef media_superblock media_superblock_t;

// The marker comes first, so a write one byte past a block lands on the next
// header's marker and is caught when the block is freed. Headers sit at
// first block + j x (block size + 64), so they are 8-byte aligned (every
// class size is a multiple of 8); the first block starts on a cache line.
struct media_block_header
{
    uint32_t marker;
    uint32_t this_mask;
    media_superblock* superblock;
    struct media_block_allocator* allocator;
    media_memory_cache* mc;
    uint32_t requested_size;
    uint32_t block_size;
    uint32_t record_index;
    bool cached;
    uint8_t padding[19];
};
static_assert(sizeof(media_block_header) == MEDIA_BLOCK_HEADER_SIZE, "block header is one cache line");

struct media_block_allocator
{
    MemoryAllocator* backing;
    uint64_t last_upkeep;
    uint64_t upkeep_interval;
    uint64_t idle_release_time;
    uint64_t bytes_held;             // atomic
    uint64_t peak_bytes_held;        // atomic
    uint64_t superblocks_created;    // atomic
    uint64_t bytes_held_sum;
    uint64_t bytes_in_use_sum;
    uint64_t samples;
    int32_t live_superblocks;        // atomic
    uint32_t min_block_size;
    uint32_t max_allocation_size;
    uint32_t max_index;
    uint32_t index_offset;
    uint32_t stripes;
    int32_t num_at_once;
    bool numa;
    const char* name;
    media_environment* environment;
    media_size_class_record* is;     // first 64-byte boundary inside this record's block
};
typedef media_block_allocator media_block_allocator_t;

struct media_block_allocator_stats
{
    uint64_t bytes_held;
    uint64_t peak_bytes_held;
    uint64_t average_bytes_held;
    uint64_t superblocks_created;
    uint32_t live_superblocks;
    uint32_t outstanding_blocks;
    uint64_t bytes_in_use;
    uint64_t peak_bytes_in_use;
    uint64_t average_bytes_in_use;
    uint64_t allocations;
    uint64_t frees;
    float reserved_percent;
};

struct media_memory_cache
{
    media_block_allocator* owner;
    media_block_allocator* backing;
    const char* name;
    int32_t num_entries;
    int32_t requests;
    int32_t hits;
    int32_t frees;
    int32_t rotation;
    uint32_t last_hit_slot;
    int32_t reference_count;
    void* slots[MMC_MAX_SIZE];
    uint32_t slot_sizes[MMC_MAX_SIZE];
};
typedef media_memory_cache media_memory_cache_t;

// Size classes: index(s) = 4 x floor(log2(s - 1)) + the two bits below the
// leading one of s - 1; class k holds blocks of (4 + k mod 4) x 2^(k/4 - 2) bytes.
uint32_t media_block_size_index(uint32_t size);
uint32_t media_block_class_size(uint32_t index);

void media_block_allocator_set_concurrency(int stripes, bool numa);
media_block_allocator_t* media_block_allocator_create(MemoryAllocator* backing, const char* name, int num_at_once,
                                                      int max_allocation_size, int min_block_size, bool numa);
// Returns the record and every entirely free superblock to the backing allocator.
void media_block_allocator_destroy(media_block_allocator_t* b);
const char* media_block_allocator_name(media_block_allocator_t* b);

void* media_block_alloc(media_block_allocator_t* b, uint32_t num_bytes, media_memory_cache_t* mc);
void media_block_free(media_block_allocator_t* b, void* p);
void media_block_check(media_block_allocator_t* b, void* p);
int media_block_check_numa(void* p);
uint32_t media_block_allocator_allocation_buffer_size(media_block_allocator_t* b, void* p);
void media_block_set_mc(media_block_allocator_t* b, void* p, media_memory_cache_t* mc);
void media_block_allocator_set_media_environment(media_block_allocator_t* b, media_environment* environment);

void media_block_allocator_periodic_stuff(media_block_allocator_t* b, bool force);
void media_block_allocator_get_stats(media_block_allocator_t* b, media_block_allocator_stats* stats);
void media_block_allocator_reset_stats(media_block_allocator_t* b);
uint32_t media_block_allocator_get_outstanding_allocations(media_block_allocator_t* b);
uint32_t media_block_allocator_get_outstanding_uncached_allocations(media_block_allocator_t* b);

media_memory_cache_t* media_memory_cache_create(media_block_allocator_t* owner, media_block_allocator_t* backing,
                                                int num_entries, const char* name);
void* media_memory_cache_alloc(media_memory_cache_t* cache, uint32_t num_bytes);
void media_memory_cache_free(media_memory_cache_t* cache, void* p);
void media_memory_cache_flush(media_memory_cache_t* cache);
void media_memory_cache_destroy(media_memory_cache_t* cache);

// Process-wide settings, for tests and the environment.
int media_block_allocator_get_concurrency();
