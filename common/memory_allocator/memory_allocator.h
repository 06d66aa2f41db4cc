#pragma once
// Memory allocator providers: the root allocator on the C heap (Basic) and named
// child allocators that guard and count every block (Advanced). Every provider
// registers itself so that statistics can be listed, printed and zeroed.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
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

protected:
    explicit MemoryAllocatorProviderBasic(uint32_t alignment);
    ~MemoryAllocatorProviderBasic() override;

private:
    uint32_t m_alignment;
    ZqNativeMutex* m_mutex = nullptr;
    MemoryAllocatorProviderStats m_stats;
    MemoryAllocatorProviderStats m_tare_stats;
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
    ZqNativeMutex* m_mutex = nullptr;
    MemoryAllocatorProviderStats m_stats;
    MemoryAllocatorProviderStats m_tare_stats;
};

// Leak detection hooks called by the Basic provider; they keep no records.
void MemoryAllocatorLeakDetectionInit(uint32_t capacity);
void MemoryAllocatorLeakDetectionLog(void* block, const char* name, uint32_t size);
void MemoryAllocatorLeakDetectionUnlog(void* block);
