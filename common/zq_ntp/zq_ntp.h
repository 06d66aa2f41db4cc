// NTP time stamps (seconds since 1900 in the high word, 2^-32 s fraction in the low word),
// their 32-bit short form and conversions to and from milliseconds.
#pragma once

#include <stdint.h>
#include <sys/time.h>

typedef uint64_t zq_ntp_time_t;

// Seconds from 1900-01-01 to 1970-01-01.
#define ZQ_NTP_UNIX_EPOCH_OFFSET 2208988800u

zq_ntp_time_t zq_ntp_time_now();
// The current time stamp shifted right by 22 bits: its low 32 bits are the short form.
uint64_t zq_ntp_short_time_now();
// The time nearest to now whose short form is short_time.
zq_ntp_time_t zq_ntp_time_short_to_long(uint32_t short_time);
// "YYYY-mm-dd HH:MM:SS.uuuuuu +zzzz" in local time; snprintf's result, 0 when the conversion fails.
int zq_sprint_ntp_time(char* buffer, uint32_t size, zq_ntp_time_t t);
int64_t zq_ms_to_ntp(double ms);
double zq_ntp_to_ms(int64_t ntp_units);

namespace zq_ntp_detail {
// The pure steps behind the clock-reading functions above, so that they can be checked
// against fixed times.
zq_ntp_time_t from_timeval(const struct timeval& tv);
zq_ntp_time_t short_to_long_at(uint32_t short_time, zq_ntp_time_t now);
}
