#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/tests/environment_test_support.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_memory_allocator.h"

namespace {

TEST(StartupTest, SecondMultithreadingCallKeepsFirstAllocator)
{
    zq_native_environment_initialise();
    ensure_multithreading();
    MemoryAllocator* first = zq_environment_memory_allocator;
    ZqNativeMutex* list_mutex = zq_environment_mutex_list_mutex;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(list_mutex, nullptr);
    ZqEnvironmentMemoryAllocator other;
    testing::internal::CaptureStderr();
    zq_environment_initialise_multithreading(&other, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ignoring multiple call to zq_environment_initialise_multithreading()\n");
    EXPECT_EQ(zq_environment_memory_allocator, first);
    EXPECT_EQ(zq_environment_mutex_list_mutex, list_mutex);
    EXPECT_TRUE(zq_environment_use_named_threads);
    zq_environment_initialise_networking();
}

TEST(StartupTest, EnvironmentAllocatorIsThePlainCHeap)
{
    ZqEnvironmentMemoryAllocator allocator;
    EXPECT_EQ(allocator.getAlignment(), 1u);
    MemoryAllocatorProviderStats current;
    current.dynamic_count = 7;
    EXPECT_FALSE(allocator.getStats(&current, nullptr));
    EXPECT_EQ(current.dynamic_count, 7u);  // untouched
    void* block = allocator.allocateDynamic(100, "x");
    ASSERT_NE(block, nullptr);
    allocator.releaseDynamic(block);
    allocator.releaseDynamic(nullptr);
    void* kept = allocator.allocateStatic(10, "y");
    ASSERT_NE(kept, nullptr);
    free(kept);  // the test owns the C heap it took
}

TEST(ClockTest, MonotonicNanoseconds)
{
    EXPECT_EQ(zq_native_clock_frequency(), 1000000000u);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t reference = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    const uint64_t first = zq_native_clock_value();
    const uint64_t second = zq_native_clock_value();
    EXPECT_GE(first, reference);
    EXPECT_LT(first - reference, 1000000000u);
    EXPECT_GE(second, first);
}

// NTP time as one 64-bit value of seconds and fraction.
uint64_t ntp64(uint64_t clock_value)
{
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    zq_native_clock_to_ntp(&seconds, &fraction, clock_value);
    return ((uint64_t)seconds << 32) | fraction;
}

TEST(ClockTest, NtpOfNowIsWallClockSince1900)
{
    const uint64_t now = zq_native_clock_value();
    uint32_t seconds = 0;
    zq_native_clock_to_ntp(&seconds, nullptr, now);
    const uint64_t expected = (uint64_t)time(nullptr) + 2208988800u;
    EXPECT_LE((uint64_t)seconds, expected + 1);
    EXPECT_GE((uint64_t)seconds + 1, expected);
}

TEST(ClockTest, NtpFractionFollowsClockValue)
{
    const uint64_t now = zq_native_clock_value();
    struct Case {
        uint64_t add_ns;
        uint64_t expected_ntp_delta;  // in 2^-32 s
    };
    const Case cases[] = {
        {500000000u, 1ull << 31},
        {250000000u, 1ull << 30},
        {1000000000u, 1ull << 32},
        {3750000000u, (3ull << 32) + (3ull << 30)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.add_ns);
        const int64_t delta = (int64_t)(ntp64(now + tc.add_ns) - ntp64(now));
        // Each call reads the clocks again; allow one millisecond of drift between them.
        EXPECT_NEAR((double)delta, (double)tc.expected_ntp_delta, 4294967.296);
    }
    // Null outputs are skipped.
    zq_native_clock_to_ntp(nullptr, nullptr, now);
}

TEST(FileHandleTest, ProcessCountFollowsOpenFiles)
{
    uint32_t before = 0;
    ASSERT_TRUE(zq_file_handles_get_use_count(&before, false));
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t during = 0;
    ASSERT_TRUE(zq_file_handles_get_use_count(&during, false));
    close(fd);
    EXPECT_EQ(during, before + 1);
    EXPECT_TRUE(zq_file_handles_get_use_count(nullptr, false));
}

TEST(FileHandleTest, SystemCountReadsFileNr)
{
    uint32_t count = 0;
    ASSERT_TRUE(zq_file_handles_get_use_count(&count, true));
    EXPECT_GT(count, 0u);
}

// Runs the system-wide count over a file-nr of our own, in a child with a
// private mount namespace so the machine's /proc is never touched.
int system_count_with_file_nr(const char* content, uint32_t* count_out)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc/sys/fs", "tmpfs", 0, nullptr) != 0)
            _exit(77);
        if (content != nullptr) {
            FILE* f = fopen("/proc/sys/fs/file-nr", "w");
            if (f == nullptr)
                _exit(78);
            fputs(content, f);
            fclose(f);
        }
        uint32_t count = 0xFFFFFFFF;
        bool ok = zq_file_handles_get_use_count(&count, true);
        if (write(pipe_fds[1], &count, sizeof(count)) != (ssize_t)sizeof(count))
            _exit(79);
        _exit(ok ? 0 : 1);
    }
    close(pipe_fds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (read(pipe_fds[0], count_out, sizeof(*count_out)) != (ssize_t)sizeof(*count_out))
        *count_out = 0xFFFFFFFF;
    close(pipe_fds[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileHandleTest, SystemCountRejectsBadFileNr)
{
    struct Case {
        const char* content;  // null: no file at all
        bool ok;
        uint32_t count;
    };
    const Case cases[] = {
        {"1234\t0\t9223372036854775807\n", true, 1234},
        {"0\t0\t10\n", true, 0},
        {"-5\t0\t10\n", false, 0},
        {"abc\n", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
        {"1234567890123\n", true, 123456789},  // at most nine digits are read
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.content != nullptr ? tc.content : "(missing)");
        uint32_t count = 0;
        int rc = system_count_with_file_nr(tc.content, &count);
        if (rc == 77)
            GTEST_SKIP() << "no private mount namespace here";
        ASSERT_TRUE(rc == 0 || rc == 1) << rc;
        EXPECT_EQ(rc == 0, tc.ok);
        if (tc.ok)
            EXPECT_EQ(count, tc.count);
        else
            EXPECT_EQ(count, 0xFFFFFFFFu);  // output untouched on failure
    }
}

}  // namespace
