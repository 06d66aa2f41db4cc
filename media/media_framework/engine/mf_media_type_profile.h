#pragma once
// Active processing time by profile (main media, content) and by kind of
// work (audio, video, work queue, resilience). Counters only grow; readers
// take snapshots and differences. Every change is an atomic read-modify-write.

#include <cstdint>

namespace mf {

class MediaProfileEntry {
public:
    enum Type { NONE = 0, AUDIO = 1, VIDEO = 2, ASYNC = 3, TULN = 4 };

    MediaProfileEntry();
    MediaProfileEntry(const MediaProfileEntry& other);
    MediaProfileEntry& operator=(const MediaProfileEntry& other);
    MediaProfileEntry& operator+=(const MediaProfileEntry& other);
    MediaProfileEntry& operator-=(const MediaProfileEntry& other);

    // Types outside 1..4 count nowhere.
    void recordActiveTime(uint32_t type, uint64_t time);
    uint64_t get(uint32_t type) const;
    bool isZero() const;

private:
    uint64_t m_counters[4];
};

class MediaProfile {
public:
    enum Type { MAIN = 0, CONTENT = 1, COUNT = 2 };

    MediaProfile() = default;
    MediaProfile(const MediaProfile& other) = default;
    MediaProfile& operator=(const MediaProfile& other);
    MediaProfile& operator+=(const MediaProfile& other);
    MediaProfile& operator-=(const MediaProfile& other);

    MediaProfileEntry getProfileTotal() const;
    const MediaProfileEntry& getEntry(uint32_t profile_type) const { return m_entries[profile_type]; }
    void recordActiveTime(uint32_t profile_type, uint32_t entry_type, uint64_t time);

private:
    MediaProfileEntry m_entries[COUNT];
};

} // namespace mf
