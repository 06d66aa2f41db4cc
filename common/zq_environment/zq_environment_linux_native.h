#pragma once
// Private records behind the native lock handles, and the monotonic deadline
// that the semaphore and the interruptible wait share.

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstdint>

struct ZqNativeMutexImplementation {
    pthread_mutex_t mutex;
};

// The units and the sleepers live in one word that posts and waits change
// atomically: a post to a semaphore nobody waits on makes no system call, and
// a woken waiter takes its unit without a lock a poster may still hold.
struct ZqNativeSemaphoreImplementation {
    sem_t units;
    uint32_t marker;
};

struct ZqNativeInterruptibleWaitImplementation {
    pthread_cond_t cond;
};

struct ZqNativeCondImplementation {
    pthread_cond_t cond;
};

constexpr uint32_t ZQ_NATIVE_SEMAPHORE_MARKER = 0x12341234;

// Absolute CLOCK_MONOTONIC time ms milliseconds from now.
inline struct timespec zq_native_monotonic_deadline(uint32_t ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Condition variable whose timed waits run on CLOCK_MONOTONIC.
inline int zq_native_monotonic_cond_init(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    if (err != 0)
        return err;
    err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (err == 0)
        err = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return err;
}
