#pragma once
// The "audio_streamer" object type: one mono float frame every 10 ms to its
// single output, comfort noise with a stored audio blob mixed on top.

#include <cstdint>

#include "media/audio/include/audio_connection.h"
#include "media/audio/resampler/audioframe_resampler.h"
#include "media/media_framework/engine/media_framework.h"

#define MF_AUDIO_STREAMER_NOISE_SAMPLES 16000

struct audio_streamer_t
{
    mf_object_t* object;
    mf_global_context* framework;
    int32_t output_sample_rate;
    uint64_t queued_blob;
    bool queued_loop;
    uint64_t blob;
    bool loop;
    const int16_t* samples;
    int32_t sample_count;
    int32_t position;
    int32_t channels;
    int32_t current_sample_rate;
    const int32_t* blob_reference_count;
    audioframe_resampler_t* resampler;
    bool comfort_noise_enabled;
    uint32_t comfort_noise_volume;
    int32_t comfort_noise_position;
    bool only_if_blob;
    audio_output_t output;
};

extern const mf_object_call_table_t mf_audio_streamer_call_table;

void mf_audio_streamer_create(mf_global_context* ctx, mf_object_t* object);
void mf_audio_streamer_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_audio_streamer_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                       mf_data_block_t* block);
uint64_t mf_audio_streamer_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_output_t* mf_audio_streamer_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
// Ends the blob being played, with its report.
void mf_audio_streamer_finish_blob(audio_streamer_t* s);
// Makes the process-wide noise buffer ready (once, whichever worker comes
// first; the others wait); null when it cannot be allocated.
const float* mf_audio_streamer_noise(mf_global_context* ctx);
