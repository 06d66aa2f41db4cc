#pragma once

// Fixed table of slots that hands out 32-bit handles instead of pointers.
// A handle is (table tag << 24) | (slot generation << 16) | slot index; the tag
// is a random non-zero byte, so no handle is 0 and handles of another table do
// not match. A released slot moves to the next generation and joins the tail of
// the free queue, so it is reused as late as possible and a stale handle stops
// matching (until the same slot has been reused 256 times).
//
// Q is the room for threads queued on one slot (the call table waits on busy
// calls); no waiters are kept yet, so it is 0 for now.
//
// The table takes no lock: its owner guards every call.

#include <cstdint>
#include <new>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_random.h"

template <typename T, uint32_t Q = 0>
class PointerStorage
{
public:
    // Slot indexes are 16 bits wide.
    static constexpr uint32_t kMaxSlots = 0xffff;
    static constexpr uint32_t kMaxQueuedWaiters = Q;

    struct StoredPointer
    {
        T* pointer;
        uint8_t generation;
        uint16_t index;
        StoredPointer* nextFree;
        bool allocated;
    };

    PointerStorage() = default;
    ~PointerStorage() { release(); }
    PointerStorage(const PointerStorage&) = delete;
    PointerStorage& operator=(const PointerStorage&) = delete;

    // Makes count slots, all free in index order, and draws the tag. False when
    // count is 0 or too large, the table is already made, or memory is short.
    bool initialise(MemoryAllocator* allocator, uint32_t count)
    {
        if (m_storedPointerArray != nullptr || allocator == nullptr || count == 0 || count > kMaxSlots)
            return false;
        void* memory = allocator->allocateDynamic(uint32_t(sizeof(StoredPointer) * count), "Pointer storage");
        if (memory == nullptr)
            return false;
        m_allocator = allocator;
        m_storedPointerArray = static_cast<StoredPointer*>(memory);
        m_slotCount = count;
        for (uint32_t i = 0; i < count; ++i) {
            StoredPointer* slot = new (&m_storedPointerArray[i]) StoredPointer();
            slot->pointer = nullptr;
            slot->generation = 0;
            slot->index = uint16_t(i);
            slot->nextFree = i + 1 < count ? &m_storedPointerArray[i + 1] : nullptr;
            slot->allocated = false;
        }
        m_freeHead = &m_storedPointerArray[0];
        m_freeTail = &m_storedPointerArray[count - 1];
        m_freeCount = count;
        do {
            m_tag = ZqRandom::generateU8();
        } while (m_tag == 0);
        return true;
    }

    // Gives the slot memory back; every handle stops matching.
    void release()
    {
        if (m_storedPointerArray == nullptr)
            return;
        m_allocator->releaseDynamic(m_storedPointerArray);
        m_storedPointerArray = nullptr;
        m_freeHead = m_freeTail = nullptr;
        m_slotCount = 0;
        m_freeCount = 0;
    }

    // Stores pointer in the slot at the head of the free queue; its handle, or
    // 0 when no slot is free (or pointer is null).
    uint32_t allocate(T* pointer)
    {
        if (pointer == nullptr || m_freeHead == nullptr)
            return 0;
        StoredPointer* slot = m_freeHead;
        m_freeHead = slot->nextFree;
        if (m_freeHead == nullptr)
            m_freeTail = nullptr;
        slot->nextFree = nullptr;
        slot->pointer = pointer;
        slot->allocated = true;
        --m_freeCount;
        return makeHandle(slot);
    }

    // The pointer stored under handle, or null when the handle does not match.
    T* get(uint32_t handle) const
    {
        StoredPointer* slot = find(handle);
        return slot != nullptr ? slot->pointer : nullptr;
    }

    bool isValid(uint32_t handle) const { return find(handle) != nullptr; }

    // Retires a handle: the slot's generation moves on and the slot joins the
    // tail of the free queue. False when the handle does not match.
    bool retire(uint32_t handle)
    {
        StoredPointer* slot = find(handle);
        if (slot == nullptr)
            return false;
        slot->pointer = nullptr;
        slot->allocated = false;
        slot->generation = uint8_t(slot->generation + 1);
        slot->nextFree = nullptr;
        if (m_freeTail != nullptr)
            m_freeTail->nextFree = slot;
        else
            m_freeHead = slot;
        m_freeTail = slot;
        ++m_freeCount;
        return true;
    }

    uint8_t tag() const { return m_tag; }
    uint32_t slotCount() const { return m_slotCount; }
    uint32_t freeCount() const { return m_freeCount; }

    static uint32_t handleTag(uint32_t handle) { return handle >> 24; }
    static uint32_t handleGeneration(uint32_t handle) { return (handle >> 16) & 0xff; }
    static uint32_t handleIndex(uint32_t handle) { return handle & 0xffff; }

private:
    uint32_t makeHandle(const StoredPointer* slot) const
    {
        return (uint32_t(m_tag) << 24) | (uint32_t(slot->generation) << 16) | slot->index;
    }

    StoredPointer* find(uint32_t handle) const
    {
        if (m_storedPointerArray == nullptr || handleTag(handle) != m_tag)
            return nullptr;
        uint32_t index = handleIndex(handle);
        if (index >= m_slotCount)
            return nullptr;
        StoredPointer* slot = &m_storedPointerArray[index];
        if (!slot->allocated || slot->generation != handleGeneration(handle))
            return nullptr;
        return slot;
    }

    MemoryAllocator* m_allocator = nullptr;
    StoredPointer* m_storedPointerArray = nullptr;
    StoredPointer* m_freeHead = nullptr;
    StoredPointer* m_freeTail = nullptr;
    uint32_t m_slotCount = 0;
    uint32_t m_freeCount = 0;
    uint8_t m_tag = 0;
};
