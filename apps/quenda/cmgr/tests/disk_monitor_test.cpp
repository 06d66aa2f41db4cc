/*
 * These tests drive DiskMonitor with injected statfs and clock functions, so each pass sees a
 * scripted disk at a scripted time. They check the flags it publishes in DiskMonitorFlags, the
 * teardowns it asks of its owner and the log lines it writes. The fixture holds the fake disk,
 * owner, flags and logger, and passAfter moves the fake clock forward, then runs exactly one pass
 * and counts the new [NFSSTATUS] lines. Two further tests use the real statfs: one against a small
 * tmpfs mounted in a private mount namespace of a forked child, one against paths that do not
 * exist.
 */
#include "apps/quenda/cmgr/disk_monitor.h"

#include "common/logging/tests/capture_logger.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

using namespace Quenda::Cmgr;

namespace {

constexpr int64_t MiB = 1ll << 20;

// Reports m_calls as the number of calls and counts each teardown request the monitor makes.
class FakeOwner : public DiskMonitorOwner
{
public:
    uint32_t diskMonitor_getNumCalls() override { return m_calls; }
    void diskMonitor_teardownAll() override { ++m_teardowns; }
    uint32_t m_calls = 0;
    int m_teardowns = 0;
};

// A disk whose answers and timing the test sets; the clock advances only
// through the test or a statfs that "takes" time.
struct FakeDisk
{
    int64_t available = 0;
    int64_t total = 100000 * MiB;
    uint32_t type = DiskMonitor::NFS_SUPER_MAGIC;
    unsigned long flags = 0;
    int error = 0;
    uint64_t statfsTakes = 0;
    uint64_t now = 1000;

    // Advances the clock by statfsTakes before answering, so the monitor measures that much time
    // spent in statfs. On error it sets errno and returns -1, as the real call does.
    int statfs(struct statfs* out)
    {
        now += statfsTakes;
        if (error != 0)
        {
            errno = error;
            return -1;
        }
        out->f_type = type;
        out->f_frsize = 4096;
        out->f_bsize = 4096;
        // Sizes are given in 4096-byte blocks and the division truncates; the tests use multiples
        // of 4096, so no bytes are lost.
        out->f_blocks = fsblkcnt_t(total / 4096);
        out->f_bfree = fsblkcnt_t(available / 4096);
        out->f_bavail = fsblkcnt_t(available / 4096);
        out->f_flags = long(flags);
        return 0;
    }
};

class DiskMonitorTest : public ::testing::Test
{
protected:
    // The monitor receives the addresses of m_flags and m_owner, and lambdas that capture this.
    // m_monitor is declared last, so every member it uses is constructed before it.
    DiskMonitorTest()
        : m_logger(std::make_shared<CaptureLogger>()),
          m_monitor("/rec", &m_flags, &m_owner, m_logger,
                    [this](const char*, struct statfs* out) { return m_disk.statfs(out); },
                    [this] { return m_disk.now; })
    {
    }

    // One pass after `elapsedMs`; returns the status lines it wrote.
    size_t passAfter(uint64_t elapsedMs)
    {
        m_disk.now += elapsedMs;
        size_t before = m_logger->count("[NFSSTATUS]");
        m_monitor.pass();
        return m_logger->count("[NFSSTATUS]") - before;
    }

    FakeDisk m_disk;
    FakeOwner m_owner;
    DiskMonitorFlags m_flags;
    std::shared_ptr<CaptureLogger> m_logger;
    DiskMonitor m_monitor;
};

}  // namespace

// The value is divided by 1024 until its magnitude drops below 10000, truncating each time. For
// example, 10 MiB is 10485760, which becomes 10240 K and then 10 M, while 9999 stays in bytes.
// Negative values truncate toward zero, 5 PiB stops at 5120 T, and 20000 MiB becomes 19 G.
TEST(DiskSizeFormat, PrefixesAndTruncation)
{
    struct Case
    {
        int64_t bytes;
        int32_t value;
        const char* prefix;
    };
    const Case cases[] = {
        {0, 0, ""},
        {9999, 9999, ""},
        {10000, 9, "K"},
        {-10000, -9, "K"},
        {10 * MiB, 10, "M"},
        {10ll << 30, 10, "G"},
        {20000 * MiB, 19, "G"},
        {5ll << 50, 5120, "T"},
        {20000ll << 40, 19, "P"},
    };
    for (const Case& c : cases)
    {
        DiskSize s = disk_size_format(c.bytes);
        EXPECT_EQ(c.value, s.value) << c.bytes;
        EXPECT_STREQ(c.prefix, s.prefix) << c.bytes;
    }
}

TEST_F(DiskMonitorTest, LowSpaceWarnsOnceReportsEveryMinuteAndClearsAtOnce)
{
    // 150 MiB is under the 200 MB low-space mark but over the 25 MB no-space mark, so new calls
    // are rejected and nothing is torn down.
    m_disk.available = 150 * MiB;
    EXPECT_EQ(1u, passAfter(0));
    EXPECT_TRUE(m_flags.lowSpace.load());
    EXPECT_TRUE(m_logger->contains("NFS low on space (150MB < 200MB), rejecting new calls"));
    EXPECT_TRUE(m_logger->contains("use rate 0B/s (period 0 s)"));
    // 30 s and then 59 s after the first report bring no line; 61 s does, so reports come at most
    // once a minute.
    EXPECT_EQ(0u, passAfter(30000));
    EXPECT_EQ(0u, passAfter(29000));
    EXPECT_EQ(1u, passAfter(2000));
    EXPECT_EQ(1u, m_logger->count("NFS low on space"));

    m_disk.available = 250 * MiB;
    // Going back above 200 MB clears lowSpace and reports at once, without waiting for the minute.
    EXPECT_EQ(1u, passAfter(1000));
    EXPECT_FALSE(m_flags.lowSpace.load());
    EXPECT_EQ(0, m_owner.m_teardowns);
}

TEST_F(DiskMonitorTest, NoSpaceTearsDownEveryPassWhileCallsExist)
{
    m_disk.available = 10 * MiB;
    m_owner.m_calls = 2;
    passAfter(0);
    passAfter(1000);
    // 10 MiB is under 25 MB with two calls open, so every pass asks for a teardown and logs it
    // again.
    EXPECT_EQ(2, m_owner.m_teardowns);
    EXPECT_EQ(2u, m_logger->count(
                      "No more space on NFS (10MB < 25MB), tearing down existing calls and rejecting new calls"));
    EXPECT_TRUE(m_flags.lowSpace.load());
}

TEST_F(DiskMonitorTest, NoSpaceWithoutCallsLogsOnceAndTearsNothingDown)
{
    m_disk.available = 10 * MiB;
    EXPECT_EQ(1u, passAfter(0));
    EXPECT_EQ(0u, passAfter(1000));
    // With no calls, the no-space line is written once and no status line follows, even two
    // minutes later.
    EXPECT_EQ(0u, passAfter(120000));
    EXPECT_EQ(0, m_owner.m_teardowns);
    EXPECT_EQ(1u, m_logger->count("no existing calls to teardown, rejecting new calls"));
    EXPECT_TRUE(m_flags.lowSpace.load());
}

TEST_F(DiskMonitorTest, ReportsFollowTheChangeInSpace)
{
    m_disk.available = 10ll << 30;
    EXPECT_EQ(1u, passAfter(0));
    m_disk.available += 200 * MiB;  // noticeable, but within a minute
    EXPECT_EQ(0u, passAfter(30000));
    // 200 MiB over 61 s is 209715200 / 61 = 3437954 B/s, which disk_size_format truncates to 3357
    // KB.
    EXPECT_EQ(1u, passAfter(31000));
    // 200 MiB over 61 s.
    EXPECT_TRUE(m_logger->contains("use rate 3357KB/s (period 61 s)"));
    m_disk.available += 2ll << 30;  // big: at once
    EXPECT_EQ(1u, passAfter(1000));
    m_disk.available -= 3ll << 30;  // space used up: a negative change waits for the quiet period
    EXPECT_EQ(0u, passAfter(120000));
    EXPECT_EQ(0u, passAfter(779000));
    // The drop is reported only once more than 900 s have passed: 120 + 779 = 899 s gives nothing,
    // 901 s gives a line. The rate is -3 GiB / 901 s = -3575167 B/s, shown as -3491 KB.
    EXPECT_EQ(1u, passAfter(2000));
    EXPECT_TRUE(m_logger->contains("use rate -3491KB/s (period 901 s)"));
}

TEST_F(DiskMonitorTest, StatfsErrorsAreFlaggedOncePerPeriod)
{
    m_disk.error = EIO;
    m_disk.available = 1ll << 30;
    passAfter(0);
    passAfter(1000);
    EXPECT_TRUE(m_flags.statfsError.load());
    // Two failing passes log the error once; a success between failures lets the next failure be
    // logged again.
    EXPECT_EQ(1u, m_logger->count("nfsMonitorThreadFn statfs error 5 ("));
    struct statfs kept;
    // No statfs has succeeded yet, so there is no result to load.
    EXPECT_FALSE(m_flags.loadResult(&kept));

    m_disk.error = 0;
    passAfter(1000);
    EXPECT_FALSE(m_flags.statfsError.load());
    ASSERT_TRUE(m_flags.loadResult(&kept));
    // f_bavail times f_frsize gives bytes back: 262144 blocks of 4096 make 1 GiB.
    EXPECT_EQ(int64_t(1ll << 30), int64_t(kept.f_bavail) * kept.f_frsize);
    m_disk.error = EIO;
    passAfter(1000);
    EXPECT_EQ(2u, m_logger->count("nfsMonitorThreadFn statfs error 5 ("));
}

TEST_F(DiskMonitorTest, SlowAndHangingStatfsAreReported)
{
    m_disk.available = 1ll << 30;
    m_disk.statfsTakes = 300;
    passAfter(0);
    EXPECT_TRUE(m_logger->contains("nfsMonitorThreadFn statfs took a long time 300 ms"));
    // The start time goes back to 0 once statfs returns.
    EXPECT_EQ(0u, m_flags.statfsStartTime.load());

    // The lock-watch poll marks the call as hanging while it runs.
    m_disk.statfsTakes = 25000;
    m_flags.statfsHanging.store(true);
    passAfter(1000);
    // When the hanging flag was set, the pass clears it and writes the "no longer hanging" line
    // instead of a second "took a long time" line.
    EXPECT_TRUE(m_logger->contains("nfsMonitorThreadFn statfs no longer hanging (took 25 s)"));
    EXPECT_FALSE(m_flags.statfsHanging.load());
    EXPECT_EQ(1u, m_logger->count("took a long time"));
}

TEST_F(DiskMonitorTest, FileSystemTypeAndReadOnlyAreReportedOncePerChange)
{
    m_disk.available = 1ll << 30;
    m_disk.type = 0x01021994;
    m_disk.flags = ST_RDONLY;
    passAfter(0);
    passAfter(1000);
    // Two passes with the same type and flags log each problem once; a return to normal lets the
    // next change be logged again.
    EXPECT_EQ(1u, m_logger->count("nfsMonitorThreadFn not an NFS, type 0x1021994"));
    EXPECT_EQ(1u, m_logger->count("nfsMonitorThreadFn NFS is mounted in read only mode, flags 0x1"));
    m_disk.type = DiskMonitor::NFS_SUPER_MAGIC;
    m_disk.flags = 0;
    passAfter(1000);
    m_disk.type = 0x01021994;
    m_disk.flags = ST_RDONLY;
    passAfter(1000);
    EXPECT_EQ(2u, m_logger->count("not an NFS"));
    EXPECT_EQ(2u, m_logger->count("read only mode"));
}

namespace {

// Runs body in a child with a private mount namespace and a tmpfs of the given
// size at a fresh directory; the machine's own mounts are never touched.
int withTmpfs(const char* size, const std::function<int(const std::string&)>& body)
{
    char pattern[] = "/tmp/quenda_disk_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 90;
    std::string dir = pattern;
    // Flushed before fork so that output buffered in the parent is not written a second time by
    // the child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
    {
        std::string options = std::string("size=") + size;
        // Making every mount private before mounting the tmpfs keeps the new mount from spreading
        // to the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(77);
        // _exit skips the atexit handlers and gtest state that the child copied from the parent.
        _exit(body(dir));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The tmpfs went away with the child's namespace, so the empty directory can be removed.
    rmdir(dir.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(DiskMonitorOnTmpfs, RealStatfsDrivesTheFlags)
{
    int status = withTmpfs("150m", [](const std::string& dir) {
        auto logger = std::make_shared<CaptureLogger>();
        FakeOwner owner;
        DiskMonitorFlags flags;
        DiskMonitor monitor(dir, &flags, &owner, logger);
        monitor.pass();
        if (!flags.lowSpace.load() || flags.statfsError.load())
            return 1;
        // A 150 MB tmpfs is under the 200 MB low-space mark and does not report the NFS type.
        if (!logger->contains("NFS low on space (150MB < 200MB)") || !logger->contains("not an NFS, type 0x1021994"))
            return 2;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(0, status);

    status = withTmpfs("10m", [](const std::string& dir) {
        auto logger = std::make_shared<CaptureLogger>();
        FakeOwner owner;
        owner.m_calls = 1;
        DiskMonitorFlags flags;
        DiskMonitor monitor(dir, &flags, &owner, logger);
        // The thread's first pass runs at once.
        if (!monitor.start())
            return 3;
        // Polls for up to 3000 × 10 ms = 30 s for the thread to request a teardown.
        for (int i = 0; i < 3000 && owner.m_teardowns == 0; ++i)
            usleep(10000);
        return owner.m_teardowns > 0 && logger->contains("nfsMonitorThreadFn \"" + dir + "\"") ? 0 : 4;
    });
    EXPECT_EQ(0, status);
}

TEST(DiskMonitorOnTmpfs, MissingOrEmptyDirectoryIsAStatfsError)
{
    // Both the empty path and the missing one make statfs fail with ENOENT, error 2.
    for (const char* path : {"", "/nonexistent/quenda/recordings"})
    {
        auto logger = std::make_shared<CaptureLogger>();
        FakeOwner owner;
        DiskMonitorFlags flags;
        DiskMonitor monitor(path, &flags, &owner, logger);
        monitor.pass();
        EXPECT_TRUE(flags.statfsError.load()) << path;
        EXPECT_TRUE(logger->contains("nfsMonitorThreadFn statfs error 2 (")) << path;
    }
}
