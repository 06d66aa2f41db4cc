#include "common/zq_timer/zq_timer.h"

#include "common/zq_environment/zq_environment_memory_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace {

class TimerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
    }
};

const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TimerEnvironment);

ZqEnvironmentMemoryAllocator g_allocator;

// A service that is torn down at the end of each test.
struct Service
{
    ZqTimerSystem* service = ZqTimerSystem::Create(&g_allocator);
    std::vector<ZqTimer*> timers;
    ZqTimer* make()
    {
        ZqTimer* t = service->createTimer();
        timers.push_back(t);
        return t;
    }
    ~Service()
    {
        for (ZqTimer* t : timers)
            t->Destroy();
        service->Destroy();
    }
};

// Every wait allows for a loaded machine: it ends as soon as the condition
// holds, so the generous limit costs nothing when all is well.
constexpr uint64_t kGenerousMs = 20000;

void wait_until(const std::function<bool()>& done, uint64_t limit_ms = kGenerousMs)
{
    const uint64_t end = zq_timer_now() + limit_ms;
    while (!done() && zq_timer_now() < end)
        zq_sleep(1);
}

// How late a plain thread wakes from sleeping to a given time, measured in
// the same run and under the same load as the timers beside it.
class WakeBaseline
{
public:
    explicit WakeBaseline(uint32_t step_ms) : m_step(step_ms)
    {
        m_thread = std::thread([this] {
            uint32_t n = 0;
            while (!m_stop) {
                const uint64_t target = zq_timer_now() + (m_step != 0 ? m_step : 1 + n++ % 10);
                const uint64_t before = zq_timer_now();
                zq_sleep(uint32_t(target - before));
                const uint64_t now = zq_timer_now();
                m_lateness.push_back(now - target);
                m_gaps.push_back(now - m_last);
                m_last = now;
            }
        });
    }
    ~WakeBaseline() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The value below which the given share of the measurements lie.
    uint64_t latenessAt(double share) { return at(m_lateness, share); }
    uint64_t gapAt(double share)
    {
        // The first gap counts from construction, not from a wake-up.
        return m_gaps.size() < 2 ? 0 : at(std::vector<uint64_t>(m_gaps.begin() + 1, m_gaps.end()), share);
    }

private:
    static uint64_t at(std::vector<uint64_t> values, double share)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, size_t(double(values.size()) * share))];
    }
    uint32_t m_step;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    uint64_t m_last = zq_timer_now();
    std::vector<uint64_t> m_lateness;
    std::vector<uint64_t> m_gaps;
};

// Records when it fired, and in which order relative to other probes.
struct Probe
{
    std::atomic<uint64_t> fired_at{0};
    std::atomic<int> fire_count{0};
    std::atomic<int>* order_counter = nullptr;
    int order = -1;
    static void fire(void* argument)
    {
        Probe* p = static_cast<Probe*>(argument);
        if (p->fire_count.fetch_add(1) == 0)
            p->fired_at = zq_timer_now();
        if (p->order_counter)
            p->order = p->order_counter->fetch_add(1);
    }
};

} // namespace

TEST(ZqTimerClock, CountsMillisecondsFromInit)
{
    // Bracketed by the system's monotonic clock: however long the sleep really
    // took, the millisecond clock must have counted the same time.
    const auto outer_start = std::chrono::steady_clock::now();
    const uint64_t a = zq_timer_now();
    zq_sleep(20);
    const uint64_t b = zq_timer_now();
    const auto outer = std::chrono::steady_clock::now() - outer_start;
    EXPECT_GE(b - a, 20u);
    EXPECT_LE(b - a, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(outer).count()) + 1);
    zq_timer_init(); // a second call keeps the zero
    EXPECT_GE(zq_timer_now(), b);
}

TEST(ZqTimerClock, FormatTimeDuration)
{
    struct Case
    {
        int64_t ms;
        int d, h, m, s, milli;
    } cases[] = {
        {86400000 + 3600000 + 60000 + 1000 + 1, 1, 1, 1, 1, 1},
        {0, 0, 0, 0, 0, 0},
        {86399999, 0, 23, 59, 59, 999},
        {3 * 86400000LL + 7, 3, 0, 0, 0, 7},
        {-61001, 0, 0, -1, -1, -1},
    };
    for (const Case& c : cases) {
        int d, h, m, s, milli;
        zq_timer_format_time_duration(c.ms, d, h, m, s, milli);
        EXPECT_EQ(d, c.d) << c.ms;
        EXPECT_EQ(h, c.h) << c.ms;
        EXPECT_EQ(m, c.m) << c.ms;
        EXPECT_EQ(s, c.s) << c.ms;
        EXPECT_EQ(milli, c.milli) << c.ms;
    }
}

TEST(ZqRealTimeTest, GeneratorsAndConversions)
{
    ZqRealTime t;
    ZqRealTime::generateWithMillisecondsSinceEpoch(1500, t);
    EXPECT_EQ(t.m_seconds, 1);
    EXPECT_EQ(t.m_milliseconds, 500u);
    EXPECT_EQ(t.m_nanoseconds, 0u);

    ZqRealTime::generateWithSecondsSinceEpoch(1583072703, t);
    EXPECT_EQ(t.m_milliseconds, 0u);
    tm utc;
    ASSERT_TRUE(t.getTimestampUTC(utc));
    EXPECT_EQ(utc.tm_year, 120);
    EXPECT_EQ(utc.tm_mon, 2);
    EXPECT_EQ(utc.tm_mday, 1);
    EXPECT_EQ(utc.tm_hour, 14);
    EXPECT_EQ(utc.tm_min, 25);
    EXPECT_EQ(utc.tm_sec, 3);

    uint32_t ntp_seconds = 0, fraction = 0;
    t.m_nanoseconds = 500000000;
    t.getTimestampNTP(ntp_seconds, fraction);
    EXPECT_EQ(ntp_seconds, 1583072703u + 2208988800u);
    EXPECT_EQ(fraction, 0x80000000u);

    // A conversion that fails leaves the output alone.
    ZqRealTime::generateWithSecondsSinceEpoch(INT64_MAX, t);
    tm untouched{};
    untouched.tm_year = 42;
    EXPECT_FALSE(t.getTimestampUTC(untouched));
    EXPECT_FALSE(t.getTimestampLocal(untouched));
    EXPECT_EQ(untouched.tm_year, 42);
}

TEST(ZqRealTimeTest, GenerateAgreesWithTheSystemClock)
{
    // time() reads the coarse clock, which may still show the last second
    // just after the precise one has moved on: the bounds read the precise one.
    auto now = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    for (int i = 0; i < 1000; ++i) {
        const time_t before = now();
        ZqRealTime t;
        ZqRealTime::generate(t);
        const time_t after = now();
        ASSERT_GE(t.m_seconds, int64_t(before));
        ASSERT_LE(t.m_seconds, int64_t(after));
        ASSERT_LT(t.m_nanoseconds, 1000000000u);
        ASSERT_EQ(t.m_milliseconds, t.m_nanoseconds / 1000000u);
    }
}

TEST(ZqRealTimeTest, ConsoleLogTimestamp)
{
    setenv("TZ", "UTC", 1);
    tzset();
    ZqRealTime t;
    ZqRealTime::generateWithMillisecondsSinceEpoch(1583072703007ull, t);
    char buffer[64];
    t.printConsoleLogTimestamp(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "142503.007");
    unsetenv("TZ");
    tzset();
}

TEST(ZqRealTimeDeathTest, ConsoleLogTimestampNeeds64Bytes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZqRealTime t;
    char buffer[63];
    EXPECT_DEATH(t.printConsoleLogTimestamp(buffer, sizeof(buffer)), "time_buffer_len >= 64");
}

TEST(ZqTimerService, ThreadIsNamed)
{
    Service s;
    ASSERT_NE(s.service, nullptr);
    bool found = false;
    const uint64_t end = zq_timer_now() + kGenerousMs;
    while (!found && zq_timer_now() < end) {
        DIR* dir = opendir("/proc/self/task");
        ASSERT_NE(dir, nullptr);
        while (dirent* entry = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "ZQ Timer")
                found = true;
        }
        closedir(dir);
        if (!found)
            zq_sleep(1);
    }
    EXPECT_TRUE(found);
}

TEST(ZqTimerService, ThousandsFromSeveralThreadsFireOnTimeAndNeverEarly)
{
    Service s;
    const int kThreads = 4;
    const int kPerThread = 1000;
    std::vector<Probe> probes(kThreads * kPerThread);
    std::vector<uint64_t> expiry(probes.size());
    std::vector<ZqTimer*> timers(probes.size());
    for (size_t i = 0; i < probes.size(); ++i)
        timers[i] = s.make();

    WakeBaseline baseline(0);
    std::vector<std::thread> arming;
    for (int t = 0; t < kThreads; ++t) {
        arming.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const size_t k = size_t(t * kPerThread + i);
                // Spread over 10..300 ms so that arming and firing overlap.
                expiry[k] = zq_timer_now() + 10 + (k * 7919) % 290;
                timers[k]->set(expiry[k], Probe::fire, &probes[k]);
            }
        });
    }
    for (auto& th : arming)
        th.join();
    wait_until([&] {
        return std::all_of(probes.begin(), probes.end(), [](const Probe& p) { return p.fire_count > 0; });
    });
    baseline.stop();

    std::vector<uint64_t> lateness;
    for (size_t k = 0; k < probes.size(); ++k) {
        ASSERT_EQ(probes[k].fire_count, 1) << k;
        ASSERT_GE(probes[k].fired_at, expiry[k]) << "timer " << k << " fired early";
        lateness.push_back(probes[k].fired_at - expiry[k]);
    }
    // The service must keep timers within a few milliseconds of what a plain
    // sleeping thread manages under the same load; a lost wake-up would leave
    // timers to a later pass, far behind.
    std::sort(lateness.begin(), lateness.end());
    EXPECT_LE(lateness[lateness.size() / 2], baseline.latenessAt(0.5) + 5) << "median lateness";
    EXPECT_LE(lateness[lateness.size() * 9 / 10], baseline.latenessAt(0.9) + 15) << "lateness of the latest 10 %";
    EXPECT_LE(lateness.back(), baseline.latenessAt(1.0) + 250) << "worst lateness";
}

TEST(ZqTimerService, PastExpiryFiresAtOnceEvenWhileTheThreadSleepsLong)
{
    Service s;
    Probe idle_probe, probe;
    ZqTimer* idle = s.make();
    idle->set(zq_timer_now() + 50000, Probe::fire, &idle_probe); // thread sleeps ~50 s
    zq_sleep(5);
    ZqTimer* t = s.make();
    const uint64_t start = zq_timer_now();
    t->set(start - 5, Probe::fire, &probe);
    // A lost wake-up would leave it until the idle timer, 50 s away, far
    // beyond the wait.
    wait_until([&] { return probe.fire_count > 0; });
    EXPECT_EQ(probe.fire_count, 1);
    EXPECT_LT(zq_timer_now() - start, 50000u - 5);
    EXPECT_EQ(idle_probe.fire_count, 0);
}

TEST(ZqTimerService, ArmingDuringAPassOnAListAlreadyWalkedIsNotLost)
{
    Service s;
    std::vector<ZqTimer*> timers;
    for (int i = 0; i < 16; ++i)
        timers.push_back(s.make()); // timer i sits on list i
    struct Gate
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        static void hold(void* argument)
        {
            Gate* gate = static_cast<Gate*>(argument);
            gate->entered = true;
            for (int i = 0; i < 500 && !gate->release; ++i)
                zq_sleep(1);
        }
    } gate;
    // The service thread is inside a pass, in the callback of the last list.
    timers[15]->set(zq_timer_now(), Gate::hold, &gate);
    wait_until([&] { return gate.entered.load(); });
    ASSERT_TRUE(gate.entered);
    // List 3 was walked already in this pass, and the new time is later than the time
    // the thread last slept to: only a wake-up request kept across the pass catches it.
    Probe probe;
    const uint64_t expiry = zq_timer_now() + 20;
    timers[3]->set(expiry, Probe::fire, &probe);
    gate.release = true;
    wait_until([&] { return probe.fire_count > 0; });
    ASSERT_EQ(probe.fire_count, 1) << "the timer was left to the 60 s idle wake-up";
    EXPECT_GE(probe.fired_at, expiry);
}

TEST(ZqTimerService, PeriodicReArmedBeforeALaterSuccessorKeepsItsPeriod)
{
    Service s;
    std::vector<ZqTimer*> timers;
    for (int i = 0; i < 17; ++i)
        timers.push_back(s.make()); // 0 and 16 share list 0
    struct Recorder
    {
        std::atomic<int> count{0};
        uint64_t times[8] = {};
        static void fire(void* argument)
        {
            Recorder* r = static_cast<Recorder*>(argument);
            const int n = r->count.fetch_add(1);
            if (n < 8)
                r->times[n] = zq_timer_now();
        }
    } recorder;
    Probe later;
    const uint64_t base = zq_timer_now() + 10;
    // After its first call the periodic timer goes back in before the later timer, at which
    // the walk of the list stops: the sleep must still end at the periodic timer's time.
    timers[16]->set(base + 60000, Probe::fire, &later);
    timers[0]->setGeneric(base, 20, Recorder::fire, &recorder);
    wait_until([&] { return recorder.count >= 3; });
    timers[0]->clear();
    timers[16]->clear();
    // Without the fix each period would wait for the later timer, a minute away.
    ASSERT_GE(recorder.count, 3);
    EXPECT_LT(recorder.times[2] - recorder.times[0], 60000u);
    EXPECT_EQ(later.fire_count, 0);
}

TEST(ZqTimerService, PeriodicReArmsFromThePass)
{
    Service s;
    struct Periodic
    {
        std::atomic<int> count{0};
        uint64_t times[64] = {};
        static void fire(void* argument)
        {
            Periodic* p = static_cast<Periodic*>(argument);
            const int n = p->count.fetch_add(1);
            if (n < 64)
                p->times[n] = zq_timer_now();
        }
    } periodic;
    ZqTimer* t = s.make();
    WakeBaseline baseline(20);
    t->setPeriodic(20, Periodic::fire, &periodic);
    uint64_t expiry = 0;
    EXPECT_TRUE(t->getExpiryTime(&expiry));
    wait_until([&] { return periodic.count >= 6; });
    t->clear();
    baseline.stop();
    const int fired = periodic.count;
    ASSERT_GE(fired, 6);
    std::vector<uint64_t> gaps;
    for (int i = 1; i < std::min(fired, 64); ++i) {
        // Each period counts from its pass, and a callback runs a little after its
        // pass started (longer when the machine is loaded), so two callbacks may
        // stand closer than the period; a timer that caught up on a late pass
        // would fire twice at once.
        EXPECT_GE(periodic.times[i] - periodic.times[i - 1], 5u) << i;
        gaps.push_back(periodic.times[i] - periodic.times[i - 1]);
    }
    // Compared with a thread that sleeps 20 ms at a time beside it: a timer
    // that re-armed from the wrong time would stretch every period.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LE(gaps[gaps.size() / 2], baseline.gapAt(0.5) + 10);
    zq_sleep(50);
    EXPECT_EQ(periodic.count, fired) << "a cleared periodic timer fired again";
    EXPECT_FALSE(t->getExpiryTime(nullptr));
}

TEST(ZqTimerService, LatePassDelaysThePeriodFromThatPass)
{
    Service s;
    // Timers 0 and 16 share a list: the slow one-shot runs first and makes the
    // periodic timer's pass 30 ms late.
    std::vector<ZqTimer*> timers;
    for (int i = 0; i < 17; ++i)
        timers.push_back(s.make());
    struct Recorder
    {
        std::atomic<int> count{0};
        uint64_t times[4] = {};
        static void fire(void* argument)
        {
            Recorder* r = static_cast<Recorder*>(argument);
            const int n = r->count.fetch_add(1);
            if (n < 4)
                r->times[n] = zq_timer_now();
        }
        std::atomic<uint64_t> slow_started{0};
        static void slow(void* argument)
        {
            static_cast<Recorder*>(argument)->slow_started = zq_timer_now();
            zq_sleep(30);
        }
    } recorder;
    const uint64_t base = zq_timer_now();
    timers[0]->set(base + 20, Recorder::slow, &recorder);
    timers[16]->setGeneric(base + 25, 100, Recorder::fire, &recorder);
    wait_until([&] { return recorder.count >= 2; });
    timers[16]->clear();
    ASSERT_GE(recorder.count, 2);
    EXPECT_GE(recorder.times[0], base + 49);
    const uint64_t slow_started = recorder.slow_started;
    if (slow_started >= base + 25)
        GTEST_SKIP() << "machine too slow for this test: the first pass already held the periodic timer";
    // The periodic timer ran in the next pass, at least 30 ms after the slow one
    // started, and its period counts from that pass, not from its nominal expiry.
    EXPECT_GE(recorder.times[1], slow_started + 130);
}

TEST(ZqTimerService, SameListFiresInExpiryThenArmingOrder)
{
    Service s;
    std::vector<ZqTimer*> timers;
    for (int i = 0; i < 64; ++i)
        timers.push_back(s.make());
    // 0, 16, 32 and 48 share one list.
    std::atomic<int> order{0};
    Probe a, b, c, d;
    for (Probe* p : {&a, &b, &c, &d})
        p->order_counter = &order;
    // Far enough ahead that all the arming is done before the first expiry.
    const uint64_t base = zq_timer_now() + 1000;
    timers[0]->set(base + 10, Probe::fire, &a);
    timers[16]->set(base + 20, Probe::fire, &b);
    timers[32]->set(base + 30, Probe::fire, &c);
    timers[48]->set(base + 30, Probe::fire, &d);
    // Re-arming between its neighbours keeps b's place; moving a past b and c reorders it.
    timers[16]->set(base + 15, Probe::fire, &b);
    timers[0]->set(base + 30, Probe::fire, &a);
    ASSERT_LT(zq_timer_now(), base + 10) << "arming took a second";
    wait_until([&] { return order == 4; });
    EXPECT_EQ(b.order, 0);
    EXPECT_EQ(c.order, 1);
    EXPECT_EQ(d.order, 2);
    EXPECT_EQ(a.order, 3);
}

TEST(ZqTimerService, ClearedFromAnotherThreadNeverFires)
{
    Service s;
    const int kCount = 500;
    std::vector<Probe> probes(kCount);
    std::vector<ZqTimer*> timers;
    for (int i = 0; i < kCount; ++i)
        timers.push_back(s.make());
    const uint64_t due = zq_timer_now() + 1000;
    for (int i = 0; i < kCount; ++i)
        timers[i]->set(due + i % 20, Probe::fire, &probes[i]);
    std::thread clearer([&] {
        for (int i = 0; i < kCount; i += 2)
            timers[i]->clear();
    });
    clearer.join();
    ASSERT_LT(zq_timer_now(), due) << "clearing took a second";
    wait_until([&] { return probes[kCount - 1].fire_count > 0; });
    zq_sleep(30);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(probes[i].fire_count, i % 2 == 0 ? 0 : 1) << i;
        EXPECT_FALSE(timers[i]->getExpiryTime(nullptr)) << i;
    }
}

TEST(ZqTimerService, GetExpiryTime)
{
    Service s;
    Probe probe;
    ZqTimer* t = s.make();
    uint64_t expiry = 0;
    EXPECT_FALSE(t->getExpiryTime(&expiry));
    const uint64_t when = zq_timer_now() + 10000;
    t->set(when, Probe::fire, &probe);
    EXPECT_TRUE(t->getExpiryTime(&expiry));
    EXPECT_EQ(expiry, when);
    t->clear();
    EXPECT_FALSE(t->getExpiryTime(&expiry));
    t->set(zq_timer_now() + 5, Probe::fire, &probe);
    wait_until([&] { return probe.fire_count > 0; });
    EXPECT_FALSE(t->getExpiryTime(&expiry)) << "a fired one-shot is unarmed";
}

TEST(ZqTimerService, DestroyWaitsForARunningCallback)
{
    Service s;
    struct Slow
    {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        static void fire(void* argument)
        {
            Slow* slow = static_cast<Slow*>(argument);
            slow->started = true;
            zq_sleep(80);
            slow->finished = true;
        }
    } slow;
    ZqTimer* t = s.service->createTimer();
    t->set(zq_timer_now(), Slow::fire, &slow);
    wait_until([&] { return slow.started.load(); });
    ASSERT_TRUE(slow.started);
    std::thread destroyer([&] { t->Destroy(); });
    destroyer.join();
    EXPECT_TRUE(slow.finished);
}

TEST(ZqTimerService, DestroyWithTimersStillCountedWarns)
{
    ZqTimerSystem* service = ZqTimerSystem::Create(&g_allocator);
    ASSERT_NE(service, nullptr);
    ZqTimer* t = service->createTimer();
    ASSERT_NE(t, nullptr);
    t->Destroy();
    ZqTimer* kept = service->createTimer();
    testing::internal::CaptureStderr();
    // The timer is unarmed, so the last pass finds empty lists; only the count is off.
    service->Destroy();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: ZqTimerSystem::Destroy() with m_num_associated_timers=1\n");
    zq_sleep(20);
    // The service is gone; the leftover timer's memory belongs to the allocator.
    g_allocator.releaseDynamic(kept);
}
