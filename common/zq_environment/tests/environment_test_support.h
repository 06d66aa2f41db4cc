#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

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
