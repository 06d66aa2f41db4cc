// The backlog of writers still starting: a writer counts from its start until
// its output appears or its recording ends, and only the oldest one counts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/quenda/cmgr/process_priority.h"
#include "apps/quenda/cmgr/writer_starts.h"

namespace {

using Quenda::Cmgr::WriterStarts;

template <typename Condition>
void waitFor(Condition condition)
{
    for (int i = 0; i < 200 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct WriterStartsTest : ::testing::Test
{
    void SetUp() override
    {
        char pattern[] = "/tmp/zq_writer_starts_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path file(const char* name) const { return dir / name; }
    static void create(const std::filesystem::path& path) { fclose(fopen(path.c_str(), "w")); }
    std::filesystem::path dir;
};

TEST_F(WriterStartsTest, TheOldestWriterWithoutOutputIsTheBacklog)
{
    WriterStarts writers;
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(writers.oldestAgeMs(10000), 0u);
    writers.add(&a, 10000, file("a.temp"));
    writers.add(&b, 10500, file("b.temp"));
    writers.add(&c, 11000, file("c.temp"));
    EXPECT_EQ(writers.oldestAgeMs(12000), 2000u);
    // Asked again at once the files are not looked at again.
    create(file("a.temp"));
    EXPECT_EQ(writers.oldestAgeMs(12010), 2010u);
    // The first has written its output: the second is the oldest.
    EXPECT_EQ(writers.oldestAgeMs(12100), 1600u);
    EXPECT_EQ(writers.starting(12100), 2u);
    // A recording that ends before its writer starts leaves the backlog.
    writers.remove(&b);
    EXPECT_EQ(writers.oldestAgeMs(12200), 1200u);
    writers.remove(&c);
    EXPECT_EQ(writers.oldestAgeMs(12300), 0u);
    EXPECT_EQ(writers.starting(12300), 0u);
}

TEST_F(WriterStartsTest, AYoungWriterIsNotLookedAtButCounts)
{
    WriterStarts writers;
    int a = 0;
    create(file("a.temp"));
    writers.add(&a, 10000, file("a.temp"));
    // Too young to be looked at: its output is not asked for yet.
    EXPECT_EQ(writers.oldestAgeMs(10100), 100u);
    EXPECT_EQ(writers.starting(10120), 1u);
    EXPECT_EQ(writers.oldestAgeMs(10400), 0u);
    EXPECT_EQ(writers.starting(10400), 0u);
}

// What a new writer would wait: the oldest writer's wait, or the CPU the
// writers still starting and it need on the cores, whichever is larger.
TEST_F(WriterStartsTest, BacklogIsTheOldestWaitOrTheCpuTheStartsNeed)
{
    WriterStarts writers;
    writers.setCores(2);
    EXPECT_EQ(writers.startCpuMs(), WriterStarts::kDefaultStartCpuMs);
    // Nothing starting: a new writer's own start on its share of the cores.
    EXPECT_EQ(writers.backlogMs(10000), 200u);
    int keys[20];
    for (int i = 0; i < 20; ++i)
        writers.add(&keys[i], 10000, file(("w" + std::to_string(i)).c_str()));
    // Twenty starting and one more: 21 x 400 ms on 2 cores.
    EXPECT_EQ(writers.backlogMs(10010), 4200u);
    writers.setCores(8);
    EXPECT_EQ(writers.backlogMs(10020), 1050u);
    // A writer that cannot start: its wait outgrows the estimate.
    EXPECT_EQ(writers.backlogMs(16000), 6000u);
}

// Writers start at most one per core at once; the ones queued meanwhile are
// part of the backlog, by their count and by their wait.
TEST_F(WriterStartsTest, AnotherWriterStartsWhileFewerThanTheCoresAreStartingAndTheQueuedCount)
{
    WriterStarts writers;
    writers.setCores(2);
    int a = 0, b = 0, c = 0;
    EXPECT_TRUE(writers.mayStartAnother(10000));
    writers.add(&a, 10000, file("a.temp"));
    EXPECT_TRUE(writers.mayStartAnother(10010));
    writers.add(&b, 10010, file("b.temp"));
    EXPECT_FALSE(writers.mayStartAnother(10020));
    writers.queue(&c, 10020);
    EXPECT_EQ(writers.queued(), 1u);
    // Two starting, one queued and one more: 4 x 400 ms on 2 cores.
    EXPECT_EQ(writers.backlogMs(10030), 800u);
    create(file("a.temp"));
    EXPECT_TRUE(writers.mayStartAnother(10300));
    // b now writes too; the queued writer's own wait is the backlog.
    create(file("b.temp"));
    EXPECT_EQ(writers.starting(10400), 0u);
    EXPECT_EQ(writers.backlogMs(16020), 6000u);
    writers.unqueue(&c);
    EXPECT_EQ(writers.queued(), 0u);
    EXPECT_EQ(writers.backlogMs(16030), 200u);
}

// Calls answered and still in their configuration wait ask for their writer
// later: in a burst they are most of what is still to start, and count.
TEST_F(WriterStartsTest, ExpectedWritersCountUntilTheirWriterStartsOrTheirCallEnds)
{
    WriterStarts writers;
    writers.setCores(8);
    int calls[40];
    for (int& call : calls)
        writers.expect(&call, 10000);
    EXPECT_EQ(writers.expected(), 40u);
    // 40 expected and one more: 41 x 400 ms on 8 cores.
    EXPECT_EQ(writers.backlogMs(10010), 2050u);
    // Queued, a call is still expected: it counts once.
    writers.queue(&calls[0], 10020);
    EXPECT_EQ(writers.backlogMs(10030), 2050u);
    // Its writer added, it is starting and no longer expected (still 41 to
    // start); the calls in their configuration wait have no wait of a
    // writer's, so the oldest wait is the starting writer's own.
    writers.unqueue(&calls[0]);
    writers.add(&calls[0], 10040, file("c0.temp"));
    EXPECT_EQ(writers.expected(), 39u);
    EXPECT_EQ(writers.backlogMs(10050), 2050u);
    EXPECT_EQ(writers.oldestAgeMs(10050), 10u);
    // Ended calls are no longer expected, and a call expected for half a
    // minute without asking for its writer stops counting.
    for (int i = 1; i < 30; ++i)
        writers.remove(&calls[i]);
    EXPECT_EQ(writers.expected(), 10u);
    EXPECT_EQ(writers.backlogMs(10080), 600u);
    writers.remove(&calls[0]);
    EXPECT_EQ(writers.backlogMs(40100), 50u);
    EXPECT_EQ(writers.expected(), 0u);
}

// The time the starts took, from the writer's start to its output, measures
// how fast the ones still to start clear, a core's worth at a time, where it
// is longer than their CPU (a start that waited for its CPU).
TEST_F(WriterStartsTest, TheStartsMeasuredTimeBoundsTheBacklog)
{
    WriterStarts writers;
    writers.setCores(4);
    int keys[6];
    for (int i = 0; i < 4; ++i)
        writers.add(&keys[i], 10000, file(("s" + std::to_string(i)).c_str()));
    EXPECT_EQ(writers.startWallMs(), 0u);
    // Four starting, one more: 5 x 400 ms of CPU on 4 cores.
    EXPECT_EQ(writers.backlogMs(10010), 500u);
    // Two took 1.2 s to write their output.
    create(file("s0"));
    create(file("s1"));
    EXPECT_EQ(writers.starting(11200), 2u);
    EXPECT_EQ(writers.startWallMs(), 1200u);
    // Two starting, four expected (the calls whose writers wrote stand in),
    // one more: 7 x 1.2 s four at a time.
    for (int i : {4, 5, 0, 1})
        writers.expect(&keys[i], 11200);
    EXPECT_EQ(writers.expected(), 4u);
    EXPECT_EQ(writers.backlogMs(11210), 7u * 1200u / 4u);
}

// A queued writer's latest start counts from its own queueing, never past
// what its call holds less the time a child needs to start.
TEST(WriterPaceDeadline, FromTheQueueingWithinTheHeldMedia)
{
    using Quenda::Cmgr::kWriterPaceHeldMarginMs;
    using Quenda::Cmgr::kWriterPaceMaxMs;
    using Quenda::Cmgr::writerPaceDeadline;
    struct Case
    {
        uint64_t queued, heldSince, bound, expected;
    } cases[] = {
        // Configured soon after the answer: the pace bound from the queueing.
        {11500, 10000, 10000, 11500 + kWriterPaceMaxMs},
        // Configured late: the held media's end less the start margin.
        {15000, 10000, 10000, 10000 + 10000 - kWriterPaceHeldMarginMs},
        // Later than that already: at once.
        {17000, 10000, 10000, 17000},
        // Nothing held yet, or a bound too small to pace within: the pace bound.
        {11500, 0, 10000, 11500 + kWriterPaceMaxMs},
        {11500, 10000, kWriterPaceHeldMarginMs, 11500 + kWriterPaceMaxMs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(writerPaceDeadline(c.queued, c.heldSince, c.bound), c.expected)
            << c.queued << " " << c.heldSince << " " << c.bound;
}

// The endpoint's threads run above the base, a child one of them spawns
// starts at the base (nice adds the steps down to it), and a writer found
// started is lowered from the base whichever thread finds it.
TEST_F(WriterStartsTest, EndpointThreadsRunAboveTheChildren)
{
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    pid_t child = -1;
    int raisedNice = 0, inherited = 0, steps = 0, childNice = 0, lowered = 0;
    bool raised = false;
    std::thread endpoint([&] {
        raised = Quenda::Cmgr::raiseEndpointPriority();
        raisedNice = getpriority(PRIO_PROCESS, 0);
        std::thread([&] {
            inherited = getpriority(PRIO_PROCESS, 0);
            steps = Quenda::Cmgr::niceStepsToBase();
            child = fork();
            if (child == 0) {
                // What nice -n does in the child.
                errno = 0;
                nice(steps);
                pause();
                _exit(0);
            }
        }).join();
        if (child <= 0)
            return;
        waitFor([&] { return getpriority(PRIO_PROCESS, id_t(child)) == base; });
        childNice = getpriority(PRIO_PROCESS, id_t(child));
        WriterStarts writers;
        writers.setRunningNiceness(10);
        int a = 0;
        writers.add(&a, 10000, file("a.temp"), child);
        create(file("a.temp"));
        writers.starting(11000);
        lowered = getpriority(PRIO_PROCESS, id_t(child));
    });
    endpoint.join();
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(raised) << "tests run as root";
    EXPECT_EQ(Quenda::Cmgr::baseNiceness(), base);
    EXPECT_EQ(raisedNice, base - Quenda::Cmgr::kEndpointRaise);
    EXPECT_EQ(inherited, base - Quenda::Cmgr::kEndpointRaise);
    EXPECT_EQ(steps, Quenda::Cmgr::kEndpointRaise);
    EXPECT_EQ(childNice, base);
    EXPECT_EQ(lowered, std::min(19, base + 10));
}

// The CPU of a start is measured from the writer process when its output
// appears; a process that is gone measures nothing.
TEST_F(WriterStartsTest, StartCpuIsMeasuredFromTheWriter)
{
    WriterStarts writers;
    // A child that spends CPU, then stays until it is ended.
    const pid_t child = fork();
    if (child == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        for (volatile unsigned spin = 0; std::chrono::steady_clock::now() < until; spin = spin + 1) {
        }
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const int64_t used = Quenda::Cmgr::processCpuMs(child);
    EXPECT_GT(used, 50);  // at least some of its 300 ms ran, even on a loaded machine
    EXPECT_LE(used, 400);
    writers.setRunningNiceness(10);
    int a = 0, b = 0;
    writers.add(&a, 10000, file("a.temp"), child);
    writers.add(&b, 10000, file("b.temp"), 999999999);
    create(file("a.temp"));
    create(file("b.temp"));
    EXPECT_EQ(writers.starting(11000), 0u);
    const uint32_t measured = writers.startCpuMs();
    EXPECT_NE(measured, WriterStarts::kDefaultStartCpuMs);
    EXPECT_GE(int64_t(measured), used);
    EXPECT_LE(int64_t(measured), used + 50);
    // Found started, it runs below its parent from now on.
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(child)), getpriority(PRIO_PROCESS, 0) + 10);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(Quenda::Cmgr::processCpuMs(child), -1);
}

}  // namespace
