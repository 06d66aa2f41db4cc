// Media block allocator against glibc malloc/free and jemalloc, one thread
// and eight threads (eight lock stripes), and the media clock's 90 kHz view
// against one clock_gettime(CLOCK_MONOTONIC) call.
//
// Goals: uncontended alloc+free within 6x glibc; at 8 threads each thread
// keeps at least 75 % of its single-thread rate (compare items_per_second
// divided by the thread count); media_clock_90khz at most 1.2x clock_gettime
// on a refreshing thread and 0.2x on a no-refresh thread.
//
// jemalloc is linked as the process allocator; glibc's own malloc and free
// are taken from libc directly, so both run side by side in one program.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <jemalloc/jemalloc.h>
#include <mutex>
#include <time.h>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/zq_media_util/media_thread_info.h"

namespace {

media_block_allocator_t* g_blocks = nullptr;
media_clock_t* g_clock = nullptr;
void* (*g_glibc_malloc)(size_t) = nullptr;
void (*g_glibc_free)(void*) = nullptr;

void setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Eight stripes, set before the first block allocator exists.
        media_block_allocator_set_concurrency(8, false);
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* root = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(root, true);
        g_blocks = media_block_allocator_create(root, "bench", 32, 1048576, 0, false);
        g_clock = media_clock_create(g_blocks, 2400, 0);
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        g_glibc_malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(libc, "malloc"));
        g_glibc_free = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
    });
}

void BM_MediaBlockAllocFree(benchmark::State& state)
{
    setup();
    // Framework workers carry their stripe in their media thread info.
    media_thread_info_create()->lock_stripe = state.thread_index();
    const uint32_t size = uint32_t(state.range(0));
    for (auto _ : state) {
        void* p = media_block_alloc(g_blocks, size, nullptr);
        benchmark::DoNotOptimize(p);
        media_block_free(g_blocks, p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GlibcMallocFree(benchmark::State& state)
{
    setup();
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = g_glibc_malloc(size);
        benchmark::DoNotOptimize(p);
        g_glibc_free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_JemallocMallocFree(benchmark::State& state)
{
    setup();
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = mallocx(size, 0);
        benchmark::DoNotOptimize(p);
        dallocx(p, 0);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ClockGettimeMonotonic(benchmark::State& state)
{
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

void BM_MediaClock90kHz(benchmark::State& state)
{
    setup();
    media_thread_info_t* info = media_thread_info_create();
    info->no_clock_refresh = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(media_clock_90khz(g_clock));
    info->no_clock_refresh = false;
}

} // namespace

BENCHMARK(BM_MediaBlockAllocFree)->Arg(64)->Arg(1500)->Arg(10240)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GlibcMallocFree)->Arg(64)->Arg(1500)->Arg(10240)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_JemallocMallocFree)->Arg(64)->Arg(1500)->Arg(10240)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ClockGettimeMonotonic);
// Argument: 0 refreshing thread, 1 no-refresh thread.
BENCHMARK(BM_MediaClock90kHz)->Arg(0)->Arg(1);
