// The system's one source of random numbers; needs no seeding and may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class ZqRandom
{
public:
    static void initialise();
    static uint8_t generateU8();
    static uint16_t generateU16();
    static uint32_t generateU32();
    static uint64_t generateU64();
    static void generateBytes(uint8_t* buffer, size_t count);
};
