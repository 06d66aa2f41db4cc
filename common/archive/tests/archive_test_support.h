// A plain malloc allocator for the archive tests and fuzzer.
#pragma once

#include <cstdlib>

#include "common/memory_allocator/memory_allocator_interface.h"

class MallocAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size ? size : 1); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char* name) override { return allocateDynamic(size, name); }
    uint32_t getAlignment() override { return 16; }
};
