// Start-up hooks, process-wide settings and the C-heap runtime allocator.

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_memory_allocator.h"

// Holds the process-wide threading globals and the default C-heap allocator, and sets them once at
// start-up. zq_environment_initialise_multithreading must run before any thread or tracked mutex
// is created. It installs the caller's allocator or a new C-heap one, records whether threads get
// kernel names, and creates the list mutex that guards the mutex bookkeeping. A second call is
// detected by the allocator already being set, then reported and ignored.
MemoryAllocator* zq_environment_memory_allocator = nullptr;
bool zq_environment_use_named_threads = true;
ZqNativeMutex* zq_environment_mutex_list_mutex = nullptr;
bool zq_thread_start_output_enabled = false;
std::atomic<uint32_t> zq_thread_num_started{0};
std::atomic<uint32_t> zq_thread_num_finished{0};

void* ZqEnvironmentMemoryAllocator::allocateDynamic(uint32_t size, const char* name)
{
    (void)name;
    return malloc(size);
}

void ZqEnvironmentMemoryAllocator::releaseDynamic(void* block)
{
    free(block);
}

void* ZqEnvironmentMemoryAllocator::allocateStatic(uint32_t size, const char* name)
{
    (void)name;
    return malloc(size);
}

// One means the allocator promises nothing beyond what malloc itself returns.
uint32_t ZqEnvironmentMemoryAllocator::getAlignment()
{
    return 1;
}

void zq_native_environment_initialise()
{
    struct timespec resolution;
    clock_getres(CLOCK_MONOTONIC, &resolution);
}

void zq_environment_initialise_multithreading(MemoryAllocator* allocator, bool named_threads)
{
    if (zq_environment_memory_allocator != nullptr) {
        fprintf(stderr, "ignoring multiple call to zq_environment_initialise_multithreading()\n");
        return;
    }
    zq_environment_memory_allocator = allocator != nullptr ? allocator : new ZqEnvironmentMemoryAllocator();
    zq_environment_use_named_threads = named_threads;
    zq_environment_mutex_list_mutex = zq_native_mutex_create(false);
    ZQ_FATAL_ASSERT(zq_environment_mutex_list_mutex != nullptr);
}

void zq_environment_initialise_networking()
{
}
