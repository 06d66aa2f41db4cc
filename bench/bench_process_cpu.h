// CPU time of processes, read from /proc: each process of a process group, and
// the machine's busy and idle time.
#pragma once

#include "bench/bench_call_support.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace bench_calls {

// User and system CPU seconds of each process in the process group, by pid.
inline std::map<pid_t, double> groupCpuByProcess(pid_t group)
{
    std::map<pid_t, double> seconds;
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return seconds;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
        unsigned long flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %ld %ld %lu %lu %lu %lu %lu %lu %lu", &state, &ppid,
                   &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime,
                   &stime) == 13 &&
            pgrp == group)
            seconds[pid_t(atol(entry->d_name))] = double(utime + stime) / tick;
    }
    closedir(proc);
    return seconds;
}

// User and system CPU seconds of every process in the process group.
inline double groupCpuSeconds(pid_t group)
{
    double total = 0;
    for (const auto& [pid, seconds] : groupCpuByProcess(group))
        total += seconds;
    return total;
}

// The machine's CPU time since boot in clock ticks, all cores: in all, idle
// (waiting for input or output included) and stolen by the host.
struct MachineCpu
{
    uint64_t total = 0, idle = 0, steal = 0;
};

inline MachineCpu machineCpu()
{
    std::istringstream fields(readFile("/proc/stat"));
    std::string name;
    fields >> name;
    MachineCpu cpu;
    uint64_t value = 0;
    // user nice system idle iowait irq softirq steal
    for (int i = 0; i < 8 && fields >> value; i++) {
        cpu.total += value;
        if (i == 3 || i == 4)
            cpu.idle += value;
        if (i == 7)
            cpu.steal = value;
    }
    return cpu;
}

}  // namespace bench_calls
