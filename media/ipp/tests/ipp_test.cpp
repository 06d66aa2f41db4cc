// The Q15 sine against the C library over every phase, and the hooks that
// answer "not available".
#include <gtest/gtest.h>

#include <cmath>

#include "media/ipp/fixed_sine.h"
#include "media/ipp/ipp_interface_video.h"
#include "media/ipp/ipp_stuff.h"

namespace {

TEST(FixedSine, WithinBoundsOfLibrarySineOverAllPhases)
{
    double worst = 0, worst_fast = 0;
    for (int p = 0; p < 65536; p++) {
        const double ref = 32767.0 * std::sin(2.0 * M_PI * p / 65536.0);
        worst = std::max(worst, std::fabs(sin_q15(p) - ref));
        worst_fast = std::max(worst_fast, std::fabs(sin_fast_q15(p) - ref));
    }
    EXPECT_LE(worst, 2.8);
    EXPECT_LE(worst_fast, 403.0);
    // The interpolated form must be far better than the nearest entry.
    EXPECT_GT(worst_fast, 100.0);
}

TEST(FixedSine, KnownPhases)
{
    struct Case
    {
        int p, slow, fast;
    };
    const Case cases[] = {
        {0, 0, 0},
        {8192, 23170, 23170},
        {16384, 32767, 32767},
        {32768, 0, 0},
        {49152, -32767, -32767},
        {65536 + 16384, 32767, 32767},  // only 16 bits count
        {32767, 3, 0},                  // fast rounds into the second half turn
        {-16384, -32767, -32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sin_q15(c.p), c.slow) << c.p;
        EXPECT_EQ(sin_fast_q15(c.p), c.fast) << c.p;
    }
    // Odd symmetry over the second half turn.
    for (int p = 0; p < 32768; p += 97)
        EXPECT_EQ(sin_q15(p + 32768), -sin_q15(p)) << p;
}

TEST(IppHooks, NothingIsAvailable)
{
    ipp_init(nullptr);
    EXPECT_FALSE(is_using_ipp());
    disable_ipp();
    void* b = zq_ipp_calloc(64, "test");
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(static_cast<unsigned char*>(b)[i], 0);
    zq_ipp_mem_check(b);
    zq_ipp_free(b);
}

TEST(IppHooksDeathTest, AllocatorAndPaddingAreFatal)
{
    EXPECT_DEATH(zq_ipp_malloc(16, "x"), "ipp_block_allocator!=0");
    EXPECT_DEATH(ipp_videosurface_pad(nullptr), "");
}

} // namespace
