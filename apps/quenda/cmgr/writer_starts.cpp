#include "apps/quenda/cmgr/writer_starts.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"

namespace Quenda::Cmgr
{

namespace
{

// A writer is looked at once it is this old (one that starts in time never
// is), and the writers at most this often, since every INVITE asks.
constexpr uint64_t kLookAfterMs = 250;
constexpr uint64_t kLookEveryMs = 20;
constexpr uint32_t kWaitStepMs = 20;

// The cores this process may run on.
size_t coreCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
    return cores > 2 ? size_t(cores) : 2;
}

}  // namespace

WriterStarts::WriterStarts(size_t concurrent) : m_concurrent(concurrent != 0 ? concurrent : coreCount()) {}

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

uint32_t WriterStarts::oldestAgeMs(uint64_t nowMs)
{
    look(nowMs);
    std::lock_guard<std::mutex> guard(m_mutex);
    uint64_t oldest = 0;
    for (const Entry& e : m_entries)
        if (nowMs > e.since)
            oldest = std::max(oldest, nowMs - e.since);
    for (uint64_t since : m_waiting_since)
        if (nowMs > since)
            oldest = std::max(oldest, nowMs - since);
    return uint32_t(std::min<uint64_t>(oldest, UINT32_MAX));
}

bool WriterStarts::waitForRoom(uint64_t deadlineMs)
{
    uint64_t now = zq_timer_now();
    if (starting(now) < m_concurrent)
        return true;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_waiting_since.push_back(now);
    }
    const uint64_t since = now;
    bool room = false;
    while (!(room = starting(now) < m_concurrent) && now < deadlineMs) {
        zq_sleep(kWaitStepMs);
        now = zq_timer_now();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_waiting_since.erase(std::find(m_waiting_since.begin(), m_waiting_since.end(), since));
    return room;
}

}  // namespace Quenda::Cmgr
