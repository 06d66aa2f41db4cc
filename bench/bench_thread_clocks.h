#pragma once
// CPU clocks of this process's threads, found by name, for benchmarks that
// measure only the threads doing the work.

#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench_clocks {

inline uint64_t cpu_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Linux's CPU clock of another thread of this process, from its id.
inline clockid_t thread_clock(pid_t tid)
{
    return clockid_t((~unsigned(tid) << 3) | 6u);
}

// The ids of this process's threads whose name starts with prefix.
inline std::vector<pid_t> threads_named(const std::string& prefix)
{
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(pid_t(atoi(entry->d_name)));
    }
    closedir(dir);
    return found;
}

// The CPU clocks of those threads.
inline std::vector<clockid_t> clocks_of_threads(const std::string& prefix)
{
    std::vector<clockid_t> clocks;
    for (pid_t tid : threads_named(prefix))
        clocks.push_back(thread_clock(tid));
    return clocks;
}

inline uint64_t sum_cpu_ns(const std::vector<clockid_t>& clocks)
{
    uint64_t total = 0;
    for (clockid_t c : clocks)
        total += cpu_ns(c);
    return total;
}

// The CPU time of the framework's workers ("MF Thread ..."), as found at the first call.
inline uint64_t workers_cpu_ns()
{
    static const std::vector<clockid_t> clocks = clocks_of_threads("MF Thread");
    return sum_cpu_ns(clocks);
}

} // namespace bench_clocks
