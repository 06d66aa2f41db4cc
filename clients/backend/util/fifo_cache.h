// A bounded key-value cache that forgets the entry added first when full.
// Reads and updates never move a key: eviction is by first insertion only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <unordered_map>

#include "common/zq_environment/zq_environment_assert.h"

namespace Client::Backend::Util {

// Each key is held twice: in a list in insertion order and in a hash map with its value; the two
// must always hold the same keys.
template <class K, class V, class Hash = std::hash<K>>
class FifoCache
{
public:
    explicit FifoCache(size_t maxSize) : maxSize(maxSize)
    {
        // Zero is refused, because add would then try to evict from an empty list.
        if (maxSize == 0)
            throw std::invalid_argument("maxSize must be greater than 0");
        m_data.reserve(maxSize);
    }

    // An existing key gets its value replaced but keeps its place in the order. With maxSize 2,
    // adding a, b, a again and then c evicts a, leaving b and c.
    void add(const K& key, V value)
    {
        auto found = m_data.find(key);
        if (found != m_data.end()) {
            found->second = std::move(value);
        } else {
            // Because size never exceeds maxSize after an add, this loop removes at most one
            // entry.
            while (m_data.size() >= maxSize)
                eraseEarliest();
            m_keysByInsertionOrder.push_back(key);
            m_data.emplace(key, std::move(value));
        }
        // Matching sizes show that no key entered the list twice and none was lost from either
        // container.
        ZQ_FATAL_ASSERT(m_data.size() == m_keysByInsertionOrder.size());
    }

    bool contains(const K& key) const { return m_data.find(key) != m_data.end(); }
    // Throws std::out_of_range for a missing key, as unordered_map::at does.
    V& at(const K& key) { return m_data.at(key); }
    const V& at(const K& key) const { return m_data.at(key); }
    size_t size() const { return m_data.size(); }

private:
    void eraseEarliest()
    {
        m_data.erase(m_keysByInsertionOrder.front());
        m_keysByInsertionOrder.pop_front();
    }

    // Compared against m_data.size() in add to decide when to evict.
    uint64_t maxSize;
    std::list<K> m_keysByInsertionOrder;
    std::unordered_map<K, V, Hash> m_data;
};

} // namespace Client::Backend::Util
