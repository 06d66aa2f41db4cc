/*
 * Tests the bounded byte buffer that writes and reads big-endian integers and raw bytes at a
 * single position. Construction takes memory, capacity and how many bytes already hold data. used
 * counts those bytes plus what was stored, while seen counts only the bytes that writes asked for
 * since construction or reset. A write that does not fit fails without storing any part and marks
 * the buffer truncated; after that, writes that still fit are stored but report failure. Reads
 * start at the front and stop at used, not at capacity.
 */
#include "common/data_structures/zq_data_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DataBuffer, CutWriteStaysVisible)
{
    uint8_t memory[4];
    DataBuffer buffer(memory, 4, 0);
    EXPECT_TRUE(buffer.writeUint16(0x0102));
    EXPECT_TRUE(buffer.writeUint16(0x0304));
    // Four bytes are used, so the fifth does not fit. seen counts it and reaches 5, while used
    // stays at 4.
    EXPECT_FALSE(buffer.writeUint8(5));
    EXPECT_EQ(buffer.getUsed(), 4u);
    EXPECT_EQ(buffer.getSeen(), 5u);
    EXPECT_EQ(buffer.getFree(), 0u);
    EXPECT_TRUE(buffer.truncated());
    // reset clears used, seen and the truncated mark, so a full 4-byte write fits again.
    buffer.reset();
    EXPECT_FALSE(buffer.truncated());
    EXPECT_EQ(buffer.getUsed(), 0u);
    EXPECT_EQ(buffer.getSeen(), 0u);
    EXPECT_TRUE(buffer.writeUint32(7));
}

TEST(DataBuffer, WriteAfterCutIsStoredButStillFails)
{
    uint8_t memory[4] = {0, 0, 0, 0xaa};
    DataBuffer buffer(memory, 4, 3);
    // One byte is free and two are needed, so nothing is stored, yet seen still counts both bytes.
    EXPECT_FALSE(buffer.writeUint16(0xffff));
    EXPECT_EQ(memory[3], 0xaa);  // never partly written
    // The buffer is already truncated, so this byte is stored but the call returns false. seen
    // becomes 2 + 1 = 3.
    EXPECT_FALSE(buffer.writeUint8(0x42));
    EXPECT_EQ(memory[3], 0x42);
    EXPECT_EQ(buffer.getUsed(), 4u);
    EXPECT_EQ(buffer.getSeen(), 3u);  // only the writes since construction
    EXPECT_TRUE(buffer.truncated());
}

TEST(DataBuffer, WritesBehindExistingData)
{
    uint8_t memory[8] = {1, 2, 3};
    DataBuffer buffer(memory, sizeof(memory), 3);
    EXPECT_FALSE(buffer.truncated());
    // Writing starts after the three existing bytes. 0x04 lands at index 3, which leaves 8 - 7 = 1
    // byte free.
    EXPECT_TRUE(buffer.writeUint32(0x04050607));
    EXPECT_EQ(memory[3], 4);
    EXPECT_EQ(buffer.getSeen(), 4u);
    EXPECT_EQ(buffer.getFree(), 1u);
    EXPECT_TRUE(buffer.writeUint8(8));
    EXPECT_FALSE(buffer.writeUint8(9));
    EXPECT_TRUE(buffer.truncated());
}

TEST(DataBuffer, BigEndianRoundTrip)
{
    uint8_t memory[32];
    DataBuffer writer(memory, sizeof(memory), 0);
    const uint8_t raw[] = {9, 8, 7};
    ASSERT_TRUE(writer.writeUint8(0xab));
    ASSERT_TRUE(writer.writeUint16(0x1234));
    ASSERT_TRUE(writer.writeUint32(0x01020304));
    ASSERT_TRUE(writer.writeUint64(0x1122334455667788ull));
    ASSERT_TRUE(writer.writeBytes(raw, 3));
    ASSERT_TRUE(writer.writeData(raw, 2));
    ASSERT_TRUE(writer.writeBytes(nullptr, 0));
    // The writes total 1 + 2 + 4 + 8 + 3 + 2 + 0 = 20 bytes, each integer stored most significant
    // byte first.
    EXPECT_EQ(writer.getUsed(), 20u);
    const uint8_t expected[] = {0xab, 0x12, 0x34, 1, 2, 3, 4, 0x11, 0x22, 0x33,
                                0x44, 0x55, 0x66, 0x77, 0x88, 9, 8, 7, 9, 8};
    EXPECT_EQ(std::memcmp(memory, expected, sizeof(expected)), 0);

    DataBuffer reader(memory, sizeof(memory), writer.getUsed());
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    uint8_t* view = nullptr;
    uint8_t copy[2] = {};
    ASSERT_TRUE(reader.readUint8(&u8));
    ASSERT_TRUE(reader.readUint16(&u16));
    ASSERT_TRUE(reader.readUint32(&u32));
    ASSERT_TRUE(reader.readUint64(&u64));
    // readBytes hands back a pointer into the buffer at offset 15, just after the integers.
    // readData copies into the caller's array instead.
    ASSERT_TRUE(reader.readBytes(&view, 3));
    ASSERT_TRUE(reader.readData(copy, 2));
    EXPECT_EQ(u8, 0xab);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(u64, 0x1122334455667788ull);
    EXPECT_EQ(view, memory + 15);  // no copy
    EXPECT_EQ(copy[0], 9);
    EXPECT_EQ(copy[1], 8);
    EXPECT_FALSE(reader.readUint8(&u8));
}

TEST(DataBuffer, ReadsStopAtUsedNotCapacity)
{
    uint8_t memory[16] = {0, 0, 0, 1, 0, 2, 0xee, 0xee};
    DataBuffer buffer(memory, sizeof(memory), 6);
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    ASSERT_TRUE(buffer.readUint32(&u32));
    ASSERT_TRUE(buffer.readUint16(&u16));
    EXPECT_EQ(u32, 1u);
    EXPECT_EQ(u16, 2u);

    // Every short read fails and leaves target and position alone.
    uint8_t u8 = 0x5a;
    EXPECT_FALSE(buffer.readUint8(&u8));
    EXPECT_EQ(u8, 0x5a);

    DataBuffer short_buffer(memory, sizeof(memory), 3);
    u32 = 0x5a5a5a5a;
    uint64_t u64 = 7;
    uint8_t* view = nullptr;
    uint8_t copy[4] = {1, 1, 1, 1};
    EXPECT_FALSE(short_buffer.readUint32(&u32));
    EXPECT_FALSE(short_buffer.readUint64(&u64));
    EXPECT_FALSE(short_buffer.readBytes(&view, 4));
    EXPECT_FALSE(short_buffer.readData(copy, 4));
    EXPECT_FALSE(short_buffer.readSkip(4));
    // A length of 0xffffffff must be refused as well, and like the other failed reads it leaves
    // view unset.
    EXPECT_FALSE(short_buffer.readBytes(&view, 0xffffffffu));
    EXPECT_EQ(u32, 0x5a5a5a5au);
    EXPECT_EQ(u64, 7u);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(copy[0], 1);
    // The position did not move: three bytes are still there.
    EXPECT_TRUE(short_buffer.readSkip(1));
    EXPECT_TRUE(short_buffer.readUint16(&u16));
    EXPECT_FALSE(short_buffer.readUint8(&u8));
}

TEST(DataBuffer, SkipReservesUntouchedBytes)
{
    uint8_t memory[8];
    std::memset(memory, 0x77, sizeof(memory));
    DataBuffer buffer(memory, sizeof(memory), 0);
    ASSERT_TRUE(buffer.writeUint8(1));
    ASSERT_TRUE(buffer.writeSkip(2));
    ASSERT_TRUE(buffer.writeUint8(4));
    EXPECT_EQ(memory[1], 0x77);
    EXPECT_EQ(memory[2], 0x77);
    EXPECT_EQ(memory[3], 4);
    // Only four bytes remain, so skipping five fails. seen is 1 + 2 + 1 + 5 = 9, while used stays
    // at 4.
    EXPECT_FALSE(buffer.writeSkip(5));
    EXPECT_EQ(buffer.getSeen(), 9u);
    EXPECT_EQ(buffer.getUsed(), 4u);
}

TEST(DataBuffer, HugeWritesDoNotWrapCounters)
{
    uint8_t memory[8];
    DataBuffer buffer(memory, sizeof(memory), 0);
    ASSERT_TRUE(buffer.writeUint32(1));
    // Two skips of 0xffffffff would pass 32 bits if summed into the counters, and both fail. The
    // later 4-byte write still fills the four free bytes, taking used to 8, but returns false
    // because the buffer is truncated.
    EXPECT_FALSE(buffer.writeSkip(0xffffffffu));
    EXPECT_FALSE(buffer.writeSkip(0xffffffffu));
    EXPECT_TRUE(buffer.truncated());
    EXPECT_FALSE(buffer.writeUint32(2));
    EXPECT_EQ(buffer.getUsed(), 8u);
}

TEST(DataBufferDeathTest, DataLargerThanCapacityIsFatal)
{
    uint8_t memory[4];
    // Initial data larger than the capacity trips a fatal assertion, and the death test matches
    // the text of that assertion.
    EXPECT_DEATH(DataBuffer(memory, 4, 5), "dataSize <= buffer_size");
}

}  // namespace
