#pragma once
// Audio-frame resampler: one SpeexDSP state (quality 3) per stream, created
// when the rates first differ and reconfigured whenever the rates or the
// channel count change. Input that Speex leaves unconsumed is kept for the
// next call, so no sample is dropped at rates that do not divide evenly.

#include <cstdint>

#include "media/audio/audioframe/audioframe.h"

struct media_environment;
struct media_block_allocator;
struct SpeexResamplerState_;

#define AUDIOFRAME_RESAMPLER_CARRY_FRAMES 64

struct audioframe_resampler_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    audioframe_context_t* afc;
    SpeexResamplerState_* speex_resampler_state;
    uint32_t input_rate;
    uint32_t output_rate;
    uint32_t channels;
    // Input sample frames Speex has not consumed yet, in the class of the
    // frames they came from.
    uint32_t carry_frames;
    bool carry_float;
    union {
        int16_t s16[AUDIOFRAME_RESAMPLER_CARRY_FRAMES * 4];
        float f[AUDIOFRAME_RESAMPLER_CARRY_FRAMES * 4];
    } carry;
};

audioframe_resampler_t* audioframe_resampler_create(media_environment* env, const char* name);
void audioframe_resampler_destroy(audioframe_resampler_t* r);
void audioframe_resampler_set_sample_rates(audioframe_resampler_t* r, uint32_t in_rate, uint32_t out_rate,
                                           uint32_t channels);
audioframe_t* audioframe_resample(audioframe_resampler_t* r, audioframe_t* frame, uint32_t out_rate,
                                  audioframe_allocator_cache_t* cache);
int audioframe_resample_10ms(audioframe_resampler_t* r, int16_t* src, int in_rate, int16_t* dst, int out_rate,
                             int channels);
int audioframe_resample_10ms(audioframe_resampler_t* r, float* src, int in_rate, float* dst, int out_rate,
                             int channels);
void audioframe_resample_mix_out_10ms(audioframe_resampler_t* r, float* src, int in_rate, float* dst, int* count,
                                      int out_rate, int channels);
