#include "media/audio/audioframe/audioframe.h"

#include <cstring>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"

audioframe_context_t* audioframe_init(MemoryAllocator* allocator, const char* name, int unused)
{
    (void)unused;
    if (allocator == nullptr) {
        MemoryAllocatorProvider::initialise();
        allocator = MemoryAllocatorProviderBasic::Create(16);
    }
    audioframe_context_t* afc =
        static_cast<audioframe_context_t*>(allocator->allocateDynamic(sizeof(audioframe_context_t), name));
    ZQ_FATAL_ASSERT(afc!=0);
    memset(afc, 0, sizeof(*afc));
    afc->allocator = allocator;
    afc->frames = media_block_allocator_create(allocator, "audio frames", 32, 0x20000, 1024, false);
    afc->links = media_block_allocator_create(allocator, "audio links", 8, 0x50800, 1024, false);
    afc->cache_allocator = media_block_allocator_create(allocator, "af cache", 4, 0x20000, 1024, false);
    media_environment_register_block_allocator(nullptr, afc->frames);
    media_environment_register_block_allocator(nullptr, afc->cache_allocator);
    return afc;
}

uint32_t audioframe_num_frames_allocated(audioframe_context_t* afc)
{
    return media_block_allocator_get_outstanding_uncached_allocations(afc->frames);
}

void audioframe_get_stats(audioframe_context_t* afc, uint32_t* in_use, uint32_t* max_in_use)
{
    const uint32_t n = audioframe_num_frames_allocated(afc);
    __atomic_store_n(&afc->frames_in_use, n, __ATOMIC_RELAXED);
    uint32_t seen = __atomic_load_n(&afc->max_frames_in_use, __ATOMIC_RELAXED);
    while (n > seen &&
           !__atomic_compare_exchange_n(&afc->max_frames_in_use, &seen, n, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    if (in_use != nullptr)
        *in_use = n;
    if (max_in_use != nullptr)
        *max_in_use = __atomic_load_n(&afc->max_frames_in_use, __ATOMIC_RELAXED);
}
