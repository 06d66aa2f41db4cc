// The recordings whose writer (the ffmpeg child) has not started yet. Each
// child costs a few hundred milliseconds of CPU to start, so a burst of calls
// that starts them all at once starves every one of them past what its pipes
// hold. New children wait while as many as there are cores are starting, and
// the age of the oldest writer starting or waiting counts as set-up backlog:
// new calls are refused while it is too old.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace Quenda::Cmgr
{

class WriterStarts
{
public:
    // At most this many writers start at once; 0 takes the number of cores.
    explicit WriterStarts(size_t concurrent = 0);

    // A writer started at sinceMs (zq_timer_now) that creates output once it
    // has read its first input.
    void add(const void* key, uint64_t sinceMs, const std::filesystem::path& output);
    void remove(const void* key);
    // Waits (polling, on the caller's thread) until fewer writers than the
    // bound are starting, or until deadlineMs; the wait counts as backlog.
    // False when the deadline came first.
    bool waitForRoom(uint64_t deadlineMs);
    // Milliseconds the oldest writer starting, or waiting to, has waited; 0
    // for none. A writer whose output exists has started and is forgotten.
    uint32_t oldestAgeMs(uint64_t nowMs);
    // Writers started and not yet writing.
    size_t starting(uint64_t nowMs);

private:
    struct Entry
    {
        const void* key;
        uint64_t since;
        std::filesystem::path output;
    };
    // Forgets the writers whose output exists, at most every few tens of ms.
    void look(uint64_t nowMs);

    const size_t m_concurrent;
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::vector<uint64_t> m_waiting_since;
    uint64_t m_looked_at = 0;
};

}  // namespace Quenda::Cmgr
