/*
 * Tests the fixed-size bit array over caller-owned bytes. Init clears only the bytes the length
 * needs, bits map to bytes low bit first, and out-of-range calls print a message and leave storage
 * unchanged. The whole-array queries skip the unused top bits of the last byte. The fixture fills
 * three bytes with 0xee before a 10-bit init, so a third byte still holding 0xee shows that
 * nothing past the second byte was touched.
 */
#include "common/data_structures/zq_bit_array.h"

#include "common/text_utils/text_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class BitArrayTest : public testing::Test
{
protected:
    void SetUp() override
    {
        storage[0] = storage[1] = storage[2] = 0xee;
        zq_bit_array_init(&array, storage, 10);
    }
    uint8_t storage[3];
    zq_bit_array_t array;
};

TEST_F(BitArrayTest, InitClearsOnlyItsBytes)
{
    EXPECT_EQ(zq_bit_array_get_num_bits(&array), 10u);
    EXPECT_EQ(storage[0], 0);
    EXPECT_EQ(storage[1], 0);
    EXPECT_EQ(storage[2], 0xee);  // 10 bits use 2 bytes
}

TEST_F(BitArrayTest, SetCheckClear)
{
    zq_bit_array_set(&array, 0);
    zq_bit_array_set(&array, 9);
    // Bit 9 lands in byte 9 / 8 = 1 under mask 1 << (9 % 8) = 0x02, and bit 0 is mask 0x01 in byte
    // 0.
    EXPECT_EQ(storage[0], 0x01);
    EXPECT_EQ(storage[1], 0x02);
    EXPECT_TRUE(zq_bit_array_check(&array, 9));
    EXPECT_FALSE(zq_bit_array_check(&array, 8));
    zq_bit_array_clear(&array, 9);
    EXPECT_FALSE(zq_bit_array_check(&array, 9));
    // check_and_clear returns the old value, so a second call on the same bit reads false.
    EXPECT_TRUE(zq_bit_array_check_and_clear(&array, 0));
    EXPECT_FALSE(zq_bit_array_check_and_clear(&array, 0));
    EXPECT_FALSE(zq_bit_array_check_any(&array));
}

TEST_F(BitArrayTest, OutOfRangePrintsAndChangesNothing)
{
    // Each case pairs an out-of-range call with its exact message. A captureless lambda converts
    // to the plain function pointer.
    struct Case
    {
        void (*call)(zq_bit_array_t*);
        const char* message;
    };
    const Case cases[] = {
        {[](zq_bit_array_t* a) { zq_bit_array_set(a, 10); },
         "zq_bit_array: trying to set bit 10 in bit array length 10\n"},
        {[](zq_bit_array_t* a) { EXPECT_FALSE(zq_bit_array_check(a, 11)); },
         "zq_bit_array: trying to check bit 11 in bit array length 10\n"},
        {[](zq_bit_array_t* a) { zq_bit_array_clear(a, 4000000000u); },
         "zq_bit_array: trying to clear bit 4000000000 in bit array length 10\n"},
        {[](zq_bit_array_t* a) { EXPECT_FALSE(zq_bit_array_check_and_clear(a, 10)); },
         "zq_bit_array: trying to check and clear bit 10 in bit array length 10\n"},
        {[](zq_bit_array_t* a) { EXPECT_FALSE(zq_bit_array_check_any(a, 10, 20)); },
         "zq_bit_array: trying to check any bits starting at 10 in bit array length 10\n"},
        {[](zq_bit_array_t* a) { zq_bit_array_clear_any(a, 12, 20); },
         "zq_bit_array: trying to clear any bits starting at 12 in bit array length 10\n"},
    };
    // Setting bit 3 gives byte 0 the value 0x08, and every case must leave this byte and the other
    // two unchanged.
    zq_bit_array_set(&array, 3);
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        c.call(&array);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(storage[0], 0x08);
        EXPECT_EQ(storage[1], 0x00);
        EXPECT_EQ(storage[2], 0xee);
    }
}

TEST_F(BitArrayTest, CheckAnyIgnoresBitsBeyondLength)
{
    storage[1] = 0xfc;  // bits 10..15 of the second byte
    // Only bits 8 and 9 of byte 1 are in range. 0xfc sets neither of them, so both checks are
    // false, while 0x02 is bit 9.
    EXPECT_FALSE(zq_bit_array_check_any(&array));
    EXPECT_FALSE(zq_bit_array_check_any(&array, 0, 1000));
    storage[1] = 0x02;
    EXPECT_TRUE(zq_bit_array_check_any(&array));
}

TEST_F(BitArrayTest, Ranges)
{
    zq_bit_array_set(&array, 2);
    zq_bit_array_set(&array, 9);
    EXPECT_TRUE(zq_bit_array_check_any(&array, 3, 1000));   // bit 9
    EXPECT_FALSE(zq_bit_array_check_any(&array, 3, 8));
    EXPECT_TRUE(zq_bit_array_check_any(&array, 2, 2));
    EXPECT_FALSE(zq_bit_array_check_any(&array, 5, 1));     // last below first
    // A last index past the end is clamped to bit 9, so this clears bits 3 to 9 and keeps bit 2.
    zq_bit_array_clear_any(&array, 3, 0xffffffffu);
    EXPECT_FALSE(zq_bit_array_check(&array, 9));
    EXPECT_TRUE(zq_bit_array_check(&array, 2));
    zq_bit_array_clear_any(&array, 2, 2);
    EXPECT_FALSE(zq_bit_array_check_any(&array));

    zq_bit_array_set(&array, 5);
    zq_bit_array_clear_all(&array);
    EXPECT_FALSE(zq_bit_array_check_any(&array));
}

TEST(BitArray, LargeArrayAndWholeBytes)
{
    // 65536 bits fill 8192 whole bytes, so check_any has no partial last byte to mask here.
    static uint8_t storage[65536 / 8];
    zq_bit_array_t array;
    zq_bit_array_init(&array, storage, 65536);
    EXPECT_FALSE(zq_bit_array_check_any(&array));
    zq_bit_array_set(&array, 65535);
    EXPECT_TRUE(zq_bit_array_check_any(&array));
    EXPECT_TRUE(zq_bit_array_check_any(&array, 65535, 65535));
    EXPECT_FALSE(zq_bit_array_check_any(&array, 0, 65534));
}

TEST(BitArray, Printing)
{
    uint8_t storage[1];
    zq_bit_array_t array;
    zq_bit_array_init(&array, storage, 4);
    zq_bit_array_set(&array, 0);
    zq_bit_array_set(&array, 2);
    testing::internal::CaptureStdout();
    zq_bit_array_print_bits(&array);
    // Bit 0 prints first, so bits 0 and 2 of a 4-bit array read 1010. The writer version adds no
    // newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1010\n");

    char buffer[8];
    TextBuffer<char> writer(buffer, sizeof(buffer));
    zq_bit_array_print_bits(&writer, &array);
    EXPECT_STREQ(buffer, "1010");
}

TEST(BitArrayDeathTest, UninitialisedIsFatal)
{
    // A zero num_bits marks the array as unset, and init rejects a zero length the same way. Both
    // die on an assertion whose text contains num_bits.
    zq_bit_array_t array{0, nullptr};
    EXPECT_DEATH(zq_bit_array_set(&array, 0), "num_bits");
    uint8_t storage[1];
    EXPECT_DEATH(zq_bit_array_init(&array, storage, 0), "num_bits");
}

}  // namespace
