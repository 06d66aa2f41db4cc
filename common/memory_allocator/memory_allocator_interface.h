#pragma once
// The allocator interface on its own, with no library behind it, so that the
// runtime environment can hold a MemoryAllocator without linking the providers.

#include <cstdint>

// Statistics of one provider: static allocations, dynamic allocations and
// dynamic releases, each with a count, a byte total and whether that total is kept.
struct MemoryAllocatorProviderStats {
    uint64_t static_count = 0;
    uint64_t static_bytes = 0;
    bool static_bytes_kept = false;

    uint64_t dynamic_count = 0;
    uint64_t dynamic_bytes = 0;
    bool dynamic_bytes_kept = false;

    uint64_t release_count = 0;
    uint64_t release_bytes = 0;
    bool release_bytes_kept = false;
};

class MemoryAllocator {
public:
    // A block to be handed back with releaseDynamic; name says what it is for.
    virtual void* allocateDynamic(uint32_t size, const char* name) = 0;
    virtual void releaseDynamic(void* block) = 0;
    // Memory kept for the life of the process; never released.
    virtual void* allocateStatic(uint32_t size, const char* name) = 0;
    virtual uint32_t getAlignment() = 0;
    // Allocators without statistics fill nothing and return false.
    virtual bool getStats(MemoryAllocatorProviderStats* current, MemoryAllocatorProviderStats* tare)
    {
        (void)current;
        (void)tare;
        return false;
    }
    virtual ~MemoryAllocator() {}
};
