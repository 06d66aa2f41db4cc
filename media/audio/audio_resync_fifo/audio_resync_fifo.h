#pragma once
// Resynchronising FIFO: re-times a stream that arrives on a remote clock into
// fixed reads on the local clock. A resampler stage feeds an audio FIFO; the
// margin the writer keeps ahead of the reader is learnt in a histogram and
// the queued audio is lengthened or shortened by 10 ms steps to keep it
// between two targets. Also measures lip-sync skew and reports play-out time.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/include/audio_connection.h"
#include "media/audio/resampler/zq_resampler.h"

struct media_environment;
struct media_block_allocator;
struct media_clock;
struct histogram;

struct audio_resync_fifo_report_counters
{
    uint32_t up;
    uint32_t down;
    uint32_t spare;
    uint32_t fill_requests;
    uint32_t ensure_requests;
    uint32_t underflows;
    uint32_t up_for_lipsync;
    uint32_t low_requests;
};

struct audio_resync_fifo_stats
{
    audiofifo_stats fifo;
    float energy;
    float noise_floor;
    uint32_t spare[2];
    audio_resync_fifo_report_counters report;
    audio_resync_fifo_report_counters total;
    uint32_t dropped_samples;
    uint32_t missed_ms;
    uint32_t reads;
    uint32_t adjust_allowed;
    uint32_t wanted_up;
    uint32_t wanted_down;
    uint32_t window_count;
    uint32_t lipsync_frames;
    float centile_10;
    float centile_90;
    float average_fullness;
    float read_interval_ms;
    float read_jitter_ms;
    float longest_read_interval_ms;
    float min_skew_ms;
    float max_skew_ms;
    float window_sum;
    float window_min;
    float window_max;
    float last_window_min;
    float last_window_max;
};

struct audio_resync_fifo_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    audioframe_allocator_cache_t* cache;
    audioframe_context_t* afc;
    media_clock* clock;
    uint32_t frames_taken;
    float total_ms;
    float last_evaluation_ms;
    uint32_t reset_count;
    uint32_t sample_rate;
    uint32_t input_rate;
    uint32_t frame_samples;
    float frame_ms;
    resampler_t* r;
    audiofifo_t* fifo;
    struct histogram* histogram;
    uint32_t adjust;
    bool quiet;
    bool passthrough;
    bool test_up;
    bool test_down;
    bool fullness_ensured;
    bool fullness_alarm;
    bool reset_pending;   // atomic: set by the producer's connection
    float quiet_margin;
    float ms_per_sample;
    float min_delay;
    float margin_ms;  // kept queued above the learnt delay (0: none)
    float max_delay;
    float max_delay_hard;
    float low_threshold;
    float adjust_step_ms;
    float energy;
    float lipsync_skew_ms;
    float low_target;
    float high_target;
    float floor_delay_ms;
    uint64_t lipsync_delay_ntp;
    uint64_t last_read_us;
    uint64_t last_stats_us;
    uint32_t underruns_in_row;
    uint32_t stats_samples_base;
    uint32_t reads_since_adjust;
    uint32_t samples_requested;
    zq_lock_t lock;
    uint32_t lipsync_count;
    uint32_t test_period;
    audio_connection_lipsync_data playout;
    audio_resync_fifo_stats stats;
    const char* reset_reason;
    char name[64];
};

audio_resync_fifo_t* audio_resync_fifo_create(media_environment* env, uint32_t sample_rate, const char* name,
                                              audioframe_allocator_cache_t* cache);
void audio_resync_fifo_destroy(audio_resync_fifo_t* f);
audio_input_t* audio_resync_fifo_get_input(audio_resync_fifo_t* f);
bool audio_resync_fifo_input_connected(audio_resync_fifo_t* f);
void audio_resync_fifo_set_sample_rate(audio_resync_fifo_t* f, uint32_t rate);
void audio_resync_fifo_match_input_sample_rate(audio_resync_fifo_t* f);
uint32_t audio_resync_fifo_get_sample_rate(audio_resync_fifo_t* f);
audio_sample_type_t audio_resync_fifo_sample_type(audio_resync_fifo_t* f);
float audio_resync_fifo_get_energy(audio_resync_fifo_t* f);
float audio_resync_fifo_get_noise_floor(audio_resync_fifo_t* f);
uint32_t audio_resync_fifo_get_last_csrc(audio_resync_fifo_t* f);
float audio_resync_fifo_fullness_ms(audio_resync_fifo_t* f);
float audio_reync_fifo_get_concealed_fraction(audio_resync_fifo_t* f);
float audio_resync_fifo_get_lipsync_skew_ms(audio_resync_fifo_t* f);
void audio_resync_fifo_set_min_delay(audio_resync_fifo_t* f, uint32_t ms);
// A reader that nothing waits on (a recording) keeps this much more queued
// than the learnt delay, as a margin against a producer the machine delays;
// the delay targets and the start's drain limit rise by it, and the first
// read waits until the targets' band is queued. 0 by default.
void audio_resync_fifo_set_margin(audio_resync_fifo_t* f, uint32_t ms);
void audio_resync_fifo_set_max_delay(audio_resync_fifo_t* f, uint32_t max, uint32_t hard_max);
void audio_resync_fifo_config_reset(audio_resync_fifo_t* f);
void audio_resync_fifo_set_test_parameters(audio_resync_fifo_t* f, uint32_t period);
void audio_resync_fifo_set_clip_limiting(audio_resync_fifo_t* f, bool on, float level);
void audio_resync_fifo_set_deferred_adjust(audio_resync_fifo_t* f, bool on);
audioframe_t* audio_resync_fifo_get_frame(audio_resync_fifo_t* f, audio_sample_type_t type, uint32_t n,
                                          bool passthrough);
audioframe_t* audio_resync_fifo_get_10ms_frame(audio_resync_fifo_t* f, audio_sample_type_t type, bool passthrough);
audioframe_t* audio_resync_fifo_get_20ms_frame(audio_resync_fifo_t* f, audio_sample_type_t type, bool passthrough);
// 20 ms of what is queued as it stands, or null when less is: for a reader
// that ends after its input has gone (no adjustment, no restart).
audioframe_t* audio_resync_fifo_take_queued_20ms(audio_resync_fifo_t* f, audio_sample_type_t type);
void audio_resync_fifo_get_samples_s16(audio_resync_fifo_t* f, int16_t* dst, uint32_t n, bool passthrough);
void audio_resync_fifo_get_samples_float(audio_resync_fifo_t* f, float* dst, uint32_t n, bool passthrough);
void audio_resync_fifo_get_10ms_s16(audio_resync_fifo_t* f, int16_t* dst, uint32_t dest_len, bool passthrough);
bool audio_resync_fifo_ensure_fullness(audio_resync_fifo_t* f, float ms);
void audio_resync_fifo_missed_gets(audio_resync_fifo_t* f, int ms);
void audio_resync_fifo_reset(audio_resync_fifo_t* f);
void audio_resync_fifo_stats_reset(audio_resync_fifo_t* f, bool all);
audio_resync_fifo_stats audio_resync_fifo_get_stats(audio_resync_fifo_t* f);
uint32_t audio_resync_fifo_get_stats_string(audio_resync_fifo_t* f, char* buffer, int length);
