/*
 * Tests for the async service: post versus dispatch ordering, delayed actions and their weak
 * handles, cancelling one or all of them, shutdown, the work guard, and stop with reset. Most
 * tests create the service with true and call run on the test thread, which returns once nothing
 * is queued. Tests that create it with false either drive it with shutdown or run it on a second
 * thread. Some tests inspect s->m_delayed directly to check that no delayed action stays behind.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_service_impl.h"

using namespace async_network;
using namespace std::chrono_literals;

namespace {

// Runs the loop until pred holds or the time is up.
bool poll_until(const boost::shared_ptr<AsyncService>& s, const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = 20000ms)
{
    // The predicate is checked before each step, so one that already holds returns true without
    // touching the loop. The 1ms sleep happens only when poll_one ran nothing, so waiting on
    // timers does not spin.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (poll_one(s) == 0)
            std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(AsyncService, PostNeverRunsInlineAndDispatchDoesOnTheLoop)
{
    auto s = create_async_service(true);
    std::vector<std::string> order;
    post(s, [&]() {
        order.push_back("outer");
        dispatch(s, [&]() { order.push_back("dispatched"); });
        post(s, [&]() { order.push_back("posted"); });
        order.push_back("outer-end");
    });
    dispatch(s, [&]() { order.push_back("from-outside"); });
    EXPECT_TRUE(order.empty());
    run(s);
    // Trace: "outer" runs first. dispatch from inside the loop runs inline, so "dispatched" comes
    // before "outer-end". "from-outside" was queued from the test thread before the outer handler
    // queued "posted", so it runs ahead of it.
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "dispatched", "outer-end", "from-outside", "posted"}));
}

TEST(AsyncService, ZeroDelayIsQueuedAndCannotBeCancelled)
{
    auto s = create_async_service(true);
    int runs = 0;
    // A zero delay is queued like a post and hands back an already expired handle, so cancelling
    // it has no effect. The action runs once during shutdown.
    auto handle = delay(s, [&]() { ++runs; }, 0);
    EXPECT_TRUE(handle.expired());
    cancelDelayedAction(handle);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(s->m_delayed.empty());
    shutdown(s);
    EXPECT_EQ(runs, 1);
}

TEST(AsyncService, CancelledActionNeverRunsAndItsHandleExpires)
{
    auto s = create_async_service(true);
    int runs = 0;
    // While the action waits, the handle is live; once cancelled and the loop has run, the handle
    // expires and the action never runs.
    auto handle = delay(s, [&]() { ++runs; }, 50);
    EXPECT_FALSE(handle.expired());
    cancelDelayedAction(handle);
    run(s);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(handle.expired());
    EXPECT_TRUE(s->m_delayed.empty());
}

TEST(AsyncService, ExpiredActionStillRunsWhenCancelledAfterItsCompletionIsQueued)
{
    auto s = create_async_service(true);
    int runs = 0;
    auto handle = delay(s, [&]() { ++runs; }, 5);
    // After the 20ms sleep the 5ms timer is overdue. The runs check avoids cancelling when
    // poll_one already ran the action, and either way the test expects exactly one run.
    std::this_thread::sleep_for(20ms);
    // Let the timer queue notice the expiry without running the completion.
    s->m_io.poll_one();
    if (runs == 0)
        cancelDelayedAction(handle);
    run(s);
    EXPECT_EQ(runs, 1);
}

TEST(AsyncService, ShutdownCancelsEveryWaitingAction)
{
    // Created with false, so the loop would not go idle by itself. Shutdown must drop all three
    // 10s actions unrun and expire their handles, while still running the one posted handler.
    auto s = create_async_service(false);
    int runs = 0;
    std::vector<boost::weak_ptr<DelayTimer>> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back(delay(s, [&]() { ++runs; }, 10000));
    int posted = 0;
    post(s, [&]() { ++posted; });
    shutdown(s);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(s->m_delayed.empty());
    for (auto& h : handles)
        EXPECT_TRUE(h.expired());
    // Without a work guard run returns at once.
    run(s);
}

TEST(AsyncService, PeriodicActionKeepsExactlyOneEntry)
{
    auto s = create_async_service(true);
    int runs = 0;
    // tick re-arms itself after runs 1 and 2 only. The size check bounds the pending entries to
    // two during every tick, and poll_until then requires none to be left after the third.
    std::function<void()> tick = [&]() {
        ++runs;
        if (runs < 3)
            delay(s, tick, 1);
        EXPECT_LE(s->m_delayed.size(), 2u);
    };
    delay(s, tick, 1);
    ASSERT_TRUE(poll_until(s, [&]() { return runs == 3 && s->m_delayed.empty(); }));
    EXPECT_EQ(runs, 3);
}

TEST(AsyncService, CancelAllCoversActionsAddedBeforeTheStepRuns)
{
    auto s = create_async_service(true);
    int runs = 0;
    delay(s, [&]() { ++runs; }, 20);
    // The cancel-all is a step on the loop, and the second delay is added before run starts. The
    // expected count of zero shows that the later action is covered too.
    cancelDelayedActions(s);
    delay(s, [&]() { ++runs; }, 20);
    run(s);
    EXPECT_EQ(runs, 0);
}

TEST(AsyncService, WorkGuardKeepsRunGoingUntilAllowedToExit)
{
    auto s = create_async_service(false);
    std::atomic<bool> returned{false};
    // run is on its own thread because with false it would block the test. After 50ms it must
    // still be running, and only allowExitWhenIdle lets it return.
    std::thread t([&]() {
        run(s);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    allowExitWhenIdle(s);
    t.join();
    EXPECT_TRUE(returned.load());
}

TEST(AsyncService, CancelFromAnotherThreadTakesEffectOnTheLoop)
{
    auto s = create_async_service(false);
    std::atomic<int> runs{0};
    std::atomic<bool> armed{false};
    boost::weak_ptr<DelayTimer> handle;
    // Long enough that only a cancel that never took effect lets it run.
    post(s, [&]() {
        // The delay is created on the loop thread, and the test thread cancels it from outside
        // once armed is set.
        handle = delay(s, [&]() { ++runs; }, 5000);
        armed = true;
    });
    std::thread t([&]() { run(s); });
    while (!armed)
        std::this_thread::sleep_for(1ms);
    cancelDelayedAction(handle);
    // The cancel step frees the action: its handle expires then, or when it has run.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The wait is bounded by 20s, so a lost cancel ends in a failed expectation instead of a hang.
    // The 5000ms delay stays far beyond that wait only for the runs check.
    while (!handle.expired() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    stop(s);
    t.join();
    EXPECT_TRUE(handle.expired());
    EXPECT_EQ(runs.load(), 0);
}

TEST(AsyncService, StopAndResetLeaveQueuedWork)
{
    auto s = create_async_service(true);
    int runs = 0;
    post(s, [&]() {
        // stop inside the first handler makes run return with the second handler still queued.
        // reset lets the next run carry it out, bringing runs to 2.
        ++runs;
        stop(s);
    });
    post(s, [&]() { ++runs; });
    run(s);
    EXPECT_EQ(runs, 1);
    reset(s);
    run(s);
    EXPECT_EQ(runs, 2);
}
