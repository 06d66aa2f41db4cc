// Instance start-up, threads, the Register text, the keepalive cadence on the
// asynchronous clock and the watchdog. Each case runs in a child process of
// its own, since an instance lives until its process ends and every instance
// of a process shares one options string.
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "bench/bench_thread_clocks.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/media_framework/engine/tests/mf_test_support.h"

using namespace mf_test;

// The idle bound is 1 % of one core. Built with the sanitizers, the upkeep
// that remains (housekeeping, keepalives: a few wake-ups a second) costs
// several times as much, and more on a loaded machine; polling would still be
// far past the looser bound, and the wake-up count catches it anyway.
#if defined(__SANITIZE_ADDRESS__)
#define ZQ_IDLE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_IDLE_TEST_SANITIZED 1
#endif
#endif
#ifdef ZQ_IDLE_TEST_SANITIZED
constexpr uint64_t kIdleCpuPercent = 4;
#else
constexpr uint64_t kIdleCpuPercent = 1;
#endif

#define CHILD_CHECK(condition)                                                               \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            fprintf(stderr, "child check failed: %s (line %d)\n", #condition, __LINE__);     \
            fflush(stderr);                                                                  \
            _exit(1);                                                                        \
        }                                                                                    \
    } while (0)

namespace {

std::string run_command(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool fatal_status_with(const std::string& text)
{
    return count_statuses(MF_STATUS_FATAL, text) > 0;
}

std::string register_text()
{
    std::vector<status_line> r =
        statuses_matching([](const status_line& s) { return s.type == MF_STATUS_FRAMEWORK && s.text.rfind("Register\n", 0) == 0; });
    return r.empty() ? std::string() : r.front().text;
}

} // namespace

TEST(MfInstance, RefusedOptionsStartNothing)
{
    threadsafe_death_tests();
    struct refusal
    {
        const char* options;
        const char* text;
    } cases[] = {
        {"max_blobs=300", "1==u32_popcount(global_context->max_blobs)"},
        {"async_increment_ms=0", "(increment_ms>0)&&(increment_ms<30)"},
        {"async_increment_ms=30", "(increment_ms>0)&&(increment_ms<30)"},
    };
    EXPECT_EXIT(
        {
            mf_handle_t handle = 0xBEEF0100;
            for (const refusal& r : cases) {
                CHILD_CHECK(start_instance(handle, r.options) == nullptr);
                CHILD_CHECK(fatal_status_with(r.text));
                handle++;
            }
            // Without a status callback nothing could hear from it: refused.
            mf_init(test_allocator(), nullptr, data_callback, "x", 0xBEEF0200, "", nullptr);
            CHILD_CHECK(mf_get_global_context(0xBEEF0200) == nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MfInstance, AcceptedLimitsDuplicateHandlesAndTheNinthInstance)
{
    threadsafe_death_tests();
    EXPECT_EXIT(
        {
            const char* options = "max_blobs=256;async_increment_ms=29;max_objects=1025;set_affinity=0;num_threads=1";
            mf_global_context* ctx = start_instance(0xBEEF0300, options);
            CHILD_CHECK(ctx != nullptr);
            CHILD_CHECK(ctx->max_blobs == 256);
            CHILD_CHECK(mf_get_num_object_lists(ctx) == 2);
            CHILD_CHECK(start_instance(0xBEEF0300, options) == ctx);
            CHILD_CHECK(fatal_status_with("mf duplicate handles 0xbeef0300 0xbeef0300\n"));
            CHILD_CHECK(start_instance(0xBEEF0301, "max_objects=1024") == nullptr);
            CHILD_CHECK(fatal_status_with("Media framework attempted re-initialized with different config"));
            for (mf_handle_t h = 0xBEEF0302; h < 0xBEEF0302 + 7; ++h)
                CHILD_CHECK(start_instance(h, options) != nullptr);
            CHILD_CHECK(start_instance(0xBEEF0400, options) == nullptr);
            CHILD_CHECK(fatal_status_with("i < MAX_MEDIA_FRAMEWORK_INSTANCES"));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MfInstance, ObjectTableSizes)
{
    threadsafe_death_tests();
    struct size_case
    {
        const char* options;
        int lists;
    } cases[] = {{"max_objects=1024;num_threads=1;set_affinity=0", 1},
                 {"max_objects=8192;num_threads=1;set_affinity=0", 8},
                 {"async_increment_ms=1;num_threads=1;set_affinity=0", 8}};
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EXIT(
            {
                mf_global_context* ctx = start_instance(0xBEEF0500, c.options);
                CHILD_CHECK(ctx != nullptr);
                CHILD_CHECK(mf_get_num_object_lists(ctx) == c.lists);
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

void threads_and_register_child(const char* options, int workers)
{
                mf_global_context* ctx = start_instance(0xBEEF0600, options);
                CHILD_CHECK(ctx != nullptr);
                CHILD_CHECK(wait_until([] { return !register_text().empty(); }));
                CHILD_CHECK(wait_until([&] {
                    const std::string out = run_command("ps -L -o comm= -p " + std::to_string(getpid()));
                    std::multiset<std::string> names;
                    for (const std::string& line : lines_of(out))
                        names.insert(line.substr(0, line.find_last_not_of(' ') + 1));
                    for (int i = 0; i < workers; ++i)
                        if (names.count("MF Thread " + std::to_string(i)) != 1)
                            return false;
                    return names.count("MF Thread " + std::to_string(workers)) == 0 &&
                           names.count("MF Monitor") == 1 && names.count("Media Clock") == 1;
                }));
                const std::string reg = register_text();
                std::map<std::string, std::string> values;
                std::vector<std::string> keys;
                for (const std::string& line : lines_of(reg)) {
                    const size_t space = line.find(' ');
                    keys.push_back(line.substr(0, space));
                    values[keys.back()] = space == std::string::npos ? "" : line.substr(space + 1);
                }
                const std::vector<std::string> expected = {
                    "Register", "NumberOfThreads", "MaxObjects", "MaxBlobs", "MaxApplicationDataLength",
                    "MaxMessageLength", "MaxStatusLength", "MaxZqMediaControlLength", "PipeType", "UseIPP", "UseGPU",
                    "VideoDecoders", "VideoEncoders", "AudioDecoders", "AudioEncoders", "RDPSupported", "Cpu",
                    "CpuProcessors", "CpuThreads", "CpuFrequency", "CpuRating", "CpuFeatures", "CpuVirtualized"};
                for (size_t i = 0; i < expected.size(); ++i)
                    CHILD_CHECK(i < keys.size() && keys[i] == expected[i]);
                CHILD_CHECK(values["NumberOfThreads"] == std::to_string(workers));
                CHILD_CHECK(values["MaxObjects"] == std::to_string(8192 * ctx->num_schedulers));
                CHILD_CHECK(values["MaxMessageLength"] == "268435456");
                CHILD_CHECK(values["PipeType"] == "shared_mem");
                CHILD_CHECK(values["CpuThreads"] == lines_of(run_command("nproc --all"))[0]);
                std::set<std::string> cores;
                int cpus = 0;
                for (const std::string& line : lines_of(run_command("lscpu -p=CPU,CORE,SOCKET"))) {
                    if (line.empty() || line[0] == '#')
                        continue;
                    cpus++;
                    const size_t comma = line.find(',');
                    cores.insert(line.substr(comma + 1));
                }
                CHILD_CHECK(values["CpuThreads"] == std::to_string(cpus));
                CHILD_CHECK(values["CpuProcessors"] == std::to_string(cores.size()));
                const std::string model = run_command("grep -m1 '^model name' /proc/cpuinfo");
                CHILD_CHECK(!model.empty());
                const std::string mhz = run_command("grep -m1 '^cpu MHz' /proc/cpuinfo");
                CHILD_CHECK(!mhz.empty());
                const double proc_mhz = atof(mhz.substr(mhz.find(':') + 1).c_str());
                const double reg_mhz = atof(values["CpuFrequency"].c_str());
                CHILD_CHECK(reg_mhz > proc_mhz * 0.5 && reg_mhz < proc_mhz * 2.0);
                const bool hypervisor = !run_command("grep -m1 -w hypervisor /proc/cpuinfo").empty();
                CHILD_CHECK(values["CpuVirtualized"] == (hypervisor ? "Yes" : "No"));
                _exit(0);
}

// Thread names as the system shows them, and a Register text that agrees
// with what the system says about its processors.
TEST(MfInstance, ThreadsAndRegister)
{
    threadsafe_death_tests();
    struct layout_case
    {
        const char* options;
        int workers;
    } cases[] = {{"num_threads=3;threads_per_group=3;high_priority_audio_thread=1;set_affinity=0", 4},
                 {"num_threads=2;threads_per_group=1;set_affinity=0", 2}};
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EXIT(threads_and_register_child(c.options, c.workers), ::testing::ExitedWithCode(0), "");
    }
}

// On the asynchronous clock: eight catch-up keepalives at once, then one per
// second of clock time; a Report attempt after the first and every fifth,
// sent only when 25 ms have passed; every new clock value reported once.
TEST(MfInstance, KeepAliveAndReportCadenceOnTheAsynchronousClock)
{
    threadsafe_death_tests();
    EXPECT_EXIT(
        {
            mf_global_context* ctx = start_instance(0xBEEF0700, "asynchronous=1;set_affinity=0;num_threads=1");
            CHILD_CHECK(ctx != nullptr);
            CHILD_CHECK(wait_until([] { return count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") >= 8; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            CHILD_CHECK(count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") == 8);
            CHILD_CHECK(count_statuses(MF_STATUS_INFO, "Report\n") == 0);
            const uint64_t frequency = mf_native_clock_frequency(ctx);
            CHILD_CHECK(mf_native_clock_value(ctx) < frequency / 100);

            mf_asynchronous_run(ctx, 12 * frequency);
            CHILD_CHECK(wait_until([&] { return mf_native_clock_value(ctx) > 12 * frequency; }, 120000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // It stops one step past the target.
            CHILD_CHECK(mf_native_clock_value(ctx) <= 12 * frequency + ctx->async_increment);
            CHILD_CHECK(count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") == 8 + 12);

            // Attempts at keepalives 1, 6, 11 and 16; the first two came before 25 ms had passed.
            std::vector<status_line> reports =
                statuses_matching([](const status_line& s) { return s.type == MF_STATUS_INFO && s.text.rfind("Report\n", 0) == 0; });
            CHILD_CHECK(reports.size() == 2);
            int periods[2];
            for (int i = 0; i < 2; ++i)
                CHILD_CHECK(sscanf(reports[size_t(i)].text.c_str(), "Report\nReportPeriod %d", &periods[i]) == 1);
            // One worker moves the clock and sends the keepalives, so both land on the grid.
            CHILD_CHECK(periods[0] >= 2998 && periods[0] <= 3004);
            CHILD_CHECK(periods[1] >= 4998 && periods[1] <= 5004);

            std::vector<status_line> times =
                statuses_matching([](const status_line& s) { return s.type == MF_STATUS_ASYNC_TIME; });
            CHILD_CHECK(times.size() > 5000);
            uint64_t previous = 0;
            for (size_t i = 0; i < times.size(); ++i) {
                unsigned long long now = 0;
                CHILD_CHECK(sscanf(times[i].text.c_str(), "AsyncTime\nNow %llu", &now) == 1);
                if (i > 1)
                    CHILD_CHECK(now - previous == ctx->async_increment);
                previous = now;
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// An instance without objects costs nothing while idle: its polling workers
// and its clock thread sleep until upkeep is due (about once a second)
// instead of waking every few milliseconds, and a new object still runs.
TEST(MfInstance, AnIdleInstanceSleeps)
{
    threadsafe_death_tests();
    EXPECT_EXIT(
        {
            mf_global_context* ctx = start_instance(0xBEEF0680, "set_affinity=0");
            CHILD_CHECK(ctx != nullptr);
            // Past the start-up keepalives, which are sent at once.
            CHILD_CHECK(wait_until([] { return count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") >= 9; }));
            std::vector<clockid_t> clocks = bench_clocks::clocks_of_threads("MF Thread");
            const std::vector<clockid_t> clock_threads = bench_clocks::clocks_of_threads("Media Clock");
            clocks.insert(clocks.end(), clock_threads.begin(), clock_threads.end());
            auto loops = [ctx] {
                uint64_t n = 0;
                for (int i = 0; i < ctx->num_worker_threads; ++i)
                    n += __atomic_load_n(&ctx->workers[i].loop_count, __ATOMIC_RELAXED);
                return n;
            };
            const auto start = std::chrono::steady_clock::now();
            const uint64_t cpu_before = bench_clocks::sum_cpu_ns(clocks);
            const uint64_t loops_before = loops();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const uint64_t woken = loops() - loops_before;
            const uint64_t cpu = bench_clocks::sum_cpu_ns(clocks) - cpu_before;
            const uint64_t wall = uint64_t(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
            // Up to two wake-ups a second per worker (upkeep, a stray
            // semaphore post); polling every 5 ms would be hundreds.
            if (woken > uint64_t(ctx->num_worker_threads) * 2 * 3 + 8 || cpu * 100 > wall * kIdleCpuPercent)
                fprintf(stderr, "idle: %llu wake-ups, %llu us of CPU in %llu us\n", (unsigned long long)woken,
                        (unsigned long long)(cpu / 1000), (unsigned long long)(wall / 1000));
            CHILD_CHECK(woken <= uint64_t(ctx->num_worker_threads) * 2 * 3 + 8);
            CHILD_CHECK(cpu * 100 <= wall * kIdleCpuPercent);
            // A sleeping worker is woken for new work.
            CHILD_CHECK(create_object(ctx, 0x1234, "test_log") != nullptr);
            destroy_object(ctx, 0x1234);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The first object of an idle instance gets its periodic runs at once, not
// when the sleeping workers' upkeep falls due up to a second later: a
// recorder's sync pipe made then followed the clock only from that moment,
// then caught up at twice the rate and starved its audio.
TEST(MfInstance, TheFirstObjectAfterIdleRunsPeriodicallyAtOnce)
{
    threadsafe_death_tests();
    EXPECT_EXIT(
        {
            mf_global_context* ctx = start_instance(0xBEEF0681, "set_affinity=0");
            CHILD_CHECK(ctx != nullptr);
            CHILD_CHECK(wait_until([] { return count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") >= 9; }));
            // Just after an upkeep, when the workers have gone to sleep for
            // about a second.
            const auto keepalives = count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n");
            CHILD_CHECK(wait_until([&] { return count_statuses(MF_STATUS_FRAMEWORK, "KeepAlive\n") > keepalives; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            g_periodic_interval.store(1800);  // 20 ms
            CHILD_CHECK(create_object(ctx, 0x4321, "test_periodic") != nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            size_t runs = 0;
            {
                object_log& l = log_for(0x4321);
                std::lock_guard<std::mutex> lock(l.mutex);
                runs = l.periodic_actual.size();
            }
            // About 15 at 20 ms; none while the workers slept on.
            if (runs < 5)
                fprintf(stderr, "%zu periodic runs in the first 300 ms\n", runs);
            CHILD_CHECK(runs >= 5);
            destroy_object(ctx, 0x4321);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MfInstance, WatchdogEndsTheProcessAtTheSecondFailureNamingTheObject)
{
    threadsafe_death_tests();
    EXPECT_DEATH(
        {
            zq_media_log_set_printf(true, stderr);
            mf_global_context* ctx = start_instance(0xBEEF0800, "keepalive_failure_time_ms=1000;set_affinity=0;num_threads=2");
            g_stuck = true;
            mf_object_t* o = create_object(ctx, 77, "test_stuck");
            mf_object_post_run(ctx, o, true);
            mf_schedule_object(ctx, o, 0);
            std::this_thread::sleep_for(std::chrono::seconds(60));
        },
        "MediaFramework keepalive failed \\(thread [0-9]\\).*MF Thread [0-9] in test_stuck 77 'process messages' "
        "'obj act: created typ: test_stuck'.*MediaFramework keepalive failed.*"
        "MediaFramework exiting due to 2 sequential keepalive check failures in thread [0-9]");
}

TEST(MfInstance, WatchdogOnlyLogsWhenTheExitCountIsZero)
{
    threadsafe_death_tests();
    EXPECT_EXIT(
        {
            zq_media_log_set_printf(true, stderr);
            mf_global_context* ctx = start_instance(
                0xBEEF0900, "keepalive_failure_time_ms=2000;sequential_keepalive_failures_before_exit=0;set_affinity=0;num_threads=2");
            g_stuck = true;
            mf_object_t* o = create_object(ctx, 78, "test_stuck");
            mf_object_post_run(ctx, o, true);
            mf_schedule_object(ctx, o, 0);
            std::this_thread::sleep_for(std::chrono::seconds(8));
            g_stuck = false;
            // Checks 2 s apart: on a loaded machine an idle thread's own
            // keepalive may miss one more check before the next finds it ok.
            std::this_thread::sleep_for(std::chrono::seconds(6));
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "keepalive failed.*in test_stuck 78.*keepalive failed.*in test_stuck 78.*"
        "MediaFramework saw [2-9] keepalive failures but now ok \\(thread [0-9]\\)");
}
