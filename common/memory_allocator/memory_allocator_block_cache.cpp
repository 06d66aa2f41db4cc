// The thread's block cache: started at its first release, handed back to the C
// heap when the thread ends.

#include "common/memory_allocator/memory_allocator_block_cache.h"

constinit thread_local MemoryAllocatorBlockCache memory_allocator_block_cache
    __attribute__((tls_model("initial-exec"))) = {};

namespace {

// Frees the ending thread's cached blocks; later releases of the thread (from
// other thread-local destructors) go straight to the C heap.
struct BlockCacheFlusher {
    bool armed = false;
    ~BlockCacheFlusher()
    {
        if (!armed)
            return;
        MemoryAllocatorBlockCache& cache = memory_allocator_block_cache;
        cache.state = 2;
        for (uint32_t block_class = 0; block_class < MemoryAllocatorBlockCache::CLASS_COUNT; block_class++) {
            void* block = cache.head[block_class];
            while (block != nullptr) {
                void* next = memory_allocator_block_cache_link(block);
                ASAN_UNPOISON_MEMORY_REGION(block, block_class * MemoryAllocatorBlockCache::GRANULE);
                free(block);
                block = next;
            }
            cache.head[block_class] = nullptr;
            cache.room[block_class] = 0;
        }
    }
};

thread_local BlockCacheFlusher t_flusher;

}  // namespace

void memory_allocator_block_cache_start(void* block, uint32_t request)
{
    MemoryAllocatorBlockCache& cache = memory_allocator_block_cache;
    // Registers the flusher's destructor for this thread.
    t_flusher.armed = true;
    cache.state = 1;
    for (uint32_t block_class = 0; block_class < MemoryAllocatorBlockCache::CLASS_COUNT; block_class++)
        cache.room[block_class] = MemoryAllocatorBlockCache::depth(block_class);
    memory_allocator_block_cache_release(block, request);
}
