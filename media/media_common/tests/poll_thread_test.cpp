// Poll threads: thread count, handles, periodic calls and deregistration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/poll_thread/poll_thread.h"
#include "media/media_common/tests/test_support.h"

namespace {

// Polls every millisecond until the condition holds, giving up after 30 seconds.
bool wait_for(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(PollThread, ThreadCountTable)
{
    // The count is the CPU thread count divided by 4, rounded down and held between 1 and 8: 31
    // gives 7, 64 gives 8, and 0 gives 1.
    const int table[][2] = {{1, 1}, {4, 1}, {7, 1}, {8, 2}, {16, 4}, {31, 7}, {32, 8}, {64, 8}, {0, 1}};
    for (const auto& row : table)
        EXPECT_EQ(poll_thread_count_for(row[0]), row[1]) << row[0];
    zq_cpu_info_t info;
    zq_cpu_info(&info);
    EXPECT_EQ(poll_thread_count(), poll_thread_count_for(info.threads));
}

TEST(PollThread, HandlesRunAndDeregister)
{
    // The counters are static so the capture-free lambdas below can use them, both as callbacks
    // and in wait_for.
    static std::atomic<int> fast{0};
    static std::atomic<int> slow{0};
    fast = 0;
    slow = 0;
    const int threads = poll_thread_count();
    // Registrations go round the threads; entry 0 is never used.
    uint32_t handles[9];
    std::atomic<int>* counters[9];
    for (int i = 0; i < 9; i++) {
        counters[i] = i == 0 ? &fast : &slow;
        handles[i] = poll_thread_register_periodic(counters[i], [](void* c) { (*static_cast<std::atomic<int>*>(c))++; },
                                                   i == 0 ? 0 : 1000000);
        // The low 16 bits of a handle are the entry index, never 0. The high 16 bits are the poll
        // thread, always below the thread count.
        EXPECT_NE(handles[i] & 0xFFFF, 0u);
        EXPECT_LT(handles[i] >> 16, uint32_t(threads));
    }
    if (threads > 1)
        EXPECT_NE(handles[0] >> 16, handles[1] >> 16);
    // Period 0: every pass (about every 5 ms).
    ASSERT_TRUE(wait_for([] { return fast.load() >= 5; }));
    // When the period-0 callback has run five times, the 1000000 period has not yet run out, so
    // the slow counters are still 0.
    EXPECT_EQ(slow.load(), 0);
    poll_thread_deregister(handles[0]);
    // At most one more call in the pass under way, then none.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first 50 ms lets any pass under way finish; after it, the count must not move.
    const int after = fast.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fast.load(), after);
    for (int i = 1; i < 9; i++)
        poll_thread_deregister(handles[i]);
}

TEST(PollThreadDeathTest, BadHandlesAreFatal)
{
    poll_thread_init();
    EXPECT_DEATH(poll_thread_deregister(0), "\\(index!=0\\)&&\\(index<MAX_ENTRIES\\)");
    // 99 << 16 | 1 names poll thread 99, which is past the thread count.
    EXPECT_DEATH(poll_thread_deregister(99u << 16 | 1), "poll_thread_index < \\(uint32_t\\)num_poll_threads");
    // 4000 is thread 0, entry 4000, which has no callback registered.
    EXPECT_DEATH(poll_thread_deregister(4000), "s->entries\\[index\\].callback!=0");
}

TEST(Fresh, FirstHandles)
{
    if (!in_fresh("FirstHandles"))
        GTEST_SKIP();
    // In a fresh process, the first registration gets thread 0, entry 1, so its handle is 1.
    const uint32_t first = poll_thread_register_periodic(nullptr, [](void*) {}, 1000);
    EXPECT_EQ(first, 1u);
    if (poll_thread_count() > 1) {
        const uint32_t second = poll_thread_register_periodic(nullptr, [](void*) {}, 1000);
        // The second registration goes to thread 1, entry 1: 1 << 16 | 1 = 65537.
        EXPECT_EQ(second, 65537u);
    }
    // The marker shows the body actually ran, since a skipped test would also exit with code 0.
    printf("HANDLES_DONE\n");
}

TEST(PollThread, FirstHandlesOfAFreshProcess)
{
    const ChildResult r = run_fresh("FirstHandles");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("HANDLES_DONE"), std::string::npos) << r.output;
}
