#pragma once

// Supervision of the recorder's child processes: a table of registered
// children, a listener thread that reaps them and runs their exit callbacks,
// and a poll thread that sends SIGTERM, then SIGKILL, to children told to
// finish that do not.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class LoggingInterface;
class MemoryAllocator;

namespace Quenda::Cmgr {

class ChildProcessManager
{
public:
    // How a reaped child ended, handed to its callback before exec.
    struct Exit
    {
        bool signalled = false;  // else it exited with code
        int code = 0;            // exit status or signal number
        bool askedToReturn = false;
    };

    class Callback
    {
    public:
        virtual void exited(const Exit&) {}
        virtual void exec() = 0;
        // What the child works on, for the lines about children left at shutdown.
        virtual std::string label() const { return std::string(); }
        virtual ~Callback() = default;
    };

    // Waits up to waitMs for every registered child to be reaped and its
    // callback to have run, then sends SIGTERM to the rest and waits up to
    // termWaitMs more. Logs how many finished and names each that did not;
    // returns the number not finished.
    virtual uint32_t childProcessManager_finishAll(uint64_t waitMs, uint64_t termWaitMs) = 0;

    virtual void childProcessManager_setTermKillTimeouts(uint64_t terminateMs, uint64_t killMs) = 0;
    virtual void childProcessManager_notifyNewChild(pid_t pid, const char* name, std::shared_ptr<Callback> callback) = 0;
    virtual void childProcessManager_notifyChildShouldReturn(pid_t pid) = 0;
    virtual uint32_t childProcessManager_getNumChildrenAlive() = 0;
    virtual uint32_t childProcessManager_getNumChildrenShouldReturn() = 0;
    virtual uint32_t childProcessManager_getNumChildrenExited() = 0;
    virtual uint32_t childProcessManager_getNumChildrenTerminated() = 0;
    virtual uint32_t childProcessManager_getNumChildrenKilled() = 0;
    virtual void childProcessManager_resetStats() = 0;

protected:
    ~ChildProcessManager() = default;
};

struct ChildProcessState;

// The table and its two threads. Create starts the threads; null on failure.
class ChildProcessSupervisor final : public ChildProcessManager
{
public:
    static constexpr uint64_t DEFAULT_TERMINATE_TIMEOUT_MS = 10000;
    static constexpr uint64_t DEFAULT_KILL_TIMEOUT_MS = 60000;
    static constexpr uint64_t TERMINATE_REPEAT_MS = 10000;
    static constexpr uint32_t KILL_POLL_PERIOD_MS = 1000;

    static ChildProcessSupervisor* Create(MemoryAllocator* allocator, std::shared_ptr<LoggingInterface> logger);
    // Stops the threads. Children still registered are neither waited for nor
    // signalled; the listener then finishes on its own, and their callbacks may
    // still run once they exit.
    void Destroy();

    void childProcessManager_setTermKillTimeouts(uint64_t terminateMs, uint64_t killMs) override;
    void childProcessManager_notifyNewChild(pid_t pid, const char* name, std::shared_ptr<Callback> callback) override;
    void childProcessManager_notifyChildShouldReturn(pid_t pid) override;
    uint32_t childProcessManager_getNumChildrenAlive() override;
    uint32_t childProcessManager_getNumChildrenShouldReturn() override;
    uint32_t childProcessManager_getNumChildrenExited() override;
    uint32_t childProcessManager_getNumChildrenTerminated() override;
    uint32_t childProcessManager_getNumChildrenKilled() override;
    void childProcessManager_resetStats() override;
    uint32_t childProcessManager_finishAll(uint64_t waitMs, uint64_t termWaitMs) override;

private:
    ChildProcessSupervisor() = default;
    ~ChildProcessSupervisor() = default;

    std::shared_ptr<ChildProcessState> m_state;
    MemoryAllocator* m_allocator = nullptr;
};

}  // namespace Quenda::Cmgr
