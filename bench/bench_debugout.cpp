// Cost of one debug-out ring write (lock-free: a thread-local lookup, an
// atomic add, a time-stamp read and four stores), on one thread and on four
// threads writing their own rings at once.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/include/zq_debugout/zq_debugout.h"
#include "common/memory_allocator/memory_allocator_interface.h"

namespace {

class MallocAllocator : public MemoryAllocator {
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

void BM_DbgoutWithRing(benchmark::State& state)
{
    static MallocAllocator allocator;
    zq_environment_initialise_multithreading(nullptr, true);
    zq_debugout_thread_init("bench thread", &allocator, 64);
    uint32_t i = 0;
    for (auto _ : state)
        dbgout("bench", i++, 1, 2, 3);
}
BENCHMARK(BM_DbgoutWithRing)->Threads(1)->Threads(4);

void BM_Dbgout64WithRing(benchmark::State& state)
{
    static MallocAllocator allocator;
    zq_environment_initialise_multithreading(nullptr, true);
    zq_debugout_thread_init("bench thread", &allocator, 64);
    uint64_t i = 0;
    for (auto _ : state)
        dbgout64("bench", i++, 7);
}
BENCHMARK(BM_Dbgout64WithRing);

}  // namespace
