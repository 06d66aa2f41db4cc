// Native mutex: a heap POSIX mutex, default or adaptive. Errors are programming faults.

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_linux_native.h"

// Creates, locks and frees heap-held POSIX mutexes behind the native mutex handle. Creation picks
// either the adaptive type, which spins briefly before sleeping, or the default type, and returns
// null on allocation or init failure. Every other pthread error is printed and then asserted
// against as a programming fault. Only trylock treats contention as a normal result, returning
// false.
ZqNativeMutex* zq_native_mutex_create(bool adaptive)
{
    ZqNativeMutex* mutex = static_cast<ZqNativeMutex*>(malloc(sizeof(ZqNativeMutex)));
    if (mutex == nullptr)
        return nullptr;
    int err;
    // PTHREAD_MUTEX_ADAPTIVE_NP is a glibc extension. An attribute failure hits the assert, but a
    // failing pthread_mutex_init falls through to the null return below.
    if (adaptive) {
        pthread_mutexattr_t attr;
        ZQ_FATAL_ASSERT(pthread_mutexattr_init(&attr) == 0);
        ZQ_FATAL_ASSERT(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0);
        err = pthread_mutex_init(&mutex->mutex, &attr);
        ZQ_FATAL_ASSERT(pthread_mutexattr_destroy(&attr) == 0);
    } else {
        err = pthread_mutex_init(&mutex->mutex, nullptr);
    }
    if (err != 0) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

bool zq_native_mutex_destroy(ZqNativeMutex* mutex)
{
    ZQ_FATAL_ASSERT(mutex != nullptr);
    int err = pthread_mutex_destroy(&mutex->mutex);
    if (err != 0) {
        printf("pthread_mutex_destroy err %d", err);
        // EBUSY here means the mutex was destroyed while still locked or while a condition wait
        // still referenced it.
        ZQ_FATAL_ASSERT(err != EBUSY);
        ZQ_FATAL_ASSERT(err != EINVAL);
        ZQ_FATAL_ASSERT(err == 0);
    }
    free(mutex);
    return true;
}

bool zq_native_mutex_lock(ZqNativeMutex* mutex)
{
    ZQ_FATAL_ASSERT(mutex != nullptr);
    int err = pthread_mutex_lock(&mutex->mutex);
    if (err != 0) {
        printf("pthread_mutex_lock err %d", err);
        ZQ_FATAL_ASSERT(err != EDEADLK);
        ZQ_FATAL_ASSERT(err != EINVAL);
        ZQ_FATAL_ASSERT(err == 0);
    }
    return true;
}

bool zq_native_mutex_trylock(ZqNativeMutex* mutex)
{
    ZQ_FATAL_ASSERT(mutex != nullptr);
    int err = pthread_mutex_trylock(&mutex->mutex);
    if (err == 0)
        return true;
    // EBUSY is the normal contended result. EAGAIN is the recursive-count limit of a recursive
    // mutex. Both mean the lock was not taken, not a fault.
    if (err == EBUSY || err == EAGAIN)
        return false;
    printf("pthread_mutex_trylock err %d", err);
    ZQ_FATAL_ASSERT(err == 0);
    return false;
}

bool zq_native_mutex_unlock(ZqNativeMutex* mutex)
{
    ZQ_FATAL_ASSERT(mutex != nullptr);
    int err = pthread_mutex_unlock(&mutex->mutex);
    if (err != 0) {
        printf("pthread_mutex_unlock err %d", err);
        ZQ_FATAL_ASSERT(err != EPERM);
        ZQ_FATAL_ASSERT(err != EINVAL);
        ZQ_FATAL_ASSERT(err != EAGAIN);
        ZQ_FATAL_ASSERT(err == 0);
    }
    return true;
}
