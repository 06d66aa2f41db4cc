// Blocks that an Advanced provider over the root one hands back wait in the
// thread's cache for reuse: a reused block is never too short nor handed out
// twice, released blocks keep their guard words, and (under AddressSanitizer)
// a cached block stays unusable until it is handed out again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/memory_allocator/tests/allocator_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_TEST_ASAN 1
#endif
#endif

namespace {

using Advanced = MemoryAllocatorProviderAdvanced;

class BlockCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MemoryAllocatorProvider::initialise();
        m_basic = MemoryAllocatorProviderBasic::Create(16);
        ASSERT_NE(m_basic, nullptr);
        m_advanced = Advanced::Create(m_basic, "cached");
        ASSERT_NE(m_advanced, nullptr);
    }
    void TearDown() override
    {
        m_advanced->destroy();
        m_basic->destroy();
    }

    MemoryAllocatorProviderBasic* m_basic = nullptr;
    Advanced* m_advanced = nullptr;
};

// Sizes at the edges of the cache's classes (a guarded block is 20 bytes more)
// and past the largest cached one.
constexpr uint32_t kSizes[] = {0, 1, 12, 13, 28, 29, 100, 300, 1004, 1005, 4096};

struct Live {
    uint8_t* data;
    uint32_t size;
    uint8_t fill;
};

bool intact(const Live& block)
{
    for (uint32_t i = 0; i < block.size; ++i) {
        if (block.data[i] != block.fill)
            return false;
    }
    return read_word(block.data + block.size) == Advanced::TRAILER_SIGNATURE;
}

// Threads allocate and fill blocks of every size, release most of them in a
// mixed order and hand the rest to a neighbour to release: every block still
// holds its own fill when released, so no two live blocks ever shared memory.
TEST_F(BlockCacheTest, ReusedBlocksAreWholeAndNeverShared)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::mutex handed_mutex;
    std::vector<std::vector<Live>> handed(kThreads);
    std::vector<int> damaged(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Live> live;
            for (int r = 0; r < kRounds; ++r) {
                const uint32_t size = kSizes[(r * 5 + t) % std::size(kSizes)];
                const uint8_t fill = uint8_t(r * kThreads + t);
                uint8_t* data = static_cast<uint8_t*>(m_advanced->allocateDynamic(size, "x"));
                ASSERT_NE(data, nullptr);
                memset(data, fill, size);
                live.push_back({data, size, fill});
                if (live.size() < 12)
                    continue;
                // Release from the middle and the end; every tenth goes to the neighbour.
                for (int pick = 0; pick < 3; ++pick) {
                    const size_t i = pick == 0 ? live.size() / 2 : pick == 1 ? live.size() - 1 : 0;
                    const Live block = live[i];
                    live.erase(live.begin() + long(i));
                    if (!intact(block))
                        damaged[size_t(t)]++;
                    if (r % 10 == 0) {
                        std::lock_guard<std::mutex> lock(handed_mutex);
                        handed[size_t((t + 1) % kThreads)].push_back(block);
                    } else {
                        m_advanced->releaseDynamic(block.data);
                    }
                }
                std::vector<Live> mine;
                {
                    std::lock_guard<std::mutex> lock(handed_mutex);
                    mine.swap(handed[size_t(t)]);
                }
                for (const Live& block : mine) {
                    if (!intact(block))
                        damaged[size_t(t)]++;
                    m_advanced->releaseDynamic(block.data);
                }
            }
            for (const Live& block : live) {
                if (!intact(block))
                    damaged[size_t(t)]++;
                m_advanced->releaseDynamic(block.data);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::vector<Live>& blocks : handed) {
        for (const Live& block : blocks) {
            EXPECT_TRUE(intact(block));
            m_advanced->releaseDynamic(block.data);
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(damaged[size_t(t)], 0) << "thread " << t;
    const MemoryAllocatorProviderStats now = stats_of(m_advanced);
    EXPECT_EQ(now.dynamic_count, uint64_t(kThreads) * kRounds);
    EXPECT_EQ(now.release_count, now.dynamic_count);
    EXPECT_EQ(now.release_bytes, now.dynamic_bytes);
}

TEST_F(BlockCacheTest, ReleasedBlockKeepsItsReleasedGuardWords)
{
    for (uint32_t size : kSizes) {
        SCOPED_TRACE(size);
        if (size + Advanced::GUARD_OVERHEAD > MemoryAllocatorBlockCache::MAX_REQUEST)
            continue;  // such blocks go back to the C heap
        // Take whatever the class holds, so the block below is cached at its release.
        std::vector<void*> drained;
        for (uint32_t i = 0; i < MemoryAllocatorBlockCache::MAX_DEPTH; ++i)
            drained.push_back(m_advanced->allocateDynamic(size, "drain"));
        uint8_t* data = static_cast<uint8_t*>(m_advanced->allocateDynamic(size, "x"));
        ASSERT_NE(data, nullptr);
        m_advanced->releaseDynamic(data);
        // The header is the released one, whatever the cache links.
        EXPECT_EQ(read_word(data - 16), Advanced::HEADER_SIGNATURE_RELEASED);
        EXPECT_EQ(read_word(data - 12), size);
        // The next block of the class is the same one, guarded afresh.
        uint8_t* again = static_cast<uint8_t*>(m_advanced->allocateDynamic(size, "x"));
        EXPECT_EQ(again, data);
        EXPECT_EQ(read_word(again - 16), Advanced::HEADER_SIGNATURE);
        EXPECT_EQ(read_word(again - 12), size);
        EXPECT_EQ(read_word(again + size), Advanced::TRAILER_SIGNATURE);
        m_advanced->releaseDynamic(again);
        for (void* block : drained)
            m_advanced->releaseDynamic(block);
    }
}

#ifdef ZQ_TEST_ASAN
// The C heap under AddressSanitizer holds freed blocks back for a long time, so
// a block handed out again after release can only have come from the cache.
TEST_F(BlockCacheTest, EachClassKeepsAtMostItsShare)
{
    struct Case {
        uint32_t size;
        size_t kept;  // blocks of the class's size that fit in 4 KiB, between 4 and 64
    };
    for (const Case& c : {Case{8, 64}, Case{300, 12}, Case{1000, 4}}) {
        SCOPED_TRACE(c.size);
        size_t reused = 0;
        // A new thread starts with an empty cache.
        std::thread([&] {
            const size_t n = c.kept + 10;
            std::vector<void*> first;
            for (size_t i = 0; i < n; ++i)
                first.push_back(m_advanced->allocateDynamic(c.size, "x"));
            for (void* data : first)
                m_advanced->releaseDynamic(data);
            std::vector<void*> second;
            for (size_t i = 0; i < n; ++i)
                second.push_back(m_advanced->allocateDynamic(c.size, "x"));
            for (void* data : second) {
                reused += size_t(std::count(first.begin(), first.end(), data));
                m_advanced->releaseDynamic(data);
            }
        }).join();
        EXPECT_EQ(reused, c.kept);
    }
}
#endif

using BlockCacheDeathTest = BlockCacheTest;

TEST_F(BlockCacheDeathTest, DoubleReleaseOverTheRootProviderIsCaught)
{
    EXPECT_DEATH(
        {
            void* data = m_advanced->allocateDynamic(8, "x");
            m_advanced->releaseDynamic(data);
            m_advanced->releaseDynamic(data);
        },
        "header->signature == HEADER_SIGNATURE");
}

#ifdef ZQ_TEST_ASAN
TEST_F(BlockCacheDeathTest, CachedBlockAndClassSlackStayPoisoned)
{
    EXPECT_DEATH(
        {
            uint8_t* data = static_cast<uint8_t*>(m_advanced->allocateDynamic(40, "x"));
            m_advanced->releaseDynamic(data);
            data[0] = 1;  // written after release, while cached
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
            // 13 bytes and the guard words fill 33 of the class's 48.
            uint8_t* data = static_cast<uint8_t*>(m_advanced->allocateDynamic(13, "x"));
            data[13 + 4] = 1;  // past the trailer
        },
        "AddressSanitizer");
}
#endif

}  // namespace
