/*
 * Tests the marker-checked lock. The marker moves from the good value at init to the dead value at
 * destroy. Four threads each adding 20000 under the lock must total exactly 80000. Locking a
 * destroyed or zeroed lock must stop the process.
 */
#include "common/include/zq_lock/zq_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

TEST(ZqLock, InitSetsGoodMarkerAndDestroySetsDead)
{
    zq_lock_t lock;
    zq_lock_init(&lock, "test");
    EXPECT_EQ(lock.marker, LOCK_MARKER_GOOD);
    zq_lock(&lock);
    zq_unlock(&lock);
    zq_lock_destroy(&lock);
    EXPECT_EQ(lock.marker, LOCK_MARKER_DEAD);
}

TEST(ZqLock, ExcludesOtherThreads)
{
    zq_lock_t lock;
    zq_lock_init(&lock, "count");
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                zq_lock(&lock);
                ++counter;
                zq_unlock(&lock);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
    zq_lock_destroy(&lock);
}

using ZqLockDeathTest = ::testing::Test;

TEST_F(ZqLockDeathTest, UseAfterDestroyStops)
{
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zq_lock_t lock;
    zq_lock_init(&lock, "dead");
    zq_lock_destroy(&lock);
    // Every call checks for DEAD before GOOD, so a destroyed lock stops at that first check.
    EXPECT_DEATH(zq_lock(&lock), "lock->marker!=LOCK_MARKER_DEAD");
    EXPECT_DEATH(zq_unlock(&lock), "lock->marker!=LOCK_MARKER_DEAD");
    EXPECT_DEATH(zq_lock_destroy(&lock), "lock->marker!=LOCK_MARKER_DEAD");
}

TEST_F(ZqLockDeathTest, UninitialisedLockStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zq_lock_t lock;
    // An all-zero marker is neither value, so the DEAD check passes and the GOOD check stops the
    // process.
    std::memset(&lock, 0, sizeof(lock));
    EXPECT_DEATH(zq_lock(&lock), "lock->marker==LOCK_MARKER_GOOD");
}
