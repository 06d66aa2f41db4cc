#include "apps/quenda/cmgr/writer_starts.h"

#include <algorithm>
#include <system_error>

namespace Quenda::Cmgr
{

namespace
{

// A writer is looked at once it is this old (one that starts in time never
// is), and the writers at most this often, since every INVITE asks.
constexpr uint64_t kLookAfterMs = 250;
constexpr uint64_t kLookEveryMs = 20;

}  // namespace

void WriterStarts::add(const void* key, uint64_t sinceMs, const std::filesystem::path& output)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back({key, sinceMs, output});
}

void WriterStarts::remove(const void* key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [key](const Entry& e) { return e.key == key; }),
                    m_entries.end());
}

void WriterStarts::look(uint64_t nowMs)
{
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_entries.empty() || (m_looked_at != 0 && nowMs - m_looked_at < kLookEveryMs))
            return;
        m_looked_at = nowMs;
        for (const Entry& e : m_entries)
            if (nowMs > e.since && nowMs - e.since >= kLookAfterMs)
                due.push_back(e);
    }
    // The file system is asked outside the lock.
    std::vector<const void*> started;
    for (const Entry& e : due) {
        std::error_code error;
        if (std::filesystem::exists(e.output, error))
            started.push_back(e.key);
    }
    if (started.empty())
        return;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const Entry& e) {
                                       return std::find(started.begin(), started.end(), e.key) != started.end();
                                   }),
                    m_entries.end());
}

size_t WriterStarts::starting(uint64_t nowMs)
{
    look(nowMs);
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}

bool WriterStarts::starting(const void* key, uint64_t nowMs)
{
    look(nowMs);
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [key](const Entry& e) { return e.key == key; });
}

uint32_t WriterStarts::oldestAgeMs(uint64_t nowMs)
{
    look(nowMs);
    std::lock_guard<std::mutex> guard(m_mutex);
    uint64_t oldest = 0;
    for (const Entry& e : m_entries)
        if (nowMs > e.since)
            oldest = std::max(oldest, nowMs - e.since);
    return uint32_t(std::min<uint64_t>(oldest, UINT32_MAX));
}

}  // namespace Quenda::Cmgr
