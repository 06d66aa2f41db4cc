/*
 * Converts pixel aspect ratios to and from H.264 sample-aspect-ratio codes, reduces and combines
 * ratios in unsigned integer arithmetic, and guesses a ratio from a picture size. A zero numerator
 * or denominator stands for unknown, and reduction turns it into 0:0.
 */
#include "media/video/videoutils/aspect_ratio.h"

namespace {

// Sample aspect ratios of the H.264 VUI code table, codes 0 to 16.
const aspect_ratio kCodes[17] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                 {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                 {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

uint32_t gcd(uint32_t a, uint32_t b)
{
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

} // namespace

int aspect_ratio_to_h264_code(aspect_ratio ratio)
{
    if (ratio.den == 0)
        return 0;
    for (int code = 1; code <= 16; code++) {
        // Cross-multiplying matches unreduced ratios: 24:22 gives 24*11 == 22*12, so it maps to
        // code 2.
        if (ratio.num * kCodes[code].den == ratio.den * kCodes[code].num)
            return code;
    }
    return 255;
}

aspect_ratio h264_code_to_aspect_ratio(int code)
{
    if (code < 0 || code > 16)
        return {0, 0};
    return kCodes[code];
}

aspect_ratio aspect_ratio_reduce(aspect_ratio ratio)
{
    if (ratio.num == 0 || ratio.den == 0)
        return {0, 0};
    const uint32_t g = gcd(ratio.num, ratio.den);
    return {ratio.num / g, ratio.den / g};
}

aspect_ratio aspect_ratio_multiply(aspect_ratio a, aspect_ratio b)
{
    return aspect_ratio_reduce({a.num * b.num, a.den * b.den});
}

aspect_ratio aspect_ratio_divide(aspect_ratio a, aspect_ratio b)
{
    return aspect_ratio_reduce({a.num * b.den, a.den * b.num});
}

aspect_ratio guess_par_from_size(int width, int height)
{
    if (height <= 0)
        return {0, 0};
    // Without this case 1280x768 falls into the 16:9 band below and reduces to 16:15 instead of
    // square.
    if (width == 1280 && height == 768)
        return {1, 1};
    const float r = float(double(width) / double(height));
    if (r == 1.6f)
        return {1, 1};
    const uint32_t w = uint32_t(width);
    const uint32_t h = uint32_t(height);
    if (r > 1.5f && double(r) < 1.85)
        return aspect_ratio_reduce({16 * h, 9 * w});
    // 720x480 has r exactly 1.5, so it lands here and gives 1920:2160, which reduces to 8:9;
    // 720x576 gives 16:15.
    if (double(r) > 1.1 && r <= 1.5f)
        return aspect_ratio_reduce({4 * h, 3 * w});
    return {1, 1};
}
