/*
 * Tests the handle table that maps 32-bit handles to stored pointers. A handle packs a random
 * non-zero table tag in the top 8 bits, a slot generation in the bits below it, and the slot index
 * in the low 16 bits. get and retire succeed only when all three fields match a live slot. Slots
 * come from the allocator at initialise and are handed out in index order, while retired slots go
 * to the back with their generation advanced. TestAllocator counts outstanding blocks, so release
 * and the destructor can be checked to return everything.
 */
#include "common/data_structures/pointer_storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace {

// Heap allocator that can be told to refuse and counts what is outstanding.
class TestAllocator : public MemoryAllocator
{
public:
    // Records the name of every request, including refused ones, but counts only blocks that were
    // actually returned.
    void* allocateDynamic(uint32_t size, const char* name) override
    {
        lastName = name;
        if (refuse)
            return nullptr;
        ++outstanding;
        return malloc(size);
    }
    void releaseDynamic(void* block) override
    {
        --outstanding;
        free(block);
    }
    void* allocateStatic(uint32_t, const char*) override { return nullptr; }
    uint32_t getAlignment() override { return 16; }

    bool refuse = false;
    int outstanding = 0;
    const char* lastName = nullptr;
};

using Storage = PointerStorage<int>;

class PointerStorageTest : public testing::Test
{
protected:
    // Every fixture test starts with a three-slot table, so the fourth allocation finds it full.
    void SetUp() override { ASSERT_TRUE(storage.initialise(&allocator, 3)); }

    TestAllocator allocator;
    Storage storage;
    int values[4] = {10, 11, 12, 13};
};

TEST_F(PointerStorageTest, HandlesCarryTagGenerationAndIndex)
{
    EXPECT_NE(storage.tag(), 0);
    EXPECT_STREQ(allocator.lastName, "Pointer storage");
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t handle = storage.allocate(&values[i]);
        EXPECT_EQ(handle, (uint32_t(storage.tag()) << 24) | i) << i;  // generation 0, slots in index order
        EXPECT_EQ(storage.get(handle), &values[i]);
    }
    EXPECT_EQ(storage.freeCount(), 0u);
}

TEST_F(PointerStorageTest, FullTableGivesZero)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(storage.allocate(&values[i]), 0u);
    // All three slots are live, so allocate returns 0, a value that no valid handle takes.
    EXPECT_EQ(storage.allocate(&values[3]), 0u);
    EXPECT_EQ(storage.allocate(nullptr), 0u);
}

TEST_F(PointerStorageTest, StaleHandlesStopMatching)
{
    uint32_t first = storage.allocate(&values[0]);
    ASSERT_TRUE(storage.retire(first));
    EXPECT_EQ(storage.get(first), nullptr);
    EXPECT_FALSE(storage.isValid(first));
    EXPECT_FALSE(storage.retire(first));  // twice: no effect

    // Fill the table so that slot 0 is handed out again, one generation on.
    uint32_t a = storage.allocate(&values[1]);
    uint32_t b = storage.allocate(&values[2]);
    // Slots 1 and 2 are handed out first, so the third allocation reuses slot 0 at generation 1,
    // and the old handle no longer matches.
    uint32_t reused = storage.allocate(&values[3]);
    EXPECT_EQ(Storage::handleIndex(reused), 0u);
    EXPECT_EQ(Storage::handleGeneration(reused), 1u);
    EXPECT_EQ(storage.get(first), nullptr);
    EXPECT_EQ(storage.get(reused), &values[3]);
    EXPECT_EQ(storage.get(a), &values[1]);
    EXPECT_EQ(storage.get(b), &values[2]);
}

TEST_F(PointerStorageTest, ForgedHandlesDoNotMatch)
{
    uint32_t handle = storage.allocate(&values[0]);
    uint32_t tag = uint32_t(storage.tag()) << 24;
    // Each forged value differs from the live handle in one field or names a slot that is not in
    // use. get and retire must reject every one of them and leave the real handle working.
    const uint32_t forged[] = {
        0,
        handle ^ 0xff000000u,                 // another table's tag
        (handle & 0xffff0000u) | 3,           // index at the slot count
        (handle & 0xffff0000u) | 0xffff,      // index far beyond
        handle ^ 0x00010000u,                 // another generation
        tag | 1,                              // slot 1 was never handed out
    };
    for (uint32_t h : forged) {
        EXPECT_EQ(storage.get(h), nullptr) << std::hex << h;
        EXPECT_FALSE(storage.retire(h)) << std::hex << h;
    }
    EXPECT_EQ(storage.get(handle), &values[0]);
}

TEST_F(PointerStorageTest, ReleasedSlotsAreReusedLast)
{
    uint32_t h0 = storage.allocate(&values[0]);
    uint32_t h1 = storage.allocate(&values[1]);
    ASSERT_TRUE(storage.retire(h1));
    ASSERT_TRUE(storage.retire(h0));
    // Slot 2 was never used and is at the head; then 1 and 0 in release order.
    EXPECT_EQ(Storage::handleIndex(storage.allocate(&values[2])), 2u);
    EXPECT_EQ(Storage::handleIndex(storage.allocate(&values[2])), 1u);
    EXPECT_EQ(Storage::handleIndex(storage.allocate(&values[2])), 0u);
}

TEST_F(PointerStorageTest, GenerationWrapsAfter256Reuses)
{
    // With one slot left free, every allocation reuses it.
    storage.allocate(&values[1]);
    storage.allocate(&values[2]);
    // Slots 0 and 1 are held, so first is slot 2 at generation 0. Each retire and allocate pair
    // moves slot 2 one generation on, and the 255 passes cover generations 1 to 255.
    uint32_t first = storage.allocate(&values[0]);
    uint32_t handle = first;
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(storage.retire(handle));
        handle = storage.allocate(&values[0]);
        EXPECT_NE(handle, first) << i;
        EXPECT_EQ(storage.get(first), nullptr);
    }
    ASSERT_TRUE(storage.retire(handle));
    // Generation 255 + 1 wraps to 0, and with the same tag and index the handle equals first
    // again.
    EXPECT_EQ(storage.allocate(&values[3]), first);  // the 256th reuse matches again
}

TEST(PointerStorageSetup, RefusesBadSizesAndMissingMemory)
{
    TestAllocator allocator;
    {
        PointerStorage<int> storage;
        // Sizes must be from 1 to 0xffff, the largest value a 16-bit index holds. A null or
        // refusing allocator also fails, and the table it leaves returns 0 from allocate and null
        // from get.
        EXPECT_FALSE(storage.initialise(&allocator, 0));
        EXPECT_FALSE(storage.initialise(&allocator, 0x10000));
        EXPECT_FALSE(storage.initialise(nullptr, 4));
        allocator.refuse = true;
        EXPECT_FALSE(storage.initialise(&allocator, 4));
        int value = 1;
        EXPECT_EQ(storage.allocate(&value), 0u);
        EXPECT_EQ(storage.get(0), nullptr);
        allocator.refuse = false;
        EXPECT_TRUE(storage.initialise(&allocator, 0xffff));
        // A second initialise on a table that is already made fails until release, which returns
        // the block and makes old handles stop matching.
        EXPECT_FALSE(storage.initialise(&allocator, 4));  // already made
        uint32_t handle = storage.allocate(&value);
        storage.release();
        EXPECT_EQ(storage.get(handle), nullptr);
        EXPECT_EQ(allocator.outstanding, 0);
        // The table is made again after release, and the destructor returns this block, so
        // outstanding ends at zero.
        EXPECT_TRUE(storage.initialise(&allocator, 2));
    }
    EXPECT_EQ(allocator.outstanding, 0);  // the destructor releases the slots
}

TEST(PointerStorageSetup, TagsAreRandomAndNeverZero)
{
    TestAllocator allocator;
    std::set<int> tags;
    for (int i = 0; i < 64; ++i) {
        PointerStorage<int> storage;
        ASSERT_TRUE(storage.initialise(&allocator, 1));
        EXPECT_NE(storage.tag(), 0);
        tags.insert(storage.tag());
    }
    // A tag is drawn for each table, and across 64 tables more than eight distinct values are
    // required.
    EXPECT_GT(tags.size(), 8u);
}

}  // namespace
