/*
 * Tests MemoryAllocatorProviderAdvanced, which wraps every dynamic block from its parent in guard
 * words: a 16-byte header holding a signature and the requested size, and a 4-byte trailer
 * signature right after the caller's data. Each test builds a provider over either the fixture's
 * Basic provider or a RecordingParent, which can fail on demand and keeps released blocks
 * readable. The tests check the block layout, the optional fill patterns, alignment, statistics
 * and tare snapshots, failure handling, nesting and counting across threads. The death tests show
 * that releasing a block with a damaged guard word aborts with the failed signature check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/memory_allocator/tests/allocator_test_support.h"

namespace {

using Advanced = MemoryAllocatorProviderAdvanced;

// Gives each test a fresh 16-byte-aligned Basic provider to use as a parent; tests that must read
// a block after its release, or make the parent fail, use a RecordingParent instead.
class AdvancedProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe death-test style re-runs the test from the start in the child process, so
        // EXPECT_DEATH still works when the process already has threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MemoryAllocatorProvider::initialise();
        m_basic = MemoryAllocatorProviderBasic::Create(16);
        ASSERT_NE(m_basic, nullptr);
    }
    void TearDown() override
    {
        // The pattern switch is a global, so it is reset here and later tests see fills off.
        memory_allocator_provider_advanced_write_patterns = false;
        m_basic->destroy();
    }

    MemoryAllocatorProviderBasic* m_basic = nullptr;
};

TEST_F(AdvancedProviderTest, GuardedBlockLayout)
{
    RecordingParent parent;
    Advanced* advanced = Advanced::Create(&parent, "layout");
    ASSERT_NE(advanced, nullptr);
    // Size 0 is included: the data pointer then lands directly on the trailer.
    for (uint32_t size : {0u, 1u, 3u, 16u, 1000u}) {
        SCOPED_TRACE(size);
        uint8_t* data = static_cast<uint8_t*>(advanced->allocateDynamic(size, "block"));
        ASSERT_NE(data, nullptr);
        // The parent is asked for 16 header bytes plus 4 trailer bytes more than the caller asked
        // for, e.g. 1000 becomes 1020.
        EXPECT_EQ(parent.m_last_size, size + 20);
        memset(data, 0x5A, size);  // the whole block is the caller's
        uint8_t* block = data - 16;
        EXPECT_EQ(read_word(block), Advanced::HEADER_SIGNATURE);
        // The header's second word holds the size the caller asked for, which release uses to find
        // the trailer.
        EXPECT_EQ(read_word(block + 4), size);
        // The trailer sits directly after the data with no padding, so it may be unaligned;
        // read_word copies it byte-wise.
        EXPECT_EQ(read_word(data + size), Advanced::TRAILER_SIGNATURE);
        advanced->releaseDynamic(data);
        // The parent keeps the block: it got the whole block back, marked released.
        ASSERT_FALSE(parent.m_released.empty());
        EXPECT_EQ(parent.m_released.back(), block);
        EXPECT_EQ(read_word(block), Advanced::HEADER_SIGNATURE_RELEASED);
        EXPECT_EQ(read_word(data + size), Advanced::TRAILER_SIGNATURE_RELEASED);
        // Skipped for size 0, where data[size - 1] would fall inside the header.
        if (size != 0)
            EXPECT_EQ(data[size - 1], 0x5A);  // no patterns unless switched on
    }
    advanced->destroy();
}

TEST_F(AdvancedProviderTest, PatternsFillNewAndReleasedData)
{
    memory_allocator_provider_advanced_write_patterns = true;
    RecordingParent parent;
    Advanced* advanced = Advanced::Create(&parent, "patterns");
    ASSERT_NE(advanced, nullptr);
    uint8_t* data = static_cast<uint8_t*>(advanced->allocateDynamic(9, "p"));
    // With patterns on, every newly handed-out byte reads 0xBB.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(data[i], 0xBB);
    advanced->releaseDynamic(data);
    // The data stays readable after release only because RecordingParent keeps the block; it now
    // holds 0xDD.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(data[i], 0xDD);
    EXPECT_EQ(read_word(data + 9), Advanced::TRAILER_SIGNATURE_RELEASED);
    // Size 0: nothing to fill, the trailer right after the header is intact.
    uint8_t* empty = static_cast<uint8_t*>(advanced->allocateDynamic(0, "empty"));
    // For a zero-size block the data pointer is the trailer's address.
    EXPECT_EQ(read_word(empty), Advanced::TRAILER_SIGNATURE);
    advanced->releaseDynamic(empty);
    EXPECT_EQ(read_word(empty), Advanced::TRAILER_SIGNATURE_RELEASED);
    advanced->destroy();
}

TEST_F(AdvancedProviderTest, DataAlignedLikeParent)
{
    Advanced* advanced = Advanced::Create(m_basic, "aligned");
    ASSERT_NE(advanced, nullptr);
    EXPECT_EQ(advanced->getAlignment(), 16u);
    for (uint32_t size : {0u, 1u, 5u, 64u}) {
        void* data = advanced->allocateDynamic(size, "a");
        // The 16-byte header keeps the parent's 16-byte alignment for the data, whatever the size.
        EXPECT_EQ((uintptr_t)data % 16, 0u);
        advanced->releaseDynamic(data);
    }
    advanced->destroy();
}

TEST_F(AdvancedProviderTest, StatisticsKeepAllByteTotals)
{
    RecordingParent parent;
    Advanced* advanced = Advanced::Create(&parent, "stats");
    ASSERT_NE(advanced, nullptr);
    MemoryAllocatorProviderStats start = stats_of(advanced);
    // Unlike Basic, Advanced keeps release byte totals, since each block's size is stored in its
    // header.
    EXPECT_TRUE(start.static_bytes_kept);
    EXPECT_TRUE(start.dynamic_bytes_kept);
    EXPECT_TRUE(start.release_bytes_kept);

    void* a = advanced->allocateDynamic(100, "a");
    void* b = advanced->allocateDynamic(50, "b");
    ASSERT_NE(advanced->allocateStatic(30, "s"), nullptr);
    advanced->releaseDynamic(a);
    MemoryAllocatorProviderStats now;
    MemoryAllocatorProviderStats tare;
    EXPECT_TRUE(advanced->getStats(&now, &tare));
    EXPECT_EQ(now.dynamic_count, 2u);
    // 150 = 100 + 50; the 30 static bytes are counted separately and not as dynamic bytes.
    EXPECT_EQ(now.dynamic_bytes, 150u);
    EXPECT_EQ(now.release_count, 1u);
    EXPECT_EQ(now.release_bytes, 100u);
    EXPECT_EQ(now.static_count, 1u);
    EXPECT_EQ(now.static_bytes, 30u);
    // Before any tare() the tare snapshot is empty, with its kept flags off.
    EXPECT_FALSE(tare.release_bytes_kept);
    EXPECT_EQ(tare.dynamic_count, 0u);

    // The snapshot taken here holds one release of 100 bytes; releasing b afterwards changes only
    // the current totals, which reach 2 releases and 150 bytes.
    advanced->tare();
    advanced->releaseDynamic(b);
    EXPECT_TRUE(advanced->getStats(&now, &tare));
    EXPECT_EQ(tare.release_count, 1u);
    EXPECT_EQ(tare.release_bytes, 100u);
    EXPECT_TRUE(tare.release_bytes_kept);
    EXPECT_EQ(now.release_count, 2u);
    EXPECT_EQ(now.release_bytes, 150u);
    advanced->destroy();
}

TEST_F(AdvancedProviderTest, FailuresReturnNullAndCountNothing)
{
    RecordingParent parent;
    parent.m_fail = true;
    // Create fails both when the parent cannot supply the provider's own object and when there is
    // no parent.
    EXPECT_EQ(Advanced::Create(&parent, "never"), nullptr);
    EXPECT_EQ(Advanced::Create(nullptr, "no parent"), nullptr);
    parent.m_fail = false;
    Advanced* advanced = Advanced::Create(&parent, "fails");
    ASSERT_NE(advanced, nullptr);
    parent.m_fail = true;
    EXPECT_EQ(advanced->allocateDynamic(10, "x"), nullptr);
    EXPECT_EQ(advanced->allocateStatic(10, "x"), nullptr);
    parent.m_fail = false;
    // Sizes whose guard words would not fit in 32 bits never reach the parent.
    const uint32_t asked = parent.m_asked;
    // UINT32_MAX - 19 plus the 20 guard bytes wraps to 0, so both sizes are rejected before the
    // parent is asked.
    EXPECT_EQ(advanced->allocateDynamic(UINT32_MAX, "huge"), nullptr);
    EXPECT_EQ(advanced->allocateDynamic(UINT32_MAX - 19, "huge"), nullptr);
    EXPECT_EQ(parent.m_asked, asked);
    // Unlike Basic, Advanced does not count a null release, so release_count stays 0.
    advanced->releaseDynamic(nullptr);  // like free(): nothing happens
    MemoryAllocatorProviderStats now = stats_of(advanced);
    EXPECT_EQ(now.dynamic_count, 0u);
    EXPECT_EQ(now.static_count, 0u);
    EXPECT_EQ(now.release_count, 0u);
    advanced->destroy();
}

TEST_F(AdvancedProviderTest, NestedProvidersAddTheirOwnGuards)
{
    Advanced* outer = Advanced::Create(m_basic, "outer");
    ASSERT_NE(outer, nullptr);
    const MemoryAllocatorProviderStats basic_start = stats_of(m_basic);
    Advanced* inner = Advanced::Create(outer, "inner");
    ASSERT_NE(inner, nullptr);
    // The inner provider's object is a guarded block of the outer one.
    MemoryAllocatorProviderStats outer_stats = stats_of(outer);
    EXPECT_EQ(outer_stats.dynamic_count, 1u);
    // The outer provider counts the inner object at its own size; the Basic provider below counts
    // it with the outer provider's 20 guard bytes.
    EXPECT_EQ(outer_stats.dynamic_bytes, sizeof(Advanced));
    EXPECT_EQ(stats_of(m_basic).dynamic_bytes - basic_start.dynamic_bytes, sizeof(Advanced) + 20);

    const MemoryAllocatorProviderStats basic_before = stats_of(m_basic);
    void* data = inner->allocateDynamic(10, "nested");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ((uintptr_t)data % 16, 0u);
    // Each layer adds 20 bytes: 10 becomes 30 in the outer provider and 50 in Basic.
    EXPECT_EQ(stats_of(outer).dynamic_bytes, sizeof(Advanced) + 30);
    EXPECT_EQ(stats_of(m_basic).dynamic_bytes - basic_before.dynamic_bytes, 50u);
    inner->releaseDynamic(data);
    EXPECT_EQ(stats_of(outer).release_bytes, 30u);
    inner->destroy();
    // Two releases: the data block and, at destroy, the inner provider's own object.
    EXPECT_EQ(stats_of(outer).release_count, 2u);
    outer->destroy();
}

TEST_F(AdvancedProviderTest, CountsStayExactUnderConcurrency)
{
    Advanced* advanced = Advanced::Create(m_basic, "concurrent");
    ASSERT_NE(advanced, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([advanced, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Sizes run from t to 63 + t, so every thread also asks for sizes other threads
                // use.
                uint32_t size = (uint32_t)(r % 64 + t);
                void* data = advanced->allocateDynamic(size, "c");
                memset(data, t, size);
                advanced->releaseDynamic(data);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    MemoryAllocatorProviderStats now = stats_of(advanced);
    EXPECT_EQ(now.dynamic_count, (uint64_t)kThreads * kRounds);
    EXPECT_EQ(now.release_count, (uint64_t)kThreads * kRounds);
    // Equal byte totals show that each release counted the same size its allocation did.
    EXPECT_EQ(now.dynamic_bytes, now.release_bytes);
    advanced->destroy();
}

TEST_F(AdvancedProviderTest, WriteDebugPrintsNamedTotals)
{
    Advanced* advanced = Advanced::Create(m_basic, "logging");
    ASSERT_NE(advanced, nullptr);
    EXPECT_STREQ(advanced->getName(), "logging");
    void* a = advanced->allocateDynamic(40, "a");
    advanced->releaseDynamic(advanced->allocateDynamic(2, "b"));
    void* s = advanced->allocateStatic(7, "s");
    testing::internal::CaptureStdout();
    advanced->writeDebug();
    // 42 = 40 + 2 dynamic bytes; the 7 static bytes appear only on the static line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\"logging\" memory allocator:\n"
              "  num allocations / releases = 2 / 1\n"
              "  num bytes allocated / released = 42 / 2\n"
              "  num static allocations / static bytes allocated = 1 / 7\n");
    advanced->releaseDynamic(a);
    // Static blocks are not released through the provider; this one is freed with free() because
    // it comes from the C heap below m_basic.
    free(s);
    advanced->destroy();
}

using AdvancedProviderDeathTest = AdvancedProviderTest;

TEST_F(AdvancedProviderDeathTest, OverrunIsCaughtAtRelease)
{
    Advanced* advanced = Advanced::Create(m_basic, "guarded");
    ASSERT_NE(advanced, nullptr);
    for (uint32_t size : {0u, 1u, 13u, 64u}) {
        SCOPED_TRACE(size);
        EXPECT_DEATH(
            {
                uint8_t* data = static_cast<uint8_t*>(advanced->allocateDynamic(size, "overrun"));
                data[size] ^= 0xFF;  // one byte past the end
                advanced->releaseDynamic(data);
            },
            "trailer->signature == TRAILER_SIGNATURE");
    }
    EXPECT_DEATH(
        {
            uint8_t* data = static_cast<uint8_t*>(advanced->allocateDynamic(32, "underrun"));
            write_word(data - 16, 0);  // the first header word
            advanced->releaseDynamic(data);
        },
        "header->signature == HEADER_SIGNATURE");
    advanced->destroy();
}

TEST_F(AdvancedProviderDeathTest, NestedOverrunIsCaughtByInnerProvider)
{
    Advanced* outer = Advanced::Create(m_basic, "outer");
    Advanced* inner = Advanced::Create(outer, "inner");
    EXPECT_DEATH(
        {
            uint8_t* data = static_cast<uint8_t*>(inner->allocateDynamic(8, "x"));
            data[8] = 0;
            inner->releaseDynamic(data);
        },
        "trailer->signature == TRAILER_SIGNATURE");
    inner->destroy();
    outer->destroy();
}

TEST_F(AdvancedProviderDeathTest, DoubleReleaseAndForeignBlockAreCaught)
{
    RecordingParent parent;  // keeps released memory readable
    Advanced* advanced = Advanced::Create(&parent, "double");
    ASSERT_NE(advanced, nullptr);
    // The second release finds HEADER_SIGNATURE_RELEASED in place of HEADER_SIGNATURE.
    EXPECT_DEATH(
        {
            void* data = advanced->allocateDynamic(8, "x");
            advanced->releaseDynamic(data);
            advanced->releaseDynamic(data);
        },
        "header->signature == HEADER_SIGNATURE");
    EXPECT_DEATH(
        {
            uint8_t* foreign = static_cast<uint8_t*>(calloc(1, 64));
            advanced->releaseDynamic(foreign + 16);
        },
        "header->signature == HEADER_SIGNATURE");
    advanced->destroy();
}

}  // namespace
