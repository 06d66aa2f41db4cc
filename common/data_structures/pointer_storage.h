#pragma once

// Fixed table of slots that hands out 32-bit handles instead of pointers.
// A handle is (table tag << 24) | (slot generation << 16) | slot index; the tag
// is a random non-zero byte, so no handle is 0 and handles of another table do
// not match. A released slot moves to the next generation and joins the tail of
// the free queue, so it is reused as late as possible and a stale handle stops
// matching (until the same slot has been reused 256 times).
//
// Q is the room for threads queued on one slot: with Q > 0 a slot can also be
// held by one user at a time (resolve/releaseUse), and up to Q others queue a
// wake-up function that runs when the holder lets go or the handle is retired.
// Such tables hand out 64-bit handles: the 32-bit handle widened as a signed
// value (a tag of 0x80 or more makes the upper half all ones), so a 64-bit
// handle whose upper half is anything else never matches.
//
// The table takes no lock: its owner guards every call (and the wake-up
// functions run under that guard).

#include <array>
#include <cstdint>
#include <cstdio>
#include <new>

#include "common/zq_environment/zq_environment_assert.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_random.h"

template <typename T, uint32_t Q = 0>
class PointerStorage
{
public:
    // Slot indexes are 16 bits wide.
    static constexpr uint32_t kMaxSlots = 0xffff;
    static constexpr uint32_t kMaxQueuedWaiters = Q;

    typedef void (*WakeUpFunction)(uint64_t handle, void* argument);

    // One thread queued for a busy slot.
    struct QueuedThreadItem
    {
        WakeUpFunction wakeUp;
        uint64_t handle;
        void* argument;
    };

    struct StoredPointer
    {
        T* pointer;
        uint8_t generation;
        uint16_t index;
        StoredPointer* nextFree;
        bool allocated;
        uint8_t inUse;
        uint32_t waiterCount;
        std::array<QueuedThreadItem, Q> waiters;
    };

    enum ResolveResult
    {
        RESOLVE_INVALID = 0,  // no such handle
        RESOLVE_TAKEN = 1,    // the slot was free and is now held by the caller
        RESOLVE_QUEUED = 2,   // busy; the wake-up function was queued
        RESOLVE_BUSY = 3,     // busy; nothing queued (none given, or the queue is full)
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
            slot->inUse = 0;
            slot->waiterCount = 0;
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
        // Waiters wake to find their handle gone.
        for (uint32_t i = 0; i < slot->waiterCount; ++i)
            slot->waiters[i].wakeUp(slot->waiters[i].handle, slot->waiters[i].argument);
        slot->waiterCount = 0;
        slot->inUse = 0;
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

    // --- 64-bit handles and exclusive use (tables with waiter room) ---

    static uint64_t widen(uint32_t handle) { return uint64_t(int64_t(int32_t(handle))); }

    // The 32-bit handle inside a 64-bit one; false when the upper half is not
    // the sign extension of the lower (such a handle was never given out).
    static bool narrow(uint64_t handle, uint32_t* out)
    {
        if (widen(uint32_t(handle)) != handle)
            return false;
        *out = uint32_t(handle);
        return true;
    }

    // Stores pointer like allocate and marks the slot held by the caller; the
    // 64-bit handle, or 0.
    uint64_t allocateHeld(T* pointer)
    {
        uint32_t handle = allocate(pointer);
        if (handle == 0)
            return 0;
        find(handle)->inUse = 1;
        return widen(handle);
    }

    T* get64(uint64_t handle) const
    {
        uint32_t narrowed = 0;
        return narrow(handle, &narrowed) ? get(narrowed) : nullptr;
    }

    // Takes the slot for the caller when it is free. When it is busy and a
    // wake-up function is given, queues it while there is room; a full queue
    // is reported on standard output and nothing is queued.
    ResolveResult resolve(uint64_t handle, T** out, WakeUpFunction wakeUp, void* argument)
    {
        *out = nullptr;
        StoredPointer* slot = find64(handle);
        if (slot == nullptr)
            return RESOLVE_INVALID;
        if (!slot->inUse) {
            slot->inUse = 1;
            *out = slot->pointer;
            return RESOLVE_TAKEN;
        }
        if (wakeUp == nullptr)
            return RESOLVE_BUSY;
        if (slot->waiterCount >= Q) {
            printf("No more space for threads to wait on stored pointer\n");
            return RESOLVE_BUSY;
        }
        slot->waiters[slot->waiterCount++] = QueuedThreadItem{wakeUp, handle, argument};
        return RESOLVE_QUEUED;
    }

    // Ends the holder's use; the first queued waiter (if any) is woken and
    // competes again. False when the handle no longer matches. Releasing a slot
    // that is not held is a programming error.
    bool releaseUse(uint64_t handle)
    {
        StoredPointer* slot = find64(handle);
        if (slot == nullptr)
            return false;
        ZQ_FATAL_ASSERT(slot->inUse);
        slot->inUse = 0;
        if (slot->waiterCount > 0) {
            QueuedThreadItem first = slot->waiters[0];
            for (uint32_t i = 1; i < slot->waiterCount; ++i)
                slot->waiters[i - 1] = slot->waiters[i];
            --slot->waiterCount;
            first.wakeUp(first.handle, first.argument);
        }
        return true;
    }

    bool retire64(uint64_t handle)
    {
        uint32_t narrowed = 0;
        return narrow(handle, &narrowed) && retire(narrowed);
    }

    bool isValid64(uint64_t handle) const { return find64(handle) != nullptr; }

    // Slot state for dumps: the index's slot, or null beyond the table.
    const StoredPointer* slotAt(uint32_t index) const
    {
        return index < m_slotCount ? &m_storedPointerArray[index] : nullptr;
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

    StoredPointer* find64(uint64_t handle) const
    {
        uint32_t narrowed = 0;
        return narrow(handle, &narrowed) ? find(narrowed) : nullptr;
    }

    MemoryAllocator* m_allocator = nullptr;
    StoredPointer* m_storedPointerArray = nullptr;
    StoredPointer* m_freeHead = nullptr;
    StoredPointer* m_freeTail = nullptr;
    uint32_t m_slotCount = 0;
    uint32_t m_freeCount = 0;
    uint8_t m_tag = 0;
};
