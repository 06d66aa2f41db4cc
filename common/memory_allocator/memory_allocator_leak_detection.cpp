// Leak detection hooks of the Basic provider: kept as call points, no records.

#include "common/memory_allocator/memory_allocator.h"

void MemoryAllocatorLeakDetectionInit(uint32_t capacity)
{
    (void)capacity;
}

void MemoryAllocatorLeakDetectionLog(void* block, const char* name, uint32_t size)
{
    (void)block;
    (void)name;
    (void)size;
}

void MemoryAllocatorLeakDetectionUnlog(void* block)
{
    (void)block;
}
