#pragma once
// Playout-delay estimator: fed one delay per output frame, it watches the
// minimum and maximum over windows of a few hundred milliseconds and tells
// its owner to keep, reduce or increase its buffering, or reset it to a
// target. The owner acts when state is not 0 and run is above 1, then sets
// state back to 0.

#include <cstdint>

struct media_environment;
struct media_clock;

#define JITTER_BUFFER_KEEP 0
#define JITTER_BUFFER_RESET 1
#define JITTER_BUFFER_REDUCE 2
#define JITTER_BUFFER_INCREASE 3

struct jitter_buffer_report_t
{
    uint16_t increases;
    uint16_t reductions;
    uint16_t underruns;
    float min_delay_at_end;
    float total_elapsed;
    float last_window_min;
    float last_window_max;
    float last_window_average;
};

struct jitter_buffer_t
{
    media_environment* environment;
    media_clock* clock;
    float underrun_threshold;
    float minimum_target;
    float min_delay;
    float max_delay;
    float target;
    int32_t state;
    int32_t run;
    float window_elapsed;
    int32_t window_samples;
    float window_sum;
    float window_min;
    float window_max;
    int32_t windows;
    int32_t big_adjustments;
    uint64_t last_window_end;
    jitter_buffer_report_t report;
};

void jitter_buffer_init(jitter_buffer_t* jb, media_environment* environment, float underrun_threshold,
                        float minimum_target);
void jitter_buffer_destroy(jitter_buffer_t* jb);
void jitter_buffer_set_min_delay(jitter_buffer_t* jb, float ms);
void jitter_buffer_set_max_delay(jitter_buffer_t* jb, float ms);
void jitter_buffer_poll(jitter_buffer_t* jb, float delay, float elapsed, float extra, bool follow);
void jitter_buffer_get_report(jitter_buffer_t* jb, jitter_buffer_report_t* report, bool reset);
uint32_t jitter_buffer_get_debug_string(jitter_buffer_t* jb, char* buffer, uint32_t size);
uint32_t jitter_buffer_get_report_string(jitter_buffer_t* jb, char* buffer, uint32_t size, bool reset);
