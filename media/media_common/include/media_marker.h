/*
 * Catches a record that was never initialised, is used after destroy, or was copied to another
 * address, since a copy carries a value made from its old address. Call order: media_marker_init
 * first, then any number of checks, then destroy once.
 */
#pragma once
// Media marker: a 32-bit word holding its own address XOR 0xdeadbeef while
// the record lives, and 0xdeadbeef once it is destroyed.

#include <cstdint>

#include "media/media_common/zq_media_util/zq_media_assert.h"

#define MEDIA_MARKER_DEAD 0xdeadbeefu

inline uint32_t media_marker_expected(const uint32_t* marker)
{
    // Truncating to 32 bits keeps the marker one word wide whatever the pointer size.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(marker)) ^ MEDIA_MARKER_DEAD;
}

inline void media_marker_init(uint32_t* marker)
{
    *marker = media_marker_expected(marker);
}

// The argument is evaluated once into a local, so an expression passed in runs only once; a
// failure reports the name with the found and expected values.
#define media_marker_check(marker, name)                                                              \
    do {                                                                                              \
        const uint32_t* marker_ = (marker);                                                           \
        zq_media_assertf(*marker_ == media_marker_expected(marker_),                                  \
                         "media marker check failed [%s; is %x expected %x]", (name), *marker_,       \
                         media_marker_expected(marker_));                                             \
    } while (0)

// Checks before writing, so a second destroy, or a destroy of a record never initialised, asserts.
#define media_marker_destroy(marker, name)                                                            \
    do {                                                                                              \
        uint32_t* marker_ = (marker);                                                                 \
        zq_media_assertf(*marker_ == media_marker_expected(marker_),                                  \
                         "media marker destroy check failed [%s; is %x expected %x]", (name), *marker_, \
                         media_marker_expected(marker_));                                             \
        *marker_ = MEDIA_MARKER_DEAD;                                                                 \
    } while (0)
