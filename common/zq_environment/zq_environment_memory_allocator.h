#pragma once
// The runtime allocator used when start-up passes none: the C heap, no statistics.

#include "common/memory_allocator/memory_allocator_interface.h"

class ZqEnvironmentMemoryAllocator : public MemoryAllocator {
public:
    void* allocateDynamic(uint32_t size, const char* name) override;
    void releaseDynamic(void* block) override;
    void* allocateStatic(uint32_t size, const char* name) override;
    uint32_t getAlignment() override;
};
