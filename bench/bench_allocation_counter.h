// Heap allocations per iteration for the benchmarks that set us beside other
// stacks. It replaces the process's malloc, calloc and realloc, so every
// allocation counts whatever library makes it: include it from one source
// of a benchmark program only.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
// glibc's own declarations first: its later ones would clash with the definitions below.
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_BENCH_UNDER_ASAN 1
#endif
#endif

namespace ZqBench
{
inline std::atomic<uint64_t> g_allocations{0};
} // namespace ZqBench

#if !defined(ZQ_BENCH_UNDER_ASAN)
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* malloc(size_t size)
{
    ZqBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    ZqBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size)
{
    ZqBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
#else
// The address sanitizer owns malloc: only C++ allocations are counted.
void* operator new(size_t size)
{
    ZqBench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* block = std::malloc(size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}
#endif

namespace ZqBench
{
// Counts from its construction; on destruction reports the allocations per
// iteration as the counter `name` (and the bytes per second when told the
// bytes each iteration handles).
class AllocationCounter
{
public:
    AllocationCounter(benchmark::State& state, const char* name)
        : m_state(state), m_name(name), m_start(g_allocations.load())
    {
    }
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    ~AllocationCounter()
    {
        m_state.counters[m_name] = benchmark::Counter(perIteration());
        if (m_reportBytes)
        {
            m_state.SetBytesProcessed(static_cast<int64_t>(m_state.iterations()) * static_cast<int64_t>(m_bytes));
        }
    }

    double perIteration() const
    {
        const uint64_t total = g_allocations.load() - m_start;
        const auto iterations = m_state.iterations();
        return static_cast<double>(total) / static_cast<double>(iterations ? iterations : 1);
    }

    void setBytesPerIteration(size_t bytes)
    {
        m_bytes = bytes;
        m_reportBytes = true;
    }

private:
    benchmark::State& m_state;
    const char* m_name;
    uint64_t m_start;
    size_t m_bytes = 0;
    bool m_reportBytes = false;
};
} // namespace ZqBench
