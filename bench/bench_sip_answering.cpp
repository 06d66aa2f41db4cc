// SIPp's caller over TCP against the answering SIP harness, beside SIPp's own
// answering side under the same load: calls per second held, failed calls,
// INVITE->200 round trips (p50, p99) and our heap allocations per call after
// a warm-up run. Each rate runs ZQ_BENCH_SIP_SECONDS seconds (default 10)
// with calls of 1 s, up to 400 at once.
#include "bench/bench_allocation_counter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/testing/sip_answering_harness.h"

namespace
{

class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

class QuietLogger : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

HeapAllocator* runtime()
{
    static HeapAllocator* allocator = [] {
        auto* made = new HeapAllocator;
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(made, true);
        zq_environment_initialise_mutex_debug(false, false);
        zq_timer_init();
        return made;
    }();
    return allocator;
}

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    socklen_t length = sizeof(at);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    close(fd);
    return ntohs(at.sin_port);
}

int seconds()
{
    const char* text = getenv("ZQ_BENCH_SIP_SECONDS");
    int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : 10;
}

struct Run
{
    int status = -1;
    double successful = 0, failed = 0, p50 = 0, p99 = 0;
};

// One SIPp caller run against the target; its counts and round trips.
Run call(uint16_t target, int rate, int duration)
{
    char directory[] = "/tmp/zq_bench_sip_XXXXXX";
    Run run;
    if (mkdtemp(directory) == nullptr)
        return run;
    std::string dir = directory;
    std::string command = "cd " + dir + " && timeout " + std::to_string(duration + 60) +
                          " sipp -sn uac -t t1 127.0.0.1:" + std::to_string(target) + " -i 127.0.0.1 -p " +
                          std::to_string(freePort()) + " -r " + std::to_string(rate) + " -m " +
                          std::to_string(rate * duration) +
                          " -l 400 -d 1000 -nostdin -trace_rtt -rtt_freq 1 -trace_stat -fd 1 > sipp.out 2>&1";
    int status = system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The statistics file: the last line's cumulative successful and failed calls.
    std::string listing = "ls " + dir + "/*_rtt.csv " + dir + "/*_.csv 2>/dev/null > " + dir + "/files";
    system(listing.c_str());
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
        while (std::getline(in, line)) {
            if (rtt) {
                std::vector<std::string> fields;
                std::stringstream parts(line);
                for (std::string f; std::getline(parts, f, ';');)
                    fields.push_back(f);
                if (fields.size() >= 3)
                    times.push_back(atof(fields[2].c_str()));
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
    system(("rm -rf " + dir).c_str());
    return run;
}

void report(benchmark::State& state, const Run& run, int duration)
{
    state.SetIterationTime(duration);
    state.counters["calls_per_s"] = run.successful / duration;
    state.counters["failed"] = run.failed;
    state.counters["invite_200_p50_ms"] = run.p50;
    state.counters["invite_200_p99_ms"] = run.p99;
    if (run.status != 0 || run.failed > 0)
        state.SkipWithError("SIPp reported failed calls");
}

void BM_AnsweringHarness(benchmark::State& state)
{
    const int rate = int(state.range(0));
    const int duration = seconds();
    QuietLogger logger;
    SipTesting::AnsweringHarness::Options options;
    options.calls = 500;
    auto harness = SipTesting::AnsweringHarness::Create(options, runtime(), &logger);
    if (!harness) {
        state.SkipWithError("harness did not start");
        return;
    }
    // Warm-up: pools, connections and the first descriptions are made here.
    call(harness->tcpPort(), rate, 2);
    for (auto _ : state) {
        uint64_t before = ZqBench::g_allocations.load();
        Run run = call(harness->tcpPort(), rate, duration);
        uint64_t allocations = ZqBench::g_allocations.load() - before;
        report(state, run, duration);
        state.counters["allocations_per_call"] = run.successful > 0 ? double(allocations) / run.successful : 0;
    }
}

void BM_SippAnswering(benchmark::State& state)
{
    const int rate = int(state.range(0));
    const int duration = seconds();
    const uint16_t port = freePort();
    pid_t answering = fork();
    if (answering == 0) {
        setpgid(0, 0);
        std::string portText = std::to_string(port);
        freopen("/dev/null", "w", stdout);
        execlp("sipp", "sipp", "-sn", "uas", "-t", "t1", "-i", "127.0.0.1", "-p", portText.c_str(),
               "-nostdin", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state)
        report(state, call(port, rate, duration), duration);
    kill(-answering, SIGTERM);
    waitpid(answering, nullptr, 0);
}

} // namespace

BENCHMARK(BM_AnsweringHarness)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SippAnswering)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
