// Root allocator on the C heap: aligned blocks, counted per thread.

#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/memory_allocator/memory_allocator.h"

MemoryAllocatorProviderBasic* MemoryAllocatorProviderBasic::Create(uint32_t alignment)
{
    // memalign needs a power of two, and getAlignment must tell the truth.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return nullptr;
    MemoryAllocatorLeakDetectionInit(8192);
    void* memory = memalign(alignment, sizeof(MemoryAllocatorProviderBasic));
    if (memory == nullptr)
        return nullptr;
    MemoryAllocatorProviderBasic* provider = new (memory) MemoryAllocatorProviderBasic(alignment);
    if (provider->m_mutex == nullptr) {
        provider->~MemoryAllocatorProviderBasic();
        free(memory);
        return nullptr;
    }
    return provider;
}

void MemoryAllocatorProviderBasic::destroy()
{
    this->~MemoryAllocatorProviderBasic();
    free(this);
}

MemoryAllocatorProviderBasic::MemoryAllocatorProviderBasic(uint32_t alignment) : m_alignment(alignment)
{
    m_stats.static_bytes_kept = true;
    m_stats.dynamic_bytes_kept = true;
    m_stats.release_bytes_kept = false;
    m_mutex = zq_native_mutex_create(false);
}

MemoryAllocatorProviderBasic::~MemoryAllocatorProviderBasic()
{
    unregisterProvider();
    if (m_mutex != nullptr)
        zq_native_mutex_destroy(m_mutex);
}

void* MemoryAllocatorProviderBasic::allocateDynamic(uint32_t size, const char* name)
{
    return allocateBlock(size, name);
}

void MemoryAllocatorProviderBasic::releaseDynamic(void* block)
{
    releaseBlock(block);
}

void* MemoryAllocatorProviderBasic::allocateStatic(uint32_t size, const char* name)
{
    (void)name;
    m_counters.add(MemoryAllocatorCounters::STATIC_COUNT, MemoryAllocatorCounters::STATIC_BYTES, size);
    return memalign(m_alignment, size);
}

uint32_t MemoryAllocatorProviderBasic::getAlignment()
{
    return m_alignment;
}

const char* MemoryAllocatorProviderBasic::getName()
{
    return "basic";
}

bool MemoryAllocatorProviderBasic::getStats(MemoryAllocatorProviderStats* current, MemoryAllocatorProviderStats* tare)
{
    zq_native_mutex_lock(m_mutex);
    if (current != nullptr) {
        *current = m_stats;
        m_counters.sum(current);
    }
    if (tare != nullptr)
        *tare = m_tare_stats;
    zq_native_mutex_unlock(m_mutex);
    return true;
}

void MemoryAllocatorProviderBasic::tare()
{
    zq_native_mutex_lock(m_mutex);
    m_tare_stats = m_stats;
    m_counters.sum(&m_tare_stats);
    zq_native_mutex_unlock(m_mutex);
}

void MemoryAllocatorProviderBasic::writeDebug()
{
    zq_native_mutex_lock(m_mutex);
    MemoryAllocatorProviderStats now = m_stats;
    m_counters.sum(&now);
    printf("Basic memory allocator:\n");
    printf("  num allocations / releases = %" PRIu64 " / %" PRIu64 "\n", now.dynamic_count, now.release_count);
    zq_native_mutex_unlock(m_mutex);
}
