// Media clock: views against the monotonic and wall clocks, asynchronous
// mode, callbacks and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/zq_ntp/zq_ntp.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/media_thread_info.h"

namespace {

// Checks the media clock's views against CLOCK_MONOTONIC and the wall clock, and checks its
// callbacks, cancellation and sleeping. A clock made by media_clock_create with a last argument of
// 0 or 4 is real-time and is refreshed by its own thread; async_clock() passes -1 and gets a clock
// that moves only when media_clock_asynchronous_mode_advance is called. Due callbacks run from
// those advances or from the clock thread. The order tests log into the shared g_order through
// record, so each one clears it first. Tests that read c->refreshes count how often the views were
// recomputed.
uint64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds from CLOCK_MONOTONIC. Tests mostly compare differences of this value with clock
    // views, but the high-resolution check compares a raw reading with it directly.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

media_clock_t* async_clock()
{
    // With -1 as the last argument the clock is asynchronous: it starts at 0 and its native
    // frequency is 1 MHz, as AsynchronousViewsTable checks.
    return media_clock_create(zq_media_get_default_block_allocator(), 1000, -1);
}

// Callback log of "name@due" entries, shared by the order and cancellation tests, which clear it
// before use.
std::vector<std::string> g_order;

void record(void* context, uint64_t due)
{
    // context is the name string given at registration, and due is the value the clock passes in,
    // giving entries such as "a@50".
    g_order.push_back(std::string(static_cast<const char*>(context)) + "@" + std::to_string(due));
}

} // namespace

TEST(MediaClock, RealTimeStartsAtOneSecondAndFollowsMonotonic)
{
    const uint64_t before = monotonic_ns();
    media_clock_t* c = media_clock_create(zq_media_get_default_block_allocator(), 2400, 0);
    const uint64_t us = media_clock_microsecond(c);
    const uint64_t created = monotonic_ns() - before;
    // A fresh real-time clock reads at least one second (1000000 us). The upper bound allows for
    // the time spent creating it plus 1 ms.
    EXPECT_GE(us, 1000000u);
    EXPECT_LE(us, 1000000u + created / 1000 + 1000);
    EXPECT_GE(media_clock_millisecond(c), 1000u);
    EXPECT_GE(media_clock_90khz(c), 90000u);
    // A real-time clock's native unit is the nanosecond.
    EXPECT_EQ(media_clock_native_clock_frequency(c), 1000000000u);
    EXPECT_FALSE(media_clock_asynchronous_mode(c));

    // Elapsed clock time matches CLOCK_MONOTONIC within the 0.5 ms refresh step.
    const uint64_t t0 = monotonic_ns();
    const uint64_t c0 = media_clock_microsecond(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t c1 = media_clock_microsecond(c);
    const uint64_t t1 = monotonic_ns();
    // Signed, so that a clock running backwards shows up as a negative value rather than a huge
    // wrapped one.
    const int64_t clock_elapsed = int64_t(c1 - c0);
    const int64_t real_elapsed = int64_t(t1 - t0) / 1000;
    // The 600 us margin covers the 0.5 ms refresh step plus a little slack, both above real time
    // and below the 50 ms slept.
    EXPECT_LE(clock_elapsed, real_elapsed + 600);
    EXPECT_GE(clock_elapsed, 50000 - 600);
    // The views agree up to truncation.
    const uint64_t native = media_clock_native_clock_value(c);
    // The native value is in nanoseconds, so dividing by 1000 gives microseconds. The 1 ms
    // tolerance allows for a refresh between the two reads.
    EXPECT_NEAR(double(media_clock_microsecond(c)), double(native) / 1000.0, 1000.0);
    const uint64_t raw = media_clock_high_resolution_real_time_clock(c);
    // Read after t1, so a raw value on the same monotonic base can't be smaller.
    EXPECT_GE(raw, t1);
    EXPECT_EQ(media_clock_high_resolution_real_time_clock_frequency(c), 1000000000u);
}

TEST(MediaClock, NtpMatchesTheWallClock)
{
    media_clock_t* c = get_default_media_clock();
    // 64-bit NTP time: the upper 32 bits are seconds and the lower 32 bits a fraction of 2^32.
    auto seconds = [](uint64_t ntp) { return double(ntp >> 32) + double(ntp & 0xFFFFFFFFu) / 4294967296.0; };
    // date's reading lies between the two clock readings that bracket it, within 10 ms.
    const uint64_t before = media_clock_ntp(c);
    FILE* p = popen("date +%s.%N", "r");
    ASSERT_NE(p, nullptr);
    char buffer[64] = {};
    ASSERT_NE(fgets(buffer, sizeof(buffer), p), nullptr);
    pclose(p);
    const uint64_t after = media_clock_ntp(c);
    // 2208988800 is the number of seconds from the NTP epoch (1900) to the Unix epoch (1970), so
    // date's reading becomes NTP seconds.
    const double date_seconds = strtod(buffer, nullptr) + 2208988800.0;
    EXPECT_GE(date_seconds, seconds(before) - 0.010) << buffer;
    EXPECT_LE(date_seconds, seconds(after) + 0.010) << buffer;
    EXPECT_NEAR(media_clock_ntp_to_ms(c, media_clock_ms_to_ntp(c, 1000.0)), 1000.0, 1e-6);
    // One millisecond is 2^32/1000 = 4294967.296 NTP units, truncated to 4294967.
    EXPECT_EQ(media_clock_ms_to_ntp(c, 1.0), 4294967);
}

TEST(MediaClock, NoRefreshThreadsReadWhatOthersWrote)
{
    media_clock_t* c = media_clock_create(zq_media_get_default_block_allocator(), 2400, 0);
    uint64_t refreshes = 0;
    uint64_t window_ms = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    std::thread worker([&] {
        // Marks this thread so its reads don't refresh the clock. Any refresh counted in the
        // window must then come from the clock thread.
        media_thread_info_create()->no_clock_refresh = true;
        const uint64_t t0 = monotonic_ns();
        const uint64_t r0 = __atomic_load_n(&c->refreshes, __ATOMIC_RELAXED);
        first = media_clock_microsecond(c);
        // Read for 30 ms: only the clock thread (every 5 ms) may refresh meanwhile.
        while (monotonic_ns() - t0 < 30000000u)
            last = media_clock_microsecond(c);
        refreshes = __atomic_load_n(&c->refreshes, __ATOMIC_RELAXED) - r0;
        window_ms = (monotonic_ns() - t0) / 1000000u;
    });
    worker.join();
    // For example, a 30 ms window allows 30/5 + 2 = 8 refreshes.
    EXPECT_LE(refreshes, window_ms / 5 + 2);
    EXPECT_GE(first, 1000000u);
    EXPECT_GE(last, first);
}

TEST(MediaClock, AsynchronousViewsTable)
{
    struct Case
    {
        uint64_t advance;
        uint64_t us;
        uint64_t ms;
        uint64_t ticks;
    };
    // Advances add up: 0, 999, 1000 and 1001000 us. At 999 us the millisecond view is 0 and the 90
    // kHz view is 999*90/1000 = 89.91, truncated to 89. At 1001000 us it is 90090.
    const Case cases[] = {{0, 0, 0, 0}, {999, 999, 0, 89}, {1, 1000, 1, 90}, {1000000, 1001000, 1001, 90090}};
    media_clock_t* c = async_clock();
    EXPECT_TRUE(media_clock_asynchronous_mode(c));
    EXPECT_EQ(media_clock_native_clock_frequency(c), 1000000u);
    for (const Case& k : cases) {
        media_clock_asynchronous_mode_advance(c, k.advance);
        EXPECT_EQ(media_clock_microsecond(c), k.us);
        EXPECT_EQ(media_clock_millisecond(c), k.ms);
        EXPECT_EQ(media_clock_90khz(c), k.ticks);
        // On this clock the NTP view equals the millisecond view converted to NTP.
        EXPECT_EQ(media_clock_ntp(c), uint64_t(zq_ms_to_ntp(double(k.ms))));
    }
    // Sleeping 0 ms on a non-real-time clock returns at once.
    media_clock_sleep(c, 0);
}

TEST(MediaClock, CallbackOrderTable)
{
    // Each row: advance by 'advance' us, then the callbacks that must have run so far.
    media_clock_t* c = async_clock();
    g_order.clear();
    static const char a[] = "a", b[] = "b", d[] = "d", e[] = "e";
    // Registered out of order: b at 100, a at 50, d at 100 and e at 300. Each context pointer is
    // also the name that record logs.
    media_clock_register_callback(c, 100, const_cast<char*>(b), record, "b");
    media_clock_register_callback(c, 50, const_cast<char*>(a), record, "a");
    media_clock_register_callback(c, 100, const_cast<char*>(d), record, "d");
    media_clock_register_callback(c, 300, const_cast<char*>(e), record, "e");
    struct Row
    {
        uint64_t advance;
        std::vector<std::string> ran;
    };
    // The rows bring the clock to 50, 51, 100, 101 and 1101 us in turn.
    const Row rows[] = {
        {50, {}},                          // due exactly now: not yet
        {1, {"a@50"}},                     // strictly later
        {49, {"a@50"}},                    // 100 is now
        {1, {"a@50", "b@100", "d@100"}},   // equal due times in registration order
        {1000, {"a@50", "b@100", "d@100", "e@300"}},
    };
    for (const Row& r : rows) {
        media_clock_asynchronous_mode_advance(c, r.advance);
        EXPECT_EQ(g_order, r.ran) << r.advance;
    }
    // All four callbacks have already run, and processing now returns false.
    EXPECT_FALSE(media_clock_process_callbacks(c));
}

TEST(MediaClock, CancelledCallbacksNeverRun)
{
    media_clock_t* c = async_clock();
    g_order.clear();
    static const char keep[] = "keep", drop[] = "drop";
    media_clock_register_callback(c, 10, const_cast<char*>(drop), record, "drop");
    media_clock_register_callback(c, 20, const_cast<char*>(keep), record, "keep");
    media_clock_register_callback(c, 30, const_cast<char*>(drop), record, "drop");
    // Both "drop" entries share this context, and cancelling by it removes both. The cancels
    // counter still rises by one for the single call.
    media_clock_callback_cancel(c, const_cast<char*>(drop));
    media_clock_asynchronous_mode_advance(c, 100);
    EXPECT_EQ(g_order, std::vector<std::string>{"keep@20"});
    EXPECT_EQ(c->cancels, 1u);
}

TEST(MediaClock, RealTimeThreadRunsDueCallbacks)
{
    media_clock_t* c = media_clock_create(zq_media_get_default_block_allocator(), 2400, 0);
    static std::atomic<int> calls{0};
    calls = 0;
    const uint64_t now = media_clock_microsecond(c);
    // Due 20 ms from now. No advance is made, so only the clock thread can run it.
    media_clock_register_callback(c, now + 20000, nullptr, [](void*, uint64_t) { calls++; }, "rt");
    // The 20 s deadline only stops a hang. The loop normally ends after about 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(calls.load(), 1);
    // The callback must not run before its due time on this clock.
    EXPECT_GE(media_clock_microsecond(c), now + 20000);
}

// With no callback the clock thread sleeps (it refreshes the views about
// once a second, not every few milliseconds), and a callback registered
// meanwhile wakes it: it runs when due, long before that second is over.
TEST(MediaClock, IdleThreadSleepsUntilACallbackIsRegistered)
{
    media_clock_t* c = media_clock_create(zq_media_get_default_block_allocator(), 2400, 0);
    // Gives the new clock thread time to settle into its idle state.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nobody reads the clock here, so only its own thread refreshes it.
    const uint64_t before = __atomic_load_n(&c->refreshes, __ATOMIC_RELAXED);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Idle refreshes come about once a second, so 500 ms should see at most 3.
    EXPECT_LE(__atomic_load_n(&c->refreshes, __ATOMIC_RELAXED) - before, 3u);

    static std::atomic<uint64_t> ran_at{0};
    ran_at = 0;
    const uint64_t now = media_clock_microsecond(c);
    const uint64_t registered = monotonic_ns();
    media_clock_register_callback(c, now + 20000, nullptr, [](void*, uint64_t) { ran_at = monotonic_ns(); }, "wake");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ran_at.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(ran_at.load(), 0u);
    // 19 ms rather than 20 allows for the clock's coarser step between reading now and
    // registering.
    EXPECT_GE(ran_at.load() - registered, 19000000u);
    // Not left to the next idle refresh, a second after the last one.
    EXPECT_LT(ran_at.load() - registered, 500000000u);
}

TEST(MediaClock, SleepOnAsynchronousClockWaitsForAdvances)
{
    media_clock_t* c = async_clock();
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        // On an asynchronous clock, sleeping 5 ms waits for 5000 us of advances. The four advances
        // below give only 4000.
        media_clock_sleep(c, 5);
        done = true;
    });
    for (int i = 0; i < 4; i++)
        media_clock_asynchronous_mode_advance(c, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Thirty real milliseconds pass without ending the sleep, so only advances count.
    EXPECT_FALSE(done.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        // Keeps advancing until the sleeper sees its 5000 us.
        media_clock_asynchronous_mode_advance(c, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST(MediaClock, SpedUpClockRunsFaster)
{
    // A last argument of 4 makes the clock run four times as fast as real time.
    media_clock_t* c = media_clock_create(zq_media_get_default_block_allocator(), 2400, 4);
    const uint64_t t0 = monotonic_ns();
    const uint64_t c0 = media_clock_microsecond(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const uint64_t c1 = media_clock_microsecond(c);
    const uint64_t real_us = (monotonic_ns() - t0) / 1000;
    // 40 ms of sleep gives at least 4 * 40000 us, less 1 ms of slack. The upper bound uses the
    // measured real time.
    EXPECT_GE(c1 - c0, 4 * 40000u - 1000);
    EXPECT_LE(c1 - c0, 4 * real_us + 1000);
}
