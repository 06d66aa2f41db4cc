/*
 * CRC-32C of a 64-bit value with the SSE4.2 crc32 instruction, starting from 0.
 */
#include <nmmintrin.h>

#include "media/media_framework/engine/mf_crc32c.h"

uint32_t mf_crc32c_u64_sse42(uint64_t value)
{
    return uint32_t(_mm_crc32_u64(0, value));
}
