/*
 * Samples the file system under one path once a second on its own thread and turns each statfs
 * result into shared flags and log lines. start launches the thread, whose loop runs pass and then
 * waits on the stop semaphore that the destructor posts. pass stamps the start time of each statfs
 * into DiskMonitorFlags so the call manager's poll can spot a hang, and it records errors, file
 * system type and read-only state. It stores the result and hands the sizes to checkSpace.
 * checkSpace sorts available space into three bands, sets or clears lowSpace, asks the owner to
 * tear calls down when space is nearly gone, and decides when report writes a status line.
 */
#include "apps/quenda/cmgr/disk_monitor.h"

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace Quenda::Cmgr {

namespace {

// The next pass starts one period after the last one ended, so a slow statfs pushes later passes
// back rather than piling them up.
constexpr uint64_t kPassPeriodMs = 1000;
// A statfs that returns but took longer than this is logged as a warning.
constexpr uint64_t kSlowStatfsMs = 250;
// In the low band a status line comes at least this often; above it, kQuietReportPeriodMs applies,
// fifteen minutes even without any change.
constexpr uint64_t kReportPeriodMs = 60000;
constexpr uint64_t kQuietReportPeriodMs = 900000;
// Growth of available space by more than 1 GiB since the last status line is reported at once;
// growth by more than 100 MiB is reported only once a minute has passed.
constexpr int64_t kBigChange = 1ll << 30;
constexpr int64_t kNoticeableChange = 100ll << 20;

}  // namespace

// Divides by 1024 until the value fits four digits either side of zero: 10000 bytes gives 9 "K",
// 5000000 gives 4882 "K", -20000 gives -19 "K".
DiskSize disk_size_format(int64_t bytes)
{
    static const char* const prefixes[] = {"", "K", "M", "G", "T"};
    int64_t value = bytes;
    for (const char* prefix : prefixes)
    {
        if (value >= -9999 && value <= 9999)
            return {int32_t(value), prefix};
        value /= 1024;  // truncates toward zero
    }
    // Past T only P is left; int64 bytes stay well inside int32 petabytes.
    return {int32_t(value), "P"};
}

void DiskMonitorFlags::storeResult(const struct statfs& result)
{
    // The monitor thread writes the result and other threads read it, so the whole structure is
    // copied under the mutex.
    std::lock_guard<std::mutex> guard(m_resultMutex);
    m_result = result;
    m_haveResult = true;
}

// Copies the held result even before any was stored (then the zero-initialised one) and returns
// whether one has been stored.
bool DiskMonitorFlags::loadResult(struct statfs* out)
{
    std::lock_guard<std::mutex> guard(m_resultMutex);
    *out = m_result;
    return m_haveResult;
}

// Empty function objects are replaced by the system statfs and zq_timer_now.
DiskMonitor::DiskMonitor(std::string path, DiskMonitorFlags* flags, DiskMonitorOwner* owner,
                         std::shared_ptr<LoggingInterface> logger, StatfsFn statfsFn, ClockFn clock)
    : m_path(std::move(path)), m_flags(flags), m_owner(owner), m_logger(std::move(logger)),
      m_statfs(statfsFn ? std::move(statfsFn) : StatfsFn([](const char* p, struct statfs* out) {
          return ::statfs(p, out);
      })),
      m_clock(clock ? std::move(clock) : ClockFn([] { return zq_timer_now(); }))
{
}

DiskMonitor::~DiskMonitor()
{
    // Only a started monitor has a thread: the post wakes its timed wait so it ends without
    // waiting out the period, and join waits for a pass already under way.
    if (m_thread.joinable())
    {
        zq_native_semaphore_post(m_stop);
        m_thread.join();
    }
    if (m_stop != nullptr)
        zq_native_semaphore_destroy(m_stop);
}

bool DiskMonitor::start()
{
    if (m_thread.joinable())
        return false;
    // Created on the first start and reused after that.
    if (m_stop == nullptr)
        m_stop = zq_native_semaphore_create(0);
    if (m_stop == nullptr)
        return false;
    // std::thread throws std::system_error when no thread can be made; that becomes a false
    // return.
    try
    {
        m_thread = std::thread([this] {
            m_logger->messageInfo("nfsMonitorThreadFn \"%s\"", m_path.c_str());
            // The first pass runs at once, and the loop goes on until the timed wait ends on the
            // destructor's post.
            do
            {
                pass();
            } while (!zq_native_semaphore_timed_wait(m_stop, uint32_t(kPassPeriodMs)));
        });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    return true;
}

void DiskMonitor::pass()
{
    // A clock reading of 0 would look idle to the poll, so it is stored as 1; the duration below
    // still uses the raw reading.
    uint64_t start = m_clock();
    // 0 means "none running" to the lock-watch poll.
    m_flags->statfsStartTime.store(start != 0 ? start : 1);
    struct statfs result;
    memset(&result, 0, sizeof(result));
    int rc = m_statfs(m_path.c_str(), &result);
    // errno is saved before the clock is read again, since that call may change it.
    int error = errno;
    uint64_t now = m_clock();
    uint64_t duration = now - start;

    // The poll sets statfsHanging once a statfs has run for over 20 s; the pass that finally
    // returns clears it and logs the recovery in place of the slow warning.
    if (m_flags->statfsHanging.exchange(false))
        m_logger->messageInfo("nfsMonitorThreadFn statfs no longer hanging (took %L64u s)", duration / 1000);
    else if (duration > kSlowStatfsMs)
        m_logger->messageWarning("nfsMonitorThreadFn statfs took a long time %L64u ms", duration);
    // Cleared whether the call succeeded or failed, so a failing statfs is never taken for a
    // hanging one.
    m_flags->statfsStartTime.store(0);

    if (rc != 0)
    {
        // Logged once per run of failures; the flag stays set until a statfs succeeds, and no
        // result is stored and no space is checked meanwhile.
        if (!m_flags->statfsError.exchange(true))
            m_logger->messageError("nfsMonitorThreadFn statfs error %d (%s)", error, strerror(error));
        return;
    }
    m_flags->storeResult(result);
    m_flags->statfsError.store(false);

    // Both conditions below are logged once when they appear and re-armed when they go away, so
    // each change is logged again.
    if (uint32_t(result.f_type) != NFS_SUPER_MAGIC)
    {
        if (!m_notNfsReported)
            m_logger->messageInfo("nfsMonitorThreadFn not an NFS, type 0x%X", unsigned(result.f_type));
        m_notNfsReported = true;
    }
    else
    {
        m_notNfsReported = false;
    }

    if ((result.f_flags & ST_RDONLY) != 0)
    {
        if (!m_readOnlyReported)
            m_logger->messageError("nfsMonitorThreadFn NFS is mounted in read only mode, flags 0x%X",
                                   unsigned(result.f_flags));
        m_readOnlyReported = true;
    }
    else
    {
        m_readOnlyReported = false;
    }

    checkSpace(result, now);
}

void DiskMonitor::checkSpace(const struct statfs& result, uint64_t now)
{
    // Sizes are block counts times the fragment size; available is what an unprivileged writer may
    // use, free also counts reserved blocks.
    const int64_t fragment = int64_t(result.f_frsize);
    const int64_t total = int64_t(result.f_blocks) * fragment;
    const int64_t free = int64_t(result.f_bfree) * fragment;
    const int64_t available = int64_t(result.f_bavail) * fragment;
    // Measured against the last status line, not the last pass; positive means space has grown.
    const int64_t change = available - m_lastReportAvailable;
    const uint64_t sinceReport = now - m_lastReportTime;
    bool wantReport = false;

    // Below NO_SPACE_BYTES calls are torn down on every pass that finds any, each time with a
    // status line; with none the rejection is logged once, and later passes write a line only if
    // none was ever written.
    if (available < NO_SPACE_BYTES)
    {
        DiskSize have = disk_size_format(available);
        if (m_owner->diskMonitor_getNumCalls() > 0)
        {
            m_flags->lowSpace.store(true);
            m_logger->messageError(
                "No more space on NFS (%d%sB < %d%sB), tearing down existing calls and rejecting new calls",
                have.value, have.prefix, 25, "M");
            m_owner->diskMonitor_teardownAll();
            wantReport = true;
        }
        else if (!m_flags->lowSpace.load())
        {
            m_logger->messageError(
                "No more space on NFS (%d%sB < %d%sB), no existing calls to teardown, rejecting new calls",
                have.value, have.prefix, 25, "M");
            m_flags->lowSpace.store(true);
            wantReport = true;
        }
        else
        {
            wantReport = !m_reported;
        }
    }
    else if (available < LOW_SPACE_BYTES)
    {
        bool warned = false;
        if (!m_flags->lowSpace.load())
        {
            DiskSize have = disk_size_format(available);
            m_logger->messageWarning("NFS low on space (%d%sB < %d%sB), rejecting new calls", have.value,
                                     have.prefix, 200, "M");
            m_flags->lowSpace.store(true);
            warned = true;
        }
        wantReport = warned || !m_reported || sinceReport > kReportPeriodMs;
    }
    else
    {
        // Leaving low space clears the flag and forces a line; otherwise a line comes first time,
        // on growth over 1 GiB, on growth over 100 MiB after a minute, or after fifteen quiet
        // minutes.
        if (m_flags->lowSpace.exchange(false))
            wantReport = true;
        if (!m_reported || change > kBigChange || (change > kNoticeableChange && sinceReport > kReportPeriodMs) ||
            sinceReport > kQuietReportPeriodMs)
            wantReport = true;
    }

    if (wantReport)
        report(total, free, available, now);
}

void DiskMonitor::report(int64_t total, int64_t free, int64_t available, uint64_t now)
{
    // Bytes per second since the previous line: 60 MiB less available over 60000 ms gives
    // -62914560 * 1000 / 60000 = -1048576, printed as -1024 KB/s; the first line shows period and
    // rate 0.
    int64_t period = m_reported ? int64_t(now - m_lastReportTime) : 0;
    int64_t rate = period > 0 ? (available - m_lastReportAvailable) * 1000 / period : 0;
    DiskSize t = disk_size_format(total);
    DiskSize f = disk_size_format(free);
    DiskSize a = disk_size_format(available);
    DiskSize r = disk_size_format(rate);
    m_logger->messageInfo("[NFSSTATUS] total %d%sB free %d%sB avail %d%sB use rate %d%sB/s (period %d s)", t.value,
                          t.prefix, f.value, f.prefix, a.value, a.prefix, r.value, r.prefix, int(period / 1000));
    // These three are the base for the next checkSpace's change and sinceReport.
    m_reported = true;
    m_lastReportTime = now;
    m_lastReportAvailable = available;
}

}  // namespace Quenda::Cmgr
