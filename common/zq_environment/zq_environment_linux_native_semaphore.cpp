// Counting semaphore on a process-private POSIX semaphore (a futex word).
// Media threads post one for every packet they hand on; with a condition
// variable and its mutex every such post woke a thread only for it to sleep
// again on the mutex the poster still held.

#include <semaphore.h>

#include <cerrno>
#include <cstdint>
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

// Takes a unit when one is there, without waiting.
bool take_available(ZqNativeSemaphore* semaphore)
{
    while (sem_trywait(&semaphore->units) != 0) {
        if (errno == EAGAIN)
            return false;
        ZQ_FATAL_ASSERT(errno == EINTR);
    }
    return true;
}

}  // namespace

ZqNativeSemaphore* zq_native_semaphore_create(uint32_t initial_count)
{
    // The count is signed; a larger start would read as negative.
    ZQ_FATAL_ASSERT(initial_count <= (uint32_t)INT32_MAX);
    ZqNativeSemaphore* semaphore_handle = static_cast<ZqNativeSemaphore*>(malloc(sizeof(ZqNativeSemaphore)));
    ZQ_FATAL_ASSERT(semaphore_handle!=0);
    ZQ_FATAL_ASSERT(sem_init(&semaphore_handle->units, 0, initial_count) == 0);
    semaphore_handle->marker = ZQ_NATIVE_SEMAPHORE_MARKER;
    return semaphore_handle;
}

bool zq_native_semaphore_destroy(ZqNativeSemaphore* semaphore)
{
    if (semaphore == nullptr)
        return true;
    semaphore_check(semaphore);
    ZQ_FATAL_ASSERT(sem_destroy(&semaphore->units) == 0);
    semaphore->marker = 0;
    free(semaphore);
    return true;
}

void zq_native_semaphore_wait(ZqNativeSemaphore* semaphore)
{
    semaphore_check(semaphore);
    // A signal handler's interruption is not a unit: wait again.
    while (sem_wait(&semaphore->units) != 0)
        ZQ_FATAL_ASSERT(errno == EINTR);
}

bool zq_native_semaphore_timed_wait(ZqNativeSemaphore* semaphore, uint32_t ms)
{
    semaphore_check(semaphore);
    if (take_available(semaphore))
        return true;
    if (ms == 0)
        return false;
    const struct timespec deadline = zq_native_monotonic_deadline(ms);
    while (sem_clockwait(&semaphore->units, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT)
            return false;
        ZQ_FATAL_ASSERT(errno == EINTR);
    }
    return true;
}

void zq_native_semaphore_post(ZqNativeSemaphore* semaphore)
{
    semaphore_check(semaphore);
    // sem_post refuses to pass SEM_VALUE_MAX (INT_MAX) rather than wrap.
    ZQ_FATAL_ASSERT(sem_post(&semaphore->units) == 0);
}
