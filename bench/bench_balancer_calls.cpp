// Call set-up through the shipped Kamailio configuration (apps/quenda/config/kamailio)
// against the same calls placed straight at quenda. quenda's dummy-consumer program
// answers; SIPp places the conference server's call (tests' recorder_call.xml: SDES
// offer, recording path in the Contact, half a second held, BYE along the route set)
// at a steady rate over TCP, one connection per call.
//
// Reported per case: INVITE->200 set-up p50/p99 (SIPp's round trips), calls and
// failures, and for the balanced case the CPU the balancer's processes used per call
// (all of Kamailio's processes, its OPTIONS probes included) and in all over the run.
// The direct case behind the balanced one on the same quenda gives the ratio
// balancer / direct of the set-up times.
//
// ZQ_BENCH_BALANCER_CALLS sets the calls of each case (default 600),
// ZQ_BENCH_BALANCER_RATE the calls a second (default 30).
#include "bench/bench_call_support.h"
#include "bench/bench_process_cpu.h"
#include "bench/bench_sipp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace bench_calls;

namespace {

using Clock = std::chrono::steady_clock;

int envOr(const char* name, int fallback)
{
    const char* text = getenv(name);
    const int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The shipped configuration on loopback ports of the moment, with one quenda behind it.
bool writeBalancer(const ScratchDir& dir, uint16_t sipPort, uint16_t sipsPort, uint16_t quendaPort)
{
    const std::string shipped = std::string(ZQ_SOURCE_ROOT_DIR) + "/apps/quenda/config/kamailio/";
    std::string cfg = readFile(shipped + "kamailio.cfg");
    if (cfg.empty())
        return false;
    cfg = replaced(cfg, "!CONFIG_DIR!/etc/kamailio/quenda!", "!CONFIG_DIR!" + dir.path() + "!");
    cfg = replaced(cfg, "unix:/run/kamailio/quenda-ctl.sock", "unix:" + dir.file("ctl.sock"));
    cfg = replaced(cfg, "!BALANCER_SIP_PORT!5060!", "!BALANCER_SIP_PORT!" + std::to_string(sipPort) + "!");
    cfg = replaced(cfg, "!BALANCER_SIPS_PORT!5061!", "!BALANCER_SIPS_PORT!" + std::to_string(sipsPort) + "!");
    std::ofstream(dir.file("kamailio.cfg")) << cfg;
    std::ofstream(dir.file("tls.cfg")) << replaced(readFile(shipped + "tls.cfg"), "/etc/kamailio/quenda/",
                                                   dir.path() + "/");
    std::ofstream(dir.file("dispatcher.list")) << "1 sip:127.0.0.1:" << quendaPort << ";transport=tcp 0 0\n";
    return shell("cd '" + dir.path() +
                 "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout balancer-key.pem -out balancer-cert.pem "
                 "-days 2 -subj /CN=balancer >/dev/null 2>&1") == 0;
}

bench_sipp::Run placeCalls(const ScratchDir& dir, const std::string& tag, uint16_t target, int calls, int rate)
{
    const std::string work = dir.file(tag);
    shell("mkdir -p '" + work + "'");
    const std::string scenario = std::string(ZQ_SOURCE_ROOT_DIR) + "/apps/quenda/build/tests/data/recorder_call.xml";
    const int status = shell("cd '" + work + "' && timeout " + std::to_string(calls / rate + 120) + " sipp -sf '" +
                             scenario + "' -t tn -max_socket 2000 127.0.0.1:" + std::to_string(target) +
                             " -i 127.0.0.1 -p " + std::to_string(freePort()) + " -r " + std::to_string(rate) +
                             " -m " + std::to_string(calls) +
                             " -nostdin -recv_timeout 30000 -trace_rtt -rtt_freq 1 -trace_stat -fd 1 > sipp.out 2>&1");
    return bench_sipp::readStatistics(work, status);
}

void report(benchmark::State& state, const std::string& prefix, const bench_sipp::Run& run, int calls)
{
    state.counters[prefix + "calls"] = run.successful;
    state.counters[prefix + "failed"] = run.failed;
    state.counters[prefix + "setup_p50_ms"] = run.p50;
    state.counters[prefix + "setup_p99_ms"] = run.p99;
    if (run.status != 0 || run.failed > 0 || run.successful < calls)
        state.SkipWithError("SIPp reported failed calls");
}

void BM_BalancedAgainstDirectCalls(benchmark::State& state)
{
    const int calls = envOr("ZQ_BENCH_BALANCER_CALLS", 600);
    const int rate = envOr("ZQ_BENCH_BALANCER_RATE", 30);
    for (auto _ : state) {
        ScratchDir dir("zq_bench_balancer_");
        const uint16_t quendaPort = freePort();
        const pid_t quenda = spawn({ZQ_QUENDA_DUMMY_PATH, "-local-address", "127.0.0.1", "-sip-port",
                                    std::to_string(quendaPort), "-sips-port", "0"},
                                   dir.path(), dir.file("quenda.txt"));
        if (!waitForCount(dir.file("quenda.txt"), "numMediaFrameworkActive = 1", 1, 60, 50)) {
            stopGroup(quenda);
            state.SkipWithError("quenda did not start");
            break;
        }
        const uint16_t sipPort = freePort();
        const uint16_t sipsPort = freePort();
        if (!writeBalancer(dir, sipPort, sipsPort, quendaPort)) {
            stopGroup(quenda);
            state.SkipWithError("no balancer configuration");
            break;
        }
        const pid_t balancer = spawn({"kamailio", "-DD", "-E", "-f", dir.file("kamailio.cfg"), "-Y", dir.path(), "-P",
                                      dir.file("kamailio.pid")},
                                     dir.path(), dir.file("kamailio.txt"));
        // Up once its first probe has found quenda taking calls.
        std::this_thread::sleep_for(std::chrono::seconds(3));

        const auto started = Clock::now();
        const bench_sipp::Run direct = placeCalls(dir, "direct", quendaPort, calls, rate);
        const auto balancedStart = Clock::now();
        const double cpuBefore = groupCpuSeconds(balancer);
        const bench_sipp::Run balanced = placeCalls(dir, "balanced", sipPort, calls, rate);
        const double cpuUsed = groupCpuSeconds(balancer) - cpuBefore;
        const double balancedSeconds = std::chrono::duration<double>(Clock::now() - balancedStart).count();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());

        report(state, "direct_", direct, calls);
        report(state, "balanced_", balanced, calls);
        state.counters["balancer_cpu_ms_per_call"] = cpuUsed * 1000.0 / calls;
        state.counters["balancer_cpu_share_of_core"] = cpuUsed / balancedSeconds;
        if (direct.p50 > 0)
            state.counters["setup_p50_ratio"] = balanced.p50 / direct.p50;
        if (direct.p99 > 0)
            state.counters["setup_p99_ratio"] = balanced.p99 / direct.p99;
        stopGroup(balancer);
        stopGroup(quenda);
    }
}

}  // namespace

BENCHMARK(BM_BalancedAgainstDirectCalls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
