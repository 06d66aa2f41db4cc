/*
 * Supplies ZqRandom's values from the BSD arc4random family: U8, U16 and U64 fill a local with
 * arc4random_buf, U32 comes straight from arc4random, and initialise does nothing.
 */
#include "common/text_utils/zq_random.h"

#include <bsd/stdlib.h>

void ZqRandom::initialise()
{
    // arc4random seeds itself.
}

uint8_t ZqRandom::generateU8()
{
    uint8_t value;
    arc4random_buf(&value, sizeof(value));
    return value;
}

uint16_t ZqRandom::generateU16()
{
    uint16_t value;
    arc4random_buf(&value, sizeof(value));
    return value;
}

uint32_t ZqRandom::generateU32()
{
    return arc4random();
}

uint64_t ZqRandom::generateU64()
{
    uint64_t value;
    arc4random_buf(&value, sizeof(value));
    return value;
}

void ZqRandom::generateBytes(uint8_t* buffer, size_t count)
{
    // A zero count skips the call, so buffer is never touched then.
    if (count > 0)
    {
        arc4random_buf(buffer, count);
    }
}
