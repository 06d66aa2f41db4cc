// Statistics stay exact when many threads count at once, when the counting
// threads end before anyone reads, and when providers come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/memory_allocator/tests/allocator_test_support.h"

namespace {

using Advanced = MemoryAllocatorProviderAdvanced;

class ConcurrentCountingTest : public ::testing::Test {
protected:
    void SetUp() override { MemoryAllocatorProvider::initialise(); }
};

struct Expected {
    uint64_t dynamic_count = 0;
    uint64_t dynamic_bytes = 0;
    uint64_t release_count = 0;
    uint64_t release_bytes = 0;
    uint64_t static_count = 0;
    uint64_t static_bytes = 0;
};

// What one worker does to an Advanced provider over a Basic one: t selects its
// sizes; every fourth block is kept for later, a static block every 64 rounds.
Expected work(Advanced* advanced, int t, int rounds, std::vector<void*>* kept)
{
    Expected e;
    for (int r = 0; r < rounds; ++r) {
        const uint32_t size = uint32_t((r * 7 + t * 13) % 300);
        void* data = advanced->allocateDynamic(size, "w");
        e.dynamic_count++;
        e.dynamic_bytes += size;
        if (r % 4 == 0) {
            kept->push_back(data);
        } else {
            advanced->releaseDynamic(data);
            e.release_count++;
            e.release_bytes += size;
        }
        if (r % 64 == 0) {
            void* s = advanced->allocateStatic(24, "s");
            EXPECT_NE(s, nullptr);
            free(s);  // static memory of the C heap underneath
            e.static_count++;
            e.static_bytes += 24;
        }
    }
    return e;
}

TEST_F(ConcurrentCountingTest, ExactUnderThreadsWhileReadersWatch)
{
    MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
    ASSERT_NE(basic, nullptr);
    Advanced* advanced = Advanced::Create(basic, "threads");
    ASSERT_NE(advanced, nullptr);
    const MemoryAllocatorProviderStats basic_start = stats_of(basic);

    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::vector<Expected> expected(kThreads);
    std::vector<std::vector<void*>> kept(kThreads);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    // A reader never sees a count go back, nor more releases than allocations.
    std::thread reader([&] {
        MemoryAllocatorProviderStats last{};
        while (!stop.load()) {
            MemoryAllocatorProviderStats now = stats_of(advanced);
            if (now.dynamic_count < last.dynamic_count || now.release_count < last.release_count ||
                now.dynamic_bytes < last.dynamic_bytes || now.release_count > now.dynamic_count)
                bad_reads++;
            last = now;
            MemoryAllocatorProvider::setTare();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { expected[t] = work(advanced, t, kRounds, &kept[t]); });
    for (std::thread& thread : threads)
        thread.join();  // the workers have ended before the final read
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);

    Expected total;
    for (const Expected& e : expected) {
        total.dynamic_count += e.dynamic_count;
        total.dynamic_bytes += e.dynamic_bytes;
        total.release_count += e.release_count;
        total.release_bytes += e.release_bytes;
        total.static_count += e.static_count;
        total.static_bytes += e.static_bytes;
    }
    const MemoryAllocatorProviderStats now = stats_of(advanced);
    EXPECT_EQ(now.dynamic_count, total.dynamic_count);
    EXPECT_EQ(now.dynamic_bytes, total.dynamic_bytes);
    EXPECT_EQ(now.release_count, total.release_count);
    EXPECT_EQ(now.release_bytes, total.release_bytes);
    EXPECT_EQ(now.static_count, total.static_count);
    EXPECT_EQ(now.static_bytes, total.static_bytes);
    // The parent counted every guarded block, 20 bytes larger.
    const MemoryAllocatorProviderStats parent = stats_of(basic);
    EXPECT_EQ(parent.dynamic_count - basic_start.dynamic_count, total.dynamic_count);
    EXPECT_EQ(parent.dynamic_bytes - basic_start.dynamic_bytes, total.dynamic_bytes + 20 * total.dynamic_count);
    EXPECT_EQ(parent.release_count - basic_start.release_count, total.release_count);
    EXPECT_EQ(parent.static_count - basic_start.static_count, total.static_count);

    // Blocks kept by threads that have ended are released here, on another thread.
    uint64_t released_here = 0;
    for (std::vector<void*>& blocks : kept) {
        for (void* data : blocks) {
            advanced->releaseDynamic(data);
            released_here++;
        }
    }
    EXPECT_EQ(stats_of(advanced).release_count, total.release_count + released_here);
    EXPECT_EQ(stats_of(advanced).release_count, stats_of(advanced).dynamic_count);
    EXPECT_EQ(stats_of(advanced).release_bytes, stats_of(advanced).dynamic_bytes);
    // The parent keeps its child's blocks counted once the child is gone, and
    // counts the release of the child's own object.
    const MemoryAllocatorProviderStats before_destroy = stats_of(basic);
    advanced->destroy();
    const MemoryAllocatorProviderStats after_destroy = stats_of(basic);
    EXPECT_EQ(after_destroy.dynamic_count, before_destroy.dynamic_count);
    EXPECT_EQ(after_destroy.dynamic_bytes, before_destroy.dynamic_bytes);
    EXPECT_EQ(after_destroy.release_count, before_destroy.release_count + 1);
    // Every block released, and the object made before basic_start as well.
    EXPECT_EQ(after_destroy.dynamic_count - basic_start.dynamic_count + 1,
              after_destroy.release_count - basic_start.release_count);
    basic->destroy();
}

// More providers than the thread tables have rows, some made and destroyed
// while a thread that counted in their rows is still alive: every provider
// starts from zero and ends with exactly its own counts.
TEST_F(ConcurrentCountingTest, ManyProvidersAndReusedRowsStayExact)
{
    constexpr int kProviders = MemoryAllocatorCounters::MAX_ROWS + 8;
    RecordingParent parent;
    std::vector<Advanced*> providers;
    for (int i = 0; i < kProviders; ++i) {
        providers.push_back(Advanced::Create(&parent, "many"));
        ASSERT_NE(providers.back(), nullptr);
    }
    auto use_all = [&](int rounds) {
        for (int i = 0; i < kProviders; ++i) {
            for (int r = 0; r < rounds + i; ++r)
                providers[i]->releaseDynamic(providers[i]->allocateDynamic(uint32_t(i), "x"));
        }
    };
    std::thread first(use_all, 10);
    first.join();
    std::thread second(use_all, 5);
    second.join();
    use_all(1);  // this thread stays alive with rows of every provider
    for (int i = 0; i < kProviders; ++i) {
        SCOPED_TRACE(i);
        const MemoryAllocatorProviderStats now = stats_of(providers[i]);
        const uint64_t count = uint64_t(10 + i) + uint64_t(5 + i) + uint64_t(1 + i);
        EXPECT_EQ(now.dynamic_count, count);
        EXPECT_EQ(now.release_count, count);
        EXPECT_EQ(now.dynamic_bytes, count * uint64_t(i));
        EXPECT_EQ(now.release_bytes, count * uint64_t(i));
    }
    // Replacements take the freed rows, which this live thread has counted in.
    for (int i = 0; i < kProviders; i += 2) {
        providers[i]->destroy();
        providers[i] = Advanced::Create(&parent, "again");
        ASSERT_NE(providers[i], nullptr);
        const MemoryAllocatorProviderStats fresh = stats_of(providers[i]);
        EXPECT_EQ(fresh.dynamic_count, 0u);
        EXPECT_EQ(fresh.release_bytes, 0u);
        providers[i]->releaseDynamic(providers[i]->allocateDynamic(3, "y"));
        EXPECT_EQ(stats_of(providers[i]).dynamic_bytes, 3u);
    }
    for (Advanced* provider : providers)
        provider->destroy();
}

}  // namespace
