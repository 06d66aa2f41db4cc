#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"

// A parent that can fail on demand and keeps released blocks until it is
// destroyed, so that a test can look at a block after its release.
class RecordingParent : public MemoryAllocator {
public:
    ~RecordingParent() override
    {
        for (void* block : m_released)
            free(block);
    }
    void* allocateDynamic(uint32_t size, const char* name) override
    {
        (void)name;
        m_asked++;
        m_last_size = size;
        return m_fail ? nullptr : aligned_alloc(16, (size + 15) & ~15u);
    }
    void releaseDynamic(void* block) override { m_released.push_back(block); }
    void* allocateStatic(uint32_t size, const char* name) override
    {
        (void)name;
        if (m_fail)
            return nullptr;
        void* block = malloc(size);
        m_released.push_back(block);  // freed with the parent
        return block;
    }
    uint32_t getAlignment() override { return 16; }

    bool m_fail = false;
    uint32_t m_asked = 0;
    uint32_t m_last_size = 0;
    std::vector<void*> m_released;
};

inline uint32_t read_word(const void* at)
{
    uint32_t value;
    __builtin_memcpy(&value, at, sizeof(value));
    return value;
}

inline void write_word(void* at, uint32_t value)
{
    __builtin_memcpy(at, &value, sizeof(value));
}

inline MemoryAllocatorProviderStats stats_of(MemoryAllocator* allocator)
{
    MemoryAllocatorProviderStats current;
    allocator->getStats(&current, nullptr);
    return current;
}
