/*
 * Tests the native mutex, semaphore, interruptible wait and condition-variable wrappers by using
 * helper threads started with zq_thread_start_impl. Semaphores carry the handshakes between the
 * test and its helpers, and every wait has a 30-second limit, so a hang shows up as a failed
 * assertion instead of a stuck run. The adaptive flag is exercised in both settings where it
 * matters, and locking a mutex that is already locked by destroying it is checked as a death test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>

#include "common/zq_environment/tests/environment_test_support.h"
#include "common/zq_environment/zq_environment.h"

namespace {

class NativeLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_multithreading();
        // Threads already exist when a death test runs, and the "threadsafe" style re-executes the
        // binary for the child instead of only forking.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// Holds a mutex on another thread until released.
struct Holder {
    ZqNativeMutex* mutex;
    // The semaphores are created when the Holder is built, while the test sets mutex afterwards
    // and before the thread starts.
    ZqNativeSemaphore* locked = zq_native_semaphore_create(0);
    ZqNativeSemaphore* release = zq_native_semaphore_create(0);
    ZqNativeSemaphore* done = zq_native_semaphore_create(0);

    // The Holder lives on the test's stack, so the test must wait for done before it leaves scope,
    // or run would post to destroyed semaphores.
    ~Holder()
    {
        zq_native_semaphore_destroy(locked);
        zq_native_semaphore_destroy(release);
        zq_native_semaphore_destroy(done);
    }

    // The order of steps is lock, announce, wait for release, unlock, announce; the test drives
    // each step through the semaphores.
    static void run(void* arg)
    {
        Holder* h = static_cast<Holder*>(arg);
        zq_native_mutex_lock(h->mutex);
        zq_native_semaphore_post(h->locked);
        zq_native_semaphore_wait(h->release);
        zq_native_mutex_unlock(h->mutex);
        zq_native_semaphore_post(h->done);
    }
};

TEST_F(NativeLockTest, TrylockFailsWithoutBlockingWhileAnotherThreadHolds)
{
    for (bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "default");
        Holder holder;
        holder.mutex = zq_native_mutex_create(adaptive);
        ASSERT_NE(holder.mutex, nullptr);
        ASSERT_TRUE(zq_thread_start_impl(Holder::run, &holder, "holder", __FILE__, __LINE__, __func__));
        // The trylock below must run only after the holder really owns the mutex.
        ASSERT_TRUE(zq_native_semaphore_timed_wait(holder.locked, 30000));
        EXPECT_FALSE(zq_native_mutex_trylock(holder.mutex));
        zq_native_semaphore_post(holder.release);
        ASSERT_TRUE(zq_native_semaphore_timed_wait(holder.done, 30000));
        // After done, the holder has unlocked, so trylock must now succeed from this thread.
        EXPECT_TRUE(zq_native_mutex_trylock(holder.mutex));
        EXPECT_TRUE(zq_native_mutex_unlock(holder.mutex));
        EXPECT_TRUE(zq_native_mutex_lock(holder.mutex));
        EXPECT_TRUE(zq_native_mutex_unlock(holder.mutex));
        zq_sleep(5);  // the holder posts before it has left the semaphore call
        EXPECT_TRUE(zq_native_mutex_destroy(holder.mutex));
    }
}

TEST_F(NativeLockTest, MutexSerialisesCounting)
{
    struct Shared {
        ZqNativeMutex* mutex = zq_native_mutex_create(true);
        ZqNativeSemaphore* done = zq_native_semaphore_create(0);
        uint64_t counter = 0;
    } shared;
    constexpr int kThreads = 4;
    // Four threads of 20000 rounds each must total 80000; any increment lost to a race would leave
    // the count short.
    constexpr int kRounds = 20000;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(zq_thread_start_impl(
            [](void* arg) {
                Shared* s = static_cast<Shared*>(arg);
                for (int r = 0; r < kRounds; ++r) {
                    zq_native_mutex_lock(s->mutex);
                    s->counter++;
                    zq_native_mutex_unlock(s->mutex);
                }
                zq_native_semaphore_post(s->done);
            },
            &shared, "counter", __FILE__, __LINE__, __func__));
    }
    for (int i = 0; i < kThreads; ++i)
        ASSERT_TRUE(zq_native_semaphore_timed_wait(shared.done, 30000));
    EXPECT_EQ(shared.counter, (uint64_t)kThreads * kRounds);
    // This pause serves the same purpose as in the first test, since the last counter thread may
    // still be inside its post.
    zq_sleep(5);
    zq_native_mutex_destroy(shared.mutex);
    zq_native_semaphore_destroy(shared.done);
}

TEST_F(NativeLockTest, DestroyingLockedMutexIsFatal)
{
    EXPECT_DEATH(
        {
            ZqNativeMutex* mutex = zq_native_mutex_create(false);
            zq_native_mutex_lock(mutex);
            zq_native_mutex_destroy(mutex);
        },
        "err != EBUSY");
}

TEST_F(NativeLockTest, InterruptWakesWaiterEarly)
{
    struct Waiter {
        ZqNativeMutex* mutex = zq_native_mutex_create(false);
        ZqNativeInterruptibleWait* wait = zq_native_interruptible_wait_create();
        ZqNativeSemaphore* done = zq_native_semaphore_create(0);
        bool waiting = false;
        uint64_t waited_ms = 0;
    } w;
    ASSERT_NE(w.wait, nullptr);
    ASSERT_TRUE(zq_thread_start_impl(
        [](void* arg) {
            Waiter* w = static_cast<Waiter*>(arg);
            zq_native_mutex_lock(w->mutex);
            w->waiting = true;
            const uint64_t start = zq_native_clock_value();
            // The wait gives up the mutex while asleep, and that is what lets the main thread's
            // loop lock it and see the flag.
            zq_native_interruptible_wait_wait(w->wait, 60000, w->mutex);
            w->waited_ms = elapsed_ms_since(start);
            zq_native_mutex_unlock(w->mutex);
            zq_native_semaphore_post(w->done);
        },
        &w, "waiter", __FILE__, __LINE__, __func__));
    // The waiter holds the mutex from setting the flag until it sleeps, so
    // seeing the flag under the mutex means the interrupt cannot be lost.
    for (;;) {
        zq_native_mutex_lock(w.mutex);
        if (w.waiting) {
            zq_native_interruptible_wait_interrupt(w.wait);
            zq_native_mutex_unlock(w.mutex);
            break;
        }
        zq_native_mutex_unlock(w.mutex);
        zq_sleep(1);
    }
    // Without the interrupt the waiter would sleep its full minute.
    ASSERT_TRUE(zq_native_semaphore_timed_wait(w.done, 30000));
    // Any result under the 30-second limit shows an early wake, because a wait that runs to its
    // timeout would take 60 seconds.
    EXPECT_LT(w.waited_ms, 30000u);
    zq_sleep(5);
    zq_native_interruptible_wait_destroy(w.wait);
    zq_native_mutex_destroy(w.mutex);
    zq_native_semaphore_destroy(w.done);
}

TEST_F(NativeLockTest, InterruptibleWaitTimesOutWithMutexHeldAgain)
{
    ZqNativeMutex* mutex = zq_native_mutex_create(false);
    ZqNativeInterruptibleWait* wait = zq_native_interruptible_wait_create();
    zq_native_mutex_lock(mutex);
    const uint64_t start = zq_native_clock_value();
    // The first wait is not interrupted, so it must run for at least its 40 ms.
    zq_native_interruptible_wait_wait(wait, 40, mutex);
    EXPECT_GE(elapsed_ms_since(start), 40u);
    // A wait in the wrong unit would be far longer than a plain sleep.
    EXPECT_TRUE(takes_about_as_long_as_a_sleep(40, 300, [&] { zq_native_interruptible_wait_wait(wait, 40, mutex); }));
    // The same thread holds the mutex, so a non-recursive trylock fails, which shows the wait took
    // the mutex back.
    EXPECT_FALSE(zq_native_mutex_trylock(mutex));  // held again after the wait
    zq_native_mutex_unlock(mutex);
    EXPECT_TRUE(zq_native_interruptible_wait_destroy(wait));
    EXPECT_TRUE(zq_native_mutex_destroy(mutex));
}

TEST_F(NativeLockTest, ConditionSignalAndBroadcast)
{
    struct Shared {
        ZqNativeMutex* mutex = zq_native_mutex_create(false);
        ZqNativeCond* cond = zq_native_cond_create();
        ZqNativeSemaphore* done = zq_native_semaphore_create(0);
        int tickets = 0;
        bool open = false;
        int waiting = 0;
    } s;
    ASSERT_NE(s.cond, nullptr);
    constexpr int kWaiters = 3;
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_TRUE(zq_thread_start_impl(
            [](void* arg) {
                Shared* s = static_cast<Shared*>(arg);
                zq_native_mutex_lock(s->mutex);
                // waiting is counted under the mutex just before the wait gives it up, so once the
                // count reaches 3, every waiter is inside cond_wait or about to enter it.
                s->waiting++;
                while (s->tickets == 0 && !s->open)
                    zq_native_cond_wait(s->cond, s->mutex);
                // Once the gate is open, waiters leave without taking a ticket, so the ticket
                // count is consumed only by the one signalled waiter.
                if (!s->open)
                    s->tickets--;
                zq_native_mutex_unlock(s->mutex);
                zq_native_semaphore_post(s->done);
            },
            &s, "cond", __FILE__, __LINE__, __func__));
    }
    for (;;) {
        zq_native_mutex_lock(s.mutex);
        const bool all = s.waiting == kWaiters;
        zq_native_mutex_unlock(s.mutex);
        if (all)
            break;
        zq_sleep(1);
    }
    // One ticket and one signal release exactly one waiter.
    zq_native_mutex_lock(s.mutex);
    s.tickets = 1;
    EXPECT_TRUE(zq_native_cond_signal(s.cond));
    zq_native_mutex_unlock(s.mutex);
    ASSERT_TRUE(zq_native_semaphore_timed_wait(s.done, 30000));
    // A second completion within 50 ms would mean more than one waiter got past a single ticket;
    // any other wake finds tickets at 0 and waits again.
    EXPECT_FALSE(zq_native_semaphore_timed_wait(s.done, 50));
    // Broadcast releases the rest.
    zq_native_mutex_lock(s.mutex);
    s.open = true;
    EXPECT_TRUE(zq_native_cond_broadcast(s.cond));
    zq_native_mutex_unlock(s.mutex);
    // The loop starts at 1 because one of the three waiters has already finished.
    for (int i = 1; i < kWaiters; ++i)
        ASSERT_TRUE(zq_native_semaphore_timed_wait(s.done, 30000));
    zq_sleep(5);
    EXPECT_TRUE(zq_native_cond_destroy(s.cond));
    zq_native_mutex_destroy(s.mutex);
    zq_native_semaphore_destroy(s.done);
}

}  // namespace
