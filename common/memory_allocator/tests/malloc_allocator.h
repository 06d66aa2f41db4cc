#pragma once
// An allocator straight on malloc and free, for tests and fuzzers that need
// one before or without the providers.

#include <cstdlib>

#include "common/memory_allocator/memory_allocator_interface.h"

class MallocAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};
