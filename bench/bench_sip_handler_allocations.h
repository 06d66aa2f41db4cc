// Heap allocations of the SIP benchmark, with the benchmark application's own
// work set apart: it replaces the process's malloc, calloc and realloc, counts
// every allocation, and counts separately those a thread makes inside an
// ApplicationScope (the application's SDP answers, its queues and client list,
// reading SIPp's statistics). What is left is the handler's, the stack's and the
// transport's. Include it from the benchmark's one source only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_SIP_BENCH_UNDER_ASAN 1
#endif
#endif

namespace SipBenchAllocations
{
inline std::atomic<uint64_t> g_all{0};
inline std::atomic<uint64_t> g_application{0};
// Trivially initialised, so reading it inside malloc allocates nothing.
inline thread_local uint32_t t_application_depth = 0;

inline void count()
{
    g_all.fetch_add(1, std::memory_order_relaxed);
    if (t_application_depth != 0)
        g_application.fetch_add(1, std::memory_order_relaxed);
}

// Allocations on this thread while one lives are the application's.
class ApplicationScope
{
public:
    ApplicationScope() { ++t_application_depth; }
    ~ApplicationScope() { --t_application_depth; }
    ApplicationScope(const ApplicationScope&) = delete;
    ApplicationScope& operator=(const ApplicationScope&) = delete;
};

// Allocations outside the application's scopes since the last call.
class Meter
{
public:
    Meter() : m_all(g_all.load()), m_application(g_application.load()) {}
    uint64_t ours() const { return (g_all.load() - m_all) - (g_application.load() - m_application); }
    uint64_t application() const { return g_application.load() - m_application; }

private:
    uint64_t m_all, m_application;
};
} // namespace SipBenchAllocations

#if !defined(ZQ_SIP_BENCH_UNDER_ASAN)
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* malloc(size_t size)
{
    SipBenchAllocations::count();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    SipBenchAllocations::count();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size)
{
    SipBenchAllocations::count();
    return __libc_realloc(block, size);
}
#else
// The address sanitizer owns malloc: only C++ allocations are counted.
void* operator new(size_t size)
{
    SipBenchAllocations::count();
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
