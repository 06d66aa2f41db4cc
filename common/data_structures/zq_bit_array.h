#pragma once

// Fixed-length bit array over caller storage of (num_bits + 7) / 8 bytes.
// Bit i is bit i % 8 (least significant first) of byte i / 8. Out-of-range
// indexes print a line on standard output and change nothing.

#include <cstdint>

class TextWriter;

struct zq_bit_array_t
{
    uint32_t num_bits;
    uint8_t* data;  // not owned
};

void zq_bit_array_init(zq_bit_array_t* array, uint8_t* storage, uint32_t num_bits);
uint32_t zq_bit_array_get_num_bits(const zq_bit_array_t* array);
void zq_bit_array_set(zq_bit_array_t* array, uint32_t bit);
bool zq_bit_array_check(const zq_bit_array_t* array, uint32_t bit);
void zq_bit_array_clear(zq_bit_array_t* array, uint32_t bit);
bool zq_bit_array_check_and_clear(zq_bit_array_t* array, uint32_t bit);
void zq_bit_array_clear_all(zq_bit_array_t* array);
bool zq_bit_array_check_any(const zq_bit_array_t* array);
// Inclusive range; last is cut to num_bits - 1.
bool zq_bit_array_check_any(const zq_bit_array_t* array, uint32_t first, uint32_t last);
void zq_bit_array_clear_any(zq_bit_array_t* array, uint32_t first, uint32_t last);
void zq_bit_array_print_bits(const zq_bit_array_t* array);
void zq_bit_array_print_bits(TextWriter* writer, const zq_bit_array_t* array);
