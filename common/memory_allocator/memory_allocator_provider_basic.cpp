// Root allocator on the C heap: aligned blocks, counted per thread.

#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/memory_allocator/memory_allocator.h"

// Example: alignment 12 gives 12 & 11 = 8 and is refused; 16 gives 16 & 15 = 0 and is accepted.
MemoryAllocatorProviderBasic* MemoryAllocatorProviderBasic::Create(uint32_t alignment)
{
    // memalign needs a power of two, and getAlignment must tell the truth.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return nullptr;
    MemoryAllocatorLeakDetectionInit(8192);
    // The provider object is itself placed in memalign memory, which destroy hands back with free.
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
    // Child blocks add no release bytes either (add_child_blocks skips them), so the release byte
    // total is never complete.
    m_stats.release_bytes_kept = false;
    m_mutex = zq_native_mutex_create(false);
}

MemoryAllocatorProviderBasic::~MemoryAllocatorProviderBasic()
{
    // Unlisted from the registry before the counting children and mutex go away, so enumerateAll
    // cannot reach them.
    unregisterProvider();
    // Children outliving their parent are a caller error; they no longer count here.
    while (m_counting_children.removeStart() != nullptr) {
    }
    if (m_mutex != nullptr)
        zq_native_mutex_destroy(m_mutex);
}

// Counted only when the C heap returned a block; a null result leaves the counters unchanged.
void* MemoryAllocatorProviderBasic::allocateDynamic(uint32_t size, const char* name)
{
    void* block = allocateUncounted(size, name);
    if (block != nullptr)
        m_counters.add(MemoryAllocatorCounters::DYNAMIC_COUNT, MemoryAllocatorCounters::DYNAMIC_BYTES, size);
    return block;
}

void MemoryAllocatorProviderBasic::releaseDynamic(void* block)
{
    // A release does not carry its size: its byte total stays 0.
    m_counters.add(MemoryAllocatorCounters::RELEASE_COUNT);
    releaseUncounted(block);
}

namespace {

// What a child's blocks count in its parent: one parent block each, larger by
// the guard words; static memory goes through the parent's own counting.
void add_child_blocks(MemoryAllocatorProviderStats* parent, const MemoryAllocatorProviderStats& child)
{
    // Example: a child with 3 blocks of 100 bytes adds count 3 and 300 + 3 * GUARD_OVERHEAD bytes;
    // its releases add to the count only.
    parent->dynamic_count += child.dynamic_count;
    parent->dynamic_bytes +=
        child.dynamic_bytes + uint64_t(MemoryAllocatorProviderAdvanced::GUARD_OVERHEAD) * child.dynamic_count;
    parent->release_count += child.release_count;
}

}  // namespace

// The caller holds m_mutex, which also guards the children list being walked here.
void MemoryAllocatorProviderBasic::currentLocked(MemoryAllocatorProviderStats* stats)
{
    *stats = m_stats;
    // Children first: a block counted there before its parent's own release is
    // never seen released without its allocation.
    MemoryAllocatorProviderStats children;
    for (MemoryAllocatorProviderAdvanced* child : m_counting_children) {
        MemoryAllocatorProviderStats counted;
        child->m_counters.sum(&counted);
        add_child_blocks(&children, counted);
    }
    // The own sums include what departed children folded into the shared totals, so a child
    // leaving keeps its blocks in this total.
    m_counters.sum(stats);
    stats->dynamic_count += children.dynamic_count;
    stats->dynamic_bytes += children.dynamic_bytes;
    stats->release_count += children.release_count;
}

void MemoryAllocatorProviderBasic::adoptCountingChild(MemoryAllocatorProviderAdvanced* child)
{
    zq_native_mutex_lock(m_mutex);
    // Under m_mutex, so currentLocked never walks the list while it changes.
    child->m_counting_link.addToEnd(&m_counting_children);
    zq_native_mutex_unlock(m_mutex);
}

// Folding and unlinking happen in one locked step, so a reader finds the child's blocks either
// through the list or in the shared totals, never both or neither.
void MemoryAllocatorProviderBasic::leaveCountingChild(MemoryAllocatorProviderAdvanced* child)
{
    zq_native_mutex_lock(m_mutex);
    MemoryAllocatorProviderStats counted;
    child->m_counters.sum(&counted);
    MemoryAllocatorProviderStats blocks;
    add_child_blocks(&blocks, counted);
    m_counters.addTotals(blocks);
    child->m_counting_link.remove();
    zq_native_mutex_unlock(m_mutex);
}

void* MemoryAllocatorProviderBasic::allocateStatic(uint32_t size, const char* name)
{
    (void)name;
    // The name goes unused; the memory comes from memalign with the provider's alignment and is
    // never handed back.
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

// The flags come from m_stats inside currentLocked; tare is the snapshot taken by the last tare
// call.
bool MemoryAllocatorProviderBasic::getStats(MemoryAllocatorProviderStats* current, MemoryAllocatorProviderStats* tare)
{
    zq_native_mutex_lock(m_mutex);
    if (current != nullptr)
        currentLocked(current);
    if (tare != nullptr)
        *tare = m_tare_stats;
    zq_native_mutex_unlock(m_mutex);
    return true;
}

void MemoryAllocatorProviderBasic::tare()
{
    zq_native_mutex_lock(m_mutex);
    currentLocked(&m_tare_stats);
    zq_native_mutex_unlock(m_mutex);
}

// Only the dynamic counts are printed; byte totals and static memory are left out.
void MemoryAllocatorProviderBasic::writeDebug()
{
    zq_native_mutex_lock(m_mutex);
    MemoryAllocatorProviderStats now;
    currentLocked(&now);
    printf("Basic memory allocator:\n");
    printf("  num allocations / releases = %" PRIu64 " / %" PRIu64 "\n", now.dynamic_count, now.release_count);
    zq_native_mutex_unlock(m_mutex);
}
