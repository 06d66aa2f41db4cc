// CRC-32 for FINGERPRINT, eight bytes a step. The tables are built at compile time,
// so no thread ever sees them half written.
#include "protocols/ice/stun_digest.h"

#include <array>
#include <bit>
#include <cstring>

namespace Stun {

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables makeTables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int s = 1; s < 8; s++)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kTables = makeTables();

static_assert(std::endian::native == std::endian::little, "the eight-byte step loads little-endian words");

} // namespace

uint32_t crc32Update(uint32_t c, const uint8_t* p, uint32_t length)
{
    while (length >= 8) {
        // Little-endian loads: the reflected CRC consumes the low byte first.
        uint32_t lo = 0, hi = 0;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length--)
        c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t crc32(const uint8_t* data, uint32_t length)
{
    return ~crc32Update(0xFFFFFFFFu, data, length);
}

} // namespace Stun
