// Paths of the engine that other tests pass by: activity states, Report
// requests and their 25 ms guard, the utilisation profile, the receive-side
// emulator's kinds, the "mf_status" debug command and the object-table dump.
#include <cstdarg>
#include <cstring>

#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/media_framework/engine/tests/mf_test_support.h"

using namespace mf_test;

// A failed gtest assertion inside a death-test child does not reach the parent, so this prints the
// failed condition and calls _exit(1). The non-zero code fails EXPECT_EXIT, and _exit skips static
// destructors and atexit handlers in the forked process.
#define CHILD_CHECK(condition)                                                               \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            fprintf(stderr, "child check failed: %s (line %d)\n", #condition, __LINE__);     \
            fflush(stderr);                                                                  \
            _exit(1);                                                                        \
        }                                                                                    \
    } while (0)

namespace {

// Counts the data passes the test object's log has recorded, read under the log's mutex because
// workers append to it.
size_t data_seen(mf_object_handle_t h)
{
    object_log& l = log_for(h);
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.passes.size();
}

std::string g_printed;

// Debug-command printer that appends each formatted chunk to g_printed. It ignores the first
// argument and cuts any single chunk at 8191 characters.
void print_to_string(unsigned long, const char* format, ...)
{
    char text[8192];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    g_printed += text;
}

void sleeping_workers_child()
{
    // The 2000 ms keepalive threshold is shorter than the 3000 ms the workers stay parked below,
    // so a watchdog that counted parked workers would show failures.
    mf_global_context* ctx = start_instance(0xBEEF0B00, "keepalive_failure_time_ms=2000;set_affinity=0;num_threads=2");
    CHILD_CHECK(ctx != nullptr);
    const mf_object_handle_t h = 0xC000001;
    CHILD_CHECK(create_object(ctx, h, "test_log") != nullptr);
    // Power state 0 is what stops the workers in this test; state 2, set further down, lets them
    // run again.
    mf_set_power_state(ctx, 0);
    // A worker already in its timed wait (up to a second) makes one more pass before it parks.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const uint8_t bytes[4] = {1};
    mf_data(0xBEEF0B00, h, bytes, sizeof(bytes), false);
    // Parked for well past the watchdog's threshold: nothing runs, nothing fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    CHILD_CHECK(data_seen(h) == 0);
    // Every worker's keepalive failure counter must still be zero.
    for (int i = 0; i < ctx->num_worker_threads; ++i)
        CHILD_CHECK(__atomic_load_n(&ctx->workers[i].keepalive_failures, __ATOMIC_RELAXED) == 0);
    mf_set_power_state(ctx, 2);
    // Once woken, the data posted while parked is handled exactly once.
    CHILD_CHECK(wait_until([&] { return data_seen(h) == 1; }));
    _exit(0);
}

void emulator_kinds_child()
{
    mf_global_context* ctx = start_instance(0xBEEF0C00, "set_affinity=0;num_threads=2");
    CHILD_CHECK(ctx != nullptr);
    const mf_object_handle_t audio = 0xC000011;
    const mf_object_handle_t video = 0xC000012;
    CHILD_CHECK(create_object(ctx, audio, "test_audio") != nullptr);
    CHILD_CHECK(create_object(ctx, video, "test_log") != nullptr);
    mf_enable_rx_network_emulator(0xBEEF0C00, true);
    simple_network_emulator* ne = mf_get_rx_ne(0xBEEF0C00);
    CHILD_CHECK(ne != nullptr);
    // Hold only video packets (kind 1 + 4) for a long while; audio (1 + 2) passes at once.
    simple_network_emulator_enable(ne, true);
    // The filter value picks which kind bit is held, and the delay keeps held packets back through
    // the 300 ms waits that follow.
    simple_network_emulator_set_filter(ne, 4);
    simple_network_emulator_set_delay(ne, 100000);
    // A bare 12-byte RTP header whose first byte marks version 2.
    const uint8_t rtp[12] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    mf_data(0xBEEF0C00, audio, rtp, sizeof(rtp), true);
    mf_data(0xBEEF0C00, video, rtp, sizeof(rtp), true);
    CHILD_CHECK(wait_until([&] { return log_for(audio).rtp == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CHILD_CHECK(log_for(video).rtp == 0);
    // Now audio is held and video passes.
    simple_network_emulator_set_filter(ne, 2);
    mf_data(0xBEEF0C00, video, rtp, sizeof(rtp), true);
    mf_data(0xBEEF0C00, audio, rtp, sizeof(rtp), true);
    CHILD_CHECK(wait_until([&] { return log_for(video).rtp == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Audio stays at one because its second packet is now held.
    CHILD_CHECK(log_for(audio).rtp == 1);
    // Switched off, data goes straight to the objects again.
    mf_enable_rx_network_emulator(0xBEEF0C00, false);
    mf_data(0xBEEF0C00, audio, rtp, sizeof(rtp), true);
    CHILD_CHECK(wait_until([&] { return log_for(audio).rtp == 2; }));
    _exit(0);
}

void busy_object_child()
{
    // One worker only, and an object that another thread keeps scheduling
    // while it runs, so it is always due again when its pass ends.
    mf_global_context* ctx = start_instance(0xBEEF0D00, "set_affinity=0;num_threads=1");
    CHILD_CHECK(ctx != nullptr);
    // Waiting for eight keepalives means the single worker's keepalive cycle is already running
    // before the load starts.
    CHILD_CHECK(wait_until([] { return count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") >= 8; }));
    mf_object_t* busy = create_object(ctx, 0xC000041, "test_log");
    mf_object_t* other = create_object(ctx, 0xC000042, "test_log");
    CHILD_CHECK(busy != nullptr && other != nullptr);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop.load())
            mf_schedule_object(ctx, busy, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Baseline taken while the feeder is already keeping the busy object due.
    const size_t keepalives = count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n");
    for (int i = 0; i < 5; ++i) {
        // Each of five rounds marks the other object ready and schedules it, 100 ms apart, all
        // while the busy object is constantly due again.
        mf_object_post_run(ctx, other, true);
        mf_schedule_object(ctx, other, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool others_ran = wait_until([] { return log_for(0xC000042).runs >= 5; }, 5000);
    const bool keepalives_went_on =
        wait_until([&] { return count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") >= keepalives + 2; }, 5000);
    // The results are captured first so the feeder is stopped and joined whether or not the checks
    // pass.
    stop = true;
    feeder.join();
    CHILD_CHECK(others_ran);
    CHILD_CHECK(keepalives_went_on);
    _exit(0);
}

} // namespace

// The scenario runs in a forked child and passes only if the child exits with code 0; any
// CHILD_CHECK failure exits with 1.
TEST(MfEnginePaths, ABusyObjectLeavesItsWorkerForOthers)
{
    threadsafe_death_tests();
    EXPECT_EXIT(busy_object_child(), ::testing::ExitedWithCode(0), "");
}

TEST(MfEnginePaths, SleepingWorkersRunNothingAndNeverFail)
{
    threadsafe_death_tests();
    EXPECT_EXIT(sleeping_workers_child(), ::testing::ExitedWithCode(0), "");
}

TEST(MfEnginePaths, ReceiveEmulatorSeesEachObjectsKind)
{
    threadsafe_death_tests();
    EXPECT_EXIT(emulator_kinds_child(), ::testing::ExitedWithCode(0), "");
}

TEST(MfEnginePaths, ReportRequestsKeepTheirGuard)
{
    mf_global_context* ctx = shared_instance();
    auto reports = [] { return count_statuses(MF_STATUS_INFO, "Report\n"); };
    // Waits up to 30 s for the first periodic Report before counting.
    ASSERT_TRUE(wait_until([&] { return reports() > 0; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t before = reports();
    __atomic_store_n(&ctx->report_requested, true, __ATOMIC_RELEASE);
    ASSERT_TRUE(wait_until([&] { return reports() >= before + 1; }));
    // The two requests are 10 ms apart, less than the 25 ms guard, yet each must still produce a
    // Report whose ReportPeriod is at least 25.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    __atomic_store_n(&ctx->report_requested, true, __ATOMIC_RELEASE);
    ASSERT_TRUE(wait_until([&] { return reports() >= before + 2; }));
    std::vector<status_line> all =
        statuses_matching([](const status_line& s) { return s.type == MF_STATUS_INFO && s.text.rfind("Report\n", 0) == 0; });
    // Every Report, the keepalive's and the requested ones alike, keeps the 25 ms guard.
    for (size_t i = before; i < all.size(); ++i) {
        int period = 0;
        ASSERT_EQ(sscanf(all[i].text.c_str(), "Report\nReportPeriod %d", &period), 1);
        EXPECT_GE(period, 25);
    }
    // The request flag is cleared once it has been served.
    EXPECT_FALSE(__atomic_load_n(&ctx->report_requested, __ATOMIC_ACQUIRE));
}

TEST(MfEnginePaths, HalfBusyObjectReportsFiftyPercent)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = 0xC000021;
    // The periodic test object spins for 10 ms per run, and the whole-percent part of its reported
    // utilisation must land between 40 and 80.
    g_periodic_work_us = 10000;
    g_periodic_interval = 1800;
    ASSERT_NE(create_object(ctx, h, "test_periodic"), nullptr);
    ASSERT_TRUE(wait_until([&] { return count_statuses(MF_STATUS_INFO, "Profile\nUtilization ", h) > 0; }, 30000));
    g_periodic_work_us = 0;
    destroy_object(ctx, h);
    std::vector<status_line> profile = statuses_matching(
        [&](const status_line& s) { return s.object == h && s.text.rfind("Profile\nUtilization ", 0) == 0; });
    unsigned whole = 0;
    unsigned hundredths = 0;
    // Utilisation is printed as whole.hundredths and the status text ends in a newline.
    ASSERT_EQ(sscanf(profile[0].text.c_str(), "Profile\nUtilization %u.%u", &whole, &hundredths), 2);
    EXPECT_EQ(profile[0].text.back(), '\n');
    // Busy time is wall time: on a loaded machine a 10 ms spin is sometimes preempted and
    // counts longer, so the bound above is loose; a wrong scale (25 %, 100 %) still fails.
    EXPECT_GE(whole, 40u);
    EXPECT_LE(whole, 80u);
}

TEST(MfEnginePaths, StatusCommandAndObjectTableDump)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = 0xC000031;
    ASSERT_NE(create_object(ctx, h, "test_log"), nullptr);
    const size_t before = count_statuses(MF_STATUS_TRACE, "mf_dump_debug: MF object ");
    g_printed.clear();
    // mf_status writes a per-scheduler summary through the printer and also emits one TRACE status
    // per object.
    media_debug_command(0, "mf_status", print_to_string);
    EXPECT_NE(g_printed.find("mf_status: ==Sched 0==\nsched index=0 sem_posts="), std::string::npos) << g_printed;
    EXPECT_NE(g_printed.find(" HPS:PL w="), std::string::npos);
    EXPECT_NE(g_printed.find(" LPS:PL w="), std::string::npos);
    EXPECT_GT(count_statuses(MF_STATUS_TRACE, "mf_dump_debug: MF object "), before);
    // The TRACE dump prints the handle in decimal: 0xC000031 is 201326641.
    const std::string expected = "type test_log handle " + std::to_string(h) + " MSGQ 0 status 1,1,1,";
    EXPECT_FALSE(statuses_matching([&](const status_line& s) {
                     return s.type == MF_STATUS_TRACE && s.text.find(expected) != std::string::npos;
                 }).empty());
    char debug[1024];
    // mf_object_debug fills the buffer and returns the length written, with the handle in hex
    // (c000031).
    const uint32_t n = mf_object_debug(ctx, mf_find_object(ctx, h), debug, sizeof(debug));
    EXPECT_EQ(std::string(debug, n).rfind("Object Handle=c000031 Tag=test Run=0\n SCount ", 0), 0u) << debug;
    EXPECT_NE(std::string(debug, n).find("OMQ QLen=0x0 process="), std::string::npos);
    destroy_object(ctx, h);
}
