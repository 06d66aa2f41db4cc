#pragma once
// SIPp runs of the SIP benchmarks: the caller's counts and INVITE->200
// round trips read from its statistics files, a caller run of the built-in
// client scenario, SIPp's own answering side, and the figures reported.

#include "cmake/zq_test_ports.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_sipp {

struct Run
{
    int status = -1;
    double successful = 0, failed = 0, p50 = 0, p99 = 0;
};

inline uint16_t freePort()
{
    return ZqTestPorts::freePort();
}

// ZQ_BENCH_SIP_SECONDS, else the fallback.
inline int seconds(int fallback)
{
    const char* text = getenv("ZQ_BENCH_SIP_SECONDS");
    int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// The round trips (-trace_rtt) and the last line's cumulative successful and
// failed calls (-trace_stat) from SIPp's files in the directory.
inline Run readStatistics(const std::string& dir, int status)
{
    Run run;
    run.status = status;
    std::string listing = "ls " + dir + "/*_rtt.csv " + dir + "/*_.csv 2>/dev/null > " + dir + "/files";
    (void)system(listing.c_str());
    std::ifstream files(dir + "/files");
    std::string file;
    std::vector<double> times;
    while (std::getline(files, file)) {
        std::ifstream in(file);
        std::string line, header;
        bool rtt = file.find("_rtt.csv") != std::string::npos;
        std::getline(in, header);
        std::vector<std::string> names;
        std::stringstream split(header);
        for (std::string name; std::getline(split, name, ';');)
            names.push_back(name);
        std::string last;
        // The round-trip file's header names its columns ("Date_ms;response_time_ms;rtd_no").
        size_t timeColumn = names.size();
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i].rfind("response_time", 0) == 0)
                timeColumn = i;
        while (std::getline(in, line)) {
            if (rtt) {
                std::vector<std::string> fields;
                std::stringstream parts(line);
                for (std::string f; std::getline(parts, f, ';');)
                    fields.push_back(f);
                if (timeColumn < fields.size())
                    times.push_back(atof(fields[timeColumn].c_str()));
            } else {
                last = line;
            }
        }
        if (!rtt && !last.empty()) {
            std::vector<std::string> fields;
            std::stringstream parts(last);
            for (std::string f; std::getline(parts, f, ';');)
                fields.push_back(f);
            for (size_t i = 0; i < names.size() && i < fields.size(); ++i) {
                if (names[i] == "SuccessfulCall(C)")
                    run.successful = atof(fields[i].c_str());
                else if (names[i] == "FailedCall(C)")
                    run.failed = atof(fields[i].c_str());
            }
        }
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        run.p50 = times[times.size() / 2];
        run.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return run;
}

// One run of SIPp's built-in caller over TCP against the target: `rate`
// calls a second of 1 s each for `duration` seconds, at most `limit` at
// once, in a directory /tmp/<prefix>XXXXXX removed afterwards.
inline Run callerRun(const char* prefix, uint16_t target, int rate, int duration, int limit)
{
    std::string directory = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(directory.data()) == nullptr)
        return Run();
    const std::string& dir = directory;
    std::string command = "cd " + dir + " && timeout " + std::to_string(duration + 60) +
                          " sipp -sn uac -t t1 127.0.0.1:" + std::to_string(target) + " -i 127.0.0.1 -p " +
                          std::to_string(freePort()) + " -r " + std::to_string(rate) + " -m " +
                          std::to_string(rate * duration) + " -l " + std::to_string(limit) +
                          " -d 1000 -nostdin -trace_rtt -rtt_freq 1 -trace_stat -fd 1 > sipp.out 2>&1";
    int status = system(command.c_str());
    Run run = readStatistics(dir, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    (void)system(("rm -rf " + dir).c_str());
    return run;
}

inline void report(benchmark::State& state, const Run& run, int duration)
{
    state.SetIterationTime(duration);
    state.counters["calls_per_s"] = run.successful / duration;
    state.counters["failed"] = run.failed;
    state.counters["invite_200_p50_ms"] = run.p50;
    state.counters["invite_200_p99_ms"] = run.p99;
    if (run.status != 0 || run.failed > 0)
        state.SkipWithError("SIPp reported failed calls");
}

// SIPp's own answering side (-sn uas) over TCP on the loopback port, in its
// own process group; given half a second to listen.
inline pid_t startAnswering(uint16_t port)
{
    const pid_t answering = fork();
    if (answering == 0) {
        setpgid(0, 0);
        const std::string port_text = std::to_string(port);
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        execlp("sipp", "sipp", "-sn", "uas", "-t", "t1", "-i", "127.0.0.1", "-p", port_text.c_str(), "-nostdin",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return answering;
}

inline void stopAnswering(pid_t answering)
{
    kill(-answering, SIGTERM);
    waitpid(answering, nullptr, 0);
}

// SIPp's caller against SIPp's answering side at the rate of state.range(0).
inline void sippAgainstItself(benchmark::State& state, const char* prefix, int duration, int limit)
{
    const int rate = int(state.range(0));
    const uint16_t port = freePort();
    const pid_t answering = startAnswering(port);
    for (auto _ : state)
        report(state, callerRun(prefix, port, rate, duration, limit), duration);
    stopAnswering(answering);
}

} // namespace bench_sipp
