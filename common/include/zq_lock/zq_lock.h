// zq_lock_t: small adaptive lock with a marker word, no tracking.
// Used where a tracked ZqMutex would cost too much (timer lists, media code).
#pragma once

#ifndef _GNU_SOURCE
// PTHREAD_MUTEX_ADAPTIVE_NP is a glibc extension that pthread.h only declares when _GNU_SOURCE is
// defined before it.
#define _GNU_SOURCE 1
#endif
#include <pthread.h>
#include <stdint.h>

#include "common/zq_environment/zq_environment_assert.h"

#define LOCK_MARKER_GOOD 0x600d10cu
#define LOCK_MARKER_DEAD 0xdead10cu

// marker reads GOOD only between a finished init and destroy; every call checks it before touching
// mutex.
struct zq_lock_t
{
    pthread_mutex_t mutex;
    uint32_t marker;
};

// name is accepted and ignored. Each pthread step must return 0 or the process stops. The marker
// is set last, after the mutex exists.
inline void zq_lock_init(zq_lock_t* lock, const char* name)
{
    (void)name;
    pthread_mutexattr_t attr;
    ZQ_FATAL_ASSERT(0==pthread_mutexattr_init(&attr));
    ZQ_FATAL_ASSERT(0==pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP));
    ZQ_FATAL_ASSERT(0==pthread_mutex_init(&lock->mutex, &attr));
    ZQ_FATAL_ASSERT(0==pthread_mutexattr_destroy(&attr));
    lock->marker = LOCK_MARKER_GOOD;
}

inline void zq_lock(zq_lock_t* lock)
{
    ZQ_FATAL_ASSERT(lock->marker!=LOCK_MARKER_DEAD);
    ZQ_FATAL_ASSERT(lock->marker==LOCK_MARKER_GOOD);
    ZQ_FATAL_ASSERT(0==pthread_mutex_lock(&lock->mutex));
}

inline void zq_unlock(zq_lock_t* lock)
{
    ZQ_FATAL_ASSERT(lock->marker!=LOCK_MARKER_DEAD);
    ZQ_FATAL_ASSERT(lock->marker==LOCK_MARKER_GOOD);
    ZQ_FATAL_ASSERT(0==pthread_mutex_unlock(&lock->mutex));
}

inline void zq_lock_destroy(zq_lock_t* lock)
{
    ZQ_FATAL_ASSERT(lock->marker!=LOCK_MARKER_DEAD);
    ZQ_FATAL_ASSERT(lock->marker==LOCK_MARKER_GOOD);
    // Marked dead before the mutex is destroyed, so a second destroy stops at the DEAD check
    // instead of destroying the mutex again.
    lock->marker = LOCK_MARKER_DEAD;
    ZQ_FATAL_ASSERT(0==pthread_mutex_destroy(&lock->mutex));
}
