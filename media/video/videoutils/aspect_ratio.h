#pragma once
// Pixel (sample) aspect ratios: numerator (horizontal) and denominator
// (vertical); 1:1 square pixels, 0:0 unknown. Passed by value in one 64-bit
// word, numerator in the low half.

#include <cstdint>

struct aspect_ratio
{
    uint32_t num;
    uint32_t den;
};
typedef aspect_ratio aspect_ratio_t;

// H.264 sample-aspect-ratio code (0 unspecified, 1..16 fixed ratios, 255 extended).
int aspect_ratio_to_h264_code(aspect_ratio ratio);
aspect_ratio h264_code_to_aspect_ratio(int code);
aspect_ratio aspect_ratio_reduce(aspect_ratio ratio);
aspect_ratio aspect_ratio_multiply(aspect_ratio a, aspect_ratio b);
aspect_ratio aspect_ratio_divide(aspect_ratio a, aspect_ratio b);
// The ratio a picture of this size most likely has on screen (16:9 or 4:3 shapes).
aspect_ratio guess_par_from_size(int width, int height);
