#pragma once

#include "common/memory_allocator/memory_allocator_interface.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

// Remembers every live block with its tag, can be told to fail, and counts
// calls, so tests can see what the hub takes from its allocator.
class TestAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char* name) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++allocations;
        if (fail)
            return nullptr;
        void* block = malloc(size ? size : 1);
        blocks[block] = name ? name : "(null)";
        return block;
    }
    void releaseDynamic(void* block) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++releases;
        if (blocks.erase(block) != 1)
            abort(); // not one of ours
        free(block);
    }
    void* allocateStatic(uint32_t size, const char* name) override { return allocateDynamic(size, name); }
    uint32_t getAlignment() override { return 16; }

    size_t live() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return blocks.size();
    }
    size_t countTagged(const std::string& tag) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t n = 0;
        for (const auto& b : blocks)
            n += b.second == tag;
        return n;
    }

    bool fail = false;
    size_t allocations = 0;
    size_t releases = 0;
    std::map<void*, std::string> blocks;

private:
    mutable std::mutex m_mutex;
};

// For hubs that hand out loggers through createLogger: such a hub may never
// be destroyed, so its allocator stays reachable for the leak checker.
inline TestAllocator* permanentAllocator()
{
    static TestAllocator* allocator = new TestAllocator;
    return allocator;
}
