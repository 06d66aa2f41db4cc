#pragma once
// A named, set-associative, thread-safe cache of reference-counted blocks,
// each holding a copy of a key and of a data record, found by a 32-bit hash
// and an exact key comparison. Memory is held under a byte budget by evicting
// the least recently used entry of one set per lookup while over budget, and
// entries older than an age limit are aged out by sweeps.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

typedef void (*generic_cache_destroy_fn)(void* data);

struct generic_cache_block
{
    uint32_t marker;
    void* key;
    int32_t key_length;
    void* data;
    int32_t data_length;
    generic_cache_destroy_fn destroy;
    int32_t reference_count;   // atomic
    int32_t extra_size;
    uint8_t padding[8];
};
typedef generic_cache_block generic_cache_block_t;
static_assert(sizeof(generic_cache_block) == 64, "block header is 64 bytes");

struct generic_cache_entry
{
    uint32_t hash;
    uint32_t last_use_ms;
    generic_cache_block_t* block;
};

struct generic_cache
{
    uint32_t marker;
    int32_t slots_log;
    int32_t ways_log;
    zq_lock_t lock;
    zq_lock_t* slot_locks;
    generic_cache_entry* table;
    uint64_t bytes_allocated;   // atomic
    uint64_t max_bytes;
    uint32_t age_limit_ms;
    int32_t enabled;
    const char* name;
    bool registered_with_environment;
    uint32_t rotation;          // atomic
    uint32_t lookup_counter;    // atomic
    uint32_t last_periodic_ms;
    bool periodic_started;
    // statistics (atomic)
    uint32_t lookups;
    uint32_t used;
    uint32_t hits;
    uint32_t deleted;
    uint32_t collisions;
    uint32_t peak_entries;
    uint64_t peak_bytes;
};
typedef generic_cache generic_cache_t;

generic_cache_t* generic_cache_create(const char* name, int slots_log, int ways_log, uint64_t max_bytes,
                                      uint32_t age_limit_ms, bool register_stats);
void generic_cache_destroy(generic_cache_t* cache);
generic_cache_block_t* generic_cache_create_block(const void* key, int key_length, const void* data, int data_length,
                                                  generic_cache_destroy_fn destroy, int extra_size);
generic_cache_block_t* generic_cache_reference_block(generic_cache_block_t* block);
void generic_cache_destroy_block(generic_cache_block_t* block);
generic_cache_block_t* generic_cache_lookup(generic_cache_t* cache, uint32_t hash, const void* key, int key_length);
void generic_cache_add(generic_cache_t* cache, generic_cache_block_t* block, uint32_t hash);
void generic_cache_enable(generic_cache_t* cache, bool on);
void generic_cache_periodic_tasks(generic_cache_t* cache, uint32_t sweep_period_ms);
void generic_cache_flush(generic_cache_t* cache);
uint32_t generic_cache_append_stats(generic_cache_t* cache, char* text, uint32_t size);

// Size a block counts against the budget.
uint64_t generic_cache_block_size(const generic_cache_block_t* block);
// The number of stale delete steps a periodic sweep runs.
uint32_t generic_cache_sweep_steps(uint32_t elapsed_ms, uint32_t entries, uint32_t sweep_period_ms);
