/*
 * Converts Unix time to 64-bit NTP time stamps (seconds in the high word, 2^-32 s in the low), and
 * converts those stamps to and from their 32-bit short form, which is bits 22 to 53 of the stamp.
 * The clock-reading functions wrap the pure helpers, so the helpers can be tested with fixed
 * times.
 */
#include "common/zq_ntp/zq_ntp.h"

#include "common/zq_environment/zq_environment_assert.h"

#include <stdio.h>
#include <time.h>

namespace {

// Stamps that differ by 2^54, which is 2^22 seconds (about 48.5 days), share one short form.
const int64_t kShortPeriod = int64_t(1) << 54;
const int64_t kHalfShortPeriod = int64_t(1) << 53;

} // namespace

namespace zq_ntp_detail {

zq_ntp_time_t from_timeval(const struct timeval& tv)
{
    const uint64_t seconds = uint64_t(tv.tv_sec) + ZQ_NTP_UNIX_EPOCH_OFFSET;
    // 4294967295, not 2^32: a full second of microseconds must not carry into the seconds.
    const uint64_t fraction = uint64_t(tv.tv_usec) * 4294967295ull / 1000000ull;
    return (seconds << 32) | (fraction & 0xffffffffull);
}

zq_ntp_time_t short_to_long_at(uint32_t short_time, zq_ntp_time_t now)
{
    uint64_t candidate = (now & 0xffc0000000000000ull) | (uint64_t(short_time) << 22);
    const int64_t diff = int64_t(candidate - now);
    // This picks the copy nearest to now. A short form from just before a wrap lands almost a full
    // period ahead of now, so diff exceeds 2^53 and one period is taken off.
    if (diff > kHalfShortPeriod)
        candidate -= uint64_t(kShortPeriod);
    else if (diff < -kHalfShortPeriod)
        candidate += uint64_t(kShortPeriod);
    return candidate;
}

} // namespace zq_ntp_detail

zq_ntp_time_t zq_ntp_time_now()
{
    struct timeval tv;
    ZQ_FATAL_ASSERT(0==gettimeofday(&tv, NULL));
    return zq_ntp_detail::from_timeval(tv);
}

uint64_t zq_ntp_short_time_now()
{
    return zq_ntp_time_now() >> 22;
}

zq_ntp_time_t zq_ntp_time_short_to_long(uint32_t short_time)
{
    return zq_ntp_detail::short_to_long_at(short_time, zq_ntp_time_now());
}

int zq_sprint_ntp_time(char* buffer, uint32_t size, zq_ntp_time_t t)
{
    const uint32_t high = uint32_t(t >> 32);
    const uint32_t low = uint32_t(t);
    // 2085978496 is 2^32 minus 2208988800, so this 32-bit addition subtracts the epoch offset
    // modulo 2^32.
    const time_t unix_seconds = time_t(uint32_t(high + 2085978496u));
    const uint32_t microseconds = uint32_t(uint64_t(low) * 1000000ull / 4294967295ull);
    struct tm local;
    if (localtime_r(&unix_seconds, &local) == NULL)
        return 0;
    char pattern[64];
    // The doubled %% comes out of strftime as %06u, which snprintf then fills with the
    // microseconds.
    if (strftime(pattern, sizeof(pattern), "%Y-%m-%d %H:%M:%S.%%06u %z", &local) == 0)
        return 0;
    return snprintf(buffer, size, pattern, microseconds);
}

int64_t zq_ms_to_ntp(double ms)
{
    // 4294967.296 is 2^32/1000 units per millisecond. The cast truncates toward zero, so 0.0001 ms
    // gives 429.
    return int64_t(ms * 4294967.296);
}

double zq_ntp_to_ms(int64_t ntp_units)
{
    return double(ntp_units) / 4294967.296;
}
