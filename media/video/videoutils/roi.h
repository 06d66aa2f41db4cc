#pragma once
// Region of interest: a rectangle [left, right) x [top, bottom) in pixels that
// either includes or excludes macroblocks. The compositor unites regions per
// frame; the encoder tests macroblocks against the result.

#include <cstdint>

struct region_of_interest
{
    uint8_t valid;
    uint8_t include;
    int16_t left;
    int16_t right;
    int16_t top;
    int16_t bottom;
};
typedef region_of_interest region_of_interest_t;

void roi_init(region_of_interest_t* r);
void roi_union(const region_of_interest_t* src_a, const region_of_interest_t* src_b, region_of_interest_t* out);
// (x, y): top-left pixel of a 16x16 macroblock.
bool roi_macroblock_in_region(const region_of_interest_t* r, int x, int y);
