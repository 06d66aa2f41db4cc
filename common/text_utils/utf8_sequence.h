#pragma once
// Byte-level UTF-8 shapes shared by the text helpers.

#include <cstdint>

inline bool utf8_is_continuation(uint8_t b)
{
    return (b & 0xC0) == 0x80;
}

// Length of the sequence that a byte opens, 0 when it cannot open one.
inline uint32_t utf8_sequence_length(uint8_t b)
{
    if (b < 0x80)
    {
        return 1;
    }
    if ((b & 0xE0) == 0xC0)
    {
        return 2;
    }
    if ((b & 0xF0) == 0xE0)
    {
        return 3;
    }
    if ((b & 0xF8) == 0xF0)
    {
        return 4;
    }
    return 0;
}
