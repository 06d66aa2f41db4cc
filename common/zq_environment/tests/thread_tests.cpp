/*
 * Checks how the environment starts threads and names them, plus its start and finish counters,
 * thread self ids, thread-local storage, sleep and yield. ThreadProbe is the common started
 * thread: it records the argument it got and its kernel id, posts ready, then blocks on release so
 * the caller can read its /proc name while it lives. After releasing a probe, each caller waits
 * for zq_thread_num_finished to move before the probe, and the semaphores inside it, go away.
 * Expected kernel names show the 15-character limit and the file-and-line name used when no name
 * is given.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <sched.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/zq_environment/tests/environment_test_support.h"
#include "common/zq_environment/zq_environment.h"

namespace {

// A started thread reports its kernel id, then stays alive until released so
// that its /proc entry can be read.
struct ThreadProbe {
    // Both semaphores start empty: the probe posts ready, the caller posts release; the destructor
    // frees them, so the probe thread must be finished by then.
    ZqNativeSemaphore* ready = zq_native_semaphore_create(0);
    ZqNativeSemaphore* release = zq_native_semaphore_create(0);
    // Atomic because the probe thread writes it while the caller may read it.
    std::atomic<pid_t> tid{0};
    void* arg_seen = nullptr;

    ~ThreadProbe()
    {
        zq_native_semaphore_destroy(ready);
        zq_native_semaphore_destroy(release);
    }

    static void run(void* arg)
    {
        ThreadProbe* probe = static_cast<ThreadProbe*>(arg);
        // Lets the caller check that the argument reached the thread unchanged.
        probe->arg_seen = arg;
        probe->tid = current_tid();
        zq_native_semaphore_post(probe->ready);
        // Blocking here keeps the thread, and so its /proc entry, alive until the caller posts
        // release.
        zq_native_semaphore_wait(probe->release);
    }
};

// Starts a probe thread and returns its kernel name.
std::string name_of_started_thread(bool set_name, const char* name, const char* file, int line)
{
    ThreadProbe probe;
    // Sampled before the start; the polling loop below ends once this counter moves or 30 s pass.
    const uint32_t finished_before = zq_thread_num_finished;
    EXPECT_TRUE(zq_native_thread_start(ThreadProbe::run, &probe, set_name, name, file, line, __func__));
    EXPECT_TRUE(zq_native_semaphore_timed_wait(probe.ready, 30000));
    EXPECT_EQ(probe.arg_seen, &probe);
    // Read while the probe is still blocked on release, so its id still names a live thread.
    std::string comm = thread_comm(probe.tid);
    zq_native_semaphore_post(probe.release);
    // The probe must be gone before its semaphores are destroyed.
    const uint64_t start = zq_native_clock_value();
    while (zq_thread_num_finished == finished_before && elapsed_ms_since(start) < 30000)
        zq_sleep(1);
    EXPECT_NE(zq_thread_num_finished, finished_before);
    return comm;
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { ensure_multithreading(); }
};

TEST_F(ThreadTest, KernelNameFollowsRequestedName)
{
    struct Case {
        const char* name;
        const char* file;
        int line;
        const char* expected;
    };
    // The cases show the kernel name cut to 15 characters, with a null name replaced by file:line:
    // "common/crash_handler/crash_handler.cpp:24" cut to 15 gives "common/crash_ha", the absolute
    // and relative paths are first cut back to their "common/" part, "/elsewhere/t.cpp:7" has none
    // and becomes "/elsewhere/t.cp", and a null file leaves ":3".
    const Case cases[] = {
        {"ZQ Timer", "x.cpp", 1, "ZQ Timer"},
        {"exactly15chars_", "x.cpp", 1, "exactly15chars_"},
        {"a name longer than fifteen", "x.cpp", 1, "a name longer t"},
        {"", "x.cpp", 1, ""},
        {nullptr, "common/crash_handler/crash_handler.cpp", 24, "common/crash_ha"},
        {nullptr, "/srv/checkout/common/crash_handler/crash_handler.cpp", 24, "common/crash_ha"},
        {nullptr, "../../common/crash_handler/crash_handler.cpp", 24, "common/crash_ha"},
        {nullptr, "/elsewhere/t.cpp", 7, "/elsewhere/t.cp"},
        {nullptr, "t.cpp", 7, "t.cpp:7"},
        {nullptr, nullptr, 3, ":3"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name != nullptr ? tc.name : "(null name)");
        EXPECT_EQ(name_of_started_thread(true, tc.name, tc.file, tc.line), tc.expected);
    }
}

TEST_F(ThreadTest, UnnamedThreadsKeepProcessName)
{
    // With set_name false the requested name is not applied and the thread keeps the name it
    // inherits from the process.
    EXPECT_EQ(name_of_started_thread(false, "ignored name", "x.cpp", 1), process_comm());
}

TEST_F(ThreadTest, StartImplUsesNamedThreadsSetting)
{
    const bool saved = zq_environment_use_named_threads;
    ThreadProbe probe;
    // Switched off only around the start call; the test expects the naming to be decided by the
    // time the start returns.
    zq_environment_use_named_threads = false;
    const uint32_t started_before = zq_thread_num_started;
    ASSERT_TRUE(zq_thread_start_impl(ThreadProbe::run, &probe, "not applied", __FILE__, __LINE__, __func__));
    zq_environment_use_named_threads = saved;
    ASSERT_TRUE(zq_native_semaphore_timed_wait(probe.ready, 30000));
    EXPECT_EQ(thread_comm(probe.tid), process_comm());
    // At least one rather than exactly one, because the counter is process-wide.
    EXPECT_GE(zq_thread_num_started - started_before, 1u);
    const uint32_t finished_before = zq_thread_num_finished;
    zq_native_semaphore_post(probe.release);
    const uint64_t start = zq_native_clock_value();
    // The probe must finish before it goes out of scope and destroys its semaphores.
    while (zq_thread_num_finished == finished_before && elapsed_ms_since(start) < 30000)
        zq_sleep(1);
}

TEST_F(ThreadTest, StartOutputLineWhenSwitchedOn)
{
    ThreadProbe probe;
    // Switched off right after the start so that only this start's line is captured; a null name
    // shows as "unnamed thread" followed by file:line and the caller.
    zq_thread_start_output_enabled = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(zq_thread_start_impl(ThreadProbe::run, &probe, nullptr, "f.cpp", 12, "starter"));
    zq_thread_start_output_enabled = false;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread start: unnamed thread:f.cpp:12 (starter)\n");
    ASSERT_TRUE(zq_native_semaphore_timed_wait(probe.ready, 30000));
    const uint32_t finished_before = zq_thread_num_finished;
    zq_native_semaphore_post(probe.release);
    const uint64_t start = zq_native_clock_value();
    while (zq_thread_num_finished == finished_before && elapsed_ms_since(start) < 30000)
        zq_sleep(1);
}

TEST_F(ThreadTest, StartFailsCleanlyWithoutRuntimeAllocatorOrFunction)
{
    MemoryAllocator* saved = zq_environment_memory_allocator;
    // Without the runtime allocator the start must return false; its stderr message is captured
    // and dropped, and the null argument is never used because no thread runs.
    zq_environment_memory_allocator = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zq_thread_start_impl(ThreadProbe::run, nullptr, "x", __FILE__, __LINE__, __func__));
    testing::internal::GetCapturedStderr();
    zq_environment_memory_allocator = saved;
    // A null thread function fails even with the allocator back in place.
    EXPECT_FALSE(zq_thread_start_impl(nullptr, nullptr, "x", __FILE__, __LINE__, __func__));
}

TEST_F(ThreadTest, SelfIdentifiesTheCallingThread)
{
    struct Seen {
        uint64_t id = 0;
        ZqNativeSemaphore* done = zq_native_semaphore_create(0);
    } seen;
    // The captureless lambda converts to the plain function pointer that the start call takes.
    ASSERT_TRUE(zq_thread_start_impl(
        [](void* arg) {
            Seen* s = static_cast<Seen*>(arg);
            s->id = zq_native_thread_get_self();
            zq_native_semaphore_post(s->done);
        },
        &seen, "self", __FILE__, __LINE__, __func__));
    ASSERT_TRUE(zq_native_semaphore_timed_wait(seen.done, 30000));
    // On this thread the self id equals the pthread id widened to 64 bits, and the started thread
    // saw a different one.
    EXPECT_EQ(zq_native_thread_get_self(), (uint64_t)pthread_self());
    EXPECT_NE(seen.id, zq_native_thread_get_self());
    zq_sleep(10);  // let the thread leave the semaphore before destroying it
    zq_native_semaphore_destroy(seen.done);
}

TEST_F(ThreadTest, ThreadLocalValuesArePerThread)
{
    // A new key reads null until this thread sets it.
    const uint32_t key = zq_thread_local_storage_key_create();
    EXPECT_EQ(zq_thread_local_storage_get_value(key), nullptr);
    int here = 0;
    EXPECT_TRUE(zq_thread_local_storage_set_value(key, &here));
    EXPECT_EQ(zq_thread_local_storage_get_value(key), &here);

    struct Other {
        uint32_t key;
        // Seeded non-null so that reading null proves the other thread starts with its own empty
        // slot.
        void* seen_before = reinterpret_cast<void*>(1);
        void* seen_after = nullptr;
        int mine = 0;
        ZqNativeSemaphore* done = zq_native_semaphore_create(0);
    } other;
    other.key = key;
    ASSERT_TRUE(zq_thread_start_impl(
        [](void* arg) {
            Other* o = static_cast<Other*>(arg);
            o->seen_before = zq_thread_local_storage_get_value(o->key);
            zq_thread_local_storage_set_value(o->key, &o->mine);
            o->seen_after = zq_thread_local_storage_get_value(o->key);
            zq_native_semaphore_post(o->done);
        },
        &other, "tls", __FILE__, __LINE__, __func__));
    ASSERT_TRUE(zq_native_semaphore_timed_wait(other.done, 30000));
    EXPECT_EQ(other.seen_before, nullptr);
    EXPECT_EQ(other.seen_after, &other.mine);
    // The other thread's set did not change this thread's value.
    EXPECT_EQ(zq_thread_local_storage_get_value(key), &here);
    zq_sleep(10);
    zq_native_semaphore_destroy(other.done);
    // Destroyed only after the other thread has posted done and had time to leave.
    zq_thread_local_storage_key_destroy(key);
}

TEST_F(ThreadTest, SleepSplitsSecondsAndMilliseconds)
{
    // Never shorter than asked; and about as long as the C++ library's sleep
    // of the same time: a second counted twice, or milliseconds taken for
    // seconds, would be far longer.
    for (uint32_t ms : {0u, 30u, 1000u, 1030u}) {
        // 0 checks that a zero sleep returns; 1000 and 1030 cross a whole second, so 1030 has to
        // be split into 1 s and 30 ms.
        SCOPED_TRACE(ms);
        const uint64_t start = zq_native_clock_value();
        zq_sleep(ms);
        EXPECT_GE(elapsed_ms_since(start), ms);
        EXPECT_TRUE(takes_about_as_long_as_a_sleep(ms, 300, [&] { zq_sleep(ms); }));
    }
}

// Two threads on one processor that yield after every step hand the processor
// to each other: the steps interleave. Were zq_yield to return without giving
// up the processor, one thread would finish all its steps within one time slice.
TEST_F(ThreadTest, YieldHandsTheProcessorToAnotherThread)
{
    // Both threads are pinned to the processor the test runs on, so only yielding lets the other
    // one run.
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    constexpr int kSteps = 2000;
    std::atomic<int> ready{0};
    std::atomic<int> last{-1};
    std::atomic<int> handovers{0};
    // Each thread writes only its own slot; both are read after the joins.
    bool pinned[2] = {false, false};
    auto run = [&](int me) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pinned[me] = sched_setaffinity(0, sizeof(set), &set) == 0;
        ready++;
        // Yields until both threads are pinned and ready, so the counted steps start together.
        while (ready.load() < 2)
            zq_yield();
        for (int i = 0; i < kSteps; i++) {
            // exchange returns the previous stepper, so a change of owner counts as one handover;
            // strict alternation gives one per step, 4000 in all, while each thread finishing in
            // one slice gives about 2.
            if (last.exchange(me) != me)
                handovers++;
            zq_yield();
        }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    // Checked after the joins so that both threads are always joined, even when pinning failed.
    ASSERT_TRUE(pinned[0] && pinned[1]);
    // Perfect alternation gives 2 * kSteps; other processes on a loaded
    // processor only lower it a little.
    EXPECT_GT(handovers.load(), kSteps / 2);
}

}  // namespace
