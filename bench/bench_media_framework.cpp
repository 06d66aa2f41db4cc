// The framework's data entry: mf_data handing one RTP packet each to 2,000
// objects whose process_rtp counts it, on 1, 2, 4 and 8 workers, beside
// boost::asio::thread_pool and a oneTBB task_group doing the same work per
// packet (copy the bytes, count them). Also heap allocations per message and
// the idle post-to-process latency. One child process per worker count,
// since a process's framework instances share one options string.
//
// Beside real time, the throughput runs report the CPU time per message of
// the threads under test: the poster ("post_ns") and the threads that run
// the work ("run_ns"), read from their own thread clocks. A loaded machine
// stretches real time by whatever else runs on the cores; the thread clocks
// count only the work, so the Asio comparison holds on a busy machine.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_allocation_counter.h"
#include "bench/bench_thread_clocks.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/engine/media_framework.h"

namespace {

// Each BM_MfData iteration posts one packet to each of these objects and counts 2,000 messages.
constexpr int kObjects = 2000;
constexpr mf_handle_t kHandle = 0xBEEF0001;
constexpr mf_object_handle_t kFirst = 0x1000;
// Set in the forked child before start_framework, which builds the framework's thread options from
// it; the Asio and TBB runs read it as their thread count.
int g_workers = 1;
// Total packets seen by count_rtp across all benchmarks in the process; it only grows, so the
// waiting benchmarks aim for targets relative to its current value.
std::atomic<uint64_t> g_processed{0};
// Zero means no latency is being measured; BM_MfDataIdleLatency sets it to the post time and
// resets it to zero afterwards.
std::atomic<uint64_t> g_stamp{0};
std::atomic<uint64_t> g_latency_ns{0};

uint64_t now_ns()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The latency store happens before the release increment, so a thread that observes the new count
// with an acquire load also sees this latency value.
bool count_rtp(mf_global_context*, mf_object_t*, rtp_packet* packet)
{
    benchmark::DoNotOptimize(packet->data[0]);
    const uint64_t stamp = g_stamp.load(std::memory_order_relaxed);
    if (stamp != 0)
        g_latency_ns.store(now_ns() - stamp, std::memory_order_relaxed);
    g_processed.fetch_add(1, std::memory_order_release);
    return false;
}

const mf_object_call_table_t g_type = [] {
    mf_object_call_table_t t{};
    t.name = "bench_rtp";
    t.priority = 9;
    t.media_type = 2;
    t.process_rtp = count_rtp;
    return t;
}();

// Lateness of periodic runs: 90 kHz ticks between nominal and actual time.
constexpr size_t kMaxLateness = 2000 * 400;
// Sized for 2000 objects times 400 runs each; a 3-second window at 20 ms gives about 150 runs per
// object.
std::vector<uint64_t> g_lateness(kMaxLateness);
std::atomic<size_t> g_lateness_count{0};
std::atomic<bool> g_lateness_on{false};

// Each run started while measuring is on takes the next slot in g_lateness. Runs past the capacity
// still advance the count but store nothing, which is why the reader caps n. At 90 kHz, 1800 ticks
// is 20 ms.
uint64_t periodic_20ms(mf_global_context* ctx, mf_object_t*, uint64_t nominal)
{
    if (g_lateness_on.load(std::memory_order_relaxed)) {
        const size_t at = g_lateness_count.fetch_add(1, std::memory_order_relaxed);
        if (at < kMaxLateness)
            g_lateness[at] = mf_90khz_clock(ctx) - nominal;
    }
    return 1800;
}

const mf_object_call_table_t g_periodic_type = [] {
    mf_object_call_table_t t{};
    t.name = "bench_periodic";
    t.priority = 9;
    t.media_type = 2;
    t.periodic_run = periodic_20ms;
    return t;
}();

// ---- per-thread CPU clocks ----

using bench_clocks::clocks_of_threads;
using bench_clocks::cpu_ns;
using bench_clocks::sum_cpu_ns;

// CPU per message of the poster (this thread) and of the given runner threads.
struct thread_cpu
{
    // Member order matters: runners is declared before run_start, so its initialiser can sum the
    // runner clocks. Both start readings are taken at construction, so build this just before the
    // timed loop.
    std::vector<clockid_t> runners;
    uint64_t post_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    uint64_t run_start = 0;
    explicit thread_cpu(std::vector<clockid_t> clocks) : runners(std::move(clocks)), run_start(sum_cpu_ns(runners)) {}
    void report(benchmark::State& state, uint64_t messages) const
    {
        // With no messages there is nothing to divide by, and no counters are written.
        if (messages == 0)
            return;
        state.counters["post_ns"] = double(cpu_ns(CLOCK_THREAD_CPUTIME_ID) - post_start) / double(messages);
        state.counters["run_ns"] = double(sum_cpu_ns(runners) - run_start) / double(messages);
    }
};

void status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

// 172 bytes: the first 12 are set and the rest are zero.
const uint8_t kPacket[172] = {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa0, 0x12, 0x34, 0x56, 0x78};

// Waits without spinning, so the process's CPU time is the work's own.
void wait_until(const std::atomic<uint64_t>& counter, uint64_t target)
{
    // Polls every 20 µs rather than spinning, so waiting adds little CPU time to the process
    // total.
    while (counter.load(std::memory_order_acquire) < target)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void wait_processed(uint64_t target)
{
    wait_until(g_processed, target);
}

void start_framework()
{
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(allocator, true);
    mf_load();
    mf_register_object(&g_type);
    mf_register_object(&g_periodic_type);
    // With 4 workers, for example, this gives "set_affinity=0;num_threads=4;threads_per_group=4".
    const std::string options =
        "set_affinity=0;num_threads=" + std::to_string(g_workers) + ";threads_per_group=" + std::to_string(g_workers);
    mf_init(allocator, status, data, "bench", kHandle, options.c_str(), nullptr);
    mf_global_context* ctx = mf_get_global_context(kHandle);
    for (int i = 0; i < kObjects; ++i)
        mf_object_submit_create(ctx, kFirst + uint64_t(i), "bench_rtp", "bench");
    // Creation is only submitted above; this waits, checking under each object's lock every 1 ms,
    // until every object reports it has been created, so no packet is posted to an object that
    // does not exist yet.
    for (int i = 0; i < kObjects; ++i) {
        mf_object_t* o = mf_find_object(ctx, kFirst + uint64_t(i));
        for (;;) {
            zq_lock(&o->lock);
            const bool created = o->status_created != 0;
            zq_unlock(&o->lock);
            if (created)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

uint64_t worker_loops(mf_global_context* ctx)
{
    uint64_t total = 0;
    for (int i = 0; i < ctx->num_worker_threads; ++i)
        total += __atomic_load_n(&ctx->workers[i].loop_count, __ATOMIC_RELAXED);
    return total;
}

void BM_MfData(benchmark::State& state)
{
    // g_processed keeps its count from earlier runs, so the target starts at the current total.
    uint64_t expected = g_processed.load();
    uint64_t messages = 0;
    const uint64_t allocations = ZqBench::g_allocations.load();
    const thread_cpu cpu(clocks_of_threads("MF Thread"));
    mf_global_context* ctx = mf_get_global_context(kHandle);
    const uint64_t loops = worker_loops(ctx);
    for (auto _ : state) {
        for (int i = 0; i < kObjects; ++i)
            mf_data(kHandle, kFirst + uint64_t(i), kPacket, sizeof(kPacket), true);
        expected += kObjects;
        messages += kObjects;
        // The poster waits for the whole batch of 2,000 before the next iteration, so in-flight
        // work never exceeds one batch.
        wait_processed(expected);
    }
    state.SetItemsProcessed(int64_t(messages));
    state.counters["workers"] = g_workers;
    // Uses the allocation counter's reading taken before the loop, so allocations made during
    // setup are not counted.
    state.counters["allocs_per_msg"] = double(ZqBench::g_allocations.load() - allocations) / double(messages);
    cpu.report(state, messages);
    // Worker wake-ups (semaphore waits) per thousand messages.
    state.counters["wakes_per_k"] = double(worker_loops(ctx) - loops) * 1000.0 / double(messages);
}

void BM_AsioThreadPool(benchmark::State& state)
{
    boost::asio::thread_pool pool(static_cast<size_t>(g_workers));
    // Each pool thread names its clock once, before the timed part.
    std::mutex clocks_lock;
    std::vector<clockid_t> clocks;
    std::atomic<int> named{0};
    // Each naming task blocks its thread until all g_workers tasks have recorded a clock, so no
    // thread can run two of them, and the clocks come from g_workers distinct threads.
    for (int t = 0; t < g_workers; ++t)
        boost::asio::post(pool, [&] {
            clockid_t clock;
            pthread_getcpuclockid(pthread_self(), &clock);
            {
                std::lock_guard<std::mutex> hold(clocks_lock);
                clocks.push_back(clock);
            }
            named.fetch_add(1);
            while (named.load() < g_workers)
                std::this_thread::yield();
        });
    while (named.load() < g_workers)
        std::this_thread::yield();
    std::atomic<uint64_t> done{0};
    uint64_t expected = 0;
    // Taking the lock makes the clocks pushed under it by the pool threads visible here before
    // thread_cpu copies them.
    std::unique_lock<std::mutex> hold(clocks_lock);
    const thread_cpu cpu(clocks);
    hold.unlock();
    for (auto _ : state) {
        for (int i = 0; i < kObjects; ++i)
            boost::asio::post(pool, [&done] {
                uint8_t copy[sizeof(kPacket)];
                memcpy(copy, kPacket, sizeof(copy));
                benchmark::DoNotOptimize(copy[0]);
                done.fetch_add(1, std::memory_order_release);
            });
        expected += kObjects;
        wait_until(done, expected);
    }
    // Read before join, so the thread clocks cover only the timed batches.
    cpu.report(state, expected);
    pool.join();
    state.SetItemsProcessed(int64_t(expected));
    state.counters["workers"] = g_workers;
}

void BM_TbbTaskGroup(benchmark::State& state)
{
    // Runs on at most g_workers threads; no per-thread CPU counters are reported for TBB.
    tbb::task_arena arena(g_workers);
    std::atomic<uint64_t> done{0};
    uint64_t expected = 0;
    for (auto _ : state) {
        // Each iteration spawns 2,000 tasks inside the arena and waits for all of them, the same
        // batch shape as BM_MfData.
        arena.execute([&] {
            tbb::task_group group;
            for (int i = 0; i < kObjects; ++i)
                group.run([&done] {
                    uint8_t copy[sizeof(kPacket)];
                    memcpy(copy, kPacket, sizeof(copy));
                    benchmark::DoNotOptimize(copy[0]);
                    done.fetch_add(1, std::memory_order_release);
                });
            group.wait();
        });
        expected += kObjects;
    }
    state.SetItemsProcessed(int64_t(expected));
    state.counters["workers"] = g_workers;
}

// One message at a time into an idle framework: post to process, 99th percentile.
void BM_MfDataIdleLatency(benchmark::State& state)
{
    std::vector<uint64_t> samples;
    for (auto _ : state) {
        const uint64_t target = g_processed.load() + 1;
        g_stamp.store(now_ns(), std::memory_order_relaxed);
        // Sample k goes to object k mod 2000, so successive packets land on different objects.
        mf_data(kHandle, kFirst + uint64_t(samples.size() % kObjects), kPacket, sizeof(kPacket), true);
        wait_processed(target);
        samples.push_back(g_latency_ns.load(std::memory_order_relaxed));
        // The 3 ms sleep, kept out of the timing, lets the workers go idle before the next post.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        state.ResumeTiming();
    }
    // Turns off latency stamping in count_rtp for the benchmarks that run after this one.
    g_stamp.store(0);
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = double(samples[samples.size() / 2]) / 1000.0;
        // With the 1000 iterations registered in main, these read sorted samples 500 and 990.
        state.counters["p99_us"] = double(samples[samples.size() * 99 / 100]) / 1000.0;
    }
    state.counters["workers"] = g_workers;
}

// 2,000 objects each running every 20 ms: the 99th percentile of lateness.
void BM_PeriodicLateness(benchmark::State& state)
{
    mf_global_context* ctx = mf_get_global_context(kHandle);
    // Kept apart from the RTP objects' handles, which run from 0x1000 to 0x17CF.
    constexpr mf_object_handle_t kPeriodicFirst = 0x100000;
    for (auto _ : state) {
        for (int i = 0; i < kObjects; ++i)
            mf_object_submit_create(ctx, kPeriodicFirst + uint64_t(i), "bench_periodic", "grid");
        // One second of runs is left unmeasured before the 3-second measured window opens.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        g_lateness_count.store(0);
        g_lateness_on.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        g_lateness_on.store(false);
        for (int i = 0; i < kObjects; ++i)
            mf_object_submit_destroy(ctx, kPeriodicFirst + uint64_t(i));
    }
    // The count can exceed capacity, since overflowing runs still increment it.
    const size_t n = std::min(g_lateness_count.load(), kMaxLateness);
    std::sort(g_lateness.begin(), g_lateness.begin() + long(n));
    if (n > 0) {
        state.counters["runs"] = double(n);
        // Lateness is in 90 kHz ticks, so dividing by 90 gives milliseconds; for example, 900
        // ticks is 10 ms.
        state.counters["p50_ms"] = double(g_lateness[n / 2]) / 90.0;
        state.counters["p99_ms"] = double(g_lateness[n * 99 / 100]) / 90.0;
    }
    state.counters["workers"] = g_workers;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Each worker count runs in its own child process, which starts its own framework with its own
    // options string.
    for (int workers : {1, 2, 4, 8}) {
        const pid_t child = fork();
        if (child == 0) {
            g_workers = workers;
            start_framework();
            benchmark::RegisterBenchmark(("MfData/workers:" + std::to_string(workers)).c_str(), BM_MfData)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
            benchmark::RegisterBenchmark(("AsioThreadPool/workers:" + std::to_string(workers)).c_str(), BM_AsioThreadPool)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
            benchmark::RegisterBenchmark(("TbbTaskGroup/workers:" + std::to_string(workers)).c_str(), BM_TbbTaskGroup)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
            // Idle latency runs only at 1 and 8 workers, and periodic lateness only at 4 and 8.
            if (workers == 1 || workers == 8)
                benchmark::RegisterBenchmark(("MfDataIdleLatency/workers:" + std::to_string(workers)).c_str(),
                                             BM_MfDataIdleLatency)
                    ->Iterations(1000)
                    ->UseRealTime();
            if (workers >= 4)
                benchmark::RegisterBenchmark(("PeriodicLateness/workers:" + std::to_string(workers)).c_str(),
                                             BM_PeriodicLateness)
                    ->Iterations(1)
                    ->UseRealTime();
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            // _exit skips the stdio flush, so the benchmark output is flushed here first.
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // If a child fails or is killed, the parent stops and returns 1, and the remaining worker
        // counts are not run.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
    }
    return 0;
}
