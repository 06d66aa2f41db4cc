/*
 * Active-time counters. A MediaProfileEntry holds four 64-bit totals for entry types 1 to 4,
 * updated with atomic builtins so threads can add while others read. MediaProfile holds COUNT
 * entries indexed by profile type and applies copy, add and subtract entry by entry, which gives a
 * delta when one snapshot is subtracted from a later one. getProfileTotal sums the MAIN and
 * CONTENT entries.
 */
#include "media/media_framework/engine/mf_media_type_profile.h"

#include "common/zq_environment/zq_environment_assert.h"

namespace mf {

MediaProfileEntry::MediaProfileEntry()
{
    for (uint64_t& c : m_counters)
        __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
}

// Copies counter by counter with relaxed loads, so the copy is not one instant of a source that is
// being updated.
MediaProfileEntry::MediaProfileEntry(const MediaProfileEntry& other)
{
    for (int i = 0; i < 4; ++i)
        __atomic_store_n(&m_counters[i], __atomic_load_n(&other.m_counters[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}

MediaProfileEntry& MediaProfileEntry::operator=(const MediaProfileEntry& other)
{
    for (int i = 0; i < 4; ++i) {
        __atomic_store_n(&m_counters[i], __atomic_load_n(&other.m_counters[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    return *this;
}

MediaProfileEntry& MediaProfileEntry::operator+=(const MediaProfileEntry& other)
{
    for (int i = 0; i < 4; ++i)
        __atomic_fetch_add(&m_counters[i], __atomic_load_n(&other.m_counters[i], __ATOMIC_RELAXED), __ATOMIC_SEQ_CST);
    return *this;
}

MediaProfileEntry& MediaProfileEntry::operator-=(const MediaProfileEntry& other)
{
    for (int i = 0; i < 4; ++i)
        __atomic_fetch_sub(&m_counters[i], __atomic_load_n(&other.m_counters[i], __ATOMIC_RELAXED), __ATOMIC_SEQ_CST);
    return *this;
}

// Types outside 1 to 4 are ignored without notice; type 1 maps to m_counters[0].
void MediaProfileEntry::recordActiveTime(uint32_t type, uint64_t time)
{
    if (type < 1 || type > 4)
        return;
    __atomic_fetch_add(&m_counters[type - 1], time, __ATOMIC_RELAXED);
}

uint64_t MediaProfileEntry::get(uint32_t type) const
{
    if (type < 1 || type > 4)
        return 0;
    return __atomic_load_n(&m_counters[type - 1], __ATOMIC_RELAXED);
}

bool MediaProfileEntry::isZero() const
{
    for (int i = 0; i < 4; ++i)
        if (__atomic_load_n(&m_counters[i], __ATOMIC_RELAXED) != 0)
            return false;
    return true;
}

MediaProfile& MediaProfile::operator=(const MediaProfile& other)
{
    for (int i = 0; i < COUNT; ++i)
        m_entries[i] = other.m_entries[i];
    return *this;
}

MediaProfile& MediaProfile::operator+=(const MediaProfile& other)
{
    for (int i = 0; i < COUNT; ++i)
        m_entries[i] += other.m_entries[i];
    return *this;
}

MediaProfile& MediaProfile::operator-=(const MediaProfile& other)
{
    for (int i = 0; i < COUNT; ++i)
        m_entries[i] -= other.m_entries[i];
    return *this;
}

MediaProfileEntry MediaProfile::getProfileTotal() const
{
    // Starts from a copy of MAIN, so the two source entries stay unchanged.
    MediaProfileEntry total(m_entries[MAIN]);
    total += m_entries[CONTENT];
    return total;
}

// An out-of-range profile type aborts through the fatal assert, while a bad entry type is only
// ignored.
void MediaProfile::recordActiveTime(uint32_t profile_type, uint32_t entry_type, uint64_t time)
{
    ZQ_FATAL_ASSERT(profile_type < MediaProfile::Type::COUNT);
    m_entries[profile_type].recordActiveTime(entry_type, time);
}

} // namespace mf
