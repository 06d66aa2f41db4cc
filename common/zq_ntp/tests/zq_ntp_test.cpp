#include "common/zq_ntp/zq_ntp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <time.h>

namespace {

uint32_t short_form(zq_ntp_time_t t)
{
    return uint32_t(t >> 22);
}

} // namespace

TEST(ZqNtp, FromTimevalUsesTheUnixOffsetAndTheNon2Pow32Scale)
{
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 0;
    EXPECT_EQ(zq_ntp_detail::from_timeval(tv), uint64_t(0x83aa7e80) << 32);

    tv.tv_sec = 1583072703;
    tv.tv_usec = 999999;
    const zq_ntp_time_t t = zq_ntp_detail::from_timeval(tv);
    EXPECT_EQ(uint32_t(t >> 32), 1583072703u + 2208988800u);
    EXPECT_EQ(uint32_t(t), uint32_t(999999ull * 4294967295ull / 1000000ull));
}

TEST(ZqNtp, NowIsCloseToTheSystemClock)
{
    // time() reads a coarse clock that can lag the precise one across a
    // second's turn: compare with the precise clock itself.
    auto seconds = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const time_t before = seconds();
    const zq_ntp_time_t now = zq_ntp_time_now();
    const time_t after = seconds();
    const uint64_t unix_seconds = (now >> 32) - 2208988800u;
    EXPECT_GE(unix_seconds, uint64_t(before));
    EXPECT_LE(unix_seconds, uint64_t(after));
    // The short form is the middle 32 bits.
    const uint64_t shifted = zq_ntp_short_time_now();
    EXPECT_LE((shifted >> 10) - (now >> 32), 1u);
}

TEST(ZqNtp, ShortToLongRestoresTheCurrentTimeAtShortPrecision)
{
    const zq_ntp_time_t now = (uint64_t(3900000000u) << 32) | 0x87654321u;
    const zq_ntp_time_t restored = zq_ntp_detail::short_to_long_at(short_form(now), now);
    EXPECT_EQ(restored, now & ~uint64_t(0x3fffff));

    // The live form agrees with the current time to within a second.
    const zq_ntp_time_t live = zq_ntp_time_now();
    const zq_ntp_time_t back = zq_ntp_time_short_to_long(short_form(live));
    EXPECT_LT((back > live ? back - live : live - back) >> 32, 2u);
}

TEST(ZqNtp, ShortToLongAcrossTheWrapOfTheShortSeconds)
{
    // Now lies one day after the 22-bit seconds counter wrapped; the time 3 days ago lies
    // before the wrap, so its short form is numerically larger than now's.
    const uint64_t wrap_seconds = uint64_t(0x3a5) << 22;
    const zq_ntp_time_t now = (wrap_seconds + 86400) << 32 | 0x12345678u;
    const zq_ntp_time_t past = (wrap_seconds - 2 * 86400) << 32 | 0x9abcdef0u;
    ASSERT_GT(short_form(past), short_form(now));
    EXPECT_EQ(zq_ntp_detail::short_to_long_at(short_form(past), now), past & ~uint64_t(0x3fffff));

    // And symmetrically for a time shortly after a wrap that lies ahead of now.
    const zq_ntp_time_t before_wrap = (wrap_seconds - 10) << 32;
    const zq_ntp_time_t ahead = (wrap_seconds + 5) << 32;
    EXPECT_EQ(zq_ntp_detail::short_to_long_at(short_form(ahead), before_wrap), ahead);
}

TEST(ZqNtp, MillisecondConversions)
{
    EXPECT_EQ(zq_ms_to_ntp(1000.0), int64_t(4294967296));
    EXPECT_EQ(zq_ms_to_ntp(-1000.0), -int64_t(4294967296));
    EXPECT_EQ(zq_ms_to_ntp(0.0001), 429);
    EXPECT_DOUBLE_EQ(zq_ntp_to_ms(2147483648), 500.0);
    EXPECT_DOUBLE_EQ(zq_ntp_to_ms(0), 0.0);
}

TEST(ZqNtp, SprintInUtc)
{
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();

    const zq_ntp_time_t t = (uint64_t(1583072703u + 2208988800u) << 32) | uint32_t(7000ull * 4294967295ull / 1000000ull + 1);
    char buffer[64];
    const int n = zq_sprint_ntp_time(buffer, sizeof(buffer), t);
    EXPECT_STREQ(buffer, "2020-03-01 14:25:03.007000 +0000");
    EXPECT_EQ(n, 32);

    // A short buffer keeps a terminated prefix and reports the full length.
    char small[11];
    EXPECT_EQ(zq_sprint_ntp_time(small, sizeof(small), t), 32);
    EXPECT_STREQ(small, "2020-03-01");

    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
