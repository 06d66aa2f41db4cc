// Exclusive use of a slot, queued waiters and 64-bit handles.
#include "common/data_structures/pointer_storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Plain malloc and free behind the allocator interface; static requests are not served.
class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t, const char*) override { return nullptr; }
    uint32_t getAlignment() override { return 16; }
};

using Table = PointerStorage<int, 3>;

struct WakeLog
{
    std::vector<std::pair<uint64_t, int>> calls;
};

// recordWake is passed as a plain function pointer that receives only the handle and one argument.
// The log it fills is therefore reached through this global, which the fixture sets and clears.
WakeLog* g_log = nullptr;

void recordWake(uint64_t handle, void* argument)
{
    // The argument is the address of one of the fixture's ids, so the log records which waiter was
    // woken.
    g_log->calls.push_back({handle, *static_cast<int*>(argument)});
}

class WaiterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_log = &log;
        // Four slots let later tests use up the unused ones and land on a retired slot.
        ASSERT_TRUE(table.initialise(&allocator, 4));
    }
    void TearDown() override { g_log = nullptr; }

    HeapAllocator allocator;
    Table table;
    WakeLog log;
    int values[4] = {1, 2, 3, 4};
    int ids[5] = {100, 101, 102, 103, 104};
};

TEST_F(WaiterTest, HandlesAreSignWidenedAndNeverZero)
{
    uint64_t handle = table.allocateHeld(&values[0]);
    ASSERT_NE(handle, 0u);
    uint32_t low = uint32_t(handle);
    EXPECT_EQ(low >> 24, table.tag());
    // The 64-bit handle widens the 32-bit one as if it were signed: the upper half is all ones
    // when the tag's top bit is set, and zero otherwise.
    EXPECT_EQ(handle >> 32, table.tag() >= 0x80 ? 0xffffffffu : 0u);
    EXPECT_EQ(table.get64(handle), &values[0]);
    // The same low half with any other upper half never matches.
    EXPECT_EQ(table.get64(handle ^ (uint64_t(1) << 40)), nullptr);
    // This keeps the same low half with the opposite upper half, and get64 must reject it because
    // it compares all 64 bits.
    EXPECT_EQ(table.get64(uint64_t(low) | (handle >> 32 ? 0 : 0xffffffff00000000ull)), nullptr);
    EXPECT_FALSE(table.isValid64(0));
}

TEST_F(WaiterTest, BusySlotQueuesThreeWaitersAndReleaseWakesInOrder)
{
    uint64_t handle = table.allocateHeld(&values[0]);
    int* out = &values[3];
    // allocateHeld leaves the slot held by its creator, so resolve with a wake-up function queues
    // the caller and sets out to null.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(table.resolve(handle, &out, recordWake, &ids[i]), Table::RESOLVE_QUEUED);
    EXPECT_EQ(out, nullptr);
    testing::internal::CaptureStdout();
    // Three waiters fill the queue, so a fourth is refused as busy and a message is printed.
    EXPECT_EQ(table.resolve(handle, &out, recordWake, &ids[3]), Table::RESOLVE_BUSY);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No more space for threads to wait on stored pointer\n");
    // Without a wake-up function nothing is queued.
    EXPECT_EQ(table.resolve(handle, &out, nullptr, nullptr), Table::RESOLVE_BUSY);

    // First come, first served: one waiter per release.
    for (int i = 0; i < 3; ++i) {
        // Each release wakes the oldest waiter with the handle and its argument. That waiter's
        // resolve then takes the slot, and the next release wakes the next waiter.
        ASSERT_TRUE(table.releaseUse(handle));
        ASSERT_EQ(log.calls.size(), size_t(i + 1));
        EXPECT_EQ(log.calls.back().second, ids[i]);
        EXPECT_EQ(log.calls.back().first, handle);
        EXPECT_EQ(table.resolve(handle, &out, nullptr, nullptr), Table::RESOLVE_TAKEN);
        EXPECT_EQ(out, &values[0]);
    }
    // With the queue empty, the last release wakes nobody.
    ASSERT_TRUE(table.releaseUse(handle));
    EXPECT_EQ(log.calls.size(), 3u);
}

TEST_F(WaiterTest, RetireWakesEveryWaiterAndTheHandleDies)
{
    uint64_t handle = table.allocateHeld(&values[1]);
    int* out = nullptr;
    table.resolve(handle, &out, recordWake, &ids[0]);
    table.resolve(handle, &out, recordWake, &ids[1]);
    // Retiring wakes every queued waiter in arrival order. Afterwards resolve reports invalid and
    // releaseUse fails.
    ASSERT_TRUE(table.retire64(handle));
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].second, ids[0]);
    EXPECT_EQ(log.calls[1].second, ids[1]);
    EXPECT_EQ(table.resolve(handle, &out, recordWake, &ids[2]), Table::RESOLVE_INVALID);
    EXPECT_FALSE(table.releaseUse(handle));
    // The reused slot starts free of waiters and held by its creator.
    uint64_t again = 0;
    // Three slots were never used and come first, so the fourth allocation lands on the retired
    // slot, one generation on.
    for (int i = 0; i < 4; ++i)
        again = table.allocateHeld(&values[2]);
    EXPECT_EQ(Table::handleIndex(uint32_t(again)), Table::handleIndex(uint32_t(handle)));
    EXPECT_NE(again, handle);
    EXPECT_EQ(table.resolve(again, &out, nullptr, nullptr), Table::RESOLVE_BUSY);
    ASSERT_TRUE(table.releaseUse(again));
    EXPECT_EQ(log.calls.size(), 2u);
}

TEST_F(WaiterTest, ReleasingAFreeSlotIsFatal)
{
    uint64_t handle = table.allocateHeld(&values[0]);
    ASSERT_TRUE(table.releaseUse(handle));
    // The slot is no longer held, so a second release hits the fatal assertion on inUse.
    EXPECT_DEATH(table.releaseUse(handle), "inUse");
}

} // namespace
