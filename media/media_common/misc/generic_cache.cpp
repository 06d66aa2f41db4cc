/*
 * Keeps a set-associative table of reference-counted blocks, with one lock per set plus a
 * cache-wide lock that serialises sweeps, flushes and stats. A set is chosen by the low bits of a
 * hash and a starting way by the next bits. Lookups and adds take a block reference before
 * dropping the set lock to compare keys, so a block cannot be freed while its key is being
 * compared. Removal goes through one rotating delete step, which picks a set from a shared counter
 * and evicts that set's oldest entry, optionally only when the entry is past the age limit.
 * Lookups call that step when over budget or on every 32nd call, and periodic tasks and flush call
 * it as well.
 */
#include "media/media_common/misc/generic_cache.h"

#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

// Live and dead marker values let the asserts catch use of a block or cache that was never created
// or was already destroyed.
#define BLOCK_MARKER 0x34568955u
#define BLOCK_MARKER_DEAD 0xdead1234u
#define CACHE_MARKER 0x3630896eu
#define CACHE_MARKER_DEAD 0xdead5678u

namespace {

// Relaxed atomics give untorn counters and statistics but impose no ordering; the set locks
// provide the ordering for table contents.
template <typename T>
T atomic_load(const T* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

template <typename T>
void atomic_add(T* p, T v)
{
    __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}

template <typename T>
void atomic_sub(T* p, T v)
{
    __atomic_fetch_sub(p, v, __ATOMIC_RELAXED);
}

// Makes a single compare-exchange attempt that is not retried, so under contention the stored peak
// can miss a value.
template <typename T>
void raise_peak(T* peak, T value)
{
    T seen = atomic_load(peak);
    if (value > seen)
        __atomic_compare_exchange_n(peak, &seen, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Rounds up to a multiple of 16, so 17 becomes 32 and 16 stays 16.
uint32_t pad16(int32_t n)
{
    return (uint32_t(n) + 15u) & ~15u;
}

uint32_t now_ms()
{
    return uint32_t(zq_millisecond_clock());
}

// Every public cache entry point except create starts here, which catches a destroyed cache
// because destroy stores CACHE_MARKER_DEAD.
void check_cache(const generic_cache_t* cache)
{
    ZQ_FATAL_ASSERT(cache->marker==CACHE_MARKER);
}

// Adapter with the environment's stats-callback signature; the context is the cache passed at
// registration.
uint32_t stats_callback(void* context, char* buffer, uint32_t size)
{
    return generic_cache_append_stats(static_cast<generic_cache_t*>(context), buffer, size);
}

// The length is compared first, so memcmp never reads past the shorter key.
bool same_key(const generic_cache_block_t* block, const void* key, int key_length)
{
    return block->key_length == key_length && memcmp(block->key, key, size_t(key_length)) == 0;
}

// One delete step on the set the rotation picks: the oldest entry goes
// (for a stale step, only one older than the age limit).
void delete_entry(generic_cache_t* cache, bool stale_only)
{
    // Each call takes a fresh counter value, so successive steps walk the sets in order and shift
    // the starting way after every full pass over the sets.
    const uint32_t r = __atomic_fetch_add(&cache->rotation, 1u, __ATOMIC_RELAXED);
    const uint32_t sets = 1u << cache->slots_log;
    const uint32_t ways = 1u << cache->ways_log;
    // With slots_log 2 and ways_log 1, r = 6 gives set 6 & 3 = 2 and starting way (6 >> 2) & 1 =
    // 1.
    const uint32_t set = r & (sets - 1);
    const uint32_t first = (r >> cache->slots_log) & (ways - 1);
    generic_cache_entry* row = cache->table + size_t(set) * ways;
    const uint32_t now = now_ms();
    generic_cache_block_t* victim = nullptr;
    zq_lock(&cache->slot_locks[set]);
    int chosen = -1;
    uint32_t oldest = 0;
    for (uint32_t k = 0; k < ways; k++) {
        const uint32_t way = (first + k) & (ways - 1);
        if (row[way].block == nullptr)
            continue;
        // Unsigned subtraction keeps ages correct across a wrap of the 32-bit millisecond clock.
        const uint32_t age = now - row[way].last_use_ms;
        if (stale_only && age <= cache->age_limit_ms)
            continue;
        // The strict comparison means that among equal ages the first way scanned wins, and that
        // way changes with the rotation.
        if (chosen < 0 || age > oldest) {
            chosen = int(way);
            oldest = age;
        }
    }
    // The removed block's size and count come off the totals here, under the set lock, and the
    // entry is cleared so lookups and adds see an empty way.
    if (chosen >= 0) {
        victim = row[chosen].block;
        atomic_sub(&cache->bytes_allocated, generic_cache_block_size(victim));
        atomic_sub(&cache->used, 1u);
        atomic_add(&cache->deleted, 1u);
        row[chosen].block = nullptr;
        row[chosen].hash = 0;
    }
    zq_unlock(&cache->slot_locks[set]);
    // The table's reference is released only after the set lock is dropped, so a final destroy
    // callback never runs under the lock.
    if (victim != nullptr)
        generic_cache_destroy_block(victim);
}

} // namespace

// Counts the 64-byte header, the padded key and the padded data, plus the caller's extra_size. A
// 10-byte key with 40 bytes of data and extra 0 gives 64 + 16 + 48 = 128.
uint64_t generic_cache_block_size(const generic_cache_block_t* block)
{
    return uint64_t(pad16(block->key_length)) + pad16(block->data_length) + 64u + uint64_t(int64_t(block->extra_size));
}

// Runs as many steps as the elapsed share of a sweep period needs to visit every entry once per
// period, rounded up. The period must be nonzero; periodic_tasks checks this.
uint32_t generic_cache_sweep_steps(uint32_t elapsed_ms, uint32_t entries, uint32_t sweep_period_ms)
{
    const uint64_t product = uint64_t(elapsed_ms) * entries;
    // With 100 ms elapsed, 64 entries and a 1000 ms period, 6400 / 1000 rounds up to 7 steps.
    uint64_t n = (product + sweep_period_ms - 1) / sweep_period_ms;
    // At least one step always runs, and at most 1024 run, so a long gap cannot stall the caller.
    if (n < 1)
        n = 1;
    if (n > 1024)
        n = 1024;
    return uint32_t(n);
}

generic_cache_t* generic_cache_create(const char* name, int slots_log, int ways_log, uint64_t max_bytes,
                                      uint32_t age_limit_ms, bool register_stats)
{
    generic_cache_t* cache = static_cast<generic_cache_t*>(zq_malloc(sizeof(generic_cache_t), "zq_malloc"));
    ZQ_FATAL_ASSERT(cache);
    memset(cache, 0, sizeof(*cache));
    // The bounds on the logs keep the table at no more than 1024 sets of 16 ways.
    ZQ_FATAL_ASSERT(slots_log>=0 && slots_log<=10);
    ZQ_FATAL_ASSERT(ways_log>=0 && ways_log<=4);
    ZQ_FATAL_ASSERT(name);
    cache->slots_log = slots_log;
    cache->ways_log = ways_log;
    zq_lock_init(&cache->lock, "generic cache");
    const uint32_t sets = 1u << slots_log;
    const uint32_t ways = 1u << ways_log;
    cache->slot_locks = static_cast<zq_lock_t*>(zq_malloc(uint32_t(sizeof(zq_lock_t) * sets), "zq generic cache"));
    ZQ_FATAL_ASSERT(cache->slot_locks);
    for (uint32_t i = 0; i < sets; i++)
        zq_lock_init(&cache->slot_locks[i], "generic cache set");
    // sets × ways entries, stored row by row, so set s occupies entries s × ways up to (s + 1) ×
    // ways − 1.
    const uint32_t table_bytes = uint32_t(sizeof(generic_cache_entry) * sets * ways);
    cache->table = static_cast<generic_cache_entry*>(zq_malloc(table_bytes, "zq generic cache"));
    ZQ_FATAL_ASSERT(cache->table);
    memset(cache->table, 0, table_bytes);
    cache->max_bytes = max_bytes;
    cache->age_limit_ms = age_limit_ms;
    cache->enabled = 1;
    cache->name = name;
    if (register_stats) {
        // While registered, the environment holds a pointer to this cache for stats reports.
        zq_media_environment_register_stats_callback(nullptr, stats_callback, cache);
        cache->registered_with_environment = true;
    }
    // The marker is set last, so check_cache fails on a cache that is only partly built.
    cache->marker = CACHE_MARKER;
    return cache;
}

// Releases the table's reference to every remaining block and then checks that the byte and entry
// totals came back to zero. The cache must not still be registered for stats.
void generic_cache_destroy(generic_cache_t* cache)
{
    check_cache(cache);
    ZQ_FATAL_ASSERT(!cache->registered_with_environment);
    const uint32_t sets = 1u << cache->slots_log;
    const uint32_t ways = 1u << cache->ways_log;
    for (uint32_t i = 0; i < sets * ways; i++) {
        generic_cache_block_t* block = cache->table[i].block;
        if (block == nullptr)
            continue;
        cache->table[i].block = nullptr;
        cache->bytes_allocated -= generic_cache_block_size(block);
        cache->used--;
        generic_cache_destroy_block(block);
    }
    ZQ_FATAL_ASSERT(0==cache->bytes_allocated);
    ZQ_FATAL_ASSERT(0==cache->used);
    zq_free(cache->table);
    for (uint32_t i = 0; i < sets; i++)
        zq_lock_destroy(&cache->slot_locks[i]);
    zq_free(cache->slot_locks);
    zq_lock_destroy(&cache->lock);
    cache->marker = CACHE_MARKER_DEAD;
    zq_free(cache);
}

// Key and data are copied into one allocation after the 64-byte header. The returned reference
// count of 1 belongs to the caller, and adding the block to a cache takes a separate reference.
generic_cache_block_t* generic_cache_create_block(const void* key, int key_length, const void* data, int data_length,
                                                  generic_cache_destroy_fn destroy, int extra_size)
{
    ZQ_FATAL_ASSERT(key_length>0);
    ZQ_FATAL_ASSERT(data_length>0);
    ZQ_FATAL_ASSERT(key);
    ZQ_FATAL_ASSERT(data);
    ZQ_FATAL_ASSERT(destroy);
    const uint32_t bytes = 64u + pad16(key_length) + pad16(data_length);
    generic_cache_block_t* block = static_cast<generic_cache_block_t*>(zq_malloc(bytes, "zq generic cache"));
    ZQ_FATAL_ASSERT(block);
    memset(block, 0, bytes);
    uint8_t* base = reinterpret_cast<uint8_t*>(block);
    block->key = base + 64;
    block->key_length = key_length;
    // Data starts at the next 16-byte boundary after the key, so for a 20-byte key it sits at
    // offset 64 + 32 = 96.
    block->data = base + 64 + pad16(key_length);
    block->data_length = data_length;
    memcpy(block->key, key, size_t(key_length));
    memcpy(block->data, data, size_t(data_length));
    block->destroy = destroy;
    block->reference_count = 1;
    block->extra_size = extra_size;
    block->marker = BLOCK_MARKER;
    return block;
}

// Only valid on a block that already holds a reference; a previous count below 1 means the block
// was already released.
generic_cache_block_t* generic_cache_reference_block(generic_cache_block_t* block)
{
    ZQ_FATAL_ASSERT(block->marker==BLOCK_MARKER);
    const int32_t prev = __atomic_fetch_add(&block->reference_count, 1, __ATOMIC_ACQ_REL);
    ZQ_FATAL_ASSERT(prev>=1);
    return block;
}

// Drops one reference and, at zero, marks the block dead, runs the destroy callback and frees it.
// Each reference from create, lookup or add must be released exactly once.
void generic_cache_destroy_block(generic_cache_block_t* block)
{
    ZQ_FATAL_ASSERT(block->marker==BLOCK_MARKER);
    const int32_t left = __atomic_sub_fetch(&block->reference_count, 1, __ATOMIC_ACQ_REL);
    ZQ_FATAL_ASSERT(left>=0);
    if (left != 0)
        return;
    block->marker = BLOCK_MARKER_DEAD;
    // The callback receives the data copy inside this block's own allocation, which zq_free
    // releases right afterwards.
    block->destroy(block->data);
    block->key = nullptr;
    block->data = nullptr;
    zq_free(block);
}

// Returns a block with an extra reference that the caller must release with
// generic_cache_destroy_block, or nullptr on a miss or when the cache is disabled.
generic_cache_block_t* generic_cache_lookup(generic_cache_t* cache, uint32_t hash, const void* key, int key_length)
{
    check_cache(cache);
    if (!atomic_load(&cache->enabled))
        return nullptr;
    // Every lookup made while over budget evicts one entry. Otherwise every 32nd lookup, counting
    // the first, runs a stale-only step.
    if (atomic_load(&cache->bytes_allocated) > cache->max_bytes)
        delete_entry(cache, false);
    else if (__atomic_fetch_add(&cache->lookup_counter, 1u, __ATOMIC_RELAXED) % 32 == 0)
        delete_entry(cache, true);
    atomic_add(&cache->lookups, 1u);
    const uint32_t ways = 1u << cache->ways_log;
    const uint32_t set = hash & ((1u << cache->slots_log) - 1);
    const uint32_t first = (hash >> cache->slots_log) & (ways - 1);
    generic_cache_entry* row = cache->table + size_t(set) * ways;
    zq_lock(&cache->slot_locks[set]);
    for (uint32_t k = 0; k < ways; k++) {
        const uint32_t way = (first + k) & (ways - 1);
        generic_cache_block_t* block = row[way].block;
        if (block == nullptr || row[way].hash != hash)
            continue;
        // A hash match is only a candidate: the reference keeps the block alive while the key is
        // compared outside the lock.
        generic_cache_reference_block(block);
        zq_unlock(&cache->slot_locks[set]);
        if (same_key(block, key, key_length)) {
            zq_lock(&cache->slot_locks[set]);
            // The entry may have been replaced or evicted while the lock was dropped, so its use
            // time is refreshed only if it still holds this block.
            if (row[way].block == block)
                row[way].last_use_ms = now_ms();
            zq_unlock(&cache->slot_locks[set]);
            atomic_add(&cache->hits, 1u);
            return block;
        }
        atomic_add(&cache->collisions, 1u);
        // Releases the candidate's reference and relocks the set, so the loop continues under the
        // lock with the next way, read fresh.
        generic_cache_destroy_block(block);
        zq_lock(&cache->slot_locks[set]);
    }
    zq_unlock(&cache->slot_locks[set]);
    return nullptr;
}

// On success the cache holds its own reference and the caller keeps its own. A duplicate key, or a
// disabled cache, leaves the block out of the cache.
void generic_cache_add(generic_cache_t* cache, generic_cache_block_t* block, uint32_t hash)
{
    check_cache(cache);
    if (!atomic_load(&cache->enabled))
        return;
    const uint32_t ways = 1u << cache->ways_log;
    const uint32_t set = hash & ((1u << cache->slots_log) - 1);
    const uint32_t first = (hash >> cache->slots_log) & (ways - 1);
    generic_cache_entry* row = cache->table + size_t(set) * ways;
    const uint64_t size = generic_cache_block_size(block);
    zq_lock(&cache->slot_locks[set]);
    const uint32_t now = now_ms();
    int oldest_way = -1;
    uint32_t oldest_age = 0;
    // Takes the first empty way from the hash's starting way. Along the way it records the oldest
    // occupied way as the fallback victim, and checks same-hash entries for a duplicate key.
    for (uint32_t k = 0; k < ways; k++) {
        const uint32_t way = (first + k) & (ways - 1);
        generic_cache_block_t* held = row[way].block;
        // The lock is dropped before the peaks are raised, so the peak updates do not hold up
        // other users of the set.
        if (held == nullptr) {
            row[way].hash = hash;
            row[way].last_use_ms = now;
            row[way].block = generic_cache_reference_block(block);
            __atomic_fetch_add(&cache->bytes_allocated, size, __ATOMIC_RELAXED);
            const uint32_t used = __atomic_add_fetch(&cache->used, 1u, __ATOMIC_RELAXED);
            const uint64_t bytes = atomic_load(&cache->bytes_allocated);
            zq_unlock(&cache->slot_locks[set]);
            raise_peak(&cache->peak_entries, used);
            raise_peak(&cache->peak_bytes, bytes);
            return;
        }
        const uint32_t age = now - row[way].last_use_ms;
        if (oldest_way < 0 || age > oldest_age) {
            oldest_way = int(way);
            oldest_age = age;
        }
        // A same-hash entry is compared outside the lock while holding a reference. A true
        // duplicate ends the add; a collision relocks and scans on.
        if (row[way].hash == hash) {
            generic_cache_reference_block(held);
            zq_unlock(&cache->slot_locks[set]);
            const bool duplicate = same_key(held, block->key, block->key_length);
            generic_cache_destroy_block(held);
            if (duplicate)
                return;
            zq_lock(&cache->slot_locks[set]);
            continue;
        }
    }
    // Every pass of the loop either returns or records an occupied way, so oldest_way is always
    // set here.
    generic_cache_block_t* old = row[oldest_way].block;
    if (old == nullptr) {
        // Emptied by another thread while the set was unlocked for a key check.
        row[oldest_way].hash = hash;
        row[oldest_way].last_use_ms = now_ms();
        row[oldest_way].block = generic_cache_reference_block(block);
        __atomic_fetch_add(&cache->bytes_allocated, size, __ATOMIC_RELAXED);
        __atomic_add_fetch(&cache->used, 1u, __ATOMIC_RELAXED);
        zq_unlock(&cache->slot_locks[set]);
        return;
    }
    // Replaces the oldest entry in place, so the entry count is unchanged and only the size
    // difference is added.
    row[oldest_way].hash = hash;
    row[oldest_way].last_use_ms = now_ms();
    row[oldest_way].block = generic_cache_reference_block(block);
    // For a smaller new block the difference wraps in unsigned arithmetic, which in effect
    // subtracts it: a 128-byte block replacing a 192-byte one lowers the total by 64.
    __atomic_fetch_add(&cache->bytes_allocated, size - generic_cache_block_size(old), __ATOMIC_RELAXED);
    zq_unlock(&cache->slot_locks[set]);
    // The old block is released after unlocking, and it is freed only if no lookup still holds it.
    generic_cache_destroy_block(old);
}

// Turning the cache off makes lookups miss and adds do nothing, but entries already held stay in
// the table until a flush or destroy.
void generic_cache_enable(generic_cache_t* cache, bool on)
{
    check_cache(cache);
    __atomic_store_n(&cache->enabled, on ? 1 : 0, __ATOMIC_RELAXED);
}

void generic_cache_periodic_tasks(generic_cache_t* cache, uint32_t sweep_period_ms)
{
    check_cache(cache);
    zq_lock(&cache->lock);
    const uint32_t now = now_ms();
    // The first call only records the time, and a zero period also skips the sweep, which avoids a
    // division by zero in generic_cache_sweep_steps.
    if (cache->periodic_started && sweep_period_ms > 0) {
        const uint32_t entries = (1u << cache->slots_log) << cache->ways_log;
        const uint32_t steps = generic_cache_sweep_steps(now - cache->last_periodic_ms, entries, sweep_period_ms);
        for (uint32_t i = 0; i < steps; i++)
            delete_entry(cache, true);
    }
    cache->periodic_started = true;
    cache->last_periodic_ms = now;
    zq_unlock(&cache->lock);
}

// Runs one full-delete step per table entry. Consecutive rotation values reach each set once per
// way, so with no other thread using the cache the table ends empty.
void generic_cache_flush(generic_cache_t* cache)
{
    check_cache(cache);
    zq_lock(&cache->lock);
    const uint32_t entries = (1u << cache->slots_log) << cache->ways_log;
    for (uint32_t i = 0; i < entries; i++)
        delete_entry(cache, false);
    zq_unlock(&cache->lock);
}

// Appends one stats line and then zeroes lookups, hits, deleted and collisions, so those figures
// cover the time since the last report. Used, bytes and peaks carry over, and deleted counts both
// budget and stale removals.
uint32_t generic_cache_append_stats(generic_cache_t* cache, char* text, uint32_t size)
{
    check_cache(cache);
    zq_lock(&cache->lock);
    const uint32_t lookups = atomic_load(&cache->lookups);
    const uint32_t hits = atomic_load(&cache->hits);
    // With 3 hits in 4 lookups this gives 75.00; with no lookups it gives 0 rather than dividing
    // by zero.
    const double percent = lookups > 0 ? double(hits) * 100.0 / double(lookups) : 0.0;
    const uint32_t n = zq_text_append(
        text, size,
        "cache '%s': %.2f%% (%u/%u) hits, %u/%.2fMB cached, %u/%.2fMB max, %u stale deleted, %u collisions\n",
        cache->name, percent, hits, lookups, atomic_load(&cache->used),
        double(atomic_load(&cache->bytes_allocated)) / 1048576.0, atomic_load(&cache->peak_entries),
        double(atomic_load(&cache->peak_bytes)) / 1048576.0, atomic_load(&cache->deleted),
        atomic_load(&cache->collisions));
    __atomic_store_n(&cache->lookups, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&cache->hits, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&cache->deleted, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&cache->collisions, 0u, __ATOMIC_RELAXED);
    zq_unlock(&cache->lock);
    return n;
}
