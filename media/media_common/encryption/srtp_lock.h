#pragma once
// The SRTP context's lock. Taken and given back once per packet by the
// context's owner and only now and then by a reconfiguration, so its free
// path is one atomic exchange and a plain store (a mutex pays two atomic
// operations and two calls). Waiters spin briefly, then sleep on a futex, so
// a real-time thread never spins on a holder it keeps off the CPU. The
// unlocking store and its check for sleepers may pass a sleeper arriving at
// that instant; its wait is bounded by a millisecond for that case.

#include <cstdint>

struct srtp_lock_t
{
    uint32_t state;    // atomic; 0 free, 1 held
    uint32_t waiters;  // atomic; threads asleep or about to sleep
};

void srtp_lock_init(srtp_lock_t* lock);
void srtp_lock_wait(srtp_lock_t* lock);
void srtp_lock_wake(srtp_lock_t* lock);

inline void srtp_lock(srtp_lock_t* lock)
{
    if (__atomic_exchange_n(&lock->state, 1u, __ATOMIC_ACQUIRE) != 0)
        srtp_lock_wait(lock);
}

inline void srtp_unlock(srtp_lock_t* lock)
{
    __atomic_store_n(&lock->state, 0u, __ATOMIC_RELEASE);
    if (__atomic_load_n(&lock->waiters, __ATOMIC_RELAXED) != 0)
        srtp_lock_wake(lock);
}
