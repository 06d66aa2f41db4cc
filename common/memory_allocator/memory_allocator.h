#pragma once
// Memory allocator providers: the root allocator on the C heap (Basic) and named
// child allocators that guard and count every block (Advanced). Every provider
// registers itself so that statistics can be listed, printed and zeroed.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/include/linked_list/linked_list.h"
#include "common/memory_allocator/memory_allocator_block_cache.h"
#include "common/memory_allocator/memory_allocator_counters.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"

class MemoryAllocatorProvider : public MemoryAllocator {
public:
    MemoryAllocatorProvider();
    ~MemoryAllocatorProvider() override;

    // Prints the statistics on standard output.
    virtual void writeDebug() {}
    virtual const char* getName() { return "unnamed"; }
    // Copies the current statistics into the tare statistics.
    virtual void tare() {}

    // Creates the registry; runs once during single-threaded start-up.
    static void initialise();
    static void enumerateAll(void (*fn)(void* user, const char* name, const MemoryAllocatorProviderStats* current,
                                        const MemoryAllocatorProviderStats* tare),
                             void* user);
    static void writeDebugAll();
    static void setTare();
    static void write_debug_enumerate_fn(void* user, MemoryAllocatorProvider* provider);

    static ZqNativeMutex* s_provider_mutex;
    static LinkedList<MemoryAllocatorProvider>* s_provider_list;

protected:
    // Leaves the registry; a derived destructor calls it before tearing down
    // what getStats needs, so no enumeration reaches a half-destroyed provider.
    void unregisterProvider();

private:
    LinkedListLink<MemoryAllocatorProvider> m_provider_link;
};

// Leak detection hooks called by the Basic provider; they keep no records.
inline void MemoryAllocatorLeakDetectionInit(uint32_t capacity)
{
    (void)capacity;
}
inline void MemoryAllocatorLeakDetectionLog(void* block, const char* name, uint32_t size)
{
    (void)block;
    (void)name;
    (void)size;
}
inline void MemoryAllocatorLeakDetectionUnlog(void* block)
{
    (void)block;
}

class MemoryAllocatorProviderAdvanced;

class MemoryAllocatorProviderBasic : public MemoryAllocatorProvider {
public:
    static MemoryAllocatorProviderBasic* Create(uint32_t alignment);
    void destroy();

    void* allocateDynamic(uint32_t size, const char* name) override;
    void releaseDynamic(void* block) override;
    void* allocateStatic(uint32_t size, const char* name) override;
    uint32_t getAlignment() override;
    bool getStats(MemoryAllocatorProviderStats* current, MemoryAllocatorProviderStats* tare) override;
    void writeDebug() override;
    const char* getName() override;
    void tare() override;

    // The dynamic operations without their counting, inline for an Advanced
    // child: a child over this provider counts its blocks once, in its own
    // counters, and this provider adds the child's counts to its own when read.
    void* allocateUncounted(uint32_t size, const char* name)
    {
        // The C heap's own alignment already covers small ones; memalign would
        // only pass the request on to malloc.
        void* block = m_alignment <= alignof(std::max_align_t) ? malloc(size) : memalign(m_alignment, size);
        if (block != nullptr)
            MemoryAllocatorLeakDetectionLog(block, name, size);
        return block;
    }
    void releaseUncounted(void* block)
    {
        MemoryAllocatorLeakDetectionUnlog(block);
        free(block);
    }
    // As above for a child's guarded block (request bytes, its first 16 the
    // child's header): on the C heap's own alignment a released block waits in
    // the thread's block cache for the next request of its size class.
    void* allocateChildBlock(uint32_t request, const char* name)
    {
        if (m_alignment > alignof(std::max_align_t))
            return allocateUncounted(request, name);
        void* block = memory_allocator_block_cache_allocate(request);
        if (block != nullptr)
            MemoryAllocatorLeakDetectionLog(block, name, request);
        return block;
    }
    void releaseChildBlock(void* block, uint32_t request)
    {
        if (m_alignment > alignof(std::max_align_t)) {
            releaseUncounted(block);
            return;
        }
        MemoryAllocatorLeakDetectionUnlog(block);
        memory_allocator_block_cache_release(block, request);
    }
    // A child that counts for this provider joins and leaves the list read with
    // the statistics; leaving hands over its final counts.
    void adoptCountingChild(MemoryAllocatorProviderAdvanced* child);
    void leaveCountingChild(MemoryAllocatorProviderAdvanced* child);

protected:
    explicit MemoryAllocatorProviderBasic(uint32_t alignment);
    ~MemoryAllocatorProviderBasic() override;

private:
    uint32_t m_alignment;
    // Orders readers of the statistics (getStats, tare, writeDebug); the counting
    // itself goes to per-thread counters, so allocating threads never wait on it.
    ZqNativeMutex* m_mutex = nullptr;
    // The current statistics' byte flags; their counts are summed from m_counters.
    MemoryAllocatorProviderStats m_stats;
    MemoryAllocatorProviderStats m_tare_stats;
    MemoryAllocatorCounters m_counters;
    // Advanced children whose blocks this provider counts through theirs.
    LinkedList<MemoryAllocatorProviderAdvanced> m_counting_children;

    // The current statistics: own counts plus the children's, under m_mutex.
    void currentLocked(MemoryAllocatorProviderStats* stats);
};

// Debugging switch, off: fill new blocks with 0xBB and released ones with 0xDD.
extern bool memory_allocator_provider_advanced_write_patterns;

class MemoryAllocatorProviderAdvanced : public MemoryAllocatorProvider {
public:
    static constexpr uint32_t HEADER_SIGNATURE = 0x12436578;
    static constexpr uint32_t HEADER_SIGNATURE_RELEASED = 0x77779999;
    static constexpr uint32_t TRAILER_SIGNATURE = 0x1a2b3c4d;
    static constexpr uint32_t TRAILER_SIGNATURE_RELEASED = 0x3333bbbb;
    static constexpr uint32_t HEADER_SIZE = 16;
    static constexpr uint32_t GUARD_OVERHEAD = HEADER_SIZE + 4;

    static MemoryAllocatorProviderAdvanced* Create(MemoryAllocator* parent, const char* name);
    // Unregisters the provider and hands its object back to the parent.
    void destroy();

    void* allocateDynamic(uint32_t size, const char* name) override;
    void releaseDynamic(void* data) override;
    void* allocateStatic(uint32_t size, const char* name) override;
    uint32_t getAlignment() override;
    bool getStats(MemoryAllocatorProviderStats* current, MemoryAllocatorProviderStats* tare) override;
    void writeDebug() override;
    const char* getName() override;
    void tare() override;

protected:
    MemoryAllocatorProviderAdvanced(MemoryAllocator* parent, const char* name);
    ~MemoryAllocatorProviderAdvanced() override;

private:
    const char* m_name;
    MemoryAllocator* m_parent;
    // The parent when it is exactly a Basic provider, called without the virtual
    // hop; it then counts this provider's blocks through this provider's counters.
    MemoryAllocatorProviderBasic* m_basic_parent = nullptr;
    LinkedListLink<MemoryAllocatorProviderAdvanced> m_counting_link{this};

    friend class MemoryAllocatorProviderBasic;
    // As in the Basic provider: guards the readers, not the counting.
    ZqNativeMutex* m_mutex = nullptr;
    MemoryAllocatorProviderStats m_stats;
    MemoryAllocatorProviderStats m_tare_stats;
    MemoryAllocatorCounters m_counters;
};
