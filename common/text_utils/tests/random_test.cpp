/*
 * Checks the shared random source through its static calls: each integer width varies across
 * draws, bytes and 64-bit bits spread evenly, byte fills stay inside the requested range, and
 * several threads can draw at once. The generator state is shared by all four tests. Only
 * ValuesVary calls initialise; the thread test does no set-up of its own.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/text_utils/zq_random.h"

namespace
{

TEST(Random, ValuesVary)
{
    ZqRandom::initialise();
    std::set<uint64_t> seen64;
    std::set<uint32_t> seen32;
    std::set<uint16_t> seen16;
    std::set<uint8_t> seen8;
    for (int i = 0; i < 200; i++)
    {
        seen64.insert(ZqRandom::generateU64());
        seen32.insert(ZqRandom::generateU32());
        seen16.insert(ZqRandom::generateU16());
        seen8.insert(ZqRandom::generateU8());
    }
    // All 200 64-bit draws must differ. Narrower widths collide by chance with only 65536 or 256
    // possible values, so for them only a lower bound on distinct values is checked.
    EXPECT_EQ(seen64.size(), 200u);
    EXPECT_GT(seen32.size(), 195u);
    EXPECT_GT(seen16.size(), 150u);
    EXPECT_GT(seen8.size(), 100u);
}

TEST(Random, BytesCoverEveryValueEvenly)
{
    // 256 buckets of 256 expected each; a working generator stays far inside these bounds.
    std::vector<uint8_t> buffer(65536);
    ZqRandom::generateBytes(buffer.data(), buffer.size());
    std::array<int, 256> counts{};
    for (uint8_t b : buffer)
    {
        counts[b]++;
    }
    for (int count : counts)
    {
        EXPECT_GT(count, 150);
        EXPECT_LT(count, 370);
    }
    // Every bit position is set about half of the time in 64-bit values.
    std::array<int, 64> bits{};
    for (int i = 0; i < 4000; i++)
    {
        const uint64_t v = ZqRandom::generateU64();
        for (int b = 0; b < 64; b++)
        {
            bits[b] += static_cast<int>((v >> b) & 1);
        }
    }
    for (int count : bits)
    {
        // 4000 draws give an expected 2000 per bit, with a spread of about 32; the 1700 to 2300
        // band is roughly ten times that either side.
        EXPECT_GT(count, 1700);
        EXPECT_LT(count, 2300);
    }
}

TEST(Random, GenerateBytesWritesOnlyTheCount)
{
    uint8_t buffer[34];
    buffer[0] = 0xAA;
    buffer[33] = 0x55;
    // Guard bytes at both ends catch any write before or after the 32 requested bytes.
    ZqRandom::generateBytes(buffer + 1, 32);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[33], 0x55);
    // A zero count with a null pointer must return without crashing.
    ZqRandom::generateBytes(nullptr, 0);
}

TEST(Random, AnyThreadWithoutSetUp)
{
    std::atomic<int> distinct_failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
    {
        threads.emplace_back([&distinct_failures] {
            std::set<uint64_t> seen;
            for (int i = 0; i < 1000; i++)
            {
                seen.insert(ZqRandom::generateU64());
            }
            // Each thread must see 1000 distinct values. Failures are counted in an atomic because
            // four threads may update it at the same time.
            if (seen.size() != 1000)
            {
                distinct_failures++;
            }
        });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(distinct_failures.load(), 0);
}

} // namespace
