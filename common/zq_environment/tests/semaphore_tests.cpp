#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <vector>

#include "common/zq_environment/tests/environment_test_support.h"
#include "common/zq_environment/zq_environment.h"

namespace {

class SemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_multithreading();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

struct Poster {
    ZqNativeSemaphore* semaphore;
    uint32_t delay_ms;
    uint32_t posts;
    static void run(void* arg)
    {
        Poster* p = static_cast<Poster*>(arg);
        for (uint32_t i = 0; i < p->posts; ++i) {
            zq_sleep(p->delay_ms);
            zq_native_semaphore_post(p->semaphore);
        }
    }
};

TEST_F(SemaphoreTest, TimedWaitZeroTakesOnlyWhatIsThere)
{
    ZqNativeSemaphore* s = zq_native_semaphore_create(2);
    EXPECT_TRUE(zq_native_semaphore_timed_wait(s, 0));
    EXPECT_TRUE(zq_native_semaphore_timed_wait(s, 0));
    // A unit posted a little later is not waited for.
    Poster poster{s, 300, 1};
    ASSERT_TRUE(zq_thread_start_impl(Poster::run, &poster, "poster", __FILE__, __LINE__, __func__));
    EXPECT_FALSE(zq_native_semaphore_timed_wait(s, 0));
    EXPECT_TRUE(zq_native_semaphore_timed_wait(s, 30000));  // the poster is done with it
    zq_sleep(5);
    EXPECT_TRUE(zq_native_semaphore_destroy(s));
}

TEST_F(SemaphoreTest, PostsBetweenWaitsAreKept)
{
    ZqNativeSemaphore* s = zq_native_semaphore_create(0);
    zq_native_semaphore_post(s);
    zq_native_semaphore_post(s);
    zq_native_semaphore_post(s);
    zq_native_semaphore_wait(s);
    EXPECT_TRUE(zq_native_semaphore_timed_wait(s, 0));
    EXPECT_TRUE(zq_native_semaphore_timed_wait(s, 1000));
    EXPECT_FALSE(zq_native_semaphore_timed_wait(s, 0));
    zq_native_semaphore_destroy(s);
}

TEST_F(SemaphoreTest, TimedWaitTimesOutAfterItsTime)
{
    ZqNativeSemaphore* s = zq_native_semaphore_create(0);
    // 1100 ms crosses a whole second, which the deadline carries separately.
    for (uint32_t ms : {30u, 1100u}) {
        SCOPED_TRACE(ms);
        const uint64_t start = zq_native_clock_value();
        EXPECT_FALSE(zq_native_semaphore_timed_wait(s, ms));
        EXPECT_GE(elapsed_ms_since(start), ms);
        // A deadline a second off would be far longer than a plain sleep.
        EXPECT_TRUE(takes_about_as_long_as_a_sleep(ms, 300, [&] { zq_native_semaphore_timed_wait(s, ms); }));
    }
    zq_native_semaphore_destroy(s);
}


TEST_F(SemaphoreTest, PostFromAnotherThreadWakesTimedWaiter)
{
    ZqNativeSemaphore* s = zq_native_semaphore_create(0);
    Poster poster{s, 30, 1};
    ASSERT_TRUE(zq_thread_start_impl(Poster::run, &poster, "poster", __FILE__, __LINE__, __func__));
    const uint64_t start = zq_native_clock_value();
    // Woken by the post, not by the end of its minute.
    EXPECT_TRUE(zq_native_semaphore_timed_wait(s, 60000));
    EXPECT_LT(elapsed_ms_since(start), 30000u);
    zq_sleep(5);
    zq_native_semaphore_destroy(s);
}

TEST_F(SemaphoreTest, NoUnitIsLostOrDuplicatedAcrossThreads)
{
    ZqNativeSemaphore* s = zq_native_semaphore_create(0);
    constexpr uint32_t kPosters = 4;
    constexpr uint32_t kPosts = 500;
    Poster posters[kPosters];
    for (Poster& p : posters) {
        p = Poster{s, 0, kPosts};
        ASSERT_TRUE(zq_thread_start_impl(Poster::run, &p, "poster", __FILE__, __LINE__, __func__));
    }
    uint32_t taken = 0;
    for (uint32_t i = 0; i < kPosters * kPosts; ++i) {
        if (i % 2 == 0)
            zq_native_semaphore_wait(s);
        else if (!zq_native_semaphore_timed_wait(s, 30000))
            break;
        taken++;
    }
    EXPECT_EQ(taken, kPosters * kPosts);
    EXPECT_FALSE(zq_native_semaphore_timed_wait(s, 20));
    zq_sleep(5);
    zq_native_semaphore_destroy(s);
}

// Many threads asleep on one semaphore, as a scheduler's workers are: every
// post must wake a sleeper while units are left. A lost wake-up leaves a unit
// beside sleeping waiters until a timed waiter's own time-out takes it.
TEST_F(SemaphoreTest, EveryPostReachesOneOfManySleepers)
{
    constexpr int kWaiters = 8;
    constexpr uint32_t kRounds = 300;
    ZqNativeSemaphore* s = zq_native_semaphore_create(0);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> taken{0};
    std::atomic<uint32_t> timed_out{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&, i] {
            while (!stop.load()) {
                // Half wait without limit, as the pipe writers do.
                bool got = true;
                if (i % 2 == 0)
                    zq_native_semaphore_wait(s);
                else
                    got = zq_native_semaphore_timed_wait(s, 10000);
                if (stop.load())
                    return;
                (got ? taken : timed_out)++;
            }
        });
    // Rounds of one post per sleeper, each once the round before is taken.
    uint32_t round = 0;
    for (; round < kRounds; ++round) {
        for (int i = 0; i < kWaiters; ++i)
            zq_native_semaphore_post(s);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken.load() < (round + 1) * kWaiters && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (taken.load() != (round + 1) * kWaiters)
            break;
    }
    stop = true;
    for (int i = 0; i < 2 * kWaiters; ++i)
        zq_native_semaphore_post(s);
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(round, kRounds);
    EXPECT_EQ(timed_out.load(), 0u);
    zq_native_semaphore_destroy(s);
}

// A waiter that owns the semaphore destroys it as soon as it has its unit,
// while the poster may still be inside its post (a finished lookup's waiter
// does so). Run under the address sanitizer this catches a post that touches
// the record after handing its unit over.
TEST_F(SemaphoreTest, WaiterMayDestroyOnceItHasItsUnit)
{
    for (int round = 0; round < 2000; ++round) {
        ZqNativeSemaphore* s = zq_native_semaphore_create(0);
        std::thread poster([s] { zq_native_semaphore_post(s); });
        if (round % 2 == 0)
            zq_native_semaphore_wait(s);
        else
            ASSERT_TRUE(zq_native_semaphore_timed_wait(s, 30000));
        zq_native_semaphore_destroy(s);
        poster.join();
    }
}

TEST_F(SemaphoreTest, DestroyOfNullIsAccepted)
{
    EXPECT_TRUE(zq_native_semaphore_destroy(nullptr));
    EXPECT_TRUE(zq_native_cond_destroy(nullptr));
    EXPECT_TRUE(zq_native_interruptible_wait_destroy(nullptr));
}

TEST_F(SemaphoreTest, NullHandleIsAProgrammingError)
{
    EXPECT_DEATH(zq_native_semaphore_post(nullptr), "semaphore != nullptr");
    EXPECT_DEATH(zq_native_semaphore_create(0x80000000u), "initial_count <= ");
}

}  // namespace
