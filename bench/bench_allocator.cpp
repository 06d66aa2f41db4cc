// Allocation cost of the root (Basic) and child (Advanced) providers against
// plain malloc/free. Goal: Advanced within 1.5x of glibc single-threaded, 2x at
// four threads. BM_AdvancedVsMalloc alternates blocks of both on each thread's
// CPU clock, so a busy machine slows both alike; its ratio counter is the figure.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/bench_thread_clocks.h"
#include "common/memory_allocator/memory_allocator.h"

namespace {

struct Providers {
    Providers()
    {
        MemoryAllocatorProvider::initialise();
        basic = MemoryAllocatorProviderBasic::Create(16);
        advanced = MemoryAllocatorProviderAdvanced::Create(basic, "bench");
    }
    MemoryAllocatorProviderBasic* basic;
    MemoryAllocatorProviderAdvanced* advanced;
};

Providers& providers()
{
    static Providers instance;
    return instance;
}

constexpr int kBatch = 64;

// One allocation and its release, repeated.
void BM_Malloc(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void* block = malloc(size);
        benchmark::DoNotOptimize(block);
        free(block);
    }
}

void BM_Basic(benchmark::State& state)
{
    MemoryAllocator* allocator = providers().basic;
    const uint32_t size = (uint32_t)state.range(0);
    for (auto _ : state) {
        void* block = allocator->allocateDynamic(size, "bench");
        benchmark::DoNotOptimize(block);
        allocator->releaseDynamic(block);
    }
}

void BM_Advanced(benchmark::State& state)
{
    MemoryAllocator* allocator = providers().advanced;
    const uint32_t size = (uint32_t)state.range(0);
    for (auto _ : state) {
        void* block = allocator->allocateDynamic(size, "bench");
        benchmark::DoNotOptimize(block);
        allocator->releaseDynamic(block);
    }
}

// A batch held at once, as a component's objects are, then released.
void BM_MallocBatch(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (void*& block : blocks)
            block = malloc(size);
        benchmark::DoNotOptimize(blocks.data());
        for (void* block : blocks)
            free(block);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_AdvancedBatch(benchmark::State& state)
{
    MemoryAllocator* allocator = providers().advanced;
    const uint32_t size = (uint32_t)state.range(0);
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (void*& block : blocks)
            block = allocator->allocateDynamic(size, "bench");
        benchmark::DoNotOptimize(blocks.data());
        for (void* block : blocks)
            allocator->releaseDynamic(block);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

uint64_t thread_ns()
{
    return bench_clocks::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
}

// One allocation and its release, kBlock times through glibc and then through
// the Advanced provider, each block on this thread's CPU clock.
void BM_AdvancedVsMalloc(benchmark::State& state)
{
    constexpr int kBlock = 1024;
    MemoryAllocator* allocator = providers().advanced;
    const uint32_t size = (uint32_t)state.range(0);
    uint64_t malloc_ns = 0;
    uint64_t advanced_ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = thread_ns();
        for (int i = 0; i < kBlock; ++i) {
            void* block = malloc(size);
            benchmark::DoNotOptimize(block);
            free(block);
        }
        const uint64_t t1 = thread_ns();
        for (int i = 0; i < kBlock; ++i) {
            void* block = allocator->allocateDynamic(size, "bench");
            benchmark::DoNotOptimize(block);
            allocator->releaseDynamic(block);
        }
        const uint64_t t2 = thread_ns();
        malloc_ns += t1 - t0;
        advanced_ns += t2 - t1;
    }
    const double pairs = double(state.iterations()) * kBlock;
    state.counters["malloc_ns"] = benchmark::Counter(double(malloc_ns) / pairs, benchmark::Counter::kAvgThreads);
    state.counters["advanced_ns"] = benchmark::Counter(double(advanced_ns) / pairs, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] =
        benchmark::Counter(double(advanced_ns) / double(malloc_ns ? malloc_ns : 1), benchmark::Counter::kAvgThreads);
}

}  // namespace

BENCHMARK(BM_AdvancedVsMalloc)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_AdvancedVsMalloc)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Threads(4);
BENCHMARK(BM_Malloc)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_Basic)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_Advanced)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocBatch)->Arg(16)->Arg(256);
BENCHMARK(BM_AdvancedBatch)->Arg(16)->Arg(256);
BENCHMARK(BM_Advanced)->Arg(64)->Threads(4);
BENCHMARK(BM_Malloc)->Arg(64)->Threads(4);
