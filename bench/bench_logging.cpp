// One log message end to end: format, stamp, fan out to a discarding sink
// (and to the file sink on /dev/null). The plain hub must not touch the heap:
// every malloc during the timed loop is counted and fails the benchmark.
#include <benchmark/benchmark.h>

#include "common/logging/logging_hub.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_console/zq_console_support.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define ZQ_BENCH_NO_MALLOC_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_BENCH_NO_MALLOC_HOOK 1
#endif

namespace
{

std::atomic<uint64_t> g_heapAllocations{0};
thread_local bool t_counting = false;

void noteAllocation()
{
    if (t_counting)
        g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#ifndef ZQ_BENCH_NO_MALLOC_HOOK
// Counting front ends over glibc's allocator; operator new lands here too.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size)
{
    noteAllocation();
    return __libc_realloc(block, size);
}
#endif

namespace
{

void discardingSink(void*, LoggingSinkParametersImplementation* params)
{
    benchmark::DoNotOptimize(params->text);
}

struct Setup
{
    Setup()
    {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        root = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(root, true);
        zq_timer_init();
        logging = MemoryAllocatorProviderAdvanced::Create(root, "logging");
    }
    MemoryAllocatorProviderBasic* root;
    MemoryAllocatorProviderAdvanced* logging;
};

Setup& setup()
{
    static Setup s;
    return s;
}

// Runs the loop with counting on and reports heap allocations per message.
template <typename Body>
void countedLoop(benchmark::State& state, bool must_not_allocate, Body body)
{
    body(); // first use: stdio buffers and the like
    g_heapAllocations = 0;
    t_counting = true;
    for (auto _ : state)
        body();
    t_counting = false;
    const double per_message =
        state.iterations() ? static_cast<double>(g_heapAllocations.load()) / static_cast<double>(state.iterations())
                           : 0.0;
    state.counters["heap_allocs_per_msg"] = per_message;
#ifdef ZQ_BENCH_NO_MALLOC_HOOK
    (void)must_not_allocate;
#else
    if (must_not_allocate && g_heapAllocations.load() != 0)
        state.SkipWithError("heap allocation while logging");
#endif
}

void BM_LogToDiscardingSink(benchmark::State& state)
{
    LoggingHubImpl* hub = LoggingHub::Create(setup().logging, "logging hub", true);
    hub->registerSink(nullptr, discardingSink);
    LoggingInterface* log = hub->createLogger("SYSTEM");
    uint32_t n = 0;
    countedLoop(state, true, [&] { log->messageInfo("call %u from %s on port %d", ++n, "sip:alice@example.com", 5060); });
    // The hub keeps its createLogger logger for the process, as in the programs.
}
BENCHMARK(BM_LogToDiscardingSink);

void BM_LogToFileSinkOnDevNull(benchmark::State& state)
{
    FILE* sink = fopen("/dev/null", "w");
    LoggingHubImpl* hub = LoggingHub::Create(setup().logging, "logging hub", true);
    hub->registerSink(sink, ZqConsoleSupport::fileLoggingSinkFn);
    LoggingInterface* log = hub->createLogger("SYSTEM");
    uint32_t n = 0;
    countedLoop(state, true, [&] { log->messageInfo("call %u from %s on port %d", ++n, "sip:alice@example.com", 5060); });
}
BENCHMARK(BM_LogToFileSinkOnDevNull);

// For comparison: the asynchronous hub copies its sink list per message.
void BM_AsyncHubToDiscardingSink(benchmark::State& state)
{
    AsyncLoggingHub* hub = LoggingHub::CreateAsync(setup().logging, "async logging hub");
    hub->registerSink(nullptr, discardingSink);
    LoggingInterface* log = hub->createLogger("SYSTEM");
    uint32_t n = 0;
    countedLoop(state, false, [&] { log->messageInfo("call %u from %s on port %d", ++n, "sip:alice@example.com", 5060); });
}
BENCHMARK(BM_AsyncHubToDiscardingSink);

} // namespace
