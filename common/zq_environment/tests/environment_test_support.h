#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/zq_environment/zq_environment.h"

inline void ensure_multithreading()
{
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
}

// Kernel name of one thread of this process, as ps and top show it.
inline std::string thread_comm(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

inline std::string process_comm()
{
    std::ifstream file("/proc/self/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

inline pid_t current_tid()
{
    return (pid_t)syscall(SYS_gettid);
}

inline uint64_t elapsed_ms_since(uint64_t start_ns)
{
    return (zq_native_clock_value() - start_ns) / 1000000;
}

// Whether a call meant to take ms milliseconds took no longer than the C++
// library's sleep of the same time, measured just before it, plus slack. A
// loaded machine may stretch any one try, so up to five are made; a fault
// that stretches the call stretches every try.
inline bool takes_about_as_long_as_a_sleep(uint32_t ms, uint64_t slack_ms, const std::function<void()>& call)
{
    for (int attempt = 0; attempt < 5; attempt++)
    {
        const uint64_t baseline_start = zq_native_clock_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const uint64_t baseline = elapsed_ms_since(baseline_start);
        const uint64_t start = zq_native_clock_value();
        call();
        if (elapsed_ms_since(start) <= baseline + slack_ms)
            return true;
    }
    return false;
}

// Threads of this process, the calling one included.
inline size_t thread_count()
{
    size_t count = 0;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

// A forked child that runs library code is safe only when no other thread
// can hold a lock (the allocator's among them) at fork time. This waits up to
// about two seconds for the last other thread to leave the process.
inline bool becomes_single_threaded()
{
    const uint64_t start = zq_native_clock_value();
    while (elapsed_ms_since(start) < 30000)
    {
        if (thread_count() == 1)
            return true;
        usleep(1000);
    }
    return false;
}
