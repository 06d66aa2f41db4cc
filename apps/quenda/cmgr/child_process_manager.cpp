/*
 * Supervises registered child processes through one shared ChildProcessState: a table of children
 * guarded by a native mutex, plus atomic counters and timeouts. The listener thread waits for any
 * child to end, removes its entry, logs and counts the exit, reaps it, then runs its callback with
 * the lock released. The kill-poll thread escalates to SIGTERM, then SIGKILL, for children asked
 * to return that overrun the timeouts. Create starts both threads and Destroy stops them;
 * finishAll drains the table and running callbacks at shutdown. The supervisor and both threads
 * each hold the state through a shared_ptr, so a detached listener keeps it alive.
 */
#include "apps/quenda/cmgr/child_process_manager.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>
#include <thread>
#include <vector>

namespace Quenda::Cmgr {

namespace {

// One registered child; the name is copied into the fixed buffer by zq_string_copy, bounded by its
// size.
struct ChildProcInfo
{
    pid_t pid;
    char name[32];
    uint64_t registered;
    uint64_t shouldReturnTime;  // valid once shouldReturn is set
    uint64_t lastTerm;          // valid once termSent is set
    // Flags rather than zero times: the clock starts at 0 with the process.
    bool shouldReturn;
    bool termSent;
    bool killed;
    std::shared_ptr<ChildProcessManager::Callback> callback;
};

}  // namespace

// Shared by the supervisor and its threads so that a listener still waiting
// for a child at Destroy never touches freed memory.
struct ChildProcessState
{
    std::shared_ptr<LoggingInterface> logger;
    ZqNativeMutex* mutex = nullptr;
    ZqNativeSemaphore* wake = nullptr;       // listener: the table became non-empty
    ZqNativeSemaphore* pollStop = nullptr;   // kill poll: end now
    std::vector<ChildProcInfo> table;        // registration order
    // Atomic because setTermKillTimeouts stores these without the lock, while the kill poll loads
    // them once per pass.
    std::atomic<uint64_t> terminateTimeout{ChildProcessSupervisor::DEFAULT_TERMINATE_TIMEOUT_MS};
    std::atomic<uint64_t> killTimeout{ChildProcessSupervisor::DEFAULT_KILL_TIMEOUT_MS};
    // Number of registered children flagged to return; lowered when a flagged entry leaves the
    // table, and zeroed by resetStats.
    std::atomic<uint32_t> shouldReturn{0};
    std::atomic<uint32_t> exited{0};
    std::atomic<uint32_t> terminated{0};
    std::atomic<uint32_t> killed{0};
    std::atomic<bool> stopping{false};
    // Callbacks taken out of the table and running now (labels), and the
    // number of reaped children whose callback, if any, has returned.
    std::vector<std::string> inCallback;
    // Only grows, under the mutex; finishAll reports the difference between two readings.
    uint32_t finished = 0;
    std::thread listener;
    std::thread killPoll;

    ~ChildProcessState()
    {
        if (wake != nullptr)
            zq_native_semaphore_destroy(wake);
        if (pollStop != nullptr)
            zq_native_semaphore_destroy(pollStop);
        if (mutex != nullptr)
            zq_native_mutex_destroy(mutex);
    }

    void lock() { zq_native_mutex_lock(mutex); }
    void unlock() { zq_native_mutex_unlock(mutex); }

    // Returns table.size() when the pid is absent, and callers treat that as "not found".
    size_t find(pid_t pid) const
    {
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].pid == pid)
                return i;
        return table.size();
    }
};

namespace {

// Reports how one reaped child ended and counts it.
void logExit(ChildProcessState* s, const ChildProcInfo& child, const siginfo_t& info)
{
    // For CLD_EXITED, si_status is the exit code; for a killed or dumped child it is the signal
    // number, and only SIGTERM and SIGKILL are counted. Any other si_code is logged as an error
    // and counted nowhere.
    if (info.si_code == CLD_EXITED)
    {
        s->logger->messageInfo("%s child process (%d) exited with status %d", child.name, int(child.pid),
                               info.si_status);
        s->exited.fetch_add(1);
    }
    else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
    {
        s->logger->messageWarning("%s child process (%d) was terminated by a signal (%d)", child.name,
                                  int(child.pid), info.si_status);
        if (info.si_status == SIGTERM)
            s->terminated.fetch_add(1);
        else if (info.si_status == SIGKILL)
            s->killed.fetch_add(1);
    }
    else
    {
        s->logger->messageError("%s child process (%d) did not exit normally", child.name, int(child.pid));
    }
}

// A reset may have zeroed the count of a child still running; never wrap below zero.
void decrementIfPositive(std::atomic<uint32_t>& counter)
{
    // On failure compare_exchange_weak reloads value, so the loop retries with the current count.
    // It stops at 0 or after one successful decrement: a count reset to 0 while a flagged child
    // ran stays 0 instead of wrapping to 4294967295.
    uint32_t value = counter.load();
    while (value != 0 && !counter.compare_exchange_weak(value, value - 1))
    {
    }
}

// Without WNOWAIT this consumes the zombie and frees its pid; it retries only on EINTR, and any
// other error ends the wait silently.
void reap(pid_t pid)
{
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED) != 0 && errno == EINTR)
    {
    }
}

void listenerThread(std::shared_ptr<ChildProcessState> s)
{
    for (;;)
    {
        // Posted by notifyNewChild when the table goes from empty to non-empty, and by Destroy.
        zq_native_semaphore_wait(s->wake);
        s->lock();
        while (!s->table.empty())
        {
            // The lock is dropped around the blocking waitid so registration, the kill poll and
            // finishAll can still take it.
            s->unlock();
            // Learn which child ended without reaping it: until its entry is gone
            // its pid cannot be reused, so the kill poll never signals a stranger.
            siginfo_t info{};
            int rc = waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
            int error = errno;
            s->lock();
            if (rc != 0)
            {
                if (error == EINTR)
                    continue;
                // ECHILD: a registered pid that is not our child can never be waited
                // for; drop the table rather than spin.
                s->logger->messageError("ChildProcessManagerListener wait failed: %d, dropping %u entries", error,
                                        unsigned(s->table.size()));
                for (const ChildProcInfo& child : s->table)
                    if (child.shouldReturn)
                        decrementIfPositive(s->shouldReturn);
                s->table.clear();
                break;
            }
            pid_t pid = info.si_pid;
            size_t index = s->find(pid);
            if (index == s->table.size())
            {
                // Reaped before it is told, so the line means it is gone.
                reap(pid);
                s->logger->messageError("ChildProcessManagerListener pid %d not found in child process list len %u",
                                        int(pid), unsigned(s->table.size()));
                continue;
            }
            // The entry is moved out and erased before the callback runs, so the callback never
            // sees its own entry and the pid is freed only after the entry is gone.
            ChildProcInfo child = std::move(s->table[index]);
            s->table.erase(s->table.begin() + ptrdiff_t(index));
            if (child.shouldReturn)
                decrementIfPositive(s->shouldReturn);
            logExit(s.get(), child, info);
            reap(pid);
            if (child.callback)
            {
                ChildProcessManager::Exit exit;
                exit.signalled = info.si_code != CLD_EXITED;
                exit.code = info.si_status;
                exit.askedToReturn = child.shouldReturn;
                std::string label = child.callback->label();
                // Recording the label lets finishAll count and name a callback still running after
                // its child was reaped. Erasing the first equal label is enough even when labels
                // repeat, because each callback removes exactly one.
                s->inCallback.push_back(label);
                s->unlock();
                child.callback->exited(exit);
                child.callback->exec();
                child.callback.reset();
                s->lock();
                auto running = std::find(s->inCallback.begin(), s->inCallback.end(), label);
                if (running != s->inCallback.end())
                    s->inCallback.erase(running);
            }
            // Counted for every registered child reaped, with or without a callback, and only
            // after any callback has returned.
            s->finished++;
        }
        // stopping is read only once the table is empty, so the listener never returns while
        // children are still registered.
        bool done = s->stopping.load();
        s->unlock();
        if (done)
            return;
    }
}

void killPollThread(std::shared_ptr<ChildProcessState> s)
{
    for (;;)
    {
        // A post from Destroy, or the stopping flag, ends the thread; otherwise one pass runs
        // every KILL_POLL_PERIOD_MS.
        if (zq_native_semaphore_timed_wait(s->pollStop, ChildProcessSupervisor::KILL_POLL_PERIOD_MS) ||
            s->stopping.load())
            return;
        s->lock();
        uint64_t now = zq_timer_now();
        uint64_t terminateTimeout = s->terminateTimeout.load();
        uint64_t killTimeout = s->killTimeout.load();
        for (ChildProcInfo& child : s->table)
        {
            if (!child.shouldReturn)
                continue;
            // Age in ms since the latest return request. With the defaults, an age of 12000
            // exceeds 10000, so SIGTERM is sent and repeated whenever more than 10000 ms have
            // passed since the last one; an age of 61000 exceeds 60000, so SIGKILL is sent once,
            // guarded by killed.
            uint64_t age = now - child.shouldReturnTime;
            if (age > killTimeout)
            {
                if (!child.killed)
                {
                    s->logger->messageWarning("%s child process (%d) did not return after %L64u s, killing",
                                              child.name, int(child.pid), age / 1000);
                    kill(child.pid, SIGKILL);
                    child.killed = true;
                }
            }
            else if (age > terminateTimeout)
            {
                if (!child.termSent || now - child.lastTerm > ChildProcessSupervisor::TERMINATE_REPEAT_MS)
                {
                    s->logger->messageWarning("%s child process (%d) did not return after %L64u s, terminating",
                                              child.name, int(child.pid), age / 1000);
                    kill(child.pid, SIGTERM);
                    child.lastTerm = now;
                    child.termSent = true;
                }
            }
        }
        s->unlock();
    }
}

}  // namespace

ChildProcessSupervisor* ChildProcessSupervisor::Create(MemoryAllocator* allocator,
                                                       std::shared_ptr<LoggingInterface> logger)
{
    // Failures return null. The state's destructor then destroys whichever primitives were
    // created.
    if (allocator == nullptr || !logger)
        return nullptr;
    auto state = std::make_shared<ChildProcessState>();
    state->logger = std::move(logger);
    state->mutex = zq_native_mutex_create(false);
    state->wake = zq_native_semaphore_create(0);
    state->pollStop = zq_native_semaphore_create(0);
    if (state->mutex == nullptr || state->wake == nullptr || state->pollStop == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(ChildProcessSupervisor), "ChildProcessSupervisor");
    if (memory == nullptr)
        return nullptr;
    // Placement-new into allocator memory, so the object must be ended with Destroy, never delete.
    // If starting a thread throws, Destroy joins whichever thread did start.
    ChildProcessSupervisor* self = new (memory) ChildProcessSupervisor();
    self->m_allocator = allocator;
    self->m_state = state;
    try
    {
        state->listener = std::thread(listenerThread, state);
        state->killPoll = std::thread(killPollThread, state);
    }
    catch (const std::system_error&)
    {
        self->Destroy();
        return nullptr;
    }
    return self;
}

void ChildProcessSupervisor::Destroy()
{
    // A local copy keeps the state alive after the destructor below releases m_state.
    std::shared_ptr<ChildProcessState> s = m_state;
    s->stopping.store(true);
    zq_native_semaphore_post(s->pollStop);
    // The kill poll is stopped first, so no signal is sent once Destroy has begun.
    if (s->killPoll.joinable())
        s->killPoll.join();
    s->lock();
    // The table is checked before posting wake. A listener blocked in waitid on a live child
    // cannot be woken, so it is detached rather than joined, and it holds its own reference to the
    // state.
    bool idle = s->table.empty();
    s->unlock();
    zq_native_semaphore_post(s->wake);
    if (s->listener.joinable())
    {
        // A listener blocked on a live child cannot be woken; it ends after that child.
        if (idle)
            s->listener.join();
        else
            s->listener.detach();
    }
    // The allocator is read before the destructor runs, because it is a member of the object being
    // released.
    MemoryAllocator* allocator = m_allocator;
    this->~ChildProcessSupervisor();
    allocator->releaseDynamic(this);
}

void ChildProcessSupervisor::childProcessManager_setTermKillTimeouts(uint64_t terminateMs, uint64_t killMs)
{
    // Only a warning; both values are still stored. With kill below terminate, the kill branch is
    // tested first, so SIGTERM is never sent.
    if (killMs < terminateMs)
        m_state->logger->messageWarning(
            "Setting ChildProcessManager terminate timeout (%L64u) greater than the kill timeout (%L64u)",
            terminateMs, killMs);
    m_state->terminateTimeout.store(terminateMs);
    m_state->killTimeout.store(killMs);
}

void ChildProcessSupervisor::childProcessManager_notifyNewChild(pid_t pid, const char* name,
                                                                std::shared_ptr<Callback> callback)
{
    ZQ_FATAL_ASSERT(pid >= 0);
    ChildProcessState* s = m_state.get();
    s->logger->messageInfo("%s new child process notified with pid %d", name, int(pid));
    // A child that ended before it was registered may already have been reaped
    // as a stranger; its pid could then belong to anyone, so it is never entered.
    siginfo_t info{};
    // WNOHANG with WNOWAIT probes without blocking or reaping. Only ECHILD rejects the pid, and
    // the callback's exec then runs at once, without exited.
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
    {
        s->logger->messageError("%s child process (%d) is not a child of this process", name, int(pid));
        if (callback)
            callback->exec();
        return;
    }
    ChildProcInfo child{};
    child.pid = pid;
    zq_string_copy(child.name, sizeof(child.name), name != nullptr ? name : "");
    child.registered = zq_timer_now();
    child.callback = std::move(callback);
    s->lock();
    bool wasEmpty = s->table.empty();
    s->table.push_back(std::move(child));
    s->unlock();
    // The post happens only on the empty-to-non-empty change, matching the single wait the
    // listener makes at the top of its loop.
    if (wasEmpty)
        zq_native_semaphore_post(s->wake);
}

void ChildProcessSupervisor::childProcessManager_notifyChildShouldReturn(pid_t pid)
{
    ChildProcessState* s = m_state.get();
    s->lock();
    size_t index = s->find(pid);
    if (index == s->table.size())
    {
        s->unlock();
        // Logged after unlocking, so the logger is never called with the table locked.
        s->logger->messageError("ChildProcessManager: process %d was not found", int(pid));
        return;
    }
    ChildProcInfo& child = s->table[index];
    // A second request keeps the count right and restarts the clock.
    if (!child.shouldReturn)
        s->shouldReturn.fetch_add(1);
    child.shouldReturn = true;
    child.shouldReturnTime = zq_timer_now();
    s->unlock();
}

uint32_t ChildProcessSupervisor::childProcessManager_getNumChildrenAlive()
{
    m_state->lock();
    uint32_t n = uint32_t(m_state->table.size());
    m_state->unlock();
    return n;
}

uint32_t ChildProcessSupervisor::childProcessManager_getNumChildrenShouldReturn()
{
    return m_state->shouldReturn.load();
}

uint32_t ChildProcessSupervisor::childProcessManager_getNumChildrenExited()
{
    return m_state->exited.load();
}

uint32_t ChildProcessSupervisor::childProcessManager_getNumChildrenTerminated()
{
    return m_state->terminated.load();
}

uint32_t ChildProcessSupervisor::childProcessManager_getNumChildrenKilled()
{
    return m_state->killed.load();
}

// Zeroes only the atomic counters; the table and finished are untouched, which is why
// decrementIfPositive guards the shouldReturn count.
void ChildProcessSupervisor::childProcessManager_resetStats()
{
    m_state->shouldReturn.store(0);
    m_state->exited.store(0);
    m_state->terminated.store(0);
    m_state->killed.store(0);
}

}  // namespace Quenda::Cmgr

namespace Quenda::Cmgr {

namespace {

// Polls until nothing is registered or running a callback, or the time is up.
bool waitAllFinished(ChildProcessState* s, uint64_t waitMs)
{
    // Polls every 20 ms. It returns true at once if nothing is pending, even with waitMs 0, and
    // false once the deadline passes.
    const uint64_t end = zq_timer_now() + waitMs;
    for (;;)
    {
        s->lock();
        const bool done = s->table.empty() && s->inCallback.empty();
        s->unlock();
        if (done)
            return true;
        if (zq_timer_now() >= end)
            return false;
        zq_sleep(20);
    }
}

// Prefers the callback's label and falls back to the registered name when the label is empty or
// there is no callback.
std::string labelOf(const ChildProcInfo& child)
{
    std::string label = child.callback ? child.callback->label() : std::string();
    return label.empty() ? std::string(child.name) : label;
}

}  // namespace

uint32_t ChildProcessSupervisor::childProcessManager_finishAll(uint64_t waitMs, uint64_t termWaitMs)
{
    ChildProcessState* s = m_state.get();
    s->lock();
    // The snapshot counts registered children plus running callbacks. For example, 3 registered
    // and 1 in a callback give pending 4, and all four raise finished as they complete, because
    // finished is increased only after a callback returns.
    const uint32_t before = s->finished;
    const uint32_t pending = uint32_t(s->table.size() + s->inCallback.size());
    s->unlock();
    if (!waitAllFinished(s, waitMs))
    {
        // After the first wait expires, every child still registered gets one SIGTERM; callbacks
        // already running are not signalled. The second wait then gives them termWaitMs more.
        s->lock();
        for (const ChildProcInfo& child : s->table)
        {
            s->logger->messageWarning("%s child process (%d) still running at shutdown, terminating", child.name,
                                      int(child.pid));
            kill(child.pid, SIGTERM);
        }
        s->unlock();
        waitAllFinished(s, termWaitMs);
    }
    s->lock();
    std::vector<std::string> unfinished;
    for (const ChildProcInfo& child : s->table)
        unfinished.push_back(labelOf(child));
    unfinished.insert(unfinished.end(), s->inCallback.begin(), s->inCallback.end());
    const uint32_t finished = s->finished - before;
    s->unlock();
    s->logger->messageInfo("shutdown: %u of %u recordings finished", finished, pending);
    for (const std::string& label : unfinished)
        s->logger->messageError("shutdown: recording not finished: %s", label.c_str());
    // Returns the number of children still registered plus callbacks still running at the end.
    return uint32_t(unfinished.size());
}

}  // namespace Quenda::Cmgr
