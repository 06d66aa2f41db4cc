/*
 * The waiting half of the SRTP context lock: a waiter spins a bounded number of times, then counts
 * itself in waiters and sleeps on the state word until its exchange finds the lock free.
 */
#include "media/media_common/encryption/srtp_lock.h"

#include <emmintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kSpins = 100;

bool try_take(srtp_lock_t* lock)
{
    // The relaxed load first keeps a spinning waiter from writing the cache line while the lock is
    // held.
    return __atomic_load_n(&lock->state, __ATOMIC_RELAXED) == 0 &&
           __atomic_exchange_n(&lock->state, 1u, __ATOMIC_ACQUIRE) == 0;
}

} // namespace

void srtp_lock_init(srtp_lock_t* lock)
{
    __atomic_store_n(&lock->state, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->waiters, 0u, __ATOMIC_RELAXED);
}

void srtp_lock_wait(srtp_lock_t* lock)
{
    for (int i = 0; i < kSpins; ++i) {
        _mm_pause();
        if (try_take(lock))
            return;
    }
    __atomic_fetch_add(&lock->waiters, 1u, __ATOMIC_SEQ_CST);
    while (__atomic_exchange_n(&lock->state, 1u, __ATOMIC_ACQUIRE) != 0) {
        const timespec bound = {0, 1000000};
        // The futex sleeps only while state is still 1; the 1 ms bound covers a wake-up that was
        // missed.
        syscall(SYS_futex, &lock->state, FUTEX_WAIT_PRIVATE, 1u, &bound, nullptr, 0);
    }
    __atomic_fetch_sub(&lock->waiters, 1u, __ATOMIC_RELAXED);
}

void srtp_lock_wake(srtp_lock_t* lock)
{
    // Wakes one sleeper.
    syscall(SYS_futex, &lock->state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
