/*
 * Looks up H.265 luma limits in a thirteen-row static table, matching a row when three times its
 * level equals the fmtp level-id. For example, level-id 93 finds the row for level 31, and any
 * other value returns null.
 */
#include "common/session_description/h265_levels.h"

namespace
{
const H265LevelRow kLevels[H265_LEVEL_COUNT] = {
    {10, 36864, 552960},          {20, 122880, 3686400},        {21, 245760, 7372800},
    {30, 552960, 16588800},       {31, 983040, 33177600},       {40, 2228224, 66846720},
    {41, 2228224, 133693440},     {50, 8912896, 267386880},     {51, 8912896, 534773760},
    {52, 8912896, 1069547520},    {60, 35651584, 1069547520},   {61, 35651584, 2139095040},
    {62, 35651584, 4278190080u},
};
}  // namespace

const H265LevelRow* h265_level_table()
{
    return kLevels;
}

const H265LevelRow* h265_level_by_level_id(uint32_t levelId)
{
    for (const H265LevelRow& row : kLevels)
    {
        if (row.level * 3 == levelId)
            return &row;
    }
    return nullptr;
}
