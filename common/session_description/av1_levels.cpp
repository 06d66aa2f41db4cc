/*
 * Looks up AV1 level limits in a fixed fourteen-row static table, either by level number or by
 * seq_level_idx. Both lookups return a pointer into that table, which stays valid for the whole
 * program, or null when no row matches.
 */
#include "common/session_description/av1_levels.h"

namespace
{
// Rows are ordered by level number, but callers never index by position: both lookups scan and
// compare the level field, so gaps such as 2.2 or 3.2 simply find no row.
const Av1LevelParameters kLevels[AV1_LEVEL_COUNT] = {
    {20, 147456, 2048, 1152, 4423680ull, 5529600ull},
    {21, 278784, 2816, 1584, 8363520ull, 10454400ull},
    {30, 665856, 4352, 2448, 19975680ull, 24969600ull},
    {31, 1065024, 5504, 3096, 31950720ull, 39938400ull},
    {40, 2359296, 6144, 3456, 70778880ull, 77856768ull},
    {41, 2359296, 6144, 3456, 141557760ull, 155713536ull},
    {50, 8912896, 8192, 4352, 267386880ull, 273715200ull},
    {51, 8912896, 8192, 4352, 534773760ull, 547430400ull},
    {52, 8912896, 8192, 4352, 1069547520ull, 1094860800ull},
    {53, 8912896, 8192, 4352, 1069547520ull, 1176502272ull},
    {60, 35651584, 16384, 8704, 1069547520ull, 1176502272ull},
    {61, 35651584, 16384, 8704, 2139095040ull, 2189721600ull},
    {62, 35651584, 16384, 8704, 4278190080ull, 4379443200ull},
    {63, 35651584, 16384, 8704, 4278190080ull, 4706009088ull},
};
}  // namespace

const Av1LevelParameters* av1_level_table()
{
    return kLevels;
}

const Av1LevelParameters* av1_level_by_number(uint32_t level)
{
    for (const Av1LevelParameters& row : kLevels)
    {
        if (row.level == level)
            return &row;
    }
    return nullptr;
}

const Av1LevelParameters* av1_level_by_level_idx(uint32_t levelIdx)
{
    // seq_level_idx counts four minor levels per major level, starting at 2.0.
    if (levelIdx > 31)
        return nullptr;
    // Example: levelIdx 5 gives 20 + 1 * 10 + 1 = 31, which is level 3.1. Index 2 gives 22 and
    // index 31 gives 93, and neither has a row, so both return null even though they pass the
    // range check.
    return av1_level_by_number(20 + (levelIdx / 4) * 10 + levelIdx % 4);
}
