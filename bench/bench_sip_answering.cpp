// SIPp's caller over TCP against the answering SIP harness, beside SIPp's own
// answering side under the same load: calls per second held, failed calls,
// INVITE->200 round trips (p50, p99) and our heap allocations per call after
// a warm-up run. Each rate runs ZQ_BENCH_SIP_SECONDS seconds (default 10)
// with calls of 1 s, up to 400 at once.
#include "bench/bench_allocation_counter.h"

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/bench_sip_runtime.h"
#include "bench/bench_sipp.h"
#include "protocols/sip/testing/sip_answering_harness.h"

namespace
{

using namespace bench_sip;
using namespace bench_sipp;

constexpr int kDefaultSeconds = 10;
constexpr int kMostCalls = 400;

// One SIPp caller run against the target; its counts and round trips.
Run call(uint16_t target, int rate, int duration)
{
    return callerRun("zq_bench_sip_", target, rate, duration, kMostCalls);
}

void BM_AnsweringHarness(benchmark::State& state)
{
    const int rate = int(state.range(0));
    const int duration = seconds(kDefaultSeconds);
    QuietLogger logger;
    SipTesting::AnsweringHarness::Options options;
    options.calls = 500;
    auto harness = SipTesting::AnsweringHarness::Create(options, heapRuntime(), &logger);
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
    sippAgainstItself(state, "zq_bench_sip_", seconds(kDefaultSeconds), kMostCalls);
}

} // namespace

BENCHMARK(BM_AnsweringHarness)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SippAnswering)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
