// Storage a connection lends to its own asynchronous operations: a warm
// connection's reads, writes and hand-overs to the loop thread reuse it instead
// of the heap. Slots are taken and given back from any thread; when all are in
// use an operation falls back to the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include <boost/shared_ptr.hpp>

namespace async_network {

class HandlerSlots
{
public:
    static constexpr size_t kSlots = 8;
    static constexpr size_t kSlotSize = 512;

    void* allocate(size_t size)
    {
        if (size <= kSlotSize) {
            for (Slot& slot : m_slots) {
                if (!slot.used.load(std::memory_order_relaxed) && !slot.used.exchange(true, std::memory_order_acquire))
                    return slot.bytes;
            }
        }
        return ::operator new(size);
    }

    void deallocate(void* block)
    {
        for (Slot& slot : m_slots) {
            if (block == slot.bytes) {
                slot.used.store(false, std::memory_order_release);
                return;
            }
        }
        ::operator delete(block);
    }

private:
    struct Slot
    {
        alignas(std::max_align_t) unsigned char bytes[kSlotSize];
        std::atomic<bool> used{false};
    };
    Slot m_slots[kSlots];
};

// The allocator the operations see. It shares ownership of the slots' owner, so
// the storage outlives every block handed out from it.
template <class T>
class HandlerSlotAllocator
{
public:
    using value_type = T;

    explicit HandlerSlotAllocator(boost::shared_ptr<HandlerSlots> slots) : m_slots(std::move(slots)) {}
    template <class U>
    HandlerSlotAllocator(const HandlerSlotAllocator<U>& other) : m_slots(other.slots())
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(m_slots->allocate(n * sizeof(T))); }
    void deallocate(T* block, size_t) { m_slots->deallocate(block); }
    const boost::shared_ptr<HandlerSlots>& slots() const { return m_slots; }

    template <class U>
    bool operator==(const HandlerSlotAllocator<U>& other) const
    {
        return m_slots == other.slots();
    }
    template <class U>
    bool operator!=(const HandlerSlotAllocator<U>& other) const
    {
        return m_slots != other.slots();
    }

private:
    boost::shared_ptr<HandlerSlots> m_slots;
};

// A completion handler whose operation is stored in the slots.
template <class Handler>
class SlottedHandler
{
public:
    using allocator_type = HandlerSlotAllocator<void>;

    SlottedHandler(boost::shared_ptr<HandlerSlots> slots, Handler handler)
        : m_allocator(std::move(slots)), m_handler(std::move(handler))
    {
    }

    allocator_type get_allocator() const noexcept { return m_allocator; }

    template <class... Args>
    void operator()(Args&&... args)
    {
        m_handler(std::forward<Args>(args)...);
    }

private:
    allocator_type m_allocator;
    Handler m_handler;
};

template <class Handler>
SlottedHandler<Handler> slotted(boost::shared_ptr<HandlerSlots> slots, Handler handler)
{
    return SlottedHandler<Handler>(std::move(slots), std::move(handler));
}

} // namespace async_network
