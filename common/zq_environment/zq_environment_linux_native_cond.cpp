// Native condition variable and the interruptible wait (one monotonic timed wait).

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_linux_native.h"

// Wraps heap-allocated POSIX condition variables in two handle kinds. The interruptible wait's
// condition variable is initialised on CLOCK_MONOTONIC, so its single timed wait is unaffected by
// wall-clock changes. The plain condition uses default attributes and waits without a limit. Each
// create frees its block and returns null if allocation or initialisation fails, and each destroy
// accepts null. Every wait needs the caller to hold the native mutex passed in, and callers
// re-check their own state after any wake.
ZqNativeInterruptibleWait* zq_native_interruptible_wait_create()
{
    ZqNativeInterruptibleWait* wait = static_cast<ZqNativeInterruptibleWait*>(malloc(sizeof(ZqNativeInterruptibleWait)));
    if (wait == nullptr)
        return nullptr;
    // A block whose initialisation failed is freed without pthread_cond_destroy, since its
    // condition variable was never initialised.
    if (zq_native_monotonic_cond_init(&wait->cond) != 0) {
        free(wait);
        return nullptr;
    }
    return wait;
}

bool zq_native_interruptible_wait_destroy(ZqNativeInterruptibleWait* wait)
{
    if (wait == nullptr)
        return true;
    ZQ_FATAL_ASSERT(pthread_cond_destroy(&wait->cond) == 0);
    free(wait);
    return true;
}

void zq_native_interruptible_wait_wait(ZqNativeInterruptibleWait* wait, uint32_t ms, ZqNativeMutex* held_mutex)
{
    ZQ_FATAL_ASSERT(wait != nullptr);
    ZQ_FATAL_ASSERT(held_mutex != nullptr);
    // The deadline is absolute and taken before the wait, so ms of 0 gives a deadline that has
    // already passed and the wait returns at once with ETIMEDOUT.
    const struct timespec deadline = zq_native_monotonic_deadline(ms);
    // Interrupt, time-out and spurious wake look alike: the caller re-checks its state.
    int err = pthread_cond_timedwait(&wait->cond, &held_mutex->mutex, &deadline);
    // Success and ETIMEDOUT both fall through. Only EINVAL and EPERM are asserted against: an
    // invalid handle or deadline, or a mutex this thread does not hold.
    ZQ_FATAL_ASSERT(err != EINVAL);
    ZQ_FATAL_ASSERT(err != EPERM);
}

void zq_native_interruptible_wait_interrupt(ZqNativeInterruptibleWait* wait)
{
    ZQ_FATAL_ASSERT(wait != nullptr);
    // Signal wakes at most one waiter, and a signal sent while nobody waits is lost, so the
    // waiting side must keep the interrupt in state it re-checks under the mutex.
    pthread_cond_signal(&wait->cond);
}

ZqNativeCond* zq_native_cond_create()
{
    ZqNativeCond* cond = static_cast<ZqNativeCond*>(malloc(sizeof(ZqNativeCond)));
    if (cond == nullptr)
        return nullptr;
    // Default attributes, so the clock is irrelevant: this condition is waited on only without a
    // time limit.
    if (pthread_cond_init(&cond->cond, nullptr) != 0) {
        free(cond);
        return nullptr;
    }
    return cond;
}

bool zq_native_cond_destroy(ZqNativeCond* cond)
{
    if (cond == nullptr)
        return true;
    ZQ_FATAL_ASSERT(pthread_cond_destroy(&cond->cond) == 0);
    free(cond);
    return true;
}

bool zq_native_cond_wait(ZqNativeCond* cond, ZqNativeMutex* held_mutex)
{
    ZQ_FATAL_ASSERT(cond != nullptr);
    ZQ_FATAL_ASSERT(held_mutex != nullptr);
    int err = pthread_cond_wait(&cond->cond, &held_mutex->mutex);
    if (err != 0) {
        printf("pthread_cond_wait err %d", err);
        ZQ_FATAL_ASSERT(err != EINVAL);
        ZQ_FATAL_ASSERT(err == 0);
    }
    return true;
}

bool zq_native_cond_signal(ZqNativeCond* cond)
{
    ZQ_FATAL_ASSERT(cond != nullptr);
    int err = pthread_cond_signal(&cond->cond);
    if (err != 0) {
        printf("pthread_cond_signal err %d", err);
        ZQ_FATAL_ASSERT(err != EINVAL);
        ZQ_FATAL_ASSERT(err == 0);
    }
    return true;
}

bool zq_native_cond_broadcast(ZqNativeCond* cond)
{
    ZQ_FATAL_ASSERT(cond != nullptr);
    int err = pthread_cond_broadcast(&cond->cond);
    if (err != 0) {
        printf("pthread_cond_broadcast err %d", err);
        ZQ_FATAL_ASSERT(err != EINVAL);
        ZQ_FATAL_ASSERT(err == 0);
    }
    return true;
}
