// The compose-state and mixer-slot-state pools.
#include "common/media_framework_manager/media_framework_manager_states.h"

#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment_assert.h"

// Free compose states; Destroy appends a proxy's borrowed compose state here and
// configureComposeReport takes from the front.
LinkedList<MediaFrameworkObjectComposeState>* media_framework_manager_compose_state_free_list = nullptr;
// Free mixer slot states; Release appends at the end and allocation takes from the start, so a
// released slot is reused last. When this is null, allocation returns nullptr without locking.
LinkedList<MediaFrameworkMixerSlotStateImplementation>* media_framework_manager_mixer_slot_state_free_list = nullptr;
LinkedList<MediaFrameworkMixerSlotStateImplementation>* media_framework_manager_mixer_slot_state_pending_list = nullptr;
// Indexed by slot number; resolving an index reads the entry at index minus offset, modulo
// kSlotSpan.
MediaFrameworkMixerSlotStateImplementation** media_framework_manager_slot_state_array = nullptr;
uint32_t media_framework_manager_slot_state_array_size = 0;
// Added to every slot index, so indexes below it never resolve.
uint32_t media_framework_manager_mixer_slot_index_offset = 0;

namespace {

// Stride between generations in a slot index; a slot number must stay below it, or its index would
// resolve to another slot.
constexpr uint32_t kSlotSpan = 16384;

template <typename T>
T* allocate(MemoryAllocator* allocator, uint32_t count, const char* name)
{
    // The product is taken in 64 bits so an overflowing request is refused rather than wrapped:
    // 2^30 elements of 8 bytes give 2^33, above the 32-bit limit.
    const uint64_t size = uint64_t(count) * sizeof(T);
    // A null allocator, a zero count or a size that does not fit 32 bits yields nullptr rather
    // than a call to allocateStatic.
    if (allocator == nullptr || count == 0 || size > 0xFFFFFFFFull)
        return nullptr;
    return static_cast<T*>(allocator->allocateStatic(uint32_t(size), name));
}

} // namespace

MediaFrameworkObjectComposeState* MediaFrameworkObjectComposeState::Create(MemoryAllocator* allocator,
                                                                           LoggingInterface* logger,
                                                                           uint32_t max_cells,
                                                                           uint32_t max_text_cells)
{
    // Zero counts would make allocate return nullptr for the arrays, so they are rejected before
    // anything is allocated.
    ZQ_FATAL_ASSERT(max_cells > 0);
    ZQ_FATAL_ASSERT(max_text_cells > 0);
    void* block = allocate<MediaFrameworkObjectComposeState>(allocator, 1, "MediaFrameworkObjectComposeState");
    if (block == nullptr) {
        if (logger != nullptr)
            logger->messageWarning("unable to allocate %u for MediaFrameworkObjectComposeState",
                                   uint32_t(sizeof(MediaFrameworkObjectComposeState)));
        return nullptr;
    }
    // Placement new runs the member initializers on the static block, so the link and flags start
    // in their default state.
    auto* s = new (block) MediaFrameworkObjectComposeState();
    s->m_report = allocate<MediaFrameworkManagerComposeReport>(allocator, 1, "MediaFrameworkManagerComposeReport");
    s->m_cells = allocate<MediaFrameworkManagerComposeCellReport>(allocator, max_cells,
                                                                  "MediaFrameworkManagerComposeCellReport array");
    s->m_locations = allocate<MediaFrameworkManagerComposeCellLocation>(
        allocator, max_cells, "MediaFrameworkManagerComposeCellLocation array");
    s->m_texts = allocate<MediaFrameworkManagerComposeCellText>(allocator, max_text_cells,
                                                                "MediaFrameworkManagerComposeCellText array");
    // Any one failed member allocation fails the whole state, and the caller gets nullptr.
    if (s->m_report == nullptr || s->m_cells == nullptr || s->m_locations == nullptr || s->m_texts == nullptr) {
        if (logger != nullptr)
            logger->messageWarning("unable to allocate MediaFrameworkObjectComposeState members (%p %p %p %p)",
                                   static_cast<void*>(s->m_report), static_cast<void*>(s->m_cells),
                                   static_cast<void*>(s->m_locations), static_cast<void*>(s->m_texts));
        return nullptr;
    }
    // The report and all three arrays start zeroed, so unused cells read as empty entries.
    memset(static_cast<void*>(s->m_report), 0, sizeof(*s->m_report));
    memset(static_cast<void*>(s->m_cells), 0, sizeof(*s->m_cells) * max_cells);
    memset(static_cast<void*>(s->m_locations), 0, sizeof(*s->m_locations) * max_cells);
    memset(static_cast<void*>(s->m_texts), 0, sizeof(*s->m_texts) * max_text_cells);
    s->m_report->cell_count = max_cells;
    // The report's cells pointer is tied to this state's own cell array, and cell_count gives the
    // full capacity.
    s->m_report->cells = s->m_cells;
    s->m_num_cells = s->m_num_locations = max_cells;
    s->m_num_texts = max_text_cells;
    return s;
}

void MediaFrameworkObjectComposeState::reset()
{
    // The arrays and their capacities are kept, so a state returned to the pool can be lent again
    // without reallocating.
    m_report_pending = m_locations_pending = m_texts_pending = false;
    m_surface_width = m_surface_height = 0;
}

MediaFrameworkMixerSlotStateImplementation* MediaFrameworkMixerSlotStateImplementation::Create(
    MemoryAllocator* allocator, LoggingInterface*, uint32_t slot_number)
{
    void* block = allocate<MediaFrameworkMixerSlotStateImplementation>(allocator, 1,
                                                                       "MediaFrameworkMixerSlotStateImplementation");
    if (block == nullptr)
        return nullptr;
    // Generation starts at 0, so the first allocation moves it to 1.
    auto* s = new (block) MediaFrameworkMixerSlotStateImplementation();
    s->m_slot_number = slot_number;
    return s;
}

int MediaFrameworkMixerSlotStateImplementation::slotIndex() const
{
    // Example: with offset 100, slot number 3 and generation 2, the index is 100 + 3 + 2 × 16384 =
    // 32871.
    return int(media_framework_manager_mixer_slot_index_offset + m_slot_number + m_generation * kSlotSpan);
}

int MediaFrameworkMixerSlotStateImplementation::mediaFrameworkMixerSlotState_getSlotIndex()
{
    // Both mutexes are taken in the same order (manager mutex, then object-entity mutex) as
    // everywhere else in these files.
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    const int index = slotIndex();
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return index;
}

void MediaFrameworkMixerSlotStateImplementation::mediaFrameworkMixerSlotState_activateInput(
    MediaFrameworkMixerInputOwner* owner)
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // Storing the owner under both locks keeps it consistent with the reads of m_input_owner made
    // by code holding the same locks.
    m_input_owner = owner;
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
}

void MediaFrameworkMixerSlotStateImplementation::mediaFrameworkMixerSlotState_Release()
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // The owner is cleared before the slot goes back to the free list, so a later user cannot
    // inherit it.
    m_input_owner = nullptr;
    m_pending_link.remove();  // undelivered reports are dropped
    // The generation is left unchanged here; it advances at the next allocation, which is when old
    // indexes stop resolving.
    m_link.addToEnd(media_framework_manager_mixer_slot_state_free_list);
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
}

MediaFrameworkMixerSlotState* media_framework_manager_allocate_mixer_slot_state()
{
    if (media_framework_manager_mixer_slot_state_free_list == nullptr)
        return nullptr;
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    MediaFrameworkMixerSlotStateImplementation* s = media_framework_manager_mixer_slot_state_free_list->removeStart();
    if (s != nullptr) {
        s->m_input_owner = nullptr;
        // Generations cycle 1, 2, 3, 0; an index from an earlier allocation fails to resolve until
        // the same generation comes round again, four allocations of this slot later.
        s->m_generation = (s->m_generation + 1) % 4;
        // Clears any pending link left over, as a second guard alongside Release.
        s->m_pending_link.remove();
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return s;
}

MediaFrameworkMixerSlotStateImplementation* media_framework_manager_resolve_mixer_slot_state_index(int index)
{
    const int64_t offset = media_framework_manager_mixer_slot_index_offset;
    // Example: offset 100, index 32871 gives relative 32771, slot 3 and generation 2, which
    // resolves only if slot 3's state has generation 2.
    if (index < offset)
        return nullptr;
    const uint64_t relative = uint64_t(index - offset);
    const uint64_t slot = relative % kSlotSpan;
    // Slot numbers past the array, including those reached from a large relative value, give
    // nullptr.
    if (slot >= media_framework_manager_slot_state_array_size)
        return nullptr;
    MediaFrameworkMixerSlotStateImplementation* s = media_framework_manager_slot_state_array[slot];
    // A matching slot with a different generation means the index came from an earlier allocation.
    if (s == nullptr || relative / kSlotSpan != s->m_generation)
        return nullptr;
    return s;
}

void media_framework_manager_get_mixer_slot_state_info(uint32_t* total, uint32_t* free_count)
{
    // Either pointer may be null to skip that value; the free count is 0 before the pool exists.
    if (total != nullptr)
        *total = media_framework_manager_slot_state_array_size;
    if (free_count != nullptr)
        *free_count = media_framework_manager_mixer_slot_state_free_list != nullptr
                          ? media_framework_manager_mixer_slot_state_free_list->getLength()
                          : 0;
}
