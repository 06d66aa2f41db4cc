// Work queue: workers and helping waiters, retries, parking and wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/zq_media_util/media_thread_info.h"

namespace {

std::atomic<int> g_done{0};
std::atomic<int> g_sum{0};

// Reads the int carried by the block. The sum check later holds only if each block sees the value
// passed at its submit.
work_function_return_t add_value(uint8_t* data, int length)
{
    int v = 0;
    EXPECT_EQ(length, int(sizeof(v)));
    memcpy(&v, data, sizeof(v));
    g_sum += v;
    g_done++;
    return WORK_FUNCTION_FINISHED;
}

// Polls every millisecond until the condition holds or the timeout in seconds passes.
bool wait_for(const std::function<bool()>& condition, int seconds = 30)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Plays the framework's workers: media thread infos, execute_all in a loop.
struct Workers
{
    // Each thread gets its own media thread info, with the stripe and index set to its number. Odd
    // threads skip the clock refresh, so both settings are exercised.
    explicit Workers(int n)
    {
        for (int i = 0; i < n; i++) {
            threads.emplace_back([this, i] {
                media_thread_info_t* info = media_thread_info_create();
                info->lock_stripe = i;
                info->thread_index = i;
                info->no_clock_refresh = i % 2 == 1;
                // The profile callback adds one to profiled for each call, so the count bounds how
                // many blocks went through the workers.
                work_queue_profile_callback_t profile = {[](void* context, uint64_t) {
                                                             static_cast<std::atomic<int>*>(context)->fetch_add(1);
                                                         },
                                                         &profiled};
                while (!stop) {
                    work_queue_execute_all(&profile);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
    }
    // Setting stop lets each loop end after its current pass before the join.
    ~Workers()
    {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> profiled{0};
};

} // namespace

TEST(WorkQueue, EightWorkersRunEverythingOnce)
{
    work_queue_init(nullptr);
    g_done = 0;
    g_sum = 0;
    {
        Workers workers(8);
        std::vector<std::thread> submitters;
        for (int s = 0; s < 4; s++) {
            submitters.emplace_back([s] {
                for (int i = 1; i <= 500; i++) {
                    const int v = s * 1000 + i;
                    // The last argument marks the block as worker-only; here the even-numbered
                    // submitters use it.
                    work_queue_submit(add_value, reinterpret_cast<const uint8_t*>(&v), sizeof(v), s % 2 == 0);
                }
            });
        }
        for (std::thread& t : submitters)
            t.join();
        ASSERT_TRUE(wait_for([] { return g_done.load() == 2000; }));
        // The profile callback ran at least once for each of the 2000 blocks.
        EXPECT_GE(workers.profiled.load(), 2000);
    }
    int expected = 0;
    for (int s = 0; s < 4; s++)
        for (int i = 1; i <= 500; i++)
            expected += s * 1000 + i;
    // The sum over s from 0 to 3 and i from 1 to 500 must match exactly, so no block ran twice or
    // was lost.
    EXPECT_EQ(g_sum.load(), expected);
}

TEST(WorkQueue, WaitersHelpWithSharedWorkOnly)
{
    work_queue_init(nullptr);
    // These are static so the capture-free lambdas, passed as plain functions, can reach them.
    static std::atomic<int> ran_on_helper{0};
    static std::thread::id helper_id;
    static volatile int counter = 0;
    counter = 0;
    ran_on_helper = 0;
    // No workers run in this test, so any shared block can only be run by this waiting thread.
    std::thread helper([] {
        helper_id = std::this_thread::get_id();
        work_queue_wait_until_greater_than(&counter, 3);
    });
    // Shared blocks raise the counter; the waiter runs them itself.
    for (int i = 0; i < 3; i++) {
        work_queue_submit(
            [](uint8_t*, int) -> work_function_return_t {
                if (std::this_thread::get_id() == helper_id)
                    ran_on_helper++;
                __atomic_fetch_add(&counter, 1, __ATOMIC_RELEASE);
                return WORK_FUNCTION_FINISHED;
            },
            nullptr, 0, false);
    }
    // A worker-only block is never run by the waiter.
    static std::atomic<int> worker_only_runs{0};
    worker_only_runs = 0;
    work_queue_submit(
        [](uint8_t*, int) -> work_function_return_t {
            worker_only_runs++;
            __atomic_fetch_add(&counter, 1, __ATOMIC_RELEASE);
            return WORK_FUNCTION_FINISHED;
        },
        nullptr, 0, true);
    // Waiting for 3, then 50 ms more, gives the waiter time to run the worker-only block if it
    // ever would.
    ASSERT_TRUE(wait_for([] { return __atomic_load_n(&counter, __ATOMIC_ACQUIRE) >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(worker_only_runs.load(), 0);
    EXPECT_EQ(ran_on_helper.load(), 3);
    // This thread plays a worker and runs the worker-only block. The counter then reaches 4, past
    // the waiter's 3, and the waiter returns.
    work_queue_execute_all(nullptr);
    helper.join();
    EXPECT_EQ(worker_only_runs.load(), 1);
    EXPECT_EQ(counter, 4);

    // A counter that already meets the value returns at once.
    volatile int met = 5;
    work_queue_wait_until_greater_than(&met, 5);
}

namespace {

// Runs a block that asks to run again 1001 times in a row: the queue then
// re-queues every parked block, which also restarts its one-second timer.
void spin_past_retry_limit()
{
    static std::atomic<int> spins{0};
    spins = 0;
    work_queue_submit(
        [](uint8_t*, int) -> work_function_return_t {
            return ++spins <= 1001 ? WORK_FUNCTION_NOT_READY : WORK_FUNCTION_FINISHED;
        },
        nullptr, 0, false);
    work_queue_execute_all(nullptr);
    // All 1002 calls happen within the single execute_all: 1001 not-ready returns and the final
    // finish.
    EXPECT_EQ(spins.load(), 1002);
}

std::atomic<int> g_parked_runs{0};
std::atomic<bool> g_released{false};

work_function_return_t park_until_released(uint8_t*, int)
{
    g_parked_runs++;
    // A block that returns WAIT is parked until the queue re-queues it.
    return g_released ? WORK_FUNCTION_FINISHED : WORK_FUNCTION_WAIT;
}

} // namespace

TEST(WorkQueue, ThousandAndOneRetriesRequeueParkedBlocks)
{
    work_queue_init(nullptr);
    // Draining first keeps blocks left over from earlier tests out of the counts.
    work_queue_execute_all(nullptr);
    // The spin restarts the one-second timer, so it cannot fire during this test and mask the
    // re-queue caused by the spin below.
    spin_past_retry_limit();
    g_parked_runs = 0;
    g_released = false;
    work_queue_submit(park_until_released, nullptr, 0, false);
    work_queue_execute_all(nullptr);
    ASSERT_EQ(g_parked_runs.load(), 1);
    ASSERT_EQ(work_queue_parked_count(), 1);
    g_released = true;
    // The second spin re-queues the parked block within the same execute_all, giving its second
    // run.
    spin_past_retry_limit();
    EXPECT_EQ(g_parked_runs.load(), 2);
    EXPECT_EQ(work_queue_parked_count(), 0);
}

TEST(WorkQueue, ParkedBlocksAreRetriedWithinAboutOneSecond)
{
    work_queue_init(nullptr);
    work_queue_execute_all(nullptr);
    // The timer is restarted just before the start time is taken, so the retry cannot come sooner
    // than about a second later.
    spin_past_retry_limit();
    const auto start = std::chrono::steady_clock::now();
    g_parked_runs = 0;
    g_released = false;
    work_queue_submit(park_until_released, nullptr, 0, false);
    work_queue_execute_all(nullptr);
    ASSERT_EQ(work_queue_parked_count(), 1);
    g_released = true;
    // Nobody wakes the queue: an idle worker retries the block after a second.
    ASSERT_TRUE(wait_for([] {
        // This thread plays an idle worker, passing through the queue until the timer re-queues
        // the parked block.
        work_queue_execute_all(nullptr);
        return g_parked_runs.load() == 2;
    }));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_EQ(work_queue_parked_count(), 0);
}

TEST(WorkQueue, WaiterWakesParkedBlocks)
{
    work_queue_init(nullptr);
    work_queue_execute_all(nullptr);
    spin_past_retry_limit();
    g_parked_runs = 0;
    g_released = false;
    work_queue_submit(park_until_released, nullptr, 0, false);
    work_queue_execute_all(nullptr);
    ASSERT_EQ(work_queue_parked_count(), 1);
    g_released = true;
    // A thread waiting for a counter wakes the parked block and runs it itself.
    static volatile int counter = 0;
    counter = 0;
    // The waiter wakes the parked block and runs it while it waits for the counter.
    std::thread waiter([] { work_queue_wait_until_greater_than(&counter, 1); });
    ASSERT_TRUE(wait_for([] { return g_parked_runs.load() == 2; }));
    // Raising the counter and then waking waiters releases the waiting thread so it can be joined.
    __atomic_store_n(&counter, 1, __ATOMIC_RELEASE);
    work_queue_wake_waiters();
    waiter.join();
    EXPECT_EQ(work_queue_parked_count(), 0);
}

TEST(WorkQueueDeathTest, OversizedDataStopsTheProcess)
{
    work_queue_init(nullptr);
    uint8_t data[33] = {};
    // 33 bytes is past the data limit, so submit stops the process before the block could ever
    // run.
    EXPECT_DEATH(work_queue_submit([](uint8_t*, int) -> work_function_return_t { return 2; }, data, 33, false),
                 "data_length<=MAX_DATA_LENGTH");
}
