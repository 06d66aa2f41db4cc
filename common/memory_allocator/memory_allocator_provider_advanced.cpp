// Named child allocator: every block is framed by a header and a trailer
// signature that are checked at release, and all traffic is counted per thread.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment_assert.h"

// When set, new blocks, new Advanced objects and released data are filled with fixed byte
// patterns, so stale or uninitialised contents stand out.
bool memory_allocator_provider_advanced_write_patterns = false;

namespace {

// Packed: a block of the parent is aligned, but the trailer follows the
// caller's data and generally is not.
struct __attribute__((packed)) AdvancedBlockHeader {
    // The 16 header bytes hold the signature and the caller's size in the first 8 and leave 8
    // unused; under a Basic parent those unused bytes are where the block cache writes its link,
    // while signature and size stay readable after release.
    uint32_t signature;
    uint32_t size;
    uint8_t unused[8];
};

struct __attribute__((packed)) AdvancedBlockTrailer {
    uint32_t signature;
};

static_assert(sizeof(AdvancedBlockHeader) == MemoryAllocatorProviderAdvanced::HEADER_SIZE);
static_assert(sizeof(AdvancedBlockTrailer) == 4);

}  // namespace

// The provider object lives inside a block of its parent, so only destroy may end it; returns null
// on a null parent, a failed parent allocation or a failed mutex.
MemoryAllocatorProviderAdvanced* MemoryAllocatorProviderAdvanced::Create(MemoryAllocator* parent, const char* name)
{
    if (parent == nullptr)
        return nullptr;
    void* memory = parent->allocateDynamic(sizeof(MemoryAllocatorProviderAdvanced), "MemoryAllocatorProviderAdvanced");
    if (memory == nullptr)
        return nullptr;
    if (memory_allocator_provider_advanced_write_patterns)
        memset(memory, 0xBB, sizeof(MemoryAllocatorProviderAdvanced));
    MemoryAllocatorProviderAdvanced* provider = new (memory) MemoryAllocatorProviderAdvanced(parent, name);
    // The mutex is the only part of construction that can fail; undoing it runs the full
    // destructor, which copes with a null mutex, and hands the memory back.
    if (provider->m_mutex == nullptr) {
        provider->~MemoryAllocatorProviderAdvanced();
        parent->releaseDynamic(memory);
        return nullptr;
    }
    return provider;
}

// The parent is read before the destructor runs, because this object's members are gone
// afterwards.
void MemoryAllocatorProviderAdvanced::destroy()
{
    MemoryAllocator* parent = m_parent;
    this->~MemoryAllocatorProviderAdvanced();
    parent->releaseDynamic(this);
}

MemoryAllocatorProviderAdvanced::MemoryAllocatorProviderAdvanced(MemoryAllocator* parent, const char* name)
    : m_name(name), m_parent(parent)
{
    m_stats.static_bytes_kept = true;
    m_stats.dynamic_bytes_kept = true;
    m_stats.release_bytes_kept = true;
    // Only the exact type: a class derived from Basic may change what its blocks are.
    if (parent != nullptr && typeid(*parent) == typeid(MemoryAllocatorProviderBasic))
        m_basic_parent = static_cast<MemoryAllocatorProviderBasic*>(parent);
    m_mutex = zq_native_mutex_create(false);
    // Once adopted, the Basic parent counts this child's blocks by summing the child's counters,
    // instead of counting each block itself.
    if (m_basic_parent != nullptr)
        m_basic_parent->adoptCountingChild(this);
}

// Leaving first folds this child's sums into the parent's shared totals while the counters still
// exist; unregistering precedes destroying the mutex that enumerateAll reaches through getStats.
MemoryAllocatorProviderAdvanced::~MemoryAllocatorProviderAdvanced()
{
    if (m_basic_parent != nullptr)
        m_basic_parent->leaveCountingChild(this);
    unregisterProvider();
    if (m_mutex != nullptr)
        zq_native_mutex_destroy(m_mutex);
}

void* MemoryAllocatorProviderAdvanced::allocateDynamic(uint32_t size, const char* name)
{
    // The guard words must fit in the 32-bit size asked of the parent.
    if (size > UINT32_MAX - GUARD_OVERHEAD)
        return nullptr;
    // Example: size 100 asks the parent for 100 + GUARD_OVERHEAD bytes; the header sits at block,
    // data at block + 16, and the trailer at data + 100.
    uint8_t* block = static_cast<uint8_t*>(m_basic_parent != nullptr
                                               ? m_basic_parent->allocateChildBlock(size + GUARD_OVERHEAD, name)
                                               : m_parent->allocateDynamic(size + GUARD_OVERHEAD, name));
    if (block == nullptr)
        return nullptr;
    AdvancedBlockHeader* header = reinterpret_cast<AdvancedBlockHeader*>(block);
    uint8_t* data = block + HEADER_SIZE;
    // The trailer follows the caller's data directly, so it is often unaligned, which is why both
    // structs are packed.
    AdvancedBlockTrailer* trailer = reinterpret_cast<AdvancedBlockTrailer*>(data + size);
    header->signature = HEADER_SIGNATURE;
    header->size = size;
    trailer->signature = TRAILER_SIGNATURE;
    if (memory_allocator_provider_advanced_write_patterns && size != 0)
        memset(data, 0xBB, size);
    // Only the caller's size is counted here; the guard words are added back by the Basic parent
    // per block.
    m_counters.add(MemoryAllocatorCounters::DYNAMIC_COUNT, MemoryAllocatorCounters::DYNAMIC_BYTES, size);
    return data;
}

void MemoryAllocatorProviderAdvanced::releaseDynamic(void* data)
{
    // Like free(): nothing to hand back.
    if (data == nullptr)
        return;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    // The header is found 16 bytes before the data; a foreign pointer, a second release (its
    // signature already marked released) or an overrun of the preceding block stop the process
    // here.
    AdvancedBlockHeader* header = reinterpret_cast<AdvancedBlockHeader*>(bytes - HEADER_SIZE);
    ZQ_FATAL_ASSERT(header->signature == HEADER_SIGNATURE);
    const uint32_t size = header->size;
    AdvancedBlockTrailer* trailer = reinterpret_cast<AdvancedBlockTrailer*>(bytes + size);
    // The trailer is found from the stored size, so a write past the caller's data is caught at
    // release.
    ZQ_FATAL_ASSERT(trailer->signature == TRAILER_SIGNATURE);
    header->signature = HEADER_SIGNATURE_RELEASED;
    trailer->signature = TRAILER_SIGNATURE_RELEASED;
    if (memory_allocator_provider_advanced_write_patterns && size != 0)
        memset(data, 0xDD, size);
    // The Basic path must get back the exact size asked at allocation, since the block cache picks
    // the size class from it.
    if (m_basic_parent != nullptr)
        m_basic_parent->releaseChildBlock(header, size + GUARD_OVERHEAD);
    else
        m_parent->releaseDynamic(header);
    // Counted after the block is gone; only the stored size is used, not the memory.
    m_counters.add(MemoryAllocatorCounters::RELEASE_COUNT, MemoryAllocatorCounters::RELEASE_BYTES, size);
}

// Static memory carries no guard words and is never released, so only successful calls are
// counted.
void* MemoryAllocatorProviderAdvanced::allocateStatic(uint32_t size, const char* name)
{
    void* memory = m_parent->allocateStatic(size, name);
    if (memory == nullptr)
        return nullptr;
    m_counters.add(MemoryAllocatorCounters::STATIC_COUNT, MemoryAllocatorCounters::STATIC_BYTES, size);
    return memory;
}

uint32_t MemoryAllocatorProviderAdvanced::getAlignment()
{
    return m_parent->getAlignment();
}

const char* MemoryAllocatorProviderAdvanced::getName()
{
    return m_name != nullptr ? m_name : "unnamed";
}

// m_stats supplies the kept flags; sum then overwrites the counts and byte totals with the
// per-thread sums.
bool MemoryAllocatorProviderAdvanced::getStats(MemoryAllocatorProviderStats* current,
                                               MemoryAllocatorProviderStats* tare)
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

// The same sum as getStats, kept as the baseline returned in tare.
void MemoryAllocatorProviderAdvanced::tare()
{
    zq_native_mutex_lock(m_mutex);
    m_tare_stats = m_stats;
    m_counters.sum(&m_tare_stats);
    zq_native_mutex_unlock(m_mutex);
}

void MemoryAllocatorProviderAdvanced::writeDebug()
{
    zq_native_mutex_lock(m_mutex);
    MemoryAllocatorProviderStats now = m_stats;
    m_counters.sum(&now);
    printf("\"%s\" memory allocator:\n", getName());
    printf("  num allocations / releases = %" PRIu64 " / %" PRIu64 "\n", now.dynamic_count, now.release_count);
    printf("  num bytes allocated / released = %" PRIu64 " / %" PRIu64 "\n", now.dynamic_bytes,
           now.release_bytes);
    printf("  num static allocations / static bytes allocated = %" PRIu64 " / %" PRIu64 "\n", now.static_count,
           now.static_bytes);
    zq_native_mutex_unlock(m_mutex);
}
