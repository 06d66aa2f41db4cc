/*
 * Tests MemoryAllocatorProviderBasic, which hands out blocks at a fixed power-of-two alignment and
 * counts dynamic and static allocations, but not released bytes. The tests cover alignment,
 * rejection of bad alignments, statistics with tare snapshots and the debug printout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/memory_allocator/memory_allocator.h"
#include "common/memory_allocator/tests/allocator_test_support.h"

namespace {

class BasicProviderTest : public ::testing::Test {
protected:
    void SetUp() override { MemoryAllocatorProvider::initialise(); }
};

TEST_F(BasicProviderTest, BlocksHaveTheAlignment)
{
    // Covers the smallest alignment, 1, up to page size, 4096.
    for (uint32_t alignment : {1u, 16u, 64u, 4096u}) {
        SCOPED_TRACE(alignment);
        MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(alignment);
        ASSERT_NE(basic, nullptr);
        EXPECT_EQ(basic->getAlignment(), alignment);
        for (uint32_t size : {1u, 7u, 16u, 1000u}) {
            void* block = basic->allocateDynamic(size, "test");
            ASSERT_NE(block, nullptr);
            EXPECT_EQ((uintptr_t)block % alignment, 0u);
            basic->releaseDynamic(block);
        }
        basic->destroy();
    }
}

TEST_F(BasicProviderTest, AlignmentMustBeAPowerOfTwo)
{
    // Zero and every value with more than one bit set are rejected; 0x80000001 sets two bits.
    for (uint32_t alignment : {0u, 3u, 24u, 0x80000001u})
        EXPECT_EQ(MemoryAllocatorProviderBasic::Create(alignment), nullptr) << alignment;
}

TEST_F(BasicProviderTest, CountsWithoutReleaseBytes)
{
    MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
    ASSERT_NE(basic, nullptr);
    MemoryAllocatorProviderStats start = stats_of(basic);
    EXPECT_TRUE(start.static_bytes_kept);
    EXPECT_TRUE(start.dynamic_bytes_kept);
    // Basic keeps no release byte totals, since it stores no block sizes.
    EXPECT_FALSE(start.release_bytes_kept);
    EXPECT_EQ(start.dynamic_count, 0u);

    void* a = basic->allocateDynamic(100, "a");
    void* b = basic->allocateDynamic(28, "b");
    void* s = basic->allocateStatic(50, "s");
    basic->releaseDynamic(a);
    // Basic counts a null release, so release_count below is 2.
    basic->releaseDynamic(nullptr);  // counted, harmless
    MemoryAllocatorProviderStats now;
    MemoryAllocatorProviderStats tare;
    EXPECT_TRUE(basic->getStats(&now, &tare));
    EXPECT_EQ(now.dynamic_count, 2u);
    EXPECT_EQ(now.dynamic_bytes, 128u);
    EXPECT_EQ(now.static_count, 1u);
    EXPECT_EQ(now.static_bytes, 50u);
    EXPECT_EQ(now.release_count, 2u);
    // Stays 0 because release bytes are not kept.
    EXPECT_EQ(now.release_bytes, 0u);
    EXPECT_FALSE(tare.dynamic_bytes_kept);
    EXPECT_EQ(tare.dynamic_count, 0u);

    basic->tare();
    // getStats accepts a null current pointer and fills only the tare snapshot.
    EXPECT_TRUE(basic->getStats(nullptr, &tare));
    EXPECT_EQ(tare.dynamic_count, 2u);
    EXPECT_EQ(tare.dynamic_bytes, 128u);
    EXPECT_TRUE(tare.dynamic_bytes_kept);

    basic->releaseDynamic(b);
    // Static blocks are not released through the provider and are freed with free().
    free(s);
    basic->destroy();
}

TEST_F(BasicProviderTest, WriteDebugPrintsCounts)
{
    MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
    ASSERT_NE(basic, nullptr);
    basic->releaseDynamic(basic->allocateDynamic(8, "x"));
    void* kept = basic->allocateDynamic(8, "y");
    EXPECT_STREQ(basic->getName(), "basic");
    testing::internal::CaptureStdout();
    basic->writeDebug();
    // The printout has counts only and starts with "Basic", not with the name that getName
    // returns.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Basic memory allocator:\n"
              "  num allocations / releases = 2 / 1\n");
    basic->releaseDynamic(kept);
    basic->destroy();
}

}  // namespace
