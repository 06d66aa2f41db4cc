/*
 * Declares the sample utilities defined in audio_util.cpp. The calls that take an
 * audio_sample_type_t count sample frames and assert that the type is valid. They turn the count
 * into values and call the typed helpers declared after them, which count single values, except
 * the stereo and channel-change helpers, which count frames.
 */
#pragma once
// Sample-level routines on plain arrays: conversion between sample types,
// levels, gains and fades, arithmetic, mono/stereo helpers, decibels, a
// running level meter and a debug dump. No locks, no allocation.
// Float samples are on the 16-bit scale (full scale +-32768).

#include <cstdint>

#include "media/audio/audioframe/audioframe.h"

void audio_util_copy_samples(const void* src, audio_sample_type_t src_type, void* dst, audio_sample_type_t dst_type,
                             int num_samples);
void audio_util_zero_samples(void* samples, audio_sample_type_t type, int num_samples);
void audio_util_scale_samples(void* samples, audio_sample_type_t type, int num_samples, float gain);
float audio_util_max_level(const void* samples, audio_sample_type_t type, int num_samples);
bool audio_util_clipped_scale_samples(void* samples, audio_sample_type_t type, int num_samples, float* gain,
                                      float limit);
float audio_util_energy(const void* samples, audio_sample_type_t type, int num_samples, float* mean_square);
void audio_util_linear_fade(void* samples, audio_sample_type_t type, int num_samples, float start_gain,
                            float end_gain);
audioframe_t* audio_util_scale_frame(audioframe_t* frame, float gain, audioframe_allocator_cache_t* cache);

// Float to 16-bit: NaN gives 0, values beyond the range saturate.
void audio_copy_samples_float_to_s16(const float* src, int16_t* dst, uint32_t n);
// A gain of exactly 1, or equal start and end gains, goes to the rounding form; any other gain
// truncates.
void audio_copy_samples_float_to_s16(const float* src, int16_t* dst, uint32_t n, float gain);
void audio_copy_samples_float_to_s16(const float* src, int16_t* dst, uint32_t n, float start_gain, float end_gain);
void audio_copy_samples_s16_to_float(const int16_t* src, float* dst, uint32_t n);
void audio_copy_samples_stereo_s16_to_mono_float(const int16_t* src, float* dst, uint32_t n);
void audio_copy_samples_float_to_float(const float* src, float* dst, uint32_t n);
void audio_copy_samples_s16_to_s16(const int16_t* src, int16_t* dst, uint32_t n);

float audio_util_energy_s16(const int16_t* samples, int n, float* mean_square);
float audio_util_energy_float(const float* samples, int n, float* mean_square);
uint32_t audio_util_sumsq_s16(const int16_t* samples, int n);
int audio_util_max_level_s16(const int16_t* samples, int n);
void audio_util_scale_samples_float(float* samples, int n, float gain);
void audio_util_scale_samples_s16(int16_t* samples, int n, float gain);
void audio_util_add_samples_float(float* acc, const float* x, uint32_t n);
void audio_util_add_samples_s16(float* acc, const int16_t* x, uint32_t n);
void audio_util_add_samples_s16(int16_t* acc, const int16_t* x, uint32_t n);
void audio_util_subtract_samples_float(const float* a, const float* b, float* out, uint32_t n);
void audio_util_subtract_samples_s16(const int16_t* a, const int16_t* b, int16_t* out, uint32_t n);
void audio_util_zero_samples_float(float* samples, uint32_t n);
void audio_util_zero_samples_s16(int16_t* samples, uint32_t n);
// The size argument is not used; the buffer is always 2048 bytes.
const void* audio_util_const_zero_buf(int size);
void audio_util_copy_change_channels_s16(const int16_t* src, uint32_t src_channels, int16_t* dst,
                                         uint32_t dst_channels, uint32_t n);
// Works in place, so buf must hold 2n values; pan runs from -100 to 100.
void audio_util_expand_mono_to_stereo(int16_t* buf, uint32_t n, int pan);
void audio_util_create_stereo_from_mono_s16(int16_t* dst, const int16_t* left, const int16_t* right, uint32_t n);
void audio_util_create_stereo_from_mono_float(float* dst, const float* left, const float* right, uint32_t n);
void audio_util_split_stereo_center_diff(const int16_t* stereo, int n, int16_t* centre, int16_t* diff);

float dB_to_linear_gain_amplitude(float dB);
float linear_to_dB_gain_amplitude(float x);
float dB_to_linear_gain_power(float dB);
float linear_to_dB_gain_power(float x);

// Running level meter fed by audio_volume_update; zero it with audio_volume_init before the first
// update.
struct audio_volume_state
{
    const char* name;
    // Samples summed since rms was last published; reset to zero once the count passes the window.
    int32_t num_samples;
    int32_t num_updates;
    // Consecutive quiet blocks; quiet becomes true once there are more than 20.
    int32_t quiet_count;
    // Root mean square of the 16-bit values over the last completed window; 0 until one completes.
    float rms;
    float sum_squares;
    // Largest single-block sum of squares in the current window.
    float max_sum_squares;
    bool quiet;
    bool active;
};
void audio_volume_init(audio_volume_state* state, const char* name);
void audio_volume_update(audio_volume_state* state, const int16_t* samples, int n, int window);

// Debug dumps: a base name (no "/" or "..") created anew in the media debug
// directory, mode 0600; false when the file cannot be made or written.
bool audio_util_write_samples(const char* name, const int16_t* samples, int n);
bool audio_util_write_samples(const char* format, int number, const int16_t* samples, int n);
