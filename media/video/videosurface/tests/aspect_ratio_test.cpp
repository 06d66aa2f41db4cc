/*
 * Checks the aspect-ratio helpers against fixed expectations: pixel aspect guessed from frame
 * size, conversion to and from H.264 aspect ratio codes, and fraction reduce, multiply and divide.
 */
#include <gtest/gtest.h>

#include "media/video/videoutils/aspect_ratio.h"

namespace {

TEST(AspectRatio, GuessFromSize)
{
    struct Case { int w, h; uint32_t num, den; };
    // Here only 720x576, 704x576, 352x288, 176x144 and 720x480 get non-square pixels, and a zero
    // or negative height yields 0/0.
    const Case cases[] = {
        {720, 576, 16, 15}, {704, 576, 12, 11}, {352, 288, 12, 11}, {1920, 1080, 1, 1}, {1280, 720, 1, 1},
        {640, 480, 1, 1},   {720, 480, 8, 9},   {1280, 800, 1, 1},  {1280, 768, 1, 1},  {100, 0, 0, 0},
        {100, -4, 0, 0},    {500, 500, 1, 1},   {1920, 1000, 1, 1}, {176, 144, 12, 11}, {480, 270, 1, 1},
    };
    for (const Case& c : cases) {
        const aspect_ratio r = guess_par_from_size(c.w, c.h);
        EXPECT_EQ(r.num, c.num) << c.w << "x" << c.h;
        EXPECT_EQ(r.den, c.den) << c.w << "x" << c.h;
    }
}

TEST(AspectRatio, H264CodesAndArithmetic)
{
    EXPECT_EQ(aspect_ratio_to_h264_code({0, 5}), 255);
    EXPECT_EQ(aspect_ratio_to_h264_code({5, 0}), 0);
    EXPECT_EQ(aspect_ratio_to_h264_code({160, 99}), 13);
    // 24:22 reduces to 12:11 before the match, which gives code 2.
    EXPECT_EQ(aspect_ratio_to_h264_code({24, 22}), 2);
    EXPECT_EQ(aspect_ratio_to_h264_code({7, 7}), 1);
    // Codes 1 to 16 survive a round trip; codes 17 and 255 give ratios with a zero part.
    for (int code = 1; code <= 16; code++)
        EXPECT_EQ(aspect_ratio_to_h264_code(h264_code_to_aspect_ratio(code)), code);
    EXPECT_EQ(h264_code_to_aspect_ratio(17).num, 0u);
    EXPECT_EQ(h264_code_to_aspect_ratio(255).den, 0u);
    EXPECT_EQ(aspect_ratio_reduce({0, 7}).den, 0u);
    const aspect_ratio r = aspect_ratio_reduce({1920, 1080});
    EXPECT_EQ(r.num, 16u);
    EXPECT_EQ(r.den, 9u);
    // 4/3 times 3/2 is 12/6, which reduces to 2/1.
    const aspect_ratio m = aspect_ratio_multiply({4, 3}, {3, 2});
    EXPECT_EQ(m.num, 2u);
    EXPECT_EQ(m.den, 1u);
    // 16/9 divided by 4/3 is 48/36, which reduces to 4/3.
    const aspect_ratio d = aspect_ratio_divide({16, 9}, {4, 3});
    EXPECT_EQ(d.num, 4u);
    EXPECT_EQ(d.den, 3u);
}

} // namespace
