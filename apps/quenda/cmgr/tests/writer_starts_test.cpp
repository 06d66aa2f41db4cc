// The backlog of writers still starting: a writer counts from its start until
// its output appears or its recording ends, and only the oldest one counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "apps/quenda/cmgr/writer_starts.h"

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

}  // namespace
