// The recordings whose writer (the ffmpeg child) has not started yet. Each
// child costs a few hundred milliseconds of CPU to start; on a machine that
// cannot start them as fast as calls arrive, their pipes stall and the calls
// end. So the age of the oldest writer still starting counts as set-up
// backlog: new calls are refused while it is too old.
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
    // A writer started at sinceMs (zq_timer_now) that creates output once it
    // has read its first input.
    void add(const void* key, uint64_t sinceMs, const std::filesystem::path& output);
    void remove(const void* key);
    // Milliseconds the oldest writer still starting has waited; 0 for none.
    // A writer whose output exists has started and is forgotten.
    uint32_t oldestAgeMs(uint64_t nowMs);
    // Writers started and not yet writing.
    size_t starting(uint64_t nowMs);
    // Whether this writer is started and not yet writing.
    bool starting(const void* key, uint64_t nowMs);

private:
    struct Entry
    {
        const void* key;
        uint64_t since;
        std::filesystem::path output;
    };
    // Forgets the writers whose output exists, at most every few tens of ms.
    void look(uint64_t nowMs);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    uint64_t m_looked_at = 0;
};

}  // namespace Quenda::Cmgr
