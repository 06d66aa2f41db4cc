/*
 * Exercises the debugging mutex layer: lock-order inversion reports across threads, recursive and
 * foreign lock and unlock attempts, lock status under each debug mode, the watchdog fed with a
 * supplied time, lock-state tables, tracing, signature checks, destroy rules, enumeration and
 * record reuse. It also covers process death on an inversion when configured, a helgrind
 * cross-check and behaviour at process exit. The fixture turns on full tracking with inversions
 * only reported, starts the supplied time at 0, and destroys every mutex from make() afterwards,
 * which must succeed. on_thread runs each body to completion on a fresh thread, so lock orders
 * from several threads are recorded one after another without racing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/text_utils/text_writer.h"
#include "common/zq_environment/tests/environment_test_support.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "zq_test_paths.h"

namespace {

// Upper-case hex without padding, as reports print a mutex id after its name.
std::string hex(uint32_t value)
{
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%X", value);
    return buffer;
}

// Thread ids are printed as eight upper-case hex digits of their low 32 bits.
std::string thread_hex(ZqThreadId thread)
{
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%08X", uint32_t(thread));
    return buffer;
}

// file:line, as the enumeration test writes a breadcrumb place.
std::string place(const char* file, uint32_t line)
{
    return std::string(file) + ":" + std::to_string(line);
}

// Each test picks its debug mode; mutexes made here are destroyed at the end.
class ZqMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_multithreading();
        // The first argument turns on full tracking, the second lightweight tracking; full is on
        // here and lightweight off.
        zq_environment_initialise_mutex_debug(true, false);
        zq_mutex_debug_deadlock_detection_set(true);
        // false: a detected inversion is only reported; the death test switches this to true.
        zq_mutex_debug_deadlock_detection_configure_behaviour(false);
        // Time 0 lets each watchdog test set its own timeline.
        zq_mutex_supply_current_time(0);
    }
    void TearDown() override
    {
        // Each destroy must succeed, so a test that leaves one of these mutexes locked fails here.
        for (ZqMutex* m : m_mutexes)
            EXPECT_TRUE(zq_mutex_destroy(m, __FILE__, __LINE__));
        // Some tests change the debug mode, so full tracking is put back for the next test.
        zq_environment_initialise_mutex_debug(true, false);
    }
    ZqMutex* make(const char* name)
    {
        ZqMutex* m = zq_mutex_create(name, "creator.cpp", 7);
        EXPECT_NE(m, nullptr);
        m_mutexes.push_back(m);
        return m;
    }
    static uint32_t active_records()
    {
        uint32_t n = 0;
        // Counts lock records by counting callback calls; the user pointer is the counter.
        zq_mutex_lock_enumerate(
            [](void* user, void*, const char*, uint32_t, const char*, uint32_t, const char*, uint32_t, uint32_t,
               uint64_t, bool, uint64_t, const char*, uint32_t) { ++*static_cast<uint32_t*>(user); },
            &n);
        return n;
    }
    std::vector<ZqMutex*> m_mutexes;
};

// Runs fn on its own thread and waits for it.
template <typename F>
void on_thread(F fn)
{
    // The join means all the thread's locks and unlocks are finished before the caller goes on.
    std::thread t(fn);
    t.join();
}

} // namespace

TEST_F(ZqMutexTest, LockOrderInversionBetweenTwoThreadsIsReportedBeforeBlocking)
{
    ZqMutex* a = make("A");
    ZqMutex* b = make("B");
    on_thread([&] {
        zq_mutex_lock(a, "t1.cpp", 10);
        zq_mutex_lock(b, "t1.cpp", 11);
        zq_mutex_unlock(b, "t1.cpp", 12);
        zq_mutex_unlock(a, "t1.cpp", 13);
    });
    testing::internal::CaptureStderr();
    // Reported at the inner lock in this thread, together with its earlier lock and the first
    // thread's A-then-B records.
    on_thread([&] {
        zq_mutex_lock(b, "t2.cpp", 20);
        zq_mutex_lock(a, "t2.cpp", 21);
        zq_mutex_unlock(a, "t2.cpp", 22);
        zq_mutex_unlock(b, "t2.cpp", 23);
    });
    const std::string expected = "potential mutex deadlock detected at t2.cpp:21:\n"
                                 "  earlier lock at t2.cpp:20\n"
                                 "  conflicts with:\n"
                                 "  A:" + hex(a->m_id) + " locked at t1.cpp:10\n"
                                 "  B:" + hex(b->m_id) + " locked at t1.cpp:11\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

    // Both orders are now recorded, each once: the first order is reported again too.
    testing::internal::CaptureStderr();
    on_thread([&] {
        zq_mutex_lock(a, "t3.cpp", 30);
        zq_mutex_lock(b, "t3.cpp", 31);
        zq_mutex_unlock(b, "t3.cpp", 32);
        zq_mutex_unlock(a, "t3.cpp", 33);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "potential mutex deadlock detected at t3.cpp:31:\n"
              "  earlier lock at t3.cpp:30\n"
              "  conflicts with:\n"
              "  B:" + hex(b->m_id) + " locked at t2.cpp:20\n"
              "  A:" + hex(a->m_id) + " locked at t2.cpp:21\n");
    // An order record goes on the m_as_first list of the mutex taken second, so one each means the
    // A-then-B run in t3 added no second copy.
    EXPECT_EQ(a->m_as_first.getLength(), 1u);
    EXPECT_EQ(b->m_as_first.getLength(), 1u);
}

TEST_F(ZqMutexTest, InversionIsReportedEvenWhenItWouldBlockForEver)
{
    ZqMutex* a = make("A");
    ZqMutex* b = make("B");
    on_thread([&] {
        zq_mutex_lock(a, "x.cpp", 1);
        zq_mutex_lock(b, "x.cpp", 2);
        zq_mutex_unlock(b, "x.cpp", 3);
        zq_mutex_unlock(a, "x.cpp", 4);
    });
    // The real deadlock: this thread holds A while another holds B and asks for A.
    zq_mutex_lock(a, "main.cpp", 1);
    testing::internal::CaptureStderr();
    std::thread other([&] {
        zq_mutex_lock(b, "other.cpp", 1);
        zq_mutex_lock(a, "other.cpp", 2); // blocks until this thread lets A go
        zq_mutex_unlock(a, "other.cpp", 3);
        zq_mutex_unlock(b, "other.cpp", 4);
    });
    // The other thread's order record (A after B) is made right after its report,
    // before it waits; its locker record on A comes before the report, so waiting
    // on that one could read stderr too early on a loaded machine.
    while (a->m_as_first.getLength() < 1)
        zq_sleep(1);
    // rfind at 0 checks that the captured text starts with the report.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("potential mutex deadlock detected at other.cpp:2:\n  earlier lock at other.cpp:1\n", 0), 0u)
        << err;
    // Releasing A lets the other thread finish, so the join returns.
    zq_mutex_unlock(a, "main.cpp", 2);
    other.join();
}

TEST_F(ZqMutexTest, NonNestedMutexesAreLeftOutOfInversionReports)
{
    ZqMutex* a = make("A");
    ZqMutex* b = make("B");
    on_thread([&] {
        zq_mutex_lock(a, "t1.cpp", 1);
        zq_mutex_lock(b, "t1.cpp", 2);
        zq_mutex_unlock(b, "t1.cpp", 3);
        zq_mutex_unlock(a, "t1.cpp", 4);
    });
    // Set directly here; the out-of-order unlock test shows the layer setting it. With B marked,
    // reversing the order of A and B is not reported.
    b->m_non_nested = true;
    testing::internal::CaptureStderr();
    on_thread([&] {
        zq_mutex_lock(b, "t2.cpp", 1);
        zq_mutex_lock(a, "t2.cpp", 2);
        zq_mutex_unlock(a, "t2.cpp", 3);
        zq_mutex_unlock(b, "t2.cpp", 4);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ZqMutexTest, SwitchingDetectionOffForgetsThePairs)
{
    ZqMutex* a = make("A");
    ZqMutex* b = make("B");
    auto in_order = [](ZqMutex* first, ZqMutex* second) {
        on_thread([&] {
            zq_mutex_lock(first, "o.cpp", 1);
            zq_mutex_lock(second, "o.cpp", 2);
            zq_mutex_unlock(second, "o.cpp", 3);
            zq_mutex_unlock(first, "o.cpp", 4);
        });
    };
    in_order(a, b);
    // Switching off succeeds while debug is on and clears the recorded pairs on both mutexes.
    EXPECT_TRUE(zq_mutex_debug_deadlock_detection_set(false));
    EXPECT_FALSE(zq_mutex_debug_deadlock_detection_query());
    EXPECT_EQ(b->m_as_first.getLength(), 0u);
    EXPECT_EQ(a->m_as_other.getLength(), 0u);
    EXPECT_TRUE(zq_mutex_debug_deadlock_detection_set(true));
    testing::internal::CaptureStderr();
    in_order(b, a); // records (A, B) afresh; nothing to conflict with
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // The B-then-A order recorded just before now conflicts with A then B.
    in_order(a, b);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("potential mutex deadlock"), std::string::npos);

    // With all debug off, detection cannot be switched on and the call returns false.
    zq_environment_initialise_mutex_debug(false, false);
    EXPECT_FALSE(zq_mutex_debug_deadlock_detection_set(true));
    EXPECT_FALSE(zq_mutex_debug_enabled());
    zq_environment_initialise_mutex_debug(true, false);
    EXPECT_TRUE(zq_mutex_debug_enabled());
}

TEST_F(ZqMutexTest, RecursiveLockIsReportedAndAFailedTrylockLeavesNoRecord)
{
    ZqMutex* a = make("A");
    zq_mutex_lock(a, "r.cpp", 1);
    // Sampled after the first lock, so the differences cover only the trylock.
    const uint32_t locks = zq_mutex_num_lock_operations;
    const uint32_t unlocks = zq_mutex_num_unlock_operations;
    testing::internal::CaptureStderr();
    // A trylock by the holder is reported as recursive on stderr and fails instead of taking the
    // lock again.
    EXPECT_FALSE(zq_mutex_trylock(a, "r.cpp", 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "recursive mutex lock of \"A:" + hex(a->m_id) +
                                                          "\" (\"creator.cpp\", line 7)\n"
                                                          "  first = \"r.cpp\" line 1\n"
                                                          "  second = \"r.cpp\" line 2\n");
    // Whatever the trylock counted as locks is matched by unlocks, leaving only the first lock's
    // record.
    EXPECT_EQ(zq_mutex_num_lock_operations - locks, zq_mutex_num_unlock_operations - unlocks);
    EXPECT_EQ(active_records(), 1u);
    EXPECT_EQ(a->m_lockers.getLength(), 1u);
    EXPECT_TRUE(zq_mutex_unlock(a, "r.cpp", 3));
    EXPECT_EQ(active_records(), 0u);
}

TEST_F(ZqMutexTest, TrylockHeldElsewhereFailsWithoutARecord)
{
    ZqMutex* a = make("A");
    zq_mutex_lock(a, "h.cpp", 1);
    const uint32_t locks = zq_mutex_num_lock_operations;
    const uint32_t unlocks = zq_mutex_num_unlock_operations;
    const uint32_t recorded = zq_mutex_num_locks_recorded;
    const uint32_t unrecorded = zq_mutex_num_locks_unrecorded;
    // The contended trylock counts one lock and one unlock operation, and any record it made is
    // taken back.
    on_thread([&] { EXPECT_FALSE(zq_mutex_trylock(a, "t.cpp", 1)); });
    EXPECT_EQ(zq_mutex_num_lock_operations - locks, 1u);
    EXPECT_EQ(zq_mutex_num_unlock_operations - unlocks, 1u);
    EXPECT_EQ(zq_mutex_num_locks_recorded - recorded, zq_mutex_num_locks_unrecorded - unrecorded);
    EXPECT_EQ(active_records(), 1u);
    zq_mutex_unlock(a, "h.cpp", 2);
    on_thread([&] {
        EXPECT_TRUE(zq_mutex_trylock(a, "t.cpp", 2));
        // Locked because this thread holds it under full tracking.
        EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_Locked);
        EXPECT_TRUE(zq_mutex_unlock(a, "t.cpp", 3));
    });
}

TEST_F(ZqMutexTest, UnlockOutOfNestingOrderIsReportedOnce)
{
    ZqMutex* a = make("A");
    ZqMutex* b = make("B");
    auto sequence = [&] {
        zq_mutex_lock(a, "n.cpp", 1);
        zq_mutex_lock(b, "n.cpp", 2);
        // A is unlocked while B, taken after it, is still held.
        zq_mutex_unlock(a, "n.cpp", 3);
        zq_mutex_unlock(b, "n.cpp", 4);
    };
    testing::internal::CaptureStdout();
    sequence();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mutex \"A:" + hex(a->m_id) +
                                                          "\" unlock at n.cpp:3; not most recent lock\n"
                                                          "  also have \"B:" + hex(b->m_id) + "\" at n.cpp:2\n");
    // The mutex left held (B) is marked non-nested, not the one unlocked; once marked, the same
    // sequence prints nothing, so the report appears once.
    EXPECT_TRUE(b->m_non_nested);
    EXPECT_FALSE(a->m_non_nested);
    testing::internal::CaptureStdout();
    sequence();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(active_records(), 0u);
}

TEST_F(ZqMutexTest, UnlockByANonHolderIsRefusedAndTheHolderKeepsTheLock)
{
    ZqMutex* a = make("A");
    zq_mutex_lock(a, "holder.cpp", 1);
    testing::internal::CaptureStderr();
    on_thread([&] {
        EXPECT_FALSE(zq_mutex_unlock(a, "thief.cpp", 9));
        // Status is judged for the calling thread: this thread holds no record of A, so it reads
        // DefinitelyNotLocked although main holds it.
        EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_DefinitelyNotLocked);
        // Fails because main still holds the lock.
        EXPECT_FALSE(zq_mutex_trylock(a, "thief.cpp", 10));
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unknown mutex preUnlock at thief.cpp:9\nmutex unlock failure at thief.cpp:9\n");
    EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_Locked);
    EXPECT_TRUE(zq_mutex_unlock(a, "holder.cpp", 2));
    EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_DefinitelyNotLocked);

    // A second unlock by the former holder is refused as well.
    testing::internal::CaptureStderr();
    // The holder no longer has a record of A, so the same refusal and messages follow.
    EXPECT_FALSE(zq_mutex_unlock(a, "holder.cpp", 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unknown mutex preUnlock at holder.cpp:3\nmutex unlock failure at holder.cpp:3\n");
}

TEST_F(ZqMutexTest, StatusTellsOnlyUnderFullTracking)
{
    ZqMutex* a = make("A");
    zq_mutex_lock(a, "s.cpp", 1);
    // Under full tracking the holder's own status is Locked, and after unlocking it is
    // DefinitelyNotLocked.
    EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_Locked);
    zq_mutex_unlock(a, "s.cpp", 2);
    zq_environment_initialise_mutex_debug(true, true); // full wins
    EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_DefinitelyNotLocked);
    zq_environment_initialise_mutex_debug(false, true);
    zq_mutex_lock(a, "s.cpp", 3);
    // Lightweight tracking cannot tell, even for the holder.
    EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_CannotTell);
    zq_mutex_unlock(a, "s.cpp", 4);
    zq_environment_initialise_mutex_debug(false, false);
    EXPECT_EQ(zq_mutex_get_status(a), ZqMutexStatus_CannotTell);
}

TEST_F(ZqMutexTest, WatchdogUsesTheSuppliedTime)
{
    ZqMutex* a = make("A");
    // With nothing locked the check is false for any time.
    EXPECT_FALSE(zq_mutex_any_locked_since(UINT64_MAX, 0));
    zq_mutex_supply_current_time(7000);
    zq_mutex_lock(a, "w.cpp", 5);
    zq_mutex_supply_current_time(9000);
    testing::internal::CaptureStdout();
    // The first argument is the time a lock must be older than: taken at 7000, it counts for 7001
    // but not for 7000; a second argument of 0 prints nothing.
    EXPECT_TRUE(zq_mutex_any_locked_since(7001, 0));
    EXPECT_FALSE(zq_mutex_any_locked_since(7000, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    // The second argument chooses which locks are printed: those taken before it, so 8000 prints
    // the lock taken at 7000.
    EXPECT_TRUE(zq_mutex_any_locked_since(8000, 8000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mutex \"A:" + hex(a->m_id) + "\" long lock by w.cpp:5\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zq_mutex_any_locked_since(7000, 7000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    zq_mutex_unlock(a, "w.cpp", 6);
    EXPECT_FALSE(zq_mutex_any_locked_since(UINT64_MAX, UINT64_MAX));
}

TEST_F(ZqMutexTest, LockHeldTooLongShowsInTheWatchdogAndTheTable)
{
    ZqMutex* a = make("slow");
    ZqMutex* b = make("queue");
    zq_mutex_supply_current_time(1000);
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    ZqThreadId holder_id = 0;
    std::thread holder([&] {
        holder_id = zq_native_thread_get_self();
        zq_mutex_lock(a, "worker.cpp", 40);
        // The breadcrumb records a later place inside the held section, shown in the table as "at
        // worker.cpp:44".
        zq_mutex_breadcrumb(a, "worker.cpp", 44);
        holding = true;
        while (!release)
            zq_sleep(1);
        zq_mutex_unlock(a, "worker.cpp", 50);
    });
    while (!holding)
        zq_sleep(1);
    // Main's lock of queue is taken at 4000.
    zq_mutex_supply_current_time(4000);
    zq_mutex_lock(b, "main.cpp", 60);
    // A waiter for the held mutex shows without the locked note.
    std::thread waiter([&] {
        zq_mutex_lock(a, "waiter.cpp", 70);
        zq_mutex_unlock(a, "waiter.cpp", 71);
    });
    // Two records on slow: the holder's lock and the waiter's lock still in progress.
    while (a->m_lockers.getLength() < 2)
        zq_sleep(1);
    // At 6000 the holder has held slow for 5000 ms and main has held queue for 2000 ms, the times
    // in the table rows.
    zq_mutex_supply_current_time(6000);

    // The main loop's check: anything held for more than 3 s?
    testing::internal::CaptureStdout();
    // Only slow, taken at 1000, is older than 3000; queue was taken at 4000 and the waiter holds
    // nothing yet.
    EXPECT_TRUE(zq_mutex_any_locked_since(6000 - 3000, 6000 - 3000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mutex \"slow:" + hex(a->m_id) + "\" long lock by worker.cpp:40\n");

    char text[2048];
    TextBuffer<char> out(text, sizeof(text));
    // With these arguments the call writes the per-thread table; with the two flags swapped it
    // writes the per-record list checked below.
    zq_mutex_write_lock_state(&out, false, true);
    const ZqThreadId main_id = zq_native_thread_get_self();
    // A row is the thread id, name:id and the locked time with the breadcrumb, followed by the
    // lock place on an indented line.
    std::string holder_rows = thread_hex(holder_id) + " slow:" + hex(a->m_id) +
                              " (locked for 5000ms, at worker.cpp:44)\n         worker.cpp:40\n";
    std::string main_rows = thread_hex(main_id) + " queue:" + hex(b->m_id) + " (locked for 2000ms)\n         main.cpp:60\n";
    // Thread ids sort the rows; the waiter's id is unknown, so find it by its place.
    const std::string table = text;
    EXPECT_EQ(table.rfind("Thread   mutex / location\n", 0), 0u) << table;
    EXPECT_NE(table.find(holder_rows), std::string::npos) << table;
    EXPECT_NE(table.find(main_rows), std::string::npos) << table;
    EXPECT_NE(table.find(" slow:" + hex(a->m_id) + "\n         waiter.cpp:70\n"), std::string::npos) << table;
    // Rows sort by thread id, so the holder comes first exactly when its id is smaller.
    EXPECT_EQ((holder_id < main_id), table.find(holder_rows) < table.find(main_rows)) << table;

    char listed[1024];
    TextBuffer<char> records(listed, sizeof(listed));
    zq_mutex_write_lock_state(&records, true, false);
    EXPECT_NE(std::string(listed).find("mutex \"slow:" + hex(a->m_id) + "\":\n  locked by worker.cpp:40\n"),
              std::string::npos);
    EXPECT_NE(std::string(listed).find("mutex \"slow:" + hex(a->m_id) + "\":\n  lock in progress at waiter.cpp:70\n"),
              std::string::npos);

    zq_mutex_unlock(b, "main.cpp", 61);
    release = true;
    holder.join();
    waiter.join();
    EXPECT_FALSE(zq_mutex_any_locked_since(UINT64_MAX, 0));
}

TEST_F(ZqMutexTest, LockTableListsAtMost50Records)
{
    std::vector<ZqMutex*> many;
    // Sixty locks held, more than the table lists.
    for (int i = 0; i < 60; ++i)
        many.push_back(make("many"));
    for (ZqMutex* m : many)
        zq_mutex_lock(m, "t.cpp", 1);
    // Static so 16 KB is not put on the stack.
    static char text[16384];
    TextBuffer<char> out(text, sizeof(text));
    zq_mutex_write_lock_state(&out, false, true);
    const std::string table = text;
    size_t rows = 0;
    for (size_t at = table.find("t.cpp:1\n"); at != std::string::npos; at = table.find("t.cpp:1\n", at + 1))
        ++rows;
    // Rows are counted by their lock place: 60 locks held, 50 listed.
    EXPECT_EQ(rows, 50u);
    // Lock order within the thread: the first mutex comes first.
    EXPECT_LT(table.find(" many:" + hex(many[0]->m_id) + " "), table.find(" many:" + hex(many[1]->m_id) + " "));
    for (auto it = many.rbegin(); it != many.rend(); ++it)
        zq_mutex_unlock(*it, "t.cpp", 2);
    char empty[64];
    TextBuffer<char> none(empty, sizeof(empty));
    // With nothing held both parts write nothing, leaving an empty string.
    zq_mutex_write_lock_state(&none, true, true);
    EXPECT_STREQ(empty, "");
}

TEST_F(ZqMutexTest, LightweightModeReportsOnlyTheOldestLock)
{
    zq_environment_initialise_mutex_debug(false, true);
    ZqMutex* a = make("first");
    ZqMutex* b = make("second");
    // Made outside make(), with no creation file, and destroyed at the end by hand.
    ZqMutex* c = zq_mutex_create("anonymous", nullptr, 0);
    zq_mutex_supply_current_time(100);
    zq_mutex_lock(a, nullptr, 0);
    zq_mutex_supply_current_time(200);
    zq_mutex_lock(b, "b.cpp", 2);
    testing::internal::CaptureStdout();
    // Only the oldest lock is reported; a was locked with no place, so the line falls back to
    // "long lock..." plus its creation place.
    EXPECT_TRUE(zq_mutex_any_locked_since(101, 1000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mutex \"first:" + hex(a->m_id) + "\" long lock... (created at creator.cpp:7)\n");
    zq_mutex_unlock(a, "a.cpp", 3);
    testing::internal::CaptureStdout();
    // With a unlocked the oldest is b, taken at 200, so the check is true for 201 and false for
    // 200.
    EXPECT_TRUE(zq_mutex_any_locked_since(201, 1000));
    EXPECT_FALSE(zq_mutex_any_locked_since(200, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mutex \"second:" + hex(b->m_id) + "\" long lock by b.cpp:2\n");
    zq_mutex_unlock(b, "b.cpp", 4);
    zq_mutex_lock(c, nullptr, 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zq_mutex_any_locked_since(1000, 1000));
    // c has neither a lock place nor a creation file, so the line is the bare "long lock...".
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mutex \"anonymous:" + hex(c->m_id) + "\" long lock...\n");
    zq_mutex_unlock(c, nullptr, 0);
    EXPECT_FALSE(zq_mutex_any_locked_since(UINT64_MAX, 0));
    EXPECT_TRUE(zq_mutex_destroy(c, __FILE__, __LINE__));
}

TEST_F(ZqMutexTest, EveryModeExcludesAndCountsBalanced)
{
    // None, lightweight and full tracking in turn must each keep mutual exclusion.
    const bool modes[][2] = {{false, false}, {false, true}, {true, false}};
    for (const auto& mode : modes) {
        zq_environment_initialise_mutex_debug(mode[0], mode[1]);
        ZqMutex* m = make("counter");
        const uint32_t locks = zq_mutex_num_lock_operations;
        const uint32_t unlocks = zq_mutex_num_unlock_operations;
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    if (i % 3 == 0) {
                        // One iteration in three tries trylock first and falls back to a blocking
                        // lock, mixing failed trylocks with locks.
                        if (!zq_mutex_trylock(m, "c.cpp", 1))
                            zq_mutex_lock(m, "c.cpp", 2);
                    } else {
                        zq_mutex_lock(m, "c.cpp", 3);
                    }
                    // Guarded only by the mutex, so the total reaches 4 * 2000 = 8000 only if
                    // exclusion holds.
                    ++counter;
                    EXPECT_TRUE(zq_mutex_unlock(m, "c.cpp", 4));
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(counter, 8000) << mode[0] << mode[1];
        EXPECT_EQ(zq_mutex_num_lock_operations - locks, zq_mutex_num_unlock_operations - unlocks);
        EXPECT_EQ(active_records(), 0u);
        EXPECT_EQ(m->m_lock_count, 0u);
    }
}

TEST_F(ZqMutexTest, TracingWritesEachStep)
{
    ZqMutex* a = make("traced");
    // With tracing on, every step of lock and unlock prints a line on stdout prefixed with the
    // thread id.
    zq_mutex_set_tracing(a, true);
    const std::string t = thread_hex(zq_native_thread_get_self());
    const std::string id = "\"traced:" + hex(a->m_id) + "\"";
    testing::internal::CaptureStdout();
    zq_mutex_lock(a, "tr.cpp", 1);
    zq_mutex_unlock(a, "tr.cpp", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), t + ": mutex lock of " + id + " attempted at tr.cpp:1\n" + t +
                                                          ": mutex lock of " + id + " acquired by tr.cpp:1\n" + t +
                                                          ": mutex " + id + " unlock started at tr.cpp:2\n" + t +
                                                          ": mutex " + id + " unlock complete at tr.cpp:2\n");
}

TEST_F(ZqMutexTest, CorruptSignatureIsReportedAndWorkGoesOn)
{
    ZqMutex* a = make("A");
    // With the end signature overwritten, each check before and after lock and before unlock
    // reports on stderr, and lock and unlock still take place.
    a->m_end_signature = 0xdeadbeef;
    const std::string t = thread_hex(zq_native_thread_get_self());
    testing::internal::CaptureStderr();
    zq_mutex_lock(a, "sig.cpp", 3);
    EXPECT_TRUE(zq_mutex_unlock(a, "sig.cpp", 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mutex pre-lock with invalid end signature DEADBEEF (thread " + t + ", \"sig.cpp\", line 3)\n"
              "mutex post-lock with invalid end signature DEADBEEF (thread " + t + ", \"sig.cpp\", line 3)\n"
              "mutex pre-unlock with invalid end signature DEADBEEF (thread " + t + ", \"sig.cpp\", line 4)\n");
    // Put back before TearDown destroys the mutex.
    a->m_end_signature = ZqMutex::SIGNATURE_VALID;
}

TEST_F(ZqMutexTest, DestroyOfAHeldMutexIsRefusedAndReported)
{
    // In every mode destroying a mutex held by another thread fails; only full tracking names the
    // holder's thread and lock place.
    const bool modes[][2] = {{true, false}, {false, true}, {false, false}};
    for (const auto& mode : modes) {
        zq_environment_initialise_mutex_debug(mode[0], mode[1]);
        // Made outside make() so each round destroys its own mutex.
        ZqMutex* a = zq_mutex_create("held", "creator.cpp", 7);
        ASSERT_NE(a, nullptr);
        const uint32_t destroyed = zq_mutex_num_destroyed;
        std::atomic<bool> holding{false};
        std::atomic<bool> release{false};
        ZqThreadId holder_id = 0;
        std::thread holder([&] {
            holder_id = zq_native_thread_get_self();
            zq_mutex_lock(a, "holder.cpp", 3);
            holding = true;
            while (!release)
                zq_sleep(1);
            EXPECT_TRUE(zq_mutex_unlock(a, "holder.cpp", 4));
        });
        while (!holding)
            zq_sleep(1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(zq_mutex_destroy(a, "d.cpp", 9));
        const std::string err = testing::internal::GetCapturedStderr();
        if (mode[0])
            EXPECT_EQ(err, "mutex destroy when locked for \"held:" + hex(a->m_id) + "\" (thread " + thread_hex(holder_id) +
                               ", \"creator.cpp\", line 7)\n  locked by \"holder.cpp\", line 3, thread " +
                               thread_hex(holder_id) + "\nmutex destroy failure at d.cpp:9\n");
        else
            EXPECT_EQ(err, "mutex destroy when locked for \"held:" + hex(a->m_id) +
                               "\" (\"creator.cpp\", line 7)\nmutex destroy failure at d.cpp:9\n");
        // The destroyed counter moves only when a destroy succeeds.
        EXPECT_EQ(zq_mutex_num_destroyed, destroyed);
        // Nothing was lost: the holder still unlocks normally and the mutex then goes.
        release = true;
        holder.join();
        EXPECT_TRUE(zq_mutex_destroy(a, "d.cpp", 10));
        EXPECT_EQ(zq_mutex_num_destroyed, destroyed + 1);
    }
}

TEST_F(ZqMutexTest, DestroyDropsTheOrderRecordsOfBothSides)
{
    ZqMutex* a = make("A");
    // Made by hand so it can be destroyed in the middle of the test.
    ZqMutex* b = zq_mutex_create("B", "creator.cpp", 8);
    zq_mutex_lock(a, "o.cpp", 1);
    zq_mutex_lock(b, "o.cpp", 2);
    zq_mutex_unlock(b, "o.cpp", 3);
    zq_mutex_unlock(a, "o.cpp", 4);
    // Locking A then B puts the pair on B's m_as_first and A's m_as_other; destroying B removes
    // both.
    EXPECT_EQ(b->m_as_first.getLength(), 1u);
    EXPECT_EQ(a->m_as_other.getLength(), 1u);
    EXPECT_TRUE(zq_mutex_destroy(b, "o.cpp", 5));
    EXPECT_EQ(a->m_as_other.getLength(), 0u);
    // A null mutex is refused.
    EXPECT_FALSE(zq_mutex_destroy(nullptr, "o.cpp", 6));
}

TEST_F(ZqMutexTest, EnumerateAllInCreationOrder)
{
    ZqMutex* a = make("one");
    ZqMutex* b = make("two");
    zq_mutex_breadcrumb(b, "bc.cpp", 3);
    std::vector<std::string> seen;
    // Other mutexes can exist in the process, so only the last two, made by this test, are
    // checked.
    zq_mutex_enumerate_all(
        [](void* user, const char* name, uint32_t, const char* file, uint32_t line, bool, bool, const char* bfile,
           uint32_t bline, uint32_t count, uint64_t) {
            std::string row = std::string(name) + "@" + file + ":" + std::to_string(line) + " " +
                              (bfile ? place(bfile, bline) : "-") + " " + std::to_string(count);
            static_cast<std::vector<std::string>*>(user)->push_back(row);
        },
        &seen);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "one@creator.cpp:7 - 0");
    EXPECT_EQ(seen[seen.size() - 1], "two@creator.cpp:7 bc.cpp:3 0");
    // Ids grow in creation order.
    EXPECT_LT(a->m_id, b->m_id);
}

TEST_F(ZqMutexTest, ManyThreadsInOneOrderReportNothingAndRecycleRecords)
{
    ZqMutex* outer = make("outer");
    ZqMutex* inner = make("inner");
    // Both streams are captured so that any report on either fails the test.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                zq_mutex_lock(outer, "m.cpp", 1);
                zq_mutex_lock(inner, "m.cpp", 2);
                zq_mutex_unlock(inner, "m.cpp", 3);
                zq_mutex_unlock(outer, "m.cpp", 4);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(active_records(), 0u);
    // Eight thousand locks in all: a free list of at most 64 shows that records were reused rather
    // than kept one per lock.
    EXPECT_LE(zq_environment_mutex_locker_free_list.getLength(), 64u) << "records are not being recycled";
}

using ZqMutexDeathTest = ZqMutexTest;

TEST_F(ZqMutexDeathTest, InversionEndsTheProcessWhenConfigured)
{
    // The threadsafe style runs the death statement in a fresh run of the binary, which matters
    // once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZqMutex* a = make("A");
    ZqMutex* b = make("B");
    // Records the A-then-B order in this thread.
    zq_mutex_lock(a, "d.cpp", 1);
    zq_mutex_lock(b, "d.cpp", 2);
    zq_mutex_unlock(b, "d.cpp", 3);
    zq_mutex_unlock(a, "d.cpp", 4);
    // From here a detected inversion ends the process with this assertion text.
    zq_mutex_debug_deadlock_detection_configure_behaviour(true);
    EXPECT_DEATH(
        {
            zq_mutex_lock(b, "d.cpp", 5);
            zq_mutex_lock(a, "d.cpp", 6);
        },
        "num_potential_deadlocks_detected == 0");
    // Put back for the tests that follow in this process.
    zq_mutex_debug_deadlock_detection_configure_behaviour(false);
}

// Cross-check with an independent detector: valgrind's helgrind must name the same pair of
// native locks as an inverted lock order. Valgrind cannot run sanitizer builds, so the
// scenario is a small program of its own, built from the sources without sanitizers.
TEST(ZqMutexHelgrind, AgreesOnTheInvertedPair)
{
    // Fails rather than skips when valgrind is not installed.
    ASSERT_EQ(system("valgrind --version >/dev/null 2>&1"), 0) << "valgrind is not installed";
    // ZQ_HELGRIND_SCENARIO comes from zq_test_paths.h; stderr is merged so helgrind's reports are
    // read with the program's own output.
    const std::string command =
        std::string("valgrind --tool=helgrind --quiet ") + ZQ_HELGRIND_SCENARIO + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, got);
    // Needs both the scenario and valgrind to exit with status 0.
    EXPECT_EQ(pclose(pipe), 0) << output;
    ASSERT_NE(output.find("scenario done"), std::string::npos) << output;

    char a[32] = "", b[32] = "";
    const size_t at = output.find("native A=");
    ASSERT_NE(at, std::string::npos) << output;
    // The scenario prints the native lock addresses of A and B; %31s keeps each within its buffer.
    ASSERT_EQ(sscanf(output.c_str() + at, "native A=%31s B=%31s", a, b), 2) << output;
    // helgrind prints addresses as 0x followed by upper-case hex digits.
    auto helgrind_form = [](const char* p) {
        std::string s = p;
        // Starts at 2 so the "0x" prefix stays lower-case.
        for (size_t i = 2; i < s.size(); ++i)
            s[i] = char(toupper(s[i]));
        return s;
    };
    const std::string pair = "lock order \"" + helgrind_form(a) + " before " + helgrind_form(b) + "\" violated";
    // Our own report came first, before the inverted lock blocked.
    EXPECT_NE(output.find("potential mutex deadlock detected at t2.cpp:2:"), std::string::npos) << output;
    EXPECT_NE(output.find(pair), std::string::npos) << "helgrind did not name " << pair << "\n" << output;
    // And the bookkeeping itself (the list lock against the mutexes) adds no inversion of its own.
    size_t violations = 0;
    for (size_t i = output.find("lock order \""); i != std::string::npos; i = output.find("lock order \"", i + 1))
        ++violations;
    // Exactly one lock-order violation, the A and B pair, must appear.
    EXPECT_EQ(violations, 1u) << output;
}

// A thread that still makes and takes mutexes while the process exits must not find
// the mutex lists already emptied for their destruction: the process ends cleanly.
TEST_F(ZqMutexTest, ThreadsStillUsingMutexesAtExitLeaveTheListsEmpty)
{
    const bool modes[][2] = {{true, false}, {false, true}};
    for (const auto& mode : modes) {
        for (int round = 0; round < 10; ++round) {
            // Each round runs in a forked child so that exit() runs the process's exit clean-up
            // while threads are still using mutexes; the parent only checks the exit status.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child runs full tracking, then lightweight tracking.
                zq_environment_initialise_mutex_debug(mode[0], mode[1]);
                // Several threads keep the list lock busy, so one of them is usually
                // waiting for it while the exit clean-up empties the lists.
                static std::atomic<int> started{0};
                // A long-lived mutex taken and given back across the exit: its lock
                // records must not go back to a free list already emptied.
                static ZqMutex* held = zq_mutex_create("held", "held.cpp", 1);
                for (int t = 0; t < 2; ++t)
                    std::thread([] {
                        for (;;) {
                            zq_mutex_lock(held, "held.cpp", 2);
                            zq_mutex_unlock(held, "held.cpp", 3);
                        }
                    }).detach();
                for (int t = 0; t < 4; ++t)
                    std::thread([lock = mode[1]] {
                        for (;;) {
                            ZqMutex* m = zq_mutex_create("late", "late.cpp", 1);
                            // A failed create is skipped and the loop tries again.
                            if (m == nullptr)
                                continue;
                            // Under full tracking a lock still held when tracking stops at exit
                            // would keep its record and refuse the destroy: create only there.
                            if (lock) {
                                zq_mutex_lock(m, "late.cpp", 2);
                                zq_mutex_unlock(m, "late.cpp", 3);
                            }
                            started.fetch_add(1);
                            zq_mutex_destroy(m, "late.cpp", 4);
                        }
                    }).detach();
                // Waits for at least 100 create rounds, so the exit lands among busy threads.
                while (started.load() < 100)
                    zq_sleep(1);
                // exit rather than _exit, so static destructors and exit handlers run while the
                // detached threads still loop.
                exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // Any status other than a normal exit with 0 fails this mode and round.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "mode " << mode[0] << mode[1] << " round " << round << " status " << status;
        }
    }
}
