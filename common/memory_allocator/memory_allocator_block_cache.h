#pragma once
// Per-thread cache of released guarded blocks on the C heap, in front of
// malloc/free for the Advanced children of a Basic provider. A block released
// here waits, by its size class, for the next allocation of that class on the
// same thread; the C heap's own call (and its checks) are then skipped.
//
// A block of the cache is at least 16 bytes: its first 8 bytes are left as the
// releasing code wrote them (the released guard words stay readable, so a second
// release is still caught) and bytes 8 to 15 link it to the next cached block.
// Under AddressSanitizer the rest of a cached block, and the slack of its class
// beyond what was asked, are poisoned, so a use after release is still reported.

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct MemoryAllocatorBlockCache {
    // Largest request served from the cache; larger ones go to malloc as asked.
    static constexpr uint32_t MAX_REQUEST = 1024;
    // Blocks of a class are this many bytes apart in size; every cached block is
    // allocated with its class's full size so that any request of the class fits.
    static constexpr uint32_t GRANULE = 16;
    static constexpr uint32_t CLASS_COUNT = MAX_REQUEST / GRANULE + 1;
    // Blocks kept per class and thread: about CLASS_BYTES of them, so that a
    // component holding many small blocks at once still finds them again, and
    // at most a few large ones (what the C heap's own thread cache keeps).
    static constexpr uint32_t CLASS_BYTES = 4096;
    static constexpr uint32_t MIN_DEPTH = 4;
    static constexpr uint32_t MAX_DEPTH = 64;
    static constexpr uint32_t LINK_OFFSET = 8;
    static constexpr uint32_t KEPT_BYTES = 16;

    static constexpr uint32_t depth(uint32_t block_class)
    {
        const uint32_t blocks = block_class == 0 ? MAX_DEPTH : CLASS_BYTES / (block_class * GRANULE);
        return blocks < MIN_DEPTH ? MIN_DEPTH : blocks > MAX_DEPTH ? MAX_DEPTH : blocks;
    }

    // 0 before the thread's first release, 1 while blocks may be cached, 2 once
    // the thread is ending (its blocks went back to the C heap).
    int state;
    // Blocks each class may still take: 0 for all before the cache starts and
    // after it ended, so that one test covers both.
    uint32_t room[CLASS_COUNT];
    void* head[CLASS_COUNT];
};

// Initial-exec: reached straight off the thread pointer, without a call.
extern constinit thread_local MemoryAllocatorBlockCache memory_allocator_block_cache
    __attribute__((tls_model("initial-exec")));

// Starts the thread's cache and its release at thread end, then caches the block.
void memory_allocator_block_cache_start(void* block, uint32_t request);

inline uint32_t memory_allocator_block_cache_class(uint32_t request)
{
    return (request + MemoryAllocatorBlockCache::GRANULE - 1) / MemoryAllocatorBlockCache::GRANULE;
}

inline void* memory_allocator_block_cache_link(void* block)
{
    void* next;
    memcpy(&next, static_cast<uint8_t*>(block) + MemoryAllocatorBlockCache::LINK_OFFSET, sizeof(next));
    return next;
}

// A block of at least request bytes (request at least 16), null when the C
// heap has none.
inline void* memory_allocator_block_cache_allocate(uint32_t request)
{
    if (request > MemoryAllocatorBlockCache::MAX_REQUEST)
        return malloc(request);
    const uint32_t block_class = memory_allocator_block_cache_class(request);
    const uint32_t block_size = block_class * MemoryAllocatorBlockCache::GRANULE;
    MemoryAllocatorBlockCache& cache = memory_allocator_block_cache;
    void* block = cache.head[block_class];
    if (block != nullptr) {
        cache.head[block_class] = memory_allocator_block_cache_link(block);
        cache.room[block_class]++;
        ASAN_UNPOISON_MEMORY_REGION(block, request);
    } else {
        block = malloc(block_size);
        if (block == nullptr)
            return nullptr;
        ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(block) + request, block_size - request);
    }
    return block;
}

// Hands back a block from memory_allocator_block_cache_allocate with the same request.
inline void memory_allocator_block_cache_release(void* block, uint32_t request)
{
    if (request <= MemoryAllocatorBlockCache::MAX_REQUEST) {
        const uint32_t block_class = memory_allocator_block_cache_class(request);
        MemoryAllocatorBlockCache& cache = memory_allocator_block_cache;
        if (cache.room[block_class] != 0) {
            void* next = cache.head[block_class];
            memcpy(static_cast<uint8_t*>(block) + MemoryAllocatorBlockCache::LINK_OFFSET, &next, sizeof(next));
            cache.head[block_class] = block;
            cache.room[block_class]--;
            ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(block) + MemoryAllocatorBlockCache::KEPT_BYTES,
                                      block_class * MemoryAllocatorBlockCache::GRANULE -
                                          MemoryAllocatorBlockCache::KEPT_BYTES);
            return;
        }
        if (cache.state == 0) {
            memory_allocator_block_cache_start(block, request);
            return;
        }
        ASAN_UNPOISON_MEMORY_REGION(block, block_class * MemoryAllocatorBlockCache::GRANULE);
    }
    free(block);
}
