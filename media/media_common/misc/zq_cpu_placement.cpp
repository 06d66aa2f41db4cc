/*
 * Puts the calling thread on the FIFO real-time class or on a single CPU through pthreads, and
 * starts threads for callers that ask for NUMA placement; that request passes only the function,
 * argument and name on to zq_thread_start_impl.
 */
#include "media/media_common/misc/zq_cpu_placement.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <pthread.h>
#include <sched.h>

#include "common/zq_environment/zq_environment.h"

bool zq_cpu_set_current_thread_real_time()
{
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

bool zq_cpu_set_current_thread_affinity(int cpu)
{
    // The set is sized for 1024 CPUs with the _S macros and is freed after the call, whatever its
    // result.
    cpu_set_t* set = CPU_ALLOC(1024);
    if (set == nullptr)
        return false;
    const size_t size = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(size, set);
    if (cpu >= 0 && cpu < 1024)
        CPU_SET_S(size_t(cpu), size, set);
    const bool ok = pthread_setaffinity_np(pthread_self(), size, set) == 0;
    CPU_FREE(set);
    return ok;
}

bool zq_cpu_set_numa()
{
    return false;
}

bool zq_numa_is_available()
{
    return false;
}

bool zq_thread_start_numa_stack(void (*fn)(void*), void* arg, int numa_node, int stack_size, const char* name)
{
    (void)numa_node;
    (void)stack_size;
    return zq_thread_start_impl(fn, arg, name, __FILE__, __LINE__, "zq_thread_start_numa_stack");
}
