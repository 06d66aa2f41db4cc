#include "apps/quenda/cmgr/writer_starts.h"

#include "apps/quenda/cmgr/process_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace Quenda::Cmgr
{

namespace
{

// A writer is looked at once it is this old (one that starts in time never
// is), and the writers at most this often, since every INVITE asks.
constexpr uint64_t kLookAfterMs = 250;
constexpr uint64_t kLookEveryMs = 20;
// A call expected for longer than this never asked for its writer (its
// configuration failed or it ended unseen) and is no longer counted.
constexpr uint64_t kExpectedForAtMostMs = 30000;

template <typename List, typename Predicate>
void eraseIf(List& list, Predicate predicate)
{
    list.erase(std::remove_if(list.begin(), list.end(), predicate), list.end());
}

template <typename List>
void eraseKey(List& list, const void* key)
{
    eraseIf(list, [key](const auto& e) { return e.key == key; });
}

// Niceness is per thread: every thread the process has started so far (an
// encoder's threads start before it writes) is lowered, and the ones it
// starts later inherit it from them.
void lowerProcess(int pid, int niceness)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const int tid = atoi(entry.path().filename().c_str());
        if (tid > 0) {
            setpriority(PRIO_PROCESS, id_t(tid), niceness);
            any = true;
        }
    }
    if (!any)
        setpriority(PRIO_PROCESS, id_t(pid), niceness);
}

}  // namespace

int64_t processCpuMs(int pid, char* state)
{
    if (pid <= 0)
        return -1;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return -1;
    char text[1024];
    const size_t n = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[n] = '\0';
    // Past the command name (which may hold blanks): state, then utime and stime are fields 14 and 15.
    const char* at = strrchr(text, ')');
    if (at == nullptr)
        return -1;
    unsigned long long utime = 0, stime = 0;
    char letter = '?';
    if (sscanf(at + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &letter, &utime, &stime) != 3)
        return -1;
    if (state != nullptr)
        *state = letter;
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? int64_t((utime + stime) * 1000ull / (unsigned long long)ticks) : -1;
}

uint64_t writerPaceDeadline(uint64_t queuedMs, uint64_t heldSinceMs, uint64_t heldBoundMs)
{
    const uint64_t paced = queuedMs + kWriterPaceMaxMs;
    if (heldSinceMs == 0 || heldBoundMs <= kWriterPaceHeldMarginMs)
        return paced;
    return std::max(queuedMs, std::min(paced, heldSinceMs + heldBoundMs - kWriterPaceHeldMarginMs));
}

WriterStarts::WriterStarts()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        m_cores = uint32_t(CPU_COUNT(&set));
    else
        m_cores = uint32_t(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

void WriterStarts::add(const void* key, uint64_t sinceMs, const std::filesystem::path& output, int pid)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    eraseKey(m_expected, key);
    m_entries.push_back({key, sinceMs, output, pid});
}

void WriterStarts::remove(const void* key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    eraseKey(m_entries, key);
    eraseKey(m_expected, key);
}

void WriterStarts::expect(const void* key, uint64_t sinceMs)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    eraseKey(m_expected, key);
    m_expected.push_back({key, sinceMs, {}, 0});
}

size_t WriterStarts::expected()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_expected.size();
}

void WriterStarts::queue(const void* key, uint64_t sinceMs)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_queued.push_back({key, sinceMs, {}, 0});
}

void WriterStarts::unqueue(const void* key)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_queued.erase(std::remove_if(m_queued.begin(), m_queued.end(), [key](const Entry& e) { return e.key == key; }),
                   m_queued.end());
}

size_t WriterStarts::queued()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_queued.size();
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
    std::vector<int64_t> cpu;
    std::vector<uint64_t> wall;
    for (const Entry& e : due) {
        std::error_code error;
        if (std::filesystem::exists(e.output, error)) {
            started.push_back(e.key);
            cpu.push_back(processCpuMs(e.pid));
            wall.push_back(nowMs > e.since ? nowMs - e.since : 0);
            if (e.pid > 0 && m_running_niceness != 0)
                lowerProcess(e.pid, std::min(19, baseNiceness() + m_running_niceness));
        }
    }
    if (started.empty())
        return;
    std::lock_guard<std::mutex> guard(m_mutex);
    // The CPU of a start, smoothed over the last few (the first replaces the default).
    for (int64_t ms : cpu) {
        if (ms <= 0)
            continue;
        const uint32_t value = uint32_t(std::min<int64_t>(ms, 60000));
        m_start_cpu_ms = m_start_cpu_measured ? (3 * m_start_cpu_ms + value) / 4 : value;
        m_start_cpu_measured = true;
    }
    // Likewise the time from its start to its output.
    for (uint64_t ms : wall) {
        const uint32_t value = uint32_t(std::min<uint64_t>(ms, 60000));
        m_start_wall_ms = m_start_wall_ms != 0 ? (3 * m_start_wall_ms + value) / 4 : value;
    }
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

uint32_t WriterStarts::startCpuMs()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_start_cpu_ms;
}

uint32_t WriterStarts::startWallMs()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_start_wall_ms;
}

uint32_t WriterStarts::backlogMs(uint64_t nowMs)
{
    const uint64_t oldest = oldestAgeMs(nowMs);
    std::lock_guard<std::mutex> guard(m_mutex);
    eraseIf(m_expected, [nowMs](const Entry& e) { return nowMs > e.since && nowMs - e.since > kExpectedForAtMostMs; });
    // A queued call is still expected until its writer is added: the larger
    // count holds both (a call queued without an expectation counts once).
    const uint64_t toStart = uint64_t(std::max(m_expected.size(), m_queued.size()) + m_entries.size()) + 1;
    const uint64_t clearing = toStart * std::max(m_start_cpu_ms, m_start_wall_ms) / m_cores;
    return uint32_t(std::min<uint64_t>(std::max(oldest, clearing), UINT32_MAX));
}

uint32_t WriterStarts::oldestAgeMs(uint64_t nowMs)
{
    look(nowMs);
    std::lock_guard<std::mutex> guard(m_mutex);
    uint64_t oldest = 0;
    for (const std::vector<Entry>* list : {&m_entries, &m_queued})
        for (const Entry& e : *list)
            if (nowMs > e.since)
                oldest = std::max(oldest, nowMs - e.since);
    return uint32_t(std::min<uint64_t>(oldest, UINT32_MAX));
}

}  // namespace Quenda::Cmgr
