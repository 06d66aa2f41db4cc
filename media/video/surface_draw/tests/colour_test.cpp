// Colour codes, the registered colour table and plaques.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media/video/surface_draw/tests/draw_test_util.h"

namespace {

TEST(Colour, BuiltInCodes)
{
    struct Case
    {
        videosurface_pixel_format_t fmt;
        int code;
        uint32_t word;
    };
    const Case cases[] = {
        {VIDEOSURFACE_PIXEL_FORMAT_YUV420, 2, 0xFF8080FFu}, {VIDEOSURFACE_PIXEL_FORMAT_RGB24, 3, 0xFFFF0000u},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 5, 0xFF808080u}, {VIDEOSURFACE_PIXEL_FORMAT_RGB32, 11, 0xFF0000FFu},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1, 0xFF808000u},  {VIDEOSURFACE_PIXEL_FORMAT_RGB565, 11, 0xFF6BFF1Du},
    };
    // Codes below 256 are built in per format. The same code 11 gives different words for RGB32
    // and RGB565.
    for (const Case& c : cases)
        EXPECT_EQ(videosurface_get_colour(c.fmt, c.code), c.word) << c.code;
}

// The table is process-wide, so one test registers in a known order.
TEST(Colour, RegisteredTableGrowsAndKeepsCodes)
{
    // The first registered colour takes code 256, just above the built-ins. Registering the same
    // word again returns the same code.
    const int white = videoutil_colour_argb(0xFFFFFFFFu);
    EXPECT_EQ(white, 256);
    EXPECT_EQ(videoutil_colour_argb(0xFFFFFFFFu), 256);
    EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_RGB32, white), 0xFFFFFFFFu);
    // Limited-range white is luma 235 with neutral chroma 128.
    EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, white), 0xFF8080EBu);  // limited range
    EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, videoutil_colour_argb(0x80000000u)) >> 24,
              0x80u);

    // Readers without the lock while a writer grows the table past 32 and 64.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Every lookup of code 256 that does not return white while the table grows counts as a
    // failure.
    std::thread reader([&] {
        while (!stop.load())
            if (videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 256) != 0xFFFFFFFFu)
                bad++;
    });
    std::vector<int> codes;
    // i * 0x010203 + 7 stays under 2^24 and is distinct for i < 100, so 100 new codes are added
    // and none repeats white.
    for (uint32_t i = 0; i < 100; i++)
        codes.push_back(videoutil_colour_argb(0xFF000000u | (i * 0x010203u + 7)));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    for (uint32_t i = 0; i < 100; i++) {
        EXPECT_EQ(codes[i], videoutil_colour_argb(0xFF000000u | (i * 0x010203u + 7)));
        EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_RGB32, codes[i]), 0xFF000000u | (i * 0x010203u + 7));
    }
    EXPECT_EQ(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 256), 0xFFFFFFFFu);
}

TEST(ColourDeathTest, UnknownCodes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0 and 12 are not built-in codes for YUV420, and 256 + 100000 lies beyond every registered
    // code.
    EXPECT_DEATH(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 0), "unknown colour");
    EXPECT_DEATH(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 12), "unknown colour");
    EXPECT_DEATH(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 256 + 100000), "unknown colour");
}

TEST(Plaque, RoundedPanel)
{
    int tx = -1, ty = -1;
    // The size is 100 + 2 * 6 by 20 + 2 * 4, and the text sits at the padding. The colour has Y
    // 0x4E, U 0x54 and alpha 0x80.
    videosurface_t* p = videosurface_create_plaque(100, 20, 1, 8, 8, 0x80FF544Eu, 6, 4, &tx, &ty);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->width, 112);
    EXPECT_EQ(p->height, 28);
    EXPECT_EQ(tx, 6);
    EXPECT_EQ(ty, 4);
    EXPECT_FALSE(videosurface_has_premultiplied_alpha(p));
    EXPECT_EQ(Y(p, 50, 14), 0x4E);
    EXPECT_EQ(U(p, 25, 7), 0x54);
    EXPECT_EQ(A(p, 50, 14), 0x80);
    // Column 8 is the first column past the 8-pixel corner, so it has the full alpha.
    EXPECT_EQ(A(p, 8, 0), 0x80);
    // Corner alpha from the sub-sample count, mirrored into all four corners.
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 8; j++) {
            int n = 0;
            for (int t = 0; t < 4; t++)
                for (int s = 0; s < 4; s++) {
                    const double u = 1 - (4.0 * i + s + 0.5) / 32, v = 1 - (4.0 * j + t + 0.5) / 32;
                    n += u * u + v * v < 1;
                }
            const int e = (0x80 * n + 8) >> 4;
            EXPECT_EQ(A(p, i, j), e);
            EXPECT_EQ(A(p, 111 - i, 27 - j), e);
        }
    }
    // Even the innermost sub-sample of pixel (0, 0) is at u = v = 1 - 3.5 / 32, and u² + v² is
    // about 1.58, so n = 0.
    EXPECT_EQ(A(p, 0, 0), 0);
    videosurface_destroy(p);
}

TEST(Plaque, BarAndBlank)
{
    int tx, ty;
    // Width is p1 = 300 and height is 20 + 2 * 5. The text is centred at (300 - 100) / 2.
    videosurface_t* bar = videosurface_create_plaque(100, 20, 2, 300, 0xFF8080FFu, 5, 0, 0, &tx, &ty);
    EXPECT_EQ(tx, 100);
    EXPECT_EQ(ty, 5);
    EXPECT_EQ(bar->width, 300);
    EXPECT_EQ(bar->height, 30);
    EXPECT_EQ(A(bar, 299, 29), 255);
    EXPECT_EQ(Y(bar, 0, 0), 255);
    videosurface_destroy(bar);
    // 7 x 1 is raised to the 2 minimum and then rounded to even.
    videosurface_t* blank = videosurface_create_plaque(7, 1, 0, 0, 0, 0, 0, 0, &tx, &ty);
    EXPECT_EQ(blank->width, 8);   // raised and rounded to even
    EXPECT_EQ(blank->height, 2);
    EXPECT_EQ(A(blank, 3, 1), 0);
    EXPECT_EQ(Y(blank, 3, 1), 0);
    EXPECT_EQ(U(blank, 1, 0), 128);
    videosurface_destroy(blank);
}

TEST(PlaqueDeathTest, BadStyleAndOutPointers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int t;
    // Style 3 reaches the default case, which fails.
    EXPECT_DEATH(videosurface_create_plaque(10, 10, 3, 0, 0, 0, 0, 0, &t, &t), "");
    EXPECT_DEATH(videosurface_create_plaque(10, 10, 0, 0, 0, 0, 0, 0, nullptr, &t), "text_x");
}

} // namespace
