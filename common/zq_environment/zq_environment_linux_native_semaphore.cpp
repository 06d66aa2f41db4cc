// Counting semaphore on a monotonic condition variable and a mutex.

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_linux_native.h"

namespace {

void semaphore_check(ZqNativeSemaphore* semaphore)
{
    ZQ_FATAL_ASSERT(semaphore != nullptr);
    ZQ_FATAL_ASSERT(semaphore->marker == ZQ_NATIVE_SEMAPHORE_MARKER);
}

void semaphore_lock(ZqNativeSemaphore* semaphore)
{
    int err = pthread_mutex_lock(&semaphore->cond_mutex);
    if (err != 0)
        printf("pthread_mutex_lock err %d", err);
    ZQ_FATAL_ASSERT(err == 0);
}

void semaphore_unlock(ZqNativeSemaphore* semaphore)
{
    int err = pthread_mutex_unlock(&semaphore->cond_mutex);
    if (err != 0)
        printf("pthread_mutex_unlock err %d", err);
    ZQ_FATAL_ASSERT(err == 0);
}

}  // namespace

ZqNativeSemaphore* zq_native_semaphore_create(uint32_t initial_count)
{
    // The count is signed; a larger start would read as negative.
    ZQ_FATAL_ASSERT(initial_count <= (uint32_t)INT32_MAX);
    ZqNativeSemaphore* semaphore_handle = static_cast<ZqNativeSemaphore*>(malloc(sizeof(ZqNativeSemaphore)));
    ZQ_FATAL_ASSERT(semaphore_handle!=0);
    semaphore_handle->count = (int32_t)initial_count;
    ZQ_FATAL_ASSERT(zq_native_monotonic_cond_init(&semaphore_handle->cond) == 0);
    ZQ_FATAL_ASSERT(pthread_mutex_init(&semaphore_handle->cond_mutex, nullptr) == 0);
    semaphore_handle->marker = ZQ_NATIVE_SEMAPHORE_MARKER;
    return semaphore_handle;
}

bool zq_native_semaphore_destroy(ZqNativeSemaphore* semaphore)
{
    if (semaphore == nullptr)
        return true;
    semaphore_check(semaphore);
    ZQ_FATAL_ASSERT(pthread_mutex_destroy(&semaphore->cond_mutex) == 0);
    ZQ_FATAL_ASSERT(pthread_cond_destroy(&semaphore->cond) == 0);
    semaphore->marker = 0;
    free(semaphore);
    return true;
}

void zq_native_semaphore_wait(ZqNativeSemaphore* semaphore)
{
    semaphore_check(semaphore);
    semaphore_lock(semaphore);
    ZQ_FATAL_ASSERT(semaphore->count >= 0);
    while (semaphore->count == 0) {
        int err = pthread_cond_wait(&semaphore->cond, &semaphore->cond_mutex);
        ZQ_FATAL_ASSERT(err != EINVAL);
    }
    semaphore->count--;
    semaphore_unlock(semaphore);
}

bool zq_native_semaphore_timed_wait(ZqNativeSemaphore* semaphore, uint32_t ms)
{
    semaphore_check(semaphore);
    semaphore_lock(semaphore);
    ZQ_FATAL_ASSERT(semaphore->count >= 0);
    if (semaphore->count > 0) {
        semaphore->count--;
        semaphore_unlock(semaphore);
        return true;
    }
    const struct timespec deadline = zq_native_monotonic_deadline(ms);
    while (semaphore->count <= 0) {
        int err = pthread_cond_timedwait(&semaphore->cond, &semaphore->cond_mutex, &deadline);
        ZQ_FATAL_ASSERT(err != EINVAL);
        ZQ_FATAL_ASSERT(err != EPERM);
        if (err == ETIMEDOUT) {
            semaphore_unlock(semaphore);
            return false;
        }
    }
    semaphore->count--;
    semaphore_unlock(semaphore);
    return true;
}

void zq_native_semaphore_post(ZqNativeSemaphore* semaphore)
{
    semaphore_check(semaphore);
    semaphore_lock(semaphore);
    ZQ_FATAL_ASSERT(semaphore->count >= 0);
    ZQ_FATAL_ASSERT(semaphore->count < INT32_MAX);
    semaphore->count++;
    pthread_cond_signal(&semaphore->cond);
    semaphore_unlock(semaphore);
}
