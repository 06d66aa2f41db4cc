#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>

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
