#pragma once
// Audio-frame context: the block allocators that audio frames, their links
// and the per-user frame caches come from, and the in-use figures the media
// environment reports.

#include <cstdint>

class MemoryAllocator;
struct media_block_allocator;

struct audioframe_context_t
{
    MemoryAllocator* allocator;
    media_block_allocator* frames;           // "audio frames"
    media_block_allocator* cache_allocator;  // "af cache"
    media_block_allocator* links;            // "audio links"
    uint32_t frames_in_use;
    uint32_t max_frames_in_use;
};

// A null allocator gets a basic heap provider with alignment 16. The last
// argument is not used.
audioframe_context_t* audioframe_init(MemoryAllocator* allocator, const char* name, int unused);
// Blocks of the frames allocator that are out and not parked in a per-user cache.
uint32_t audioframe_num_frames_allocated(audioframe_context_t* afc);
// Stores the current count, raises the maximum, and returns both.
void audioframe_get_stats(audioframe_context_t* afc, uint32_t* in_use, uint32_t* max_in_use);
