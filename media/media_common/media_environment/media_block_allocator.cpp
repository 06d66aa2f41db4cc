/*
 * Hands out fixed-size blocks for media data from superblocks, each cut into up to 32 equal blocks
 * of one size class, with a 64-byte header before each block and one bitmask of free blocks per
 * superblock. An allocation picks a record of its class (one of the class's lock stripes), takes
 * the lowest free bit of the first superblock on that record's free list and stamps the header. A
 * free finds the header, superblock and record from the pointer and sets the bit back under the
 * same record's lock. Blocks allocated with a memory cache go to that cache on free; the cache
 * keeps a few blocks in slots for reuse and returns the rest to its backing allocator. Periodic
 * upkeep samples usage, checks block markers and releases superblocks left entirely free past the
 * idle time, while statistics are read without locks through relaxed atomics.
 */
#include "media/media_common/media_environment/media_block_allocator.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/race_annotations.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_cpu_placement.h"
#include "media/media_common/zq_media_util/media_thread_info.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_MEDIA_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZQ_MEDIA_LSAN 1
#endif
#endif
#ifdef ZQ_MEDIA_LSAN
#include <sanitizer/lsan_interface.h>
#endif

typedef uint32_t u32;

namespace {

// Process-wide stripe count and NUMA wish; each create rounds the count up to a power of two, so
// later changes would leave allocators with different layouts.
int g_default_concurrency = 1;
bool g_default_numa = false;
bool default_concurrency_set = false;
// Counts creates so that media_block_allocator_set_concurrency can refuse once any allocator has
// used the settings.
std::atomic<int> media_block_allocators_created{0};

// Room beyond the blocks: 64 bytes for the superblock header (its fields add up to 64), up to 63
// bytes to bring the first block header onto a cache line, and 64 for the end header after the
// last block; 64 + 63 + 64 = 191 fits.
constexpr uint32_t kSuperblockOverhead = 192;
// Most superblocks one upkeep walk takes off a record's list per lock hold; a full batch makes the
// walk lock the record again and go on.
constexpr uint32_t kChecksPerPass = 32;
// Superblocks of at least this size are mapped from the system rather than
// taken from the backing allocator. Once the C heap has had such a block back
// it raises its own mapping threshold above them and keeps the freed ones in
// its arenas: pictures queued while a reader fell behind then stay resident
// for good, a step up each time the queues reach a new depth. A mapped
// superblock leaves the process when the upkeep releases it.
constexpr uint32_t kMappedSuperblockBytes = 1u << 20;

// Chooses the source by size; release_superblock_memory makes the same choice from sb->size, which
// lives in the header at the start of the memory, so both sides agree for each superblock. A
// failed map yields nullptr, which superblock_create asserts against.
void* superblock_memory(media_block_allocator* b, uint32_t size)
{
    if (size < kMappedSuperblockBytes)
        return b->backing->allocateDynamic(size, b->name);
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
#ifdef ZQ_MEDIA_LSAN
    // Blocks hold pointers to heap objects: the leak checker looks in here too.
    __lsan_register_root_region(mem, size);
#endif
    return mem;
}

// The superblock header sits at the start of its memory, so sb is also the pointer to unmap or to
// hand back.
void release_superblock_memory(media_block_allocator* b, media_superblock* sb)
{
    if (sb->size < kMappedSuperblockBytes) {
        b->backing->releaseDynamic(sb);
        return;
    }
    const uint32_t size = sb->size;
#ifdef ZQ_MEDIA_LSAN
    __lsan_unregister_root_region(sb, size);
#endif
    munmap(sb, size);
}

// Statistics counters use relaxed atomics: each update is indivisible but orders nothing else, so
// readers may see counters from slightly different moments.
inline uint64_t atomic_load(const uint64_t* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

inline void atomic_add(uint64_t* p, uint64_t v)
{
    __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}

inline void atomic_sub(uint64_t* p, uint64_t v)
{
    __atomic_fetch_sub(p, v, __ATOMIC_RELAXED);
}

// Raises a peak value; a lost race only delays the peak to the next update.
inline void atomic_raise(uint64_t* peak, uint64_t value)
{
    uint64_t seen = __atomic_load_n(peak, __ATOMIC_RELAXED);
    // A failed exchange reloads seen, so the loop ends once the stored peak is already at least
    // value; the weak form may fail spuriously and then simply retries.
    while (value > seen && !__atomic_compare_exchange_n(peak, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Counters that only change under their record's lock: a plain read and an
// atomic store (no locked instruction), still safe for lock-free readers.
inline void locked_add(uint64_t* p, uint64_t v)
{
    __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + v, __ATOMIC_RELAXED);
}

// A coarse monotonic reading (same time base as the native clock, a few ms
// resolution) for the all-free time, which only the 4 s idle release reads.
inline uint64_t coarse_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Unlike zq_lock this never waits: it returns false when another thread holds the mutex, which
// lets lock_record move on to another stripe.
inline bool lock_try(zq_lock_t* lock)
{
    ZQ_FATAL_ASSERT(lock->marker==LOCK_MARKER_GOOD);
    return pthread_mutex_trylock(&lock->mutex) == 0;
}

// Block markers are read by neighbours and the upkeep without the owner's
// lock (the end check of a free looks at the next block's header), so every
// access is a relaxed atomic one.
inline uint32_t marker_of(const media_block_header* m)
{
    return __atomic_load_n(&m->marker, __ATOMIC_RELAXED);
}

inline void set_marker(media_block_header* m, uint32_t value)
{
    __atomic_store_n(&m->marker, value, __ATOMIC_RELAXED);
}

inline media_block_header* header_of(void* p)
{
    // The caller's pointer is the payload, which starts right after its header, so the header is
    // 64 bytes below it.
    return reinterpret_cast<media_block_header*>(static_cast<uint8_t*>(p) - MEDIA_BLOCK_HEADER_SIZE);
}

inline media_block_header* block_at(media_superblock* sb, uint32_t j)
{
    // Block j's header is j strides past the first; j equal to blocks gives the end header after
    // the last block. The 64-bit product keeps the offset from wrapping.
    return reinterpret_cast<media_block_header*>(sb->first_block + uint64_t(j) * sb->stride);
}

uint32_t round_up_power_of_two(int n)
{
    // A concurrency of 6 gives 8 and 0 or less gives 1; stripes must be a power of two so
    // lock_record can pick one with a mask.
    if (n <= 1)
        return 1;
    uint32_t p = 1;
    while (p < uint32_t(n))
        p <<= 1;
    return p;
}

media_superblock* superblock_create(media_block_allocator* b, media_size_class_record* r, uint32_t record_index)
{
    // Runs without the record's lock. allocations already counts the allocation that needs this
    // superblock, so a large class gets one block on its first allocation, two on its second and
    // four on its fourth (with no frees between), until num_at_once is reached.
    uint32_t n = uint32_t(b->num_at_once);
    const uint64_t allocations = atomic_load(&r->allocations);
    // Large classes grow one block at a time until they reach the full count.
    if (r->block_size > 8192 && allocations < n)
        n = uint32_t(allocations);
    if (n == 0)
        n = 1;
    const uint32_t stride = r->block_size + MEDIA_BLOCK_HEADER_SIZE;
    // E.g. 16 blocks of 112 bytes: stride 176, size 16 x 176 + 192 = 3008.
    const uint64_t size64 = uint64_t(n) * stride + kSuperblockOverhead;
    ZQ_FATAL_ASSERT(size64 <= UINT32_MAX);
    const uint32_t size = uint32_t(size64);
    void* mem = superblock_memory(b, size);
    ZQ_FATAL_ASSERT(mem!=0);
    zq_media_environment_initialize_memory(b->environment, mem, int32_t(size));

    const uint64_t now = zq_native_clock_value();
    media_superblock* sb = static_cast<media_superblock*>(mem);
    sb->next = nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mem);
    // At least 64 bytes past the start, so the superblock header fits below it, then rounded up to
    // a 64-byte boundary.
    sb->first_block = reinterpret_cast<uint8_t*>((start + MEDIA_BLOCK_HEADER_SIZE + 63) & ~uintptr_t(63));
    sb->size = size;
    sb->numa_node = -1;
    sb->blocks = uint16_t(n);
    // Block j owns bit 31 - j, so n blocks fill the top n bits: n = 3 gives 0xE0000000. Shifting
    // by 32 is undefined in C++, hence the separate case for 32 blocks.
    sb->full_mask = n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
    sb->free_mask = sb->full_mask;
    sb->record_index = record_index;
    sb->marker = SUPERBLOCK_MARKER;
    sb->stride = stride;
    sb->size_again = size;
    sb->all_free_time = now;
    sb->last_check = now;

    atomic_add(&b->bytes_held, size);
    atomic_add(&b->superblocks_created, 1);
    __atomic_fetch_add(&b->live_superblocks, 1, __ATOMIC_RELAXED);
    atomic_raise(&b->peak_bytes_held, atomic_load(&b->bytes_held));

    // j runs to n inclusive: the extra header after the last block gets the END marker and mask 0,
    // so a free of the last block still finds a valid neighbour marker to check.
    for (uint32_t j = 0; j <= n; j++) {
        media_block_header* m = block_at(sb, j);
        memset(static_cast<void*>(m), 0, sizeof(*m));
        // A free check reads its neighbour's marker without the record's lock.
        ZQ_ATOMIC_WORD(m->marker);
        m->superblock = sb;
        m->block_size = r->block_size;
        m->this_mask = j < n ? 0x80000000u >> j : 0;
        m->record_index = record_index;
        set_marker(m, j < n ? MEDIA_BLOCK_MARKER_FREE : MEDIA_BLOCK_MARKER_END);
    }
    return sb;
}

// Chooses and locks a record of the class.
media_size_class_record* lock_record(media_block_allocator* b, uint32_t index)
{
    // Records are laid out class by class: class index has its stripes at index x stripes through
    // index x stripes + stripes - 1, all with the same block size; with 4 stripes class 7 uses
    // records 28 to 31.
    const uint32_t stripes = b->stripes;
    if (stripes == 1) {
        ZQ_FATAL_ASSERT(index<(u32)b->max_index);
        media_size_class_record* r = &b->is[index];
        zq_lock(&r->lock);
        return r;
    }
    const uint32_t mask = stripes - 1;
    const uint32_t first = index * stripes;
    ZQ_FATAL_ASSERT(first + mask < b->max_index);
    media_thread_info_t* info = media_thread_info_get();
    // A thread with its own stripe number tries its stripe, then the partner that differs in the
    // lowest bit, then waits on its own; with 4 stripes, stripe number 6 tries first + 2, then
    // first + 3.
    if (info != nullptr) {
        const uint32_t t = uint32_t(info->lock_stripe);
        media_size_class_record* r = &b->is[first + (t & mask)];
        if (lock_try(&r->lock))
            return r;
        media_size_class_record* other = &b->is[first + ((t ^ 1) & mask)];
        if (lock_try(&other->lock))
            return other;
        zq_lock(&r->lock);
        return r;
    }
    // Threads without info start at a rotating stripe from the first record's counter, try each
    // stripe once without waiting, and wait on the starting one only if all are held.
    const uint32_t o = __atomic_fetch_add(&b->is[first].spread_counter, 1u, __ATOMIC_RELAXED);
    for (uint32_t k = 0; k < stripes; k++) {
        media_size_class_record* r = &b->is[first + ((o + k) & mask)];
        if (lock_try(&r->lock))
            return r;
    }
    media_size_class_record* r = &b->is[first + (o & mask)];
    zq_lock(&r->lock);
    return r;
}

void release_superblock(media_block_allocator* b, media_superblock* sb)
{
    // The caller must already have unlinked sb from its record's list; the byte and live counts
    // drop before the memory is given back.
    zq_media_assertf(sb->marker == SUPERBLOCK_MARKER, "bad media superblock marker %x", sb->marker);
    sb->marker = SUPERBLOCK_MARKER_RELEASED;
    atomic_sub(&b->bytes_held, sb->size);
    __atomic_fetch_sub(&b->live_superblocks, 1, __ATOMIC_RELAXED);
    release_superblock_memory(b, sb);
}

} // namespace

// Returns the class just below the smallest class size that holds size, which is why records use
// index + 1: 100 gives v = 99 (binary 1100011), lead 6, q = 2, index 26; class 26 is 96 bytes and
// class 27, 112 bytes, holds it. 96 gives index 25 and block 96, an exact fit.
uint32_t media_block_size_index(uint32_t size)
{
    if (size < 2)
        return uint32_t(-4);
    const uint32_t v = size - 1;
    const uint32_t lead = 31u - uint32_t(__builtin_clz(v));
    // q is the two bits just below the leading one; for v under 4 fewer than two bits lie below
    // it, so they are shifted up instead.
    const uint32_t q = lead >= 2 ? (v >> (lead - 2)) & 3u : (v << (2 - lead)) & 3u;
    return 4u * lead + q;
}

uint32_t media_block_class_size(uint32_t index)
{
    // Index 27 gives mantissa 7 and shift 4, so 7 x 16 = 112; indexes below 8 shift right instead.
    const uint32_t mantissa = 4u + (index & 3u);
    const int shift = int(index / 4u) - 2;
    return shift >= 0 ? mantissa << shift : mantissa >> -shift;
}

int media_block_allocator_get_concurrency()
{
    return g_default_concurrency;
}

// Allowed once and only before the first create, as both asserts demand.
void media_block_allocator_set_concurrency(int stripes, bool numa)
{
    ZQ_FATAL_ASSERT(default_concurrency_set==false);
    ZQ_FATAL_ASSERT(media_block_allocators_created==0);
    default_concurrency_set = true;
    g_default_concurrency = stripes;
    g_default_numa = numa;
}

media_block_allocator_t* media_block_allocator_create(MemoryAllocator* backing, const char* name, int num_at_once,
                                                      int max_allocation_size, int min_block_size, bool numa)
{
    // At most 32 blocks per superblock, because each superblock tracks its blocks in one 32-bit
    // mask.
    ZQ_FATAL_ASSERT((num_at_once>=1)&&(num_at_once<=32));
    media_block_allocators_created.fetch_add(1);

    uint32_t max = uint32_t(max_allocation_size);
    uint32_t min = uint32_t(min_block_size);
    // A zero minimum picks defaults from max: above 1 MiB a 1024-byte floor, above 256 bytes a
    // 64-byte floor, otherwise 32 bytes with max forced to 256.
    if (min == 0) {
        if (max > 1048576)
            min = 1024;
        else if (max > 256)
            min = 64;
        else {
            min = 32;
            max = 256;
        }
    }
    // E.g. min 32, max 256 and 4 stripes: index_offset 19 and top 31, so 13 classes x 4 = 52
    // records, the first with 32-byte blocks and the last with 256-byte blocks.
    const uint32_t stripes = round_up_power_of_two(g_default_concurrency);
    const uint32_t index_offset = media_block_size_index(min);
    const uint32_t top = media_block_size_index(max);
    ZQ_FATAL_ASSERT(index_offset<top);
    const uint32_t max_index = (top - index_offset + 1) * stripes;
    ZQ_FATAL_ASSERT(max_index<2048);

    // The extra 64 bytes let the record array start at the next 64-byte boundary after the
    // allocator struct inside this one block.
    const uint32_t bytes = uint32_t(sizeof(media_block_allocator)) + max_index * uint32_t(sizeof(media_size_class_record)) + 64;
    void* mem = backing->allocateDynamic(bytes, name);
    ZQ_FATAL_ASSERT(mem!=0);
    memset(mem, 0, bytes);
    media_block_allocator* m = static_cast<media_block_allocator*>(mem);
    const uintptr_t records = (reinterpret_cast<uintptr_t>(mem) + sizeof(media_block_allocator) + 63) & ~uintptr_t(63);
    m->is = reinterpret_cast<media_size_class_record*>(records);
    ZQ_FATAL_ASSERT((((uintptr_t)&m->is[0])&(L2_LINE_SIZE-1))==0);

    m->backing = backing;
    m->last_upkeep = zq_native_clock_value();
    m->upkeep_interval = 2 * zq_native_clock_frequency();
    m->idle_release_time = 4 * zq_native_clock_frequency();
    m->min_block_size = min;
    m->max_allocation_size = max;
    m->max_index = max_index;
    m->index_offset = index_offset;
    m->stripes = stripes;
    m->num_at_once = num_at_once;
    // NUMA use needs more than 4 stripes, the process-wide wish, the caller's wish and platform
    // support all at once.
    m->numa = g_default_concurrency > 4 && g_default_numa && numa && zq_numa_is_available();
    m->name = name;
    // Counters read by statistics and upkeep without the records' locks.
    ZQ_ATOMIC_WORD(m->last_upkeep);
    ZQ_ATOMIC_WORDS(&m->bytes_held, offsetof(media_block_allocator, live_superblocks) + sizeof(m->live_superblocks) -
                                        offsetof(media_block_allocator, bytes_held));
    for (uint32_t r = 0; r < max_index; r++) {
        media_size_class_record* record = &m->is[r];
        ZQ_ATOMIC_WORDS(&record->spread_counter, offsetof(media_size_class_record, padding) -
                                                     offsetof(media_size_class_record, spread_counter));
        zq_lock_init(&m->is[r].lock, name);
        // Record r serves class index_offset + 1 + r / stripes, one above the size index, since a
        // size index names the class below the block that fits.
        m->is[r].block_size = media_block_class_size(index_offset + 1 + r / stripes);
        m->is[r].free_list = nullptr;
    }
    return m;
}

void media_block_allocator_destroy(media_block_allocator_t* b)
{
    if (b == nullptr)
        return;
    // Superblocks whose blocks have all come back go home with the allocator;
    // ones still holding blocks stay with their owners' blocks.
    for (uint32_t r = 0; r < b->max_index; r++) {
        media_superblock* sb = b->is[r].free_list;
        while (sb != nullptr) {
            media_superblock* next = sb->next;
            if (sb->free_mask == sb->full_mask)
                release_superblock(b, sb);
            sb = next;
        }
        b->is[r].free_list = nullptr;
        zq_lock_destroy(&b->is[r].lock);
    }
    b->backing->releaseDynamic(b);
}

const char* media_block_allocator_name(media_block_allocator_t* b)
{
    return b->name;
}

// Clamps to the minimum, maps the size to a class, locks a stripe, takes a block from the first
// superblock on its free list, then fills the header outside the lock; the block is already gone
// from the mask, so no other thread can take it meanwhile.
void* media_block_alloc(media_block_allocator_t* b, uint32_t num_bytes, media_memory_cache_t* mc)
{
    ZQ_FATAL_ASSERT(num_bytes <= b->max_allocation_size);
    if (num_bytes < b->min_block_size)
        num_bytes = b->min_block_size;
    const u32 base_index = media_block_size_index(num_bytes);
    ZQ_FATAL_ASSERT(base_index>=(u32)b->index_offset);
    const uint32_t cls = base_index - b->index_offset;

    media_size_class_record* r = lock_record(b, cls);
    // The chosen stripe's own index goes into the superblock and the header, so the free returns
    // the block to this stripe's record and lock.
    const uint32_t record_index = uint32_t(r - b->is);
    locked_add(&r->allocations, 1);
    bool created = false;
    if (r->free_list == nullptr) {
        // The lock is dropped while the superblock is mapped and initialized so other threads of
        // the record are not held up; after relocking, the fresh superblock goes to the front and
        // is the one used, even if another thread added one meanwhile.
        zq_unlock(&r->lock);
        media_superblock* fresh = superblock_create(b, r, record_index);
        zq_lock(&r->lock);
        fresh->next = r->free_list;
        r->free_list = fresh;
        created = true;
    }
    media_superblock* sb = r->free_list;
    ZQ_FATAL_ASSERT(sb->free_mask!=0);
    zq_media_assertf(sb->marker == SUPERBLOCK_MARKER, "media_block_alloc: bad superblock marker");
    // clz gives the lowest-numbered free block, since block j owns bit 31 - j: a free mask of
    // 0x3FFFFFFF gives j = 2.
    const uint32_t j = uint32_t(__builtin_clz(sb->free_mask));
    const uint32_t mask = 0x80000000u >> j;
    sb->free_mask &= ~mask;
    // A superblock with no free block leaves the free list; the free that gives it a block back
    // puts it on again.
    if (sb->free_mask == 0)
        r->free_list = sb->next;
    // bytes_in_use counts requested sizes after the minimum clamp, not block sizes; the free
    // subtracts the same requested_size from the header.
    const uint64_t in_use = atomic_load(&r->bytes_in_use) + num_bytes;
    __atomic_store_n(&r->bytes_in_use, in_use, __ATOMIC_RELAXED);
    if (in_use > atomic_load(&r->peak_bytes_in_use))
        __atomic_store_n(&r->peak_bytes_in_use, in_use, __ATOMIC_RELAXED);
    zq_unlock(&r->lock);

    media_block_header* m = block_at(sb, j);
    if (m->this_mask != mask) {
        do_zq_media_assertf(0, "bad masks %x %x %x/%x %d\n", m->this_mask, mask, marker_of(m), MEDIA_BLOCK_MARKER_FREE,
                            created ? 1 : 0);
        ZQ_FATAL_ASSERT(m->this_mask==mask);
    }
    zq_media_assertf(marker_of(m) == MEDIA_BLOCK_MARKER_FREE, "bad media block marker %x", marker_of(m));
    set_marker(m, MEDIA_BLOCK_MARKER_ALLOCATED);
    // A non-null mc makes media_block_free hand the block to that cache instead of back to this
    // allocator.
    m->requested_size = num_bytes;
    m->cached = false;
    m->allocator = b;
    m->mc = mc;
    return reinterpret_cast<uint8_t*>(m) + MEDIA_BLOCK_HEADER_SIZE;
}

// The header alone leads to the superblock and the record; the record index stored at allocation
// names the stripe that owns the superblock.
void media_block_free(media_block_allocator_t* b, void* p)
{
    if (p == nullptr)
        return;
    media_block_header* m = header_of(p);
    zq_media_assertf(marker_of(m) == MEDIA_BLOCK_MARKER_ALLOCATED, "media_block_free: bad media block marker %x",
                     marker_of(m));
    zq_media_assertf(m->allocator == b, "media_block_free: media_block_free allocator mismatch %p %p",
                     static_cast<void*>(m->allocator), static_cast<void*>(b));
    media_superblock* sb = m->superblock;
    media_size_class_record* r = &b->is[m->record_index];
    // A block allocated through a cache goes to that cache. mc is cleared and cached set first, so
    // when the cache later frees it here the plain path below runs and the cached count drops
    // again; until then the block counts as outstanding.
    if (m->mc != nullptr) {
        media_memory_cache_t* cache = m->mc;
        m->mc = nullptr;
        m->cached = true;
        atomic_add(&r->cached, 1);
        media_memory_cache_free(cache, p);
        return;
    }
    // The marker turns FREE before the mask bit is set under the lock: once the bit is set another
    // thread may take the block, and media_block_alloc asserts that it reads FREE.
    set_marker(m, MEDIA_BLOCK_MARKER_FREE);
    zq_media_assertf(sb->marker == SUPERBLOCK_MARKER, "media_block_free: bad superblock marker %x", sb->marker);
    const media_block_header* next =
        reinterpret_cast<const media_block_header*>(reinterpret_cast<const uint8_t*>(m) + sb->stride);
    // One read: the neighbour may change between allocated and free meanwhile.
    const uint32_t next_marker = marker_of(next);
    zq_media_assertf(next_marker == MEDIA_BLOCK_MARKER_FREE || next_marker == MEDIA_BLOCK_MARKER_END ||
                         next_marker == MEDIA_BLOCK_MARKER_ALLOCATED,
                     "media_block_free: bad end media block marker %x", next_marker);

    const bool was_cached = m->cached;
    // The counters change under the record's lock, like the allocation side.
    zq_lock(&r->lock);
    locked_add(&r->bytes_in_use, uint64_t(0) - m->requested_size);
    locked_add(&r->frees, 1);
    if (was_cached)
        atomic_sub(&r->cached, 1);
    ZQ_FATAL_ASSERT((sb->free_mask & m->this_mask)==0);
    // A full superblock is off the free list, so its first returned block puts it back at the
    // front.
    const bool was_full = sb->free_mask == 0;
    sb->free_mask |= m->this_mask;
    // Becoming all free starts the idle period that upkeep measures before releasing the
    // superblock.
    if (sb->free_mask == sb->full_mask)
        sb->all_free_time = coarse_now();
    if (was_full) {
        sb->next = r->free_list;
        r->free_list = sb;
    }
    zq_unlock(&r->lock);
}

// Runs the same header and neighbour checks as a free without changing anything, catching overruns
// on a block still in use.
void media_block_check(media_block_allocator_t* b, void* p)
{
    if (p == nullptr)
        return;
    media_block_header* m = header_of(p);
    zq_media_assertf(marker_of(m) == MEDIA_BLOCK_MARKER_ALLOCATED, "media_block_check: bad media block marker %x",
                     marker_of(m));
    zq_media_assertf(m->allocator == b, "media_block_check: media_block_free allocator mismatch %p %p",
                     static_cast<void*>(m->allocator), static_cast<void*>(b));
    media_superblock* sb = m->superblock;
    zq_media_assertf(sb->marker == SUPERBLOCK_MARKER, "media_block_check: bad superblock marker %x", sb->marker);
    const media_block_header* next =
        reinterpret_cast<const media_block_header*>(reinterpret_cast<const uint8_t*>(m) + sb->stride);
    // One read: the neighbour may change between allocated and free meanwhile.
    const uint32_t next_marker = marker_of(next);
    zq_media_assertf(next_marker == MEDIA_BLOCK_MARKER_FREE || next_marker == MEDIA_BLOCK_MARKER_END ||
                         next_marker == MEDIA_BLOCK_MARKER_ALLOCATED,
                     "media_block_free: bad end media block marker %x", next_marker);
}

// Returns the superblock's NUMA node, -1 for a null pointer; superblock_create stores -1.
int media_block_check_numa(void* p)
{
    if (p == nullptr)
        return -1;
    media_block_header* m = header_of(p);
    zq_media_assertf(marker_of(m) == MEDIA_BLOCK_MARKER_ALLOCATED, "media_block_check_numa: bad media block marker %x",
                     marker_of(m));
    zq_media_assertf(m->superblock->marker == SUPERBLOCK_MARKER, "media_block_check_numa: bad superblock marker %x",
                     m->superblock->marker);
    return m->superblock->numa_node;
}

// Reports the class block size, which may exceed the request: a 100-byte request reports 112.
uint32_t media_block_allocator_allocation_buffer_size(media_block_allocator_t* b, void* p)
{
    if (p == nullptr)
        return 0;
    media_block_header* m = header_of(p);
    zq_media_assertf(marker_of(m) == MEDIA_BLOCK_MARKER_ALLOCATED, "media_block_free: bad media block marker %x",
                     marker_of(m));
    zq_media_assertf(m->allocator == b, "media_block_free: media_block_free allocator mismatch %p %p",
                     static_cast<void*>(m->allocator), static_cast<void*>(b));
    return m->block_size;
}

// Used when a cache hands out a block it held: the block stops counting as cached and goes back to
// the new cache on its next free; it must have no cache attached.
void media_block_set_mc(media_block_allocator_t* b, void* p, media_memory_cache_t* mc)
{
    media_block_header* m = header_of(p);
    zq_media_assertf(marker_of(m) == MEDIA_BLOCK_MARKER_ALLOCATED, "media_block_free: bad media block marker %x",
                     marker_of(m));
    ZQ_FATAL_ASSERT(m->mc==0);
    if (m->cached) {
        m->cached = false;
        atomic_sub(&b->is[m->record_index].cached, 1);
    }
    m->mc = mc;
}

void media_block_allocator_set_media_environment(media_block_allocator_t* b, media_environment* environment)
{
    b->environment = environment;
}

// Runs at most once per upkeep interval (2 s of native clock) unless forced; each run adds one
// sample of bytes held and in use to the sums behind the averages in get_stats.
void media_block_allocator_periodic_stuff(media_block_allocator_t* b, bool force)
{
    const uint64_t now = zq_native_clock_value();
    const uint64_t last = __atomic_load_n(&b->last_upkeep, __ATOMIC_RELAXED);
    if (!force && now - last < b->upkeep_interval)
        return;
    __atomic_store_n(&b->last_upkeep, now, __ATOMIC_RELAXED);

    uint64_t in_use = 0;
    for (uint32_t i = 0; i < b->max_index; i++)
        in_use += atomic_load(&b->is[i].bytes_in_use);
    atomic_add(&b->bytes_held_sum, atomic_load(&b->bytes_held));
    atomic_add(&b->bytes_in_use_sum, in_use);
    atomic_add(&b->samples, 1);

    // A superblock's markers are checked at most once per 5 intervals, 10 s: every block must read
    // FREE or ALLOCATED and the end header END.
    const uint64_t check_interval = 5 * b->upkeep_interval;
    for (uint32_t i = 0; i < b->max_index; i++) {
        media_size_class_record* r = &b->is[i];
        uint32_t chosen_count;
        do {
            media_superblock* chosen[kChecksPerPass];
            chosen_count = 0;
            zq_lock(&r->lock);
            media_superblock** link = &r->free_list;
            while (*link != nullptr && chosen_count < kChecksPerPass) {
                media_superblock* sb = *link;
                if (sb->marker != SUPERBLOCK_MARKER) {
                    do_zq_media_assertf(0, "bad media superblock marker %x", sb->marker);
                    ZQ_FATAL_ASSERT(sb->marker==SUPERBLOCK_MARKER);
                }
                const uint64_t t = zq_native_clock_value();
                if (t - sb->last_check >= check_interval) {
                    sb->last_check = t;
                    bool marker_ok = true;
                    for (uint32_t j = 0; j < sb->blocks; j++) {
                        const uint32_t mk = marker_of(block_at(sb, j));
                        marker_ok = marker_ok && (mk == MEDIA_BLOCK_MARKER_FREE || mk == MEDIA_BLOCK_MARKER_ALLOCATED);
                    }
                    marker_ok = marker_ok && marker_of(block_at(sb, sb->blocks)) == MEDIA_BLOCK_MARKER_END;
                    ZQ_FATAL_ASSERT(marker_ok);
                }
                // Superblocks all free for longer than idle_release_time (4 s) are unlinked under
                // the lock and released after it, so the memory calls run without holding the
                // record.
                if (sb->free_mask == sb->full_mask && t - sb->all_free_time > b->idle_release_time) {
                    *link = sb->next;
                    chosen[chosen_count++] = sb;
                    continue;
                }
                link = &sb->next;
            }
            zq_unlock(&r->lock);
            for (uint32_t k = 0; k < chosen_count; k++)
                release_superblock(b, chosen[k]);
        } while (chosen_count == kChecksPerPass);
    }
}

void media_block_allocator_get_stats(media_block_allocator_t* b, media_block_allocator_stats* stats)
{
    // Each counter is read on its own without locks, so totals may mix moments; outstanding_blocks
    // also counts blocks held by caches.
    memset(stats, 0, sizeof(*stats));
    stats->bytes_held = atomic_load(&b->bytes_held);
    stats->peak_bytes_held = atomic_load(&b->peak_bytes_held);
    const uint64_t samples = atomic_load(&b->samples);
    stats->average_bytes_held = samples != 0 ? atomic_load(&b->bytes_held_sum) / samples : 0;
    stats->superblocks_created = atomic_load(&b->superblocks_created);
    stats->live_superblocks = uint32_t(__atomic_load_n(&b->live_superblocks, __ATOMIC_RELAXED));
    for (uint32_t i = 0; i < b->max_index; i++) {
        const media_size_class_record* r = &b->is[i];
        const uint64_t allocations = atomic_load(&r->allocations);
        const uint64_t frees = atomic_load(&r->frees);
        stats->outstanding_blocks += uint32_t(allocations - frees);
        stats->bytes_in_use += atomic_load(&r->bytes_in_use);
        stats->peak_bytes_in_use += atomic_load(&r->peak_bytes_in_use);
        stats->allocations += allocations;
        stats->frees += frees;
    }
    stats->average_bytes_in_use = samples != 0 ? atomic_load(&b->bytes_in_use_sum) / samples : 0;
    stats->reserved_percent = 0.0f;
}

void media_block_allocator_reset_stats(media_block_allocator_t* b)
{
    // Averages restart and peaks fall to current values: bytes held to what is held now,
    // per-record bytes in use to zero until the next allocation raises them.
    for (uint32_t i = 0; i < b->max_index; i++)
        __atomic_store_n(&b->is[i].peak_bytes_in_use, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&b->bytes_held_sum, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&b->bytes_in_use_sum, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&b->samples, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&b->peak_bytes_held, atomic_load(&b->bytes_held), __ATOMIC_RELAXED);
}

uint32_t media_block_allocator_get_outstanding_allocations(media_block_allocator_t* b)
{
    uint64_t n = 0;
    for (uint32_t i = 0; i < b->max_index; i++)
        n += atomic_load(&b->is[i].allocations) - atomic_load(&b->is[i].frees);
    return uint32_t(n);
}

uint32_t media_block_allocator_get_outstanding_uncached_allocations(media_block_allocator_t* b)
{
    // Blocks waiting in caches count as allocated but not freed; subtracting cached leaves those
    // in callers' hands.
    uint64_t n = 0;
    for (uint32_t i = 0; i < b->max_index; i++)
        n += atomic_load(&b->is[i].allocations) - atomic_load(&b->is[i].frees) - atomic_load(&b->is[i].cached);
    return uint32_t(n);
}

// ---- memory caches ----

namespace {

// The creator holds the first reference and each block a cache hands out holds one more; the last
// drop flushes the slots and frees the cache's own block to its owner allocator.
void cache_release_reference(media_memory_cache_t* cache)
{
    ZQ_HAPPENS_BEFORE(&cache->reference_count);
    if (__atomic_sub_fetch(&cache->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        ZQ_HAPPENS_AFTER(&cache->reference_count);
        media_memory_cache_flush(cache);
        media_block_free(cache->owner, cache);
    }
}

} // namespace

// The cache lives in a block of owner allocated without a cache; the blocks it keeps and hands out
// come from backing.
media_memory_cache_t* media_memory_cache_create(media_block_allocator_t* owner, media_block_allocator_t* backing,
                                                int num_entries, const char* name)
{
    ZQ_FATAL_ASSERT(num_entries<=MMC_MAX_SIZE);
    ZQ_FATAL_ASSERT(num_entries>=1);
    void* p = media_block_alloc(owner, sizeof(media_memory_cache_t), nullptr);
    ZQ_FATAL_ASSERT(p!=0);
    memset(p, 0, sizeof(media_memory_cache_t));
    media_memory_cache_t* cache = static_cast<media_memory_cache_t*>(p);
    cache->owner = owner;
    cache->backing = backing;
    cache->name = name;
    cache->num_entries = num_entries;
    cache->reference_count = 1;
    ZQ_ATOMIC_WORD(cache->last_hit_slot);
    ZQ_ATOMIC_WORD(cache->slot_sizes);
    return cache;
}

// Tries slots in order for a block big enough; slot_sizes is only a hint, so after taking a block
// its real size is read from its header.
void* media_memory_cache_alloc(media_memory_cache_t* cache, uint32_t num_bytes)
{
    __atomic_fetch_add(&cache->requests, 1, __ATOMIC_RELAXED);
    for (int i = 0; i < cache->num_entries; i++) {
        void* p = __atomic_load_n(&cache->slots[i], __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&cache->slot_sizes[i], __ATOMIC_RELAXED) < num_bytes || p == nullptr)
            continue;
        // Losing the exchange means another thread took or replaced this slot; the scan stops and
        // the request goes to the backing allocator.
        if (!__atomic_compare_exchange_n(&cache->slots[i], &p, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            break;
        ZQ_HAPPENS_AFTER(p);
        const uint32_t size = media_block_allocator_allocation_buffer_size(cache->backing, p);
        if (size >= num_bytes) {
            __atomic_fetch_add(&cache->hits, 1, __ATOMIC_RELAXED);
            __atomic_store_n(&cache->last_hit_slot, uint32_t(i), __ATOMIC_RELAXED);
            __atomic_fetch_add(&cache->reference_count, 1, __ATOMIC_ACQ_REL);
            media_block_set_mc(cache->backing, p, cache);
            return p;
        }
        // Too small after all: it goes back if the slot is still empty, else to the backing
        // allocator.
        void* empty = nullptr;
        ZQ_HAPPENS_BEFORE(p);
        if (__atomic_compare_exchange_n(&cache->slots[i], &empty, p, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            __atomic_store_n(&cache->slot_sizes[i], size, __ATOMIC_RELAXED);
        else
            media_block_free(cache->backing, p);
    }
    // A miss allocates with mc = cache, so the block's later free brings it into this cache; on
    // either path the handed-out block holds a reference.
    __atomic_fetch_add(&cache->reference_count, 1, __ATOMIC_ACQ_REL);
    return media_block_alloc(cache->backing, num_bytes, cache);
}

// Stores the block in the first empty slot, else in a slot picked by the rotation counter, whose
// previous block is freed to the backing allocator; 8 entries and rotation 13 pick slot 5.
void media_memory_cache_free(media_memory_cache_t* cache, void* p)
{
    const uint32_t size = header_of(p)->block_size;
    __atomic_fetch_add(&cache->frees, 1, __ATOMIC_RELAXED);
    const int32_t rotation = __atomic_add_fetch(&cache->rotation, 1, __ATOMIC_RELAXED);
    int slot = -1;
    for (int i = 0; i < cache->num_entries; i++) {
        if (__atomic_load_n(&cache->slots[i], __ATOMIC_ACQUIRE) == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot < 0)
        slot = rotation & (cache->num_entries - 1);
    void* old = __atomic_load_n(&cache->slots[slot], __ATOMIC_ACQUIRE);
    // The block's header and contents pass to whichever thread takes it out.
    ZQ_HAPPENS_BEFORE(p);
    // If the slot changed since it was read, the block is not stored and goes to the backing
    // allocator.
    if (__atomic_compare_exchange_n(&cache->slots[slot], &old, p, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&cache->slot_sizes[slot], size, __ATOMIC_RELAXED);
        if (old != nullptr) {
            ZQ_HAPPENS_AFTER(old);
            media_block_free(cache->backing, old);
        }
    } else {
        media_block_free(cache->backing, p);
    }
    // Drops the reference the block held since it was handed out; this may free the cache itself.
    cache_release_reference(cache);
}

// Each slot is emptied with an exchange, so every held block is freed exactly once even with
// concurrent takers.
void media_memory_cache_flush(media_memory_cache_t* cache)
{
    for (int i = 0; i < cache->num_entries; i++) {
        void* p = __atomic_exchange_n(&cache->slots[i], nullptr, __ATOMIC_ACQ_REL);
        if (p != nullptr) {
            ZQ_HAPPENS_AFTER(p);
            media_block_free(cache->backing, p);
        }
    }
}

// Drops the creator's reference; the cache stays until the blocks it handed out have come back.
void media_memory_cache_destroy(media_memory_cache_t* cache)
{
    if (cache == nullptr)
        return;
    cache_release_reference(cache);
}
