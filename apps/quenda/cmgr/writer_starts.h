// The recordings whose writer (the ffmpeg child) has not started yet. Each
// child costs a few hundred milliseconds of CPU to start; on a machine that
// cannot start them as fast as calls arrive, the media each call holds until
// its writer runs would outgrow their bound. So the writers still to start
// are the set-up backlog: its time is what a new call's writer would wait,
// the larger of the oldest writer's wait so far (a writer that cannot start)
// and the time the writers still to start take (a burst the machine clears
// in that time): their CPU on the cores this process may use, or, once
// starts were measured, their measured time a core's worth at once, since
// on a busy machine a start waits for its CPU as well. Still to start are
// the writers starting, queued and expected: a call answered waits out its
// configuration before it asks for its writer, and in a burst most calls
// admitted are there. A start's CPU and time are measured from the writers
// that started (their CPU time when their output appears, and the time from
// their start to it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace Quenda::Cmgr
{

class WriterStarts
{
public:
    // A start's CPU time before one was measured, and the cores assumed
    // when the process's own cannot be read.
    static constexpr uint32_t kDefaultStartCpuMs = 400;

    WriterStarts();
    // A writer (process pid; 0: none to measure) started at sinceMs
    // (zq_timer_now) that creates output once it has read its first input.
    void add(const void* key, uint64_t sinceMs, const std::filesystem::path& output, int pid = 0);
    // Forgets the writer wherever it is: expected or starting.
    void remove(const void* key);
    // A call answered at sinceMs whose writer will be asked for (under the
    // key it is added with later); add and remove end the expectation.
    void expect(const void* key, uint64_t sinceMs);
    size_t expected();
    // Milliseconds the oldest writer queued or still starting has waited; 0 for none.
    // A writer whose output exists has started and is forgotten.
    uint32_t oldestAgeMs(uint64_t nowMs);
    // Writers started and not yet writing.
    size_t starting(uint64_t nowMs);
    // Whether this writer is started and not yet writing.
    bool starting(const void* key, uint64_t nowMs);
    // Whether another writer may start now: fewer are starting than the
    // cores, so that a burst starts a few at a time at full speed instead of
    // all together at a fraction each.
    bool mayStartAnother(uint64_t nowMs) { return starting(nowMs) < m_cores; }
    // A writer queued at sinceMs to start once another may, and its start
    // (the queue's count goes into the backlog meanwhile).
    void queue(const void* key, uint64_t sinceMs);
    void unqueue(const void* key);
    size_t queued();
    // What a writer started now would wait (ms): the oldest writer's wait so
    // far (queued or starting), or what the writers still to start and it
    // take, by their CPU on the cores or their measured time a core's worth
    // at once, whichever is larger.
    uint32_t backlogMs(uint64_t nowMs);
    // The CPU time of a start (measured, or the default) and the cores.
    uint32_t startCpuMs();
    // The time from a writer's start to its output (measured; 0 before one was).
    uint32_t startWallMs();
    uint32_t cores() const { return m_cores; }
    void setCores(uint32_t cores) { m_cores = cores != 0 ? cores : 1; }
    // A writer found started is lowered to this niceness (0: left as it is).
    void setRunningNiceness(int niceness) { m_running_niceness = niceness; }

private:
    struct Entry
    {
        const void* key;
        uint64_t since;
        std::filesystem::path output;
        int pid;
    };
    // Forgets the writers whose output exists, at most every few tens of ms.
    void look(uint64_t nowMs);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::vector<Entry> m_queued;
    std::vector<Entry> m_expected;
    uint64_t m_looked_at = 0;
    uint32_t m_cores = 1;
    uint32_t m_start_cpu_ms = kDefaultStartCpuMs;
    bool m_start_cpu_measured = false;
    uint32_t m_start_wall_ms = 0;
    int m_running_niceness = 0;
};

// A queued writer starts once another may, or at the latest at this time
// (zq_timer_now ms): a bound per writer from the time it was queued, so that
// the waits of a queue do not add up, and within what its call holds since
// heldSinceMs (the child still needs its start after that).
constexpr uint64_t kWriterPaceMaxMs = 1500;
constexpr uint64_t kWriterPaceHeldMarginMs = 4000;
uint64_t writerPaceDeadline(uint64_t queuedMs, uint64_t heldSinceMs, uint64_t heldBoundMs);

// The CPU time (ms) a process has used so far, from /proc; -1 when unknown.
// With state: its scheduling state letter ('R', 'S', 'T'...).
int64_t processCpuMs(int pid, char* state = nullptr);

}  // namespace Quenda::Cmgr
