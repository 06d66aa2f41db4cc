// Native monotonic clock in nanoseconds and its conversion to wall-clock NTP time.

#include <time.h>

#include "common/zq_environment/zq_environment.h"

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;
// Seconds from 1900 (the NTP epoch) to 1970.
constexpr uint64_t kNtpEpochOffsetSeconds = 2208988800ULL;

uint64_t read_clock(clockid_t id)
{
    struct timespec now;
    clock_gettime(id, &now);
    return (uint64_t)now.tv_sec * kNanosecondsPerSecond + (uint64_t)now.tv_nsec;
}

}  // namespace

uint64_t zq_native_clock_frequency()
{
    return kNanosecondsPerSecond;
}

uint64_t zq_native_clock_value()
{
    return read_clock(CLOCK_MONOTONIC);
}

void zq_native_clock_to_ntp(uint32_t* seconds, uint32_t* fraction, uint64_t clock_value)
{
    const uint64_t monotonic = read_clock(CLOCK_MONOTONIC);
    const uint64_t realtime = read_clock(CLOCK_REALTIME);
    // Unsigned wrap-around cancels out as long as the result is a real time.
    const uint64_t total = clock_value + realtime - monotonic + kNtpEpochOffsetSeconds * kNanosecondsPerSecond;
    if (seconds != nullptr)
        *seconds = (uint32_t)(total / kNanosecondsPerSecond);
    if (fraction != nullptr)
        *fraction = (uint32_t)(((total % kNanosecondsPerSecond) << 32) / kNanosecondsPerSecond);
}
