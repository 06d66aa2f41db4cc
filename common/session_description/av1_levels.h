#pragma once

// Limits of the AV1 levels (the AV1 specification's level table).

#include <cstdint>

struct Av1LevelParameters
{
    uint32_t level;  // major times ten plus minor: 20 = level 2.0
    uint32_t maxPicSize;
    uint32_t maxHSize;
    uint32_t maxVSize;
    uint64_t maxDisplayRate;
    uint64_t maxDecodeRate;
};

constexpr uint32_t AV1_LEVEL_COUNT = 14;

const Av1LevelParameters* av1_level_table();
// Row of a level number (major * 10 + minor), or null.
const Av1LevelParameters* av1_level_by_number(uint32_t level);
// Row of an fmtp level-idx (the sequence header's seq_level_idx), or null.
const Av1LevelParameters* av1_level_by_level_idx(uint32_t levelIdx);
