/*
 * Implements a bit array of num_bits bits over caller-owned bytes, where bit n lives in byte n / 8
 * under mask 1 << (n % 8). Every call first asserts that the array was initialised with a non-zero
 * length. Single-bit and range calls check their index against num_bits; when it is out of range
 * they print a message through zq_printf and return false or change nothing. Whole-array calls
 * cover exactly (num_bits + 7) / 8 bytes, and the query skips the unused high bits of the last
 * byte.
 */
#include "common/data_structures/zq_bit_array.h"

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"

#include <cstring>

namespace {

// An uninitialised array is a programming error.
void assert_initialised(const zq_bit_array_t* array)
{
    ZQ_FATAL_ASSERT(array != nullptr && array->num_bits != 0);
}

// Rounds up to whole bytes: 10 bits need (10 + 7) / 8 = 2 bytes.
uint32_t storage_bytes(const zq_bit_array_t* array)
{
    return (array->num_bits + 7) / 8;
}

// Bits are taken low bit first within a byte, so bit 9 gives 1 << 1 = 0x02.
uint8_t mask(uint32_t bit)
{
    return static_cast<uint8_t>(1u << (bit % 8));
}

}  // namespace

void zq_bit_array_init(zq_bit_array_t* array, uint8_t* storage, uint32_t num_bits)
{
    ZQ_FATAL_ASSERT(array != nullptr && storage != nullptr && num_bits != 0);
    array->num_bits = num_bits;
    array->data = storage;
    // Only the bytes the length needs are zeroed, so storage must hold at least that many.
    std::memset(storage, 0, storage_bytes(array));
}

uint32_t zq_bit_array_get_num_bits(const zq_bit_array_t* array)
{
    assert_initialised(array);
    return array->num_bits;
}

void zq_bit_array_set(zq_bit_array_t* array, uint32_t bit)
{
    assert_initialised(array);
    if (bit >= array->num_bits) {
        zq_printf("zq_bit_array: trying to set bit %u in bit array length %u\n", bit, array->num_bits);
        return;
    }
    array->data[bit / 8] |= mask(bit);
}

bool zq_bit_array_check(const zq_bit_array_t* array, uint32_t bit)
{
    assert_initialised(array);
    if (bit >= array->num_bits) {
        zq_printf("zq_bit_array: trying to check bit %u in bit array length %u\n", bit, array->num_bits);
        return false;
    }
    return (array->data[bit / 8] & mask(bit)) != 0;
}

void zq_bit_array_clear(zq_bit_array_t* array, uint32_t bit)
{
    assert_initialised(array);
    if (bit >= array->num_bits) {
        zq_printf("zq_bit_array: trying to clear bit %u in bit array length %u\n", bit, array->num_bits);
        return;
    }
    array->data[bit / 8] &= static_cast<uint8_t>(~mask(bit));
}

bool zq_bit_array_check_and_clear(zq_bit_array_t* array, uint32_t bit)
{
    assert_initialised(array);
    if (bit >= array->num_bits) {
        zq_printf("zq_bit_array: trying to check and clear bit %u in bit array length %u\n", bit,
                  array->num_bits);
        return false;
    }
    const bool was_set = (array->data[bit / 8] & mask(bit)) != 0;
    // The old value is read before clearing, so a second call on the same bit returns false.
    array->data[bit / 8] &= static_cast<uint8_t>(~mask(bit));
    return was_set;
}

void zq_bit_array_clear_all(zq_bit_array_t* array)
{
    assert_initialised(array);
    std::memset(array->data, 0, storage_bytes(array));
}

bool zq_bit_array_check_any(const zq_bit_array_t* array)
{
    assert_initialised(array);
    // Whole bytes are tested a byte at a time, then the remaining bits one by one; for 10 bits
    // that means byte 0, then bits 8 and 9.
    const uint32_t whole_bytes = array->num_bits / 8;
    for (uint32_t i = 0; i < whole_bytes; i++) {
        if (array->data[i] != 0) {
            return true;
        }
    }
    // The bits of the last byte beyond num_bits are not looked at.
    for (uint32_t bit = whole_bytes * 8; bit < array->num_bits; bit++) {
        if (array->data[bit / 8] & mask(bit)) {
            return true;
        }
    }
    return false;
}

bool zq_bit_array_check_any(const zq_bit_array_t* array, uint32_t first, uint32_t last)
{
    assert_initialised(array);
    if (first >= array->num_bits) {
        zq_printf("zq_bit_array: trying to check any bits starting at %u in bit array length %u\n", first,
                  array->num_bits);
        return false;
    }
    // last is clamped to the final bit, so a huge last such as 0xffffffff cannot run past the
    // array and the bit <= last loop always ends. A last below first runs no iteration and returns
    // false.
    if (last >= array->num_bits) {
        last = array->num_bits - 1;
    }
    for (uint32_t bit = first; bit <= last; bit++) {
        if (array->data[bit / 8] & mask(bit)) {
            return true;
        }
    }
    return false;
}

// Follows the same bounds rules as the ranged check: first must be in range and last is clamped.
void zq_bit_array_clear_any(zq_bit_array_t* array, uint32_t first, uint32_t last)
{
    assert_initialised(array);
    if (first >= array->num_bits) {
        zq_printf("zq_bit_array: trying to clear any bits starting at %u in bit array length %u\n", first,
                  array->num_bits);
        return;
    }
    if (last >= array->num_bits) {
        last = array->num_bits - 1;
    }
    for (uint32_t bit = first; bit <= last; bit++) {
        array->data[bit / 8] &= static_cast<uint8_t>(~mask(bit));
    }
}

void zq_bit_array_print_bits(const zq_bit_array_t* array)
{
    assert_initialised(array);
    for (uint32_t bit = 0; bit < array->num_bits; bit++) {
        zq_printf("%u", (array->data[bit / 8] & mask(bit)) ? 1u : 0u);
    }
    zq_printf("\n");
}

void zq_bit_array_print_bits(TextWriter* writer, const zq_bit_array_t* array)
{
    assert_initialised(array);
    // Writes the same digits as the stdout version but adds no newline.
    for (uint32_t bit = 0; bit < array->num_bits; bit++) {
        writer->printf("%u", (array->data[bit / 8] & mask(bit)) ? 1u : 0u);
    }
}
