/*
 * These tests drive a ChildProcessSupervisor with real shell children started through posix_spawn.
 * They check its counters and the captured log lines to see how it reaps children, runs their
 * callbacks, escalates from SIGTERM to SIGKILL after the set timeouts, and drains everything at
 * shutdown. Each test gets a fresh allocator, capture logger and supervisor in SetUp, and TearDown
 * destroys the supervisor before the allocator it was created from. Reaping and callbacks happen
 * apart from the test thread, so the tests poll with waitFor instead of sleeping for a fixed time.
 */
#include "apps/quenda/cmgr/child_process_manager.h"

#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// Passed to posix_spawn so that each shell child inherits the test's own environment, including
// PATH for sleep.
extern char** environ;

using Quenda::Cmgr::ChildProcessManager;
using Quenda::Cmgr::ChildProcessSupervisor;

namespace {

// Runs script under /bin/sh -c and returns its pid, or -1 if posix_spawn fails. The child is never
// waited for here, so it stays a child of the test process for the supervisor to reap.
pid_t spawnShell(const char* script)
{
    pid_t pid = -1;
    // posix_spawn takes a non-const argv, hence the const_cast below; the array must end with
    // nullptr.
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

// Polls with a deadline generous enough for a loaded machine.
bool waitFor(const std::function<bool()>& condition, int seconds = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that became true during the final 20 ms
    // sleep still counts as met.
    return condition();
}

// Counts exec calls in a shared atomic. It is atomic because exec may run on the supervisor's side
// while the test reads the count in waitFor.
class CountingCallback : public ChildProcessManager::Callback
{
public:
    explicit CountingCallback(std::atomic<int>* runs) : m_runs(runs) {}
    void exec() override { m_runs->fetch_add(1); }

private:
    std::atomic<int>* m_runs;
};

class ChildProcessSupervisorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_allocator = MemoryAllocatorProviderBasic::Create(16);
        m_logger = std::make_shared<CaptureLogger>();
        m_supervisor = ChildProcessSupervisor::Create(m_allocator, m_logger);
        ASSERT_NE(nullptr, m_supervisor);
    }
    void TearDown() override
    {
        // Destroy comes before the allocator is destroyed because the supervisor was created from
        // it; the null check covers a failed Create in SetUp.
        if (m_supervisor != nullptr)
            m_supervisor->Destroy();
        m_allocator->destroy();
    }

    MemoryAllocatorProviderBasic* m_allocator = nullptr;
    std::shared_ptr<CaptureLogger> m_logger;
    ChildProcessSupervisor* m_supervisor = nullptr;
};

}  // namespace

TEST_F(ChildProcessSupervisorTest, ChildrenExitingOnTheirOwnAreReapedAndCalledBack)
{
    std::atomic<int> runs{0};
    // The two children end about 0.3 s apart with different statuses, so the log can be checked
    // for the exit code 3 of the first one.
    pid_t first = spawnShell("sleep 0.3; exit 3");
    pid_t second = spawnShell("sleep 0.6; exit 0");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    m_supervisor->childProcessManager_notifyNewChild(first, "ffmpeg-first", std::make_shared<CountingCallback>(&runs));
    // Registered while the listener already waits: no wake-up needed.
    m_supervisor->childProcessManager_notifyNewChild(second, "ffmpeg-second",
                                                     std::make_shared<CountingCallback>(&runs));
    // Both are still alive here because neither has finished its sleep yet.
    EXPECT_EQ(2u, m_supervisor->childProcessManager_getNumChildrenAlive());

    ASSERT_TRUE(waitFor([&] { return runs.load() == 2; }));
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenAlive());
    EXPECT_EQ(2u, m_supervisor->childProcessManager_getNumChildrenExited());
    // Neither child was asked to return, so the should-return count never rises above zero.
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenShouldReturn());
    EXPECT_TRUE(m_logger->contains("ffmpeg-first child process (" + std::to_string(first) + ") exited with status 3"));
    EXPECT_TRUE(m_logger->contains("ffmpeg-second new child process notified with pid " + std::to_string(second)));
    // Reaped: nothing is left for anyone to wait for.
    EXPECT_EQ(-1, waitpid(first, nullptr, WNOHANG));

    // The table empties and refills: the listener wakes again for a new first child.
    pid_t third = spawnShell("exit 0");
    // A null callback is accepted; only the exit count shows that the child was handled.
    m_supervisor->childProcessManager_notifyNewChild(third, "ffmpeg-third", nullptr);
    // The counts are cumulative: 2 earlier exits plus this one make 3.
    ASSERT_TRUE(waitFor([&] { return m_supervisor->childProcessManager_getNumChildrenExited() == 3; }));
}

TEST_F(ChildProcessSupervisorTest, ChildToldToReturnIsTerminatedAfterTheTimeout)
{
    std::atomic<int> runs{0};
    // Terminate after 100 ms and kill after 60 s, so only SIGTERM can be sent within the test.
    m_supervisor->childProcessManager_setTermKillTimeouts(100, 60000);
    // exec replaces the shell with sleep, so SIGTERM reaches the process that actually runs rather
    // than a shell waiting on it.
    pid_t pid = spawnShell("exec sleep 30");
    ASSERT_GT(pid, 0);
    m_supervisor->childProcessManager_notifyNewChild(pid, "rec", std::make_shared<CountingCallback>(&runs));
    m_supervisor->childProcessManager_notifyChildShouldReturn(pid);
    EXPECT_EQ(1u, m_supervisor->childProcessManager_getNumChildrenShouldReturn());

    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    EXPECT_EQ(1u, m_supervisor->childProcessManager_getNumChildrenTerminated());
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenKilled());
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenShouldReturn());
    // Exactly one "did not return" line is expected: the kill stage at 60 s is never reached.
    EXPECT_EQ(1u, m_logger->count("rec child process (" + std::to_string(pid) + ") did not return after"));
    EXPECT_EQ(1u, m_logger->count(" s, terminating"));
    // 15 is SIGTERM, the only signal sent in this test.
    EXPECT_TRUE(m_logger->contains("was terminated by a signal (15)"));
}

TEST_F(ChildProcessSupervisorTest, ChildIgnoringTermGetsOneTermThenOneKill)
{
    // SIGTERM at 100 ms, then SIGKILL at 2.5 s once SIGTERM has had no effect.
    m_supervisor->childProcessManager_setTermKillTimeouts(100, 2500);
    // An ignored signal stays ignored across exec, so sleep itself ignores SIGTERM.
    pid_t pid = spawnShell("trap '' TERM; exec sleep 30");
    ASSERT_GT(pid, 0);
    m_supervisor->childProcessManager_notifyNewChild(pid, "stubborn", nullptr);
    m_supervisor->childProcessManager_notifyChildShouldReturn(pid);

    ASSERT_TRUE(waitFor([&] { return m_supervisor->childProcessManager_getNumChildrenKilled() == 1; }));
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenTerminated());
    // The repeat period (10 s) is longer than the kill timeout here.
    EXPECT_EQ(2u, m_logger->count("stubborn child process (" + std::to_string(pid) + ") did not return after"));
    EXPECT_EQ(1u, m_logger->count(" s, terminating"));
    EXPECT_EQ(1u, m_logger->count(" s, killing"));
    // 9 is SIGKILL; after it the child is reaped and no longer counted as alive.
    EXPECT_TRUE(m_logger->contains("was terminated by a signal (9)"));
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenAlive());
}

TEST_F(ChildProcessSupervisorTest, KillTimeoutBelowTerminateWarnsAndKillWins)
{
    // The kill timeout is below the terminate timeout, so a warning is logged and the kill at 300
    // ms comes before any terminate.
    m_supervisor->childProcessManager_setTermKillTimeouts(20000, 300);
    EXPECT_TRUE(m_logger->contains(
        "Setting ChildProcessManager terminate timeout (20000) greater than the kill timeout (300)"));
    pid_t pid = spawnShell("exec sleep 30");
    m_supervisor->childProcessManager_notifyNewChild(pid, "k", nullptr);
    m_supervisor->childProcessManager_notifyChildShouldReturn(pid);
    ASSERT_TRUE(waitFor([&] { return m_supervisor->childProcessManager_getNumChildrenKilled() == 1; }));
    // The warning says "terminate timeout", not "terminating", so a zero count here shows that no
    // SIGTERM stage was logged.
    EXPECT_EQ(0u, m_logger->count("terminating"));
}

TEST_F(ChildProcessSupervisorTest, UnknownPidsAreLoggedAndChangeNothing)
{
    // An unknown pid only produces a log line; no counter moves.
    m_supervisor->childProcessManager_notifyChildShouldReturn(999999);
    EXPECT_TRUE(m_logger->contains("ChildProcessManager: process 999999 was not found"));
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenShouldReturn());

    // A child the table does not know, ending while the listener waits, is reaped and reported.
    m_supervisor->childProcessManager_setTermKillTimeouts(0, 60000);
    // With a terminate timeout of 0, this child gets SIGTERM as soon as it is told to return.
    // Until then it keeps the table non-empty, so the listener is waiting when the stranger exits.
    pid_t known = spawnShell("exec sleep 30");
    m_supervisor->childProcessManager_notifyNewChild(known, "known", nullptr);
    // The stranger is never registered. When it exits it is still reaped, logged as not found, and
    // leaves the alive count at one.
    pid_t stranger = spawnShell("exit 0");
    ASSERT_TRUE(waitFor(
        [&] { return m_logger->contains("ChildProcessManagerListener pid " + std::to_string(stranger) + " not found"); }));
    EXPECT_EQ(-1, waitpid(stranger, nullptr, WNOHANG));
    EXPECT_EQ(1u, m_supervisor->childProcessManager_getNumChildrenAlive());
    m_supervisor->childProcessManager_notifyChildShouldReturn(known);
    ASSERT_TRUE(waitFor([&] { return m_supervisor->childProcessManager_getNumChildrenTerminated() == 1; }));
}

TEST_F(ChildProcessSupervisorTest, ResetWhileAChildShouldReturnNeverWrapsTheCount)
{
    // Both timeouts are 60 s, so no signal is sent and the child ends on its own after 0.3 s.
    m_supervisor->childProcessManager_setTermKillTimeouts(60000, 60000);
    pid_t pid = spawnShell("sleep 0.3");
    m_supervisor->childProcessManager_notifyNewChild(pid, "r", nullptr);
    m_supervisor->childProcessManager_notifyChildShouldReturn(pid);
    // A second notification for the same pid does not count it twice.
    m_supervisor->childProcessManager_notifyChildShouldReturn(pid);
    EXPECT_EQ(1u, m_supervisor->childProcessManager_getNumChildrenShouldReturn());
    // The reset happens while one child should return. The test expects that child's exit
    // afterwards to leave the should-return count at 0, not wrapped below it.
    m_supervisor->childProcessManager_resetStats();
    ASSERT_TRUE(waitFor([&] { return m_supervisor->childProcessManager_getNumChildrenExited() == 1; }));
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenShouldReturn());
}

TEST_F(ChildProcessSupervisorTest, APidNoLongerOursIsNeverEnteredButItsCallbackRuns)
{
    std::atomic<int> runs{0};
    pid_t pid = spawnShell("exit 0");
    ASSERT_GT(pid, 0);
    // The test reaps the child itself first, so the pid is no longer a child of this process when
    // the supervisor is told about it.
    ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
    m_supervisor->childProcessManager_notifyNewChild(pid, "gone", std::make_shared<CountingCallback>(&runs));
    // The callback has already run by the time notifyNewChild returns, without any waitFor, and
    // the pid never enters the table.
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenAlive());
    EXPECT_TRUE(m_logger->contains("gone child process (" + std::to_string(pid) + ") is not a child of this process"));
    // Nothing is left for the kill poll to signal.
    m_supervisor->childProcessManager_notifyChildShouldReturn(pid);
    EXPECT_TRUE(m_logger->contains("ChildProcessManager: process " + std::to_string(pid) + " was not found"));
}

namespace {

// Remembers how its child ended and takes a while to finish, as a rename of a
// large recording on a slow disk does.
class LabelledCallback : public ChildProcessManager::Callback
{
public:
    // Records how its child ended and reports a label that finishAll names in its shutdown log.
    LabelledCallback(std::string label, std::atomic<int>* runs) : m_label(std::move(label)), m_runs(runs) {}
    // Keeps the Exit so the test can read signalled, code and askedToReturn after finishAll has
    // returned.
    void exited(const ChildProcessManager::Exit& exit) override { m_exit = exit; }
    void exec() override
    {
        // The 200 ms delay means that a runs count of 2 right after finishAll proves it waited for
        // the callbacks to finish, not just for the children.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_runs->fetch_add(1);
    }
    std::string label() const override { return m_label; }
    ChildProcessManager::Exit m_exit;

private:
    std::string m_label;
    std::atomic<int>* m_runs;
};

}  // namespace

// At shutdown every child is waited for and its callback has run before
// finishAll returns; one that ignores its end of input gets SIGTERM after the
// first wait; one that ignores SIGTERM too is named as not finished.
TEST_F(ChildProcessSupervisorTest, FinishAllWaitsTerminatesAndNamesTheRest)
{
    std::atomic<int> runs{0};
    // The first child exits alone and the second dies from SIGTERM. The third's shell ignores TERM
    // and, without exec, keeps waiting on sleep, so it survives finishAll.
    struct
    {
        const char* script;
        const char* label;
    } children[] = {
        {"sleep 0.3; exit 0", "/r/ends-soon.temp"},
        {"exec sleep 30", "/r/needs-sigterm.temp"},
        {"trap '' TERM; sleep 30", "/r/ignores-sigterm.temp"},
    };
    std::vector<pid_t> pids;
    std::vector<std::shared_ptr<LabelledCallback>> callbacks;
    for (const auto& c : children)
    {
        pids.push_back(spawnShell(c.script));
        ASSERT_GT(pids.back(), 0);
        callbacks.push_back(std::make_shared<LabelledCallback>(c.label, &runs));
        m_supervisor->childProcessManager_notifyNewChild(pids.back(), "rec", callbacks.back());
        // Every child is told to return at once, so finishAll meets all three in the should-return
        // state.
        m_supervisor->childProcessManager_notifyChildShouldReturn(pids.back());
    }
    // The result is the number of children not finished: only the one that ignores SIGTERM.
    EXPECT_EQ(1u, m_supervisor->childProcessManager_finishAll(1000, 1000));
    EXPECT_EQ(2, runs.load());
    EXPECT_FALSE(callbacks[0]->m_exit.signalled);
    // The child that exited on its own is still marked askedToReturn because it was notified
    // before it ended.
    EXPECT_TRUE(callbacks[0]->m_exit.askedToReturn);
    EXPECT_TRUE(callbacks[1]->m_exit.signalled);
    EXPECT_EQ(SIGTERM, callbacks[1]->m_exit.code);
    EXPECT_TRUE(m_logger->contains("rec child process (" + std::to_string(pids[1]) +
                                   ") still running at shutdown, terminating"));
    EXPECT_TRUE(m_logger->contains("shutdown: 2 of 3 recordings finished"));
    EXPECT_TRUE(m_logger->contains("shutdown: recording not finished: /r/ignores-sigterm.temp"));
    EXPECT_FALSE(m_logger->contains("not finished: /r/ends-soon.temp"));
    // The test kills the survivor itself; the supervisor still reaps it and runs its callback,
    // which brings runs to 3.
    kill(pids[2], SIGKILL);
    ASSERT_TRUE(waitFor([&] { return runs.load() == 3; }));
    // With the table empty, finishAll returns 0 at once and logs "0 of 0".
    EXPECT_EQ(0u, m_supervisor->childProcessManager_finishAll(1000, 1000));
    EXPECT_TRUE(m_logger->contains("shutdown: 0 of 0 recordings finished"));
}
