#pragma once
// The media clock: one time base read through four views that always agree
// (microseconds, milliseconds, 90 kHz ticks, NTP). Real time, real time sped
// up by a whole factor, or asynchronous (time moves only when the owner
// advances it). Readers refresh cached views at most every half millisecond.
// One-shot callbacks run on the "Media Clock" thread (real time) or on the
// advancing thread (asynchronous).

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

struct media_block_allocator;

typedef void (*media_clock_callback_fn_t)(void* context, uint64_t due_us);

struct media_clock_callback_node
{
    media_clock_callback_node* next;
    media_clock_callback_fn_t fn;
    uint64_t due_us;
    const char* name;
    void* context;
    bool cancelled;
};

struct media_clock
{
    uint64_t native;         // atomic: native units since the base (speed factor applied)
    uint64_t microseconds;   // atomic cached views
    uint64_t milliseconds;
    uint64_t khz90;
    uint64_t refreshes;
    media_block_allocator* allocator;
    zq_lock_t list_lock;
    zq_lock_t run_lock;
    bool real_time;
    bool asynchronous;
    int32_t mode;
    uint64_t native_frequency;
    uint64_t refresh_threshold;
    uint64_t frequency;
    uint64_t base;
    uint64_t cancels;
    int64_t cpu_clock_rate_mhz;
    double us_per_unit;
    double ms_per_unit;
    double khz90_per_unit;
    media_clock_callback_node* callbacks;
    struct ZqNativeSemaphoreImplementation* wake;  // the clock thread sleeps on it until the first callback is due
};
typedef media_clock media_clock_t;

// mode: 0 real time, n > 0 real time sped up n times, < 0 asynchronous.
media_clock_t* media_clock_create(media_block_allocator* allocator, int cpu_clock_rate_mhz, int mode);
uint64_t media_clock_microsecond(media_clock_t* clock);
uint64_t media_clock_millisecond(media_clock_t* clock);
uint64_t media_clock_90khz(media_clock_t* clock);
uint64_t media_clock_native_clock_value(media_clock_t* clock);
uint64_t media_clock_native_clock_frequency(media_clock_t* clock);
uint64_t media_clock_high_resolution_real_time_clock(media_clock_t* clock);
uint64_t media_clock_high_resolution_real_time_clock_frequency(media_clock_t* clock);
uint64_t media_clock_ntp(media_clock_t* clock);
int64_t media_clock_ms_to_ntp(media_clock_t* clock, double ms);
double media_clock_ntp_to_ms(media_clock_t* clock, int64_t ntp);
bool media_clock_asynchronous_mode(media_clock_t* clock);
void media_clock_sleep(media_clock_t* clock, uint32_t ms);
void media_clock_register_callback(media_clock_t* clock, uint64_t due_us, void* context,
                                   media_clock_callback_fn_t fn, const char* name);
bool media_clock_process_callbacks(media_clock_t* clock);
void media_clock_asynchronous_mode_advance(media_clock_t* clock, uint64_t us);
void media_clock_callback_cancel(media_clock_t* clock, void* context);
