#pragma once
// RingQueue: a fixed ring of N entries (N a power of two) with free-running
// read and write counters; the counters wrap on their own and only their
// difference counts. No lock: the owner guards it.

#include <cstdint>

#include "media/media_common/zq_media_util/zq_media_assert.h"

template <typename T, uint32_t N>
class RingQueue
{
    static_assert(N > 0 && (N & (N - 1)) == 0, "RingQueue size must be a power of two");

public:
    static constexpr uint32_t capacity() { return N; }
    uint32_t size() const { return m_write - m_read; }
    bool empty() const { return m_write == m_read; }
    bool full() const { return size() == N; }

    void push_back(const T& value)
    {
        zq_media_assertf(size() < capacity(), "size() < capacity()");
        m_entries[m_write & (N - 1)] = value;
        m_write++;
    }
    T& front()
    {
        zq_media_assertf(!empty(), "!empty()");
        return m_entries[m_read & (N - 1)];
    }
    void pop_front()
    {
        zq_media_assertf(!empty(), "!empty()");
        m_read++;
    }

private:
    T m_entries[N] = {};
    uint32_t m_read = 0;
    uint32_t m_write = 0;
};
