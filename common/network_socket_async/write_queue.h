// Writes waiting behind the one in flight, first in first out. A ring that
// keeps its storage: once it has held a connection's deepest backlog, queueing
// never touches the heap again.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace async_network {

class WriteQueue
{
public:
    using Entry = std::pair<const void*, size_t>;

    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }

    void push(const void* buffer, size_t length)
    {
        if (m_count == m_ring.size())
            grow();
        m_ring[(m_head + m_count) % m_ring.size()] = Entry(buffer, length);
        ++m_count;
    }

    // Only when not empty.
    Entry pop()
    {
        const Entry entry = m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        return entry;
    }

private:
    void grow()
    {
        std::vector<Entry> bigger(m_ring.empty() ? 8 : m_ring.size() * 2);
        for (size_t i = 0; i < m_count; ++i)
            bigger[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring.swap(bigger);
        m_head = 0;
    }

    std::vector<Entry> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
};

} // namespace async_network
