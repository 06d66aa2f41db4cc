#pragma once

// An owned block of bytes with a 32-bit capacity. A block that cannot be
// had leaves capacity 0; callers check and carry on without it.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace Quenda::Cmgr {

struct QuendaByteBuffer
{
    QuendaByteBuffer() = default;
    explicit QuendaByteBuffer(uint32_t size) { allocate(size); }

    uint8_t* data() { return m_data.get(); }
    const uint8_t* data() const { return m_data.get(); }
    uint32_t capacity() const { return m_capacity; }

    // A fresh, uninitialised block in place of the old one.
    bool allocate(uint32_t size)
    {
        m_data.reset(size ? new (std::nothrow) uint8_t[size] : nullptr);
        m_capacity = m_data ? size : 0;
        return m_data || size == 0;
    }
    // Room for need bytes, keeping the content: grows to need + 10 %.
    bool grow(uint32_t need, bool keep)
    {
        if (need <= m_capacity)
            return true;
        uint64_t wanted = uint64_t(need) * 11 / 10;
        uint32_t size = wanted > 0xFFFFFFFFu ? need : uint32_t(wanted);
        std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[size]);
        if (!bigger)
            return false;
        if (keep && m_capacity)
            memcpy(bigger.get(), m_data.get(), m_capacity);
        m_data = std::move(bigger);
        m_capacity = size;
        return true;
    }
    void release()
    {
        m_data.reset();
        m_capacity = 0;
    }
    void swap(QuendaByteBuffer& other)
    {
        std::swap(m_data, other.m_data);
        std::swap(m_capacity, other.m_capacity);
    }

private:
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_capacity = 0;
};

}  // namespace Quenda::Cmgr
