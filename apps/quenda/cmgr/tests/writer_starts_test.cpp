// The backlog of writers still starting: a writer counts from its start until
// its output appears or its recording ends, and only the oldest one counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <string>

#include "apps/quenda/cmgr/writer_starts.h"
#include "common/zq_timer/zq_timer.h"

namespace {

using Quenda::Cmgr::WriterStarts;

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

// New writers wait while the bound is starting, and their wait is backlog;
// room comes when a writer's output appears or its recording ends.
TEST_F(WriterStartsTest, NewWritersWaitForRoomAndTheirWaitIsBacklog)
{
    WriterStarts writers(2);
    int a = 0, b = 0;
    const uint64_t start = zq_timer_now();
    EXPECT_TRUE(writers.waitForRoom(start));
    writers.add(&a, start, file("a.temp"));
    EXPECT_TRUE(writers.waitForRoom(start));
    // Started "later": its own age stays 0, so the backlog seen below is the waiter's.
    writers.add(&b, start + 3600000, file("b.temp"));
    // Full, and the deadline has passed: no wait.
    EXPECT_FALSE(writers.waitForRoom(start));
    auto waitAndFlag = [&](std::atomic<int>* done) { *done = writers.waitForRoom(zq_timer_now() + 20000) ? 1 : 2; };
    std::atomic<int> first{0};
    std::thread waiter(waitAndFlag, &first);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(first.load(), 0);
    // The first writer's output appears: room.
    create(file("a.temp"));
    waiter.join();
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(writers.starting(zq_timer_now()), 1u);
    writers.add(&a, zq_timer_now() + 3600000, file("a2.temp"));
    std::atomic<int> second{0};
    std::thread waiter2(waitAndFlag, &second);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(second.load(), 0);
    EXPECT_GE(writers.oldestAgeMs(zq_timer_now()), 500u);
    // A recording ended before its writer started makes room as well.
    writers.remove(&b);
    waiter2.join();
    EXPECT_EQ(second.load(), 1);
    writers.remove(&a);
    EXPECT_EQ(writers.oldestAgeMs(zq_timer_now()), 0u);
}

}  // namespace
