#pragma once
// Resampler stage: an audio chain element with one input and one output.
// Every frame offered at the input leaves the output at the output rate
// (0: at the rate of each incoming frame); queries at the input are answered
// by whatever is connected behind the output, scaled to input time.

#include <cstdint>

#include "media/audio/include/audio_connection.h"
#include "media/audio/resampler/audioframe_resampler.h"

struct media_environment;
struct media_block_allocator;

struct resampler_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    audioframe_context_t* afc;
    uint32_t marker;
    const char* name;
    audio_input_t ai;
    audio_output_t ao;
    bool output_follows_input;
    uint32_t input_rate;
    uint32_t output_rate;
    audioframe_resampler_t* afr;
};

resampler_t* resampler_create(media_environment* env, uint32_t output_rate, const char* name);
void resampler_destroy(resampler_t* r);
audio_input_t* resampler_get_input(resampler_t* r);
audio_output_t* resampler_get_output(resampler_t* r);
uint32_t resampler_get_input_rate(resampler_t* r);
void resampler_set_output_sample_rate(resampler_t* r, uint32_t rate);
bool resampler_lipsync(void* user_data, audio_connection_lipsync_data* data);
