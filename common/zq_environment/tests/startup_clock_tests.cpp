/*
 * Checks environment start-up, the environment's C-heap allocator, the nanosecond monotonic clock
 * and its NTP conversion, and the per-process and system-wide file-handle counts. Every test
 * shares the process-wide environment globals, so the start-up test first makes sure
 * multithreading is set up before it compares them. The system-wide count over crafted file-nr
 * contents is read in a re-executed copy of this binary. That copy is selected by a gtest filter
 * and told what to write by two environment variables. It prints the count after a marker on a
 * pipe, and the parent parses it together with the exit status.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/tests/environment_test_support.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_memory_allocator.h"

namespace {

TEST(StartupTest, SecondMultithreadingCallKeepsFirstAllocator)
{
    // Both calls run first so that the allocator and the mutex list lock read below are already in
    // place when the second multithreading call comes.
    zq_native_environment_initialise();
    ensure_multithreading();
    MemoryAllocator* first = zq_environment_memory_allocator;
    ZqNativeMutex* list_mutex = zq_environment_mutex_list_mutex;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(list_mutex, nullptr);
    ZqEnvironmentMemoryAllocator other;
    testing::internal::CaptureStderr();
    // A second call with another allocator is expected only to print a notice on stderr and leave
    // the allocator, the list lock and the named-thread setting as they were.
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
    // This allocator keeps no statistics: getStats reports false and must not write into the
    // caller's record, which is seeded with a dynamic_count of 7 to show that.
    EXPECT_FALSE(allocator.getStats(&current, nullptr));
    EXPECT_EQ(current.dynamic_count, 7u);  // untouched
    void* block = allocator.allocateDynamic(100, "x");
    ASSERT_NE(block, nullptr);
    allocator.releaseDynamic(block);
    // Releasing null must be accepted without failing.
    allocator.releaseDynamic(nullptr);
    void* kept = allocator.allocateStatic(10, "y");
    ASSERT_NE(kept, nullptr);
    free(kept);  // the test owns the C heap it took
}

TEST(ClockTest, MonotonicNanoseconds)
{
    // A frequency of one billion per second means clock values count nanoseconds.
    EXPECT_EQ(zq_native_clock_frequency(), 1000000000u);
    // Bracketed by the system's monotonic clock read before and after.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Both brackets are converted to nanoseconds the same way, so they compare directly with the
    // environment's clock values.
    const uint64_t reference = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    const uint64_t first = zq_native_clock_value();
    const uint64_t second = zq_native_clock_value();
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t after = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    EXPECT_GE(first, reference);
    EXPECT_GE(second, first);
    EXPECT_LE(second, after);
}

// NTP time as one 64-bit value of seconds and fraction.
uint64_t ntp64(uint64_t clock_value)
{
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    zq_native_clock_to_ntp(&seconds, &fraction, clock_value);
    // Seconds go in the high 32 bits and the fraction in the low 32, so a difference of packed
    // values is in units of 2^-32 s, with any carry into the seconds handled by plain subtraction.
    return ((uint64_t)seconds << 32) | fraction;
}

TEST(ClockTest, NtpOfNowIsWallClockSince1900)
{
    const uint64_t now = zq_native_clock_value();
    uint32_t seconds = 0;
    zq_native_clock_to_ntp(&seconds, nullptr, now);
    // 2208988800 is the number of seconds from 1900 to 1970, turning time()'s Unix seconds into
    // NTP seconds; the bounds of one second either way allow a second boundary between the two
    // reads.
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
    // Worked: 500000000 ns is half a second, 2^31 in 2^-32 s units; 3750000000 ns is 3.75 s, that
    // is 3 * 2^32 + 0.75 * 2^32 = (3 << 32) + (3 << 30).
    const Case cases[] = {
        {500000000u, 1ull << 31},
        {250000000u, 1ull << 30},
        {1000000000u, 1ull << 32},
        {3750000000u, (3ull << 32) + (3ull << 30)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.add_ns);
        // The unsigned difference is taken before the cast, so a carry from fraction into seconds
        // between the two values still gives the right delta.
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
    // false asks for this process's count of open handles.
    ASSERT_TRUE(zq_file_handles_get_use_count(&before, false));
    // Opening /dev/null should raise the process count by exactly one; it is closed again before
    // the comparison.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t during = 0;
    ASSERT_TRUE(zq_file_handles_get_use_count(&during, false));
    close(fd);
    EXPECT_EQ(during, before + 1);
    // A null output pointer still succeeds; the count is just not stored.
    EXPECT_TRUE(zq_file_handles_get_use_count(nullptr, false));
}

TEST(FileHandleTest, SystemCountReadsFileNr)
{
    uint32_t count = 0;
    // true asks for the system-wide count, which is never zero on a running system.
    ASSERT_TRUE(zq_file_handles_get_use_count(&count, true));
    EXPECT_GT(count, 0u);
}

// The system-wide count over a file-nr of our own runs in a fresh process of
// this binary with a private mount namespace, so the machine's /proc is never
// touched. A forked copy of this process could not run it: another thread
// may hold the allocator's lock at fork time, and the child allocates.
const char kFileNrChildVariable[] = "ZQ_FILE_NR_CHILD";
// Carries the text the child writes into its private file-nr; when it is unset the child leaves no
// file at all.
const char kFileNrContentVariable[] = "ZQ_FILE_NR_CONTENT";
// Prefix printed before the count, so the parent can find the number among gtest's own output.
const char kFileNrMarker[] = "file-nr count: ";

TEST(FileHandleChild, SystemCount)
{
    // Outside the re-executed child this test does nothing, because it remounts and ends the whole
    // process.
    if (getenv(kFileNrChildVariable) == nullptr)
        GTEST_SKIP() << "runs only when started by FileHandleTest.SystemCountRejectsBadFileNr";
    const char* content = getenv(kFileNrContentVariable);
    // unshare gives a private mount namespace, making / recursively private keeps the next mount
    // from spreading back to the host, and the tmpfs over /proc/sys/fs hides the real file-nr; any
    // failure exits with 77, which the parent treats as a skip.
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
    // Seeded with all ones so that a failure which leaves the output alone shows up in the parent
    // as 0xFFFFFFFF.
    uint32_t count = 0xFFFFFFFF;
    const bool ok = zq_file_handles_get_use_count(&count, true);
    printf("%s%u\n", kFileNrMarker, count);
    fflush(stdout);
    // _exit turns the result into exit status 0 or 1 without gtest's own result handling or exit
    // handlers.
    _exit(ok ? 0 : 1);
}

// Returns the child's exit status (0 or 1 from the count, 77 without a namespace, 78 if the file
// could not be written, 127 if exec failed), or -1 if pipe, fork or wait failed or the child died
// by a signal.
int system_count_with_file_nr(const char* content, uint32_t* count_out)
{
    *count_out = 0xFFFFFFFF;
    // Everything the child needs is prepared before fork.
    std::vector<std::string> entries;
    // Copies the environment without any earlier values of the two control variables, so the child
    // sees each exactly once.
    for (char** e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        if (entry.rfind(std::string(kFileNrChildVariable) + "=", 0) != 0 &&
            entry.rfind(std::string(kFileNrContentVariable) + "=", 0) != 0)
            entries.push_back(entry);
    }
    entries.push_back(std::string(kFileNrChildVariable) + "=1");
    if (content != nullptr)
        entries.push_back(std::string(kFileNrContentVariable) + "=" + content);
    // envp points into the strings held by entries, so entries must stay alive until execve.
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char arg0[] = "file_nr_child";
    char arg1[] = "--gtest_filter=FileHandleChild.SystemCount";
    char* argv[] = {arg0, arg1, nullptr};
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd child except the write end that dup2 puts
    // on its standard output.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    // Only dup2, execve and _exit run in the child, so nothing allocates between fork and exec.
    if (child == 0) {
        dup2(pipe_fds[1], 1);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    // Closing the parent's write end lets read see end of file once the child has exited; a failed
    // fork also ends the loop at once.
    close(pipe_fds[1]);
    std::string output;
    char buffer[1024];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
        output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    const size_t at = output.find(kFileNrMarker);
    if (at != std::string::npos)
        *count_out = static_cast<uint32_t>(strtoul(output.c_str() + at + strlen(kFileNrMarker), nullptr, 10));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileHandleTest, SystemCountRejectsBadFileNr)
{
    struct Case {
        const char* content;  // null: no file at all
        bool ok;
        uint32_t count;
    };
    // Worked: "1234567890123" yields 123456789, since at most nine digits are read; a negative,
    // non-numeric, empty or absent file fails and leaves the seeded count.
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
        // Any other status, such as 78 or 127, means the child could not be set up, not that the
        // count was wrong.
        ASSERT_TRUE(rc == 0 || rc == 1) << rc;
        EXPECT_EQ(rc == 0, tc.ok);
        if (tc.ok)
            EXPECT_EQ(count, tc.count);
        else
            EXPECT_EQ(count, 0xFFFFFFFFu);  // output untouched on failure
    }
}

}  // namespace
