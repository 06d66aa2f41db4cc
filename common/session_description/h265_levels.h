#pragma once

// Luma picture size and sample rate limits of H.265 (Tables A.8 and A.9).

#include <cstdint>

struct H265LevelRow
{
    uint32_t level;  // level number times ten; the fmtp level-id is three times this
    uint32_t maxLumaPs;
    uint32_t maxLumaSr;
};

constexpr uint32_t H265_LEVEL_COUNT = 13;

const H265LevelRow* h265_level_table();
// Row whose fmtp level-id (three times the level number) equals the value, or null.
const H265LevelRow* h265_level_by_level_id(uint32_t levelId);
