/*
 * Turns picture size, frame rate, CPU throttle level and pixel rate into budgets using fixed
 * tables and thresholds, and keeps no state. kThrottle is read by a clamped throttle level.
 * kResolutions, ordered by area and by bit rate, serves two uses: the minimum bit rate for a size,
 * and the target size for a shrink. media_decisions_reduce_resolution_by_bitrate calls
 * media_decisions_get_min_bit_rate to decide whether to shrink at all.
 */
#include "media/media_common/misc/media_decisions.h"

#include <cmath>

namespace {

struct throttle_row
{
    int macroblocks_per_second;
    int bit_rate;
};

const throttle_row kThrottle[] = {{0, 0},           {270000, 4000000}, {135000, 2000000}, {69120, 1500000},
                                  {47700, 1200000}, {27000, 1000000},  {17280, 750000}};

struct resolution_row
{
    int width;
    int height;
    int bit_rate;
};

const resolution_row kResolutions[] = {{352, 288, 250000},   {640, 360, 400000},   {864, 488, 550000},
                                       {1024, 576, 750000},  {1280, 720, 1400000}, {1920, 1088, 2200000},
                                       {3840, 2160, 10000000}};

// Levels below 0 read row 0 and levels above 6 read row 6, so any int gives a valid row.
const throttle_row& throttle(int level)
{
    if (level < 0)
        level = 0;
    if (level > 6)
        level = 6;
    return kThrottle[level];
}

} // namespace

int media_decisions_max_macroblocks_per_second_by_throttle_level(int level)
{
    return throttle(level).macroblocks_per_second;
}

int media_decisions_max_bitrate_by_throttle_level(int level)
{
    return throttle(level).bit_rate;
}

float media_decisions_min_cpu_by_resolution(int width, int height, float frame_rate)
{
    // The cost is area / 160 per frame, scaled linearly from 30 fps: 1280x720 gives 5760 at 30 fps
    // and 2880 at 15 fps.
    const float per_frame = float(double(width) * double(height) / 160.0);
    return per_frame * frame_rate / 30.0f;
}

int media_decisions_get_min_bit_rate(int width, int height)
{
    const int32_t p = int32_t(uint32_t(width) * uint32_t(height));
    // 101376 is 352*288, the area of row 0, so that size or smaller has no minimum.
    if (p <= 101376)
        return 0;
    // A size larger than row k's area needs row k's bit rate.
    for (int k = 0; k < 6; k++) {
        // For 1280x720 (921600), the loop stops at k = 3 because row 4's area is exactly 921600,
        // so it returns 750000.
        if (p <= kResolutions[k + 1].width * kResolutions[k + 1].height)
            return kResolutions[k].bit_rate;
    }
    return kResolutions[6].bit_rate;
}

void media_decisions_reduce_resolution_by_bitrate(int* width, int* height, int bit_rate)
{
    const int area = *width * *height;
    // The area test also keeps the division below from dividing by zero.
    if (bit_rate >= media_decisions_get_min_bit_rate(*width, *height) || area == 0)
        return;
    int row = 6;
    // The target is the first row whose rate reaches bit_rate, else row 6. For example, 1280x720
    // at 500000 picks row 2 (864x488), so f is about 0.457, g is about 0.676, and the result is
    // about 865 by 487.
    for (int k = 0; k < 6; k++) {
        if (bit_rate <= kResolutions[k].bit_rate) {
            row = k;
            break;
        }
    }
    const float f = float(kResolutions[row].width * kResolutions[row].height) / float(area);
    // g is capped at 1, so a target row larger than the picture never enlarges it.
    const float g = f <= 1.0f ? std::sqrt(f) : 1.0f;
    *width = int(float(*width) * g);
    *height = int(float(*height) * g);
}

float media_decisions_score_resolution(uint32_t width, uint32_t height, uint32_t c, float x0, float frame_rate,
                                       uint32_t d, float x2)
{
    if (frame_rate != 0 && frame_rate != 30)
        x2 = x2 * frame_rate / 30.0f;
    // The score starts from 8294400 (3840*2160) minus the area; the unsigned subtraction wraps for
    // larger areas. Each later term adds up to 5000000 in proportion to a shortfall: c = 3 with d
    // = 4 adds 1250000.
    float score = float(uint32_t(8294400u - width * height));
    if (c < d)
        score += 5000000.0f * float(d - c) / float(d);
    if (x2 > x0)
        score += (x2 - x0) * 5000000.0f / x2;
    return score;
}

int media_decisions_pixels_per_second_to_desired_bandwidth(float x)
{
    // For example, 640x360 at 30 fps is 6912000 and falls in the 600000 band, while 1280x720 at 30
    // fps is 27648000 and gets 2000000.
    if (x < 122880)
        return 50000;
    if (x < 760320)
        return 100000;
    if (x < 3041280)
        return 250000;
    if (x < 6912000)
        return 400000;
    if (x < 12648960)
        return 600000;
    if (x < 17694720)
        return 800000;
    if (x < 27648000)
        return 1400000;
    return 2000000;
}
