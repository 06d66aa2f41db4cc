#pragma once
// The SIP benchmarks' runtime: the environment on a plain heap allocator and
// a logger that drops everything.

#include <cstdarg>
#include <cstdlib>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"

namespace bench_sip {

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

// The environment, multithreading and timers set up once on a heap allocator.
inline HeapAllocator* heapRuntime()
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

} // namespace bench_sip
