#pragma once

// Watches the file system under the recording directory: one statfs a second,
// status lines to the log, the low-space and error flags that admission reads,
// all calls torn down when space runs out.

#include <sys/vfs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class LoggingInterface;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

namespace Quenda::Cmgr {

// A byte count in the notation of the status lines: the value and its unit prefix.
struct DiskSize
{
    int32_t value;
    const char* prefix;  // "", "K", "M", "G", "T" or "P"
};
DiskSize disk_size_format(int64_t bytes);

// What the monitor needs of the call manager.
class DiskMonitorOwner
{
public:
    virtual uint32_t diskMonitor_getNumCalls() = 0;
    virtual void diskMonitor_teardownAll() = 0;

protected:
    ~DiskMonitorOwner() = default;
};

// Shared with admission and the lock-watch poll.
struct DiskMonitorFlags
{
    std::atomic<bool> statfsHanging{false};
    std::atomic<bool> statfsError{false};
    std::atomic<bool> lowSpace{false};
    std::atomic<uint64_t> statfsStartTime{0};  // 0 when no statfs is running

    void storeResult(const struct statfs& result);
    bool loadResult(struct statfs* out);

private:
    std::mutex m_resultMutex;  // one copy in, one copy out
    struct statfs m_result{};
    bool m_haveResult = false;
};

class DiskMonitor
{
public:
    static constexpr int64_t NO_SPACE_BYTES = 25ll << 20;
    static constexpr int64_t LOW_SPACE_BYTES = 200ll << 20;
    static constexpr uint32_t NFS_SUPER_MAGIC = 0x6969;

    using StatfsFn = std::function<int(const char* path, struct statfs* out)>;
    using ClockFn = std::function<uint64_t()>;

    // statfs and clock default to the system's and zq_timer_now; tests pass their own.
    DiskMonitor(std::string path, DiskMonitorFlags* flags, DiskMonitorOwner* owner,
                std::shared_ptr<LoggingInterface> logger, StatfsFn statfsFn = nullptr, ClockFn clock = nullptr);
    ~DiskMonitor();
    DiskMonitor(const DiskMonitor&) = delete;
    DiskMonitor& operator=(const DiskMonitor&) = delete;

    // Runs passes once a second on a thread of its own until destruction.
    bool start();
    // One pass of the loop.
    void pass();

private:
    void checkSpace(const struct statfs& result, uint64_t now);
    void report(int64_t total, int64_t free, int64_t available, uint64_t now);

    std::string m_path;
    DiskMonitorFlags* m_flags;
    DiskMonitorOwner* m_owner;
    std::shared_ptr<LoggingInterface> m_logger;
    StatfsFn m_statfs;
    ClockFn m_clock;

    bool m_notNfsReported = false;
    bool m_readOnlyReported = false;
    bool m_reported = false;  // a status line has been written
    uint64_t m_lastReportTime = 0;
    int64_t m_lastReportAvailable = 0;

    ZqNativeSemaphore* m_stop = nullptr;  // posted once to end the thread
    std::thread m_thread;
};

}  // namespace Quenda::Cmgr
