#pragma once

// Level limits of H.264 (Table A-1), levels 1 to 5.2 without 1b.

#include <cstdint>

struct H264LevelRow
{
    uint8_t levelIdc;
    uint32_t maxMbps;
    uint32_t maxFs;
    uint32_t maxDpbMbs;
    uint32_t maxBr;  // bits per second: the table's value times 1200
    uint32_t maxCpb;
};

constexpr uint32_t H264_LEVEL_COUNT = 16;

const H264LevelRow* h264_level_table();
// Row of a level_idc, or null.
const H264LevelRow* h264_level_by_idc(uint8_t levelIdc);
