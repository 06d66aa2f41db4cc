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

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#error "the SIP benchmark replaces malloc: build it without the address sanitizer"
#endif
#endif

#ifdef ZQ_ALLOC_TRACE
#include "/tmp/alloc_trace.h"
#define ZQ_ALLOC_RECORD() if (t_application_depth == 0) AllocTrace::record()
#else
#define ZQ_ALLOC_RECORD()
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
    ZQ_ALLOC_RECORD();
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
