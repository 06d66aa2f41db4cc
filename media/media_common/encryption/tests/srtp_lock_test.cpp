// The SRTP context's lock: mutual exclusion among threads that take it at
// once, and waiters that went to sleep behind a long holder get it again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "media/media_common/encryption/srtp_lock.h"

TEST(SrtpLock, ExcludesAndWakesSleepers)
{
    srtp_lock_t lock;
    srtp_lock_init(&lock);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    // Unprotected by anything but the lock: a lost exclusion loses counts.
    uint64_t counter = 0;
    int inside = 0;
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                srtp_lock(&lock);
                overlaps += inside++ != 0;
                counter = counter + 1;
                // Now and then a holder as slow as a reconfiguration, so
                // that the others give up spinning and sleep.
                if (t == 0 && i % 2000 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                inside--;
                srtp_unlock(&lock);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, uint64_t(kThreads) * kRounds);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(lock.state, 0u);
    EXPECT_EQ(lock.waiters, 0u);
}
