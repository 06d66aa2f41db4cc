#pragma once
// The "audio_decoder" object type: one audio decoder engine bound to the
// framework (context, operations, reports, recording into a WAV blob).

#include <cstdint>

#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/audio/resampler/audioframe_resampler.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_framework/engine/media_framework.h"

struct mf_audio_decoder_context
{
    uint64_t handle;
    audio_decoder_t* decoder;
    mf_global_context* framework;
    mf_object_t* object;
    uint32_t last_ssrc;
    uint32_t pending_requests;  // atomic
    uint64_t last_report_ms;
    uint32_t report_count;
    bool diagnostics;
    bool json_reports;
    uint64_t blob_handle;
    int16_t* record_buffer;
    audioframe_resampler_t* record_resampler;
    uint32_t record_sample_rate;
    uint32_t record_capacity;
    uint32_t record_written;
    // Samples short of a whole 10 ms block, kept for the next callback.
    int16_t record_carry[960];
    uint32_t record_carry_count;
    uint32_t record_carry_rate;
    bool skip_start_silence;
    bool remove_start_silence;
    zq_trace_stuff trace;
    uint32_t trace_mask;
    uint32_t energy_interval_ms;
    uint64_t last_energy_ms;
    uint64_t last_qoem_ms;
};

extern const mf_object_call_table_t mf_audio_decoder_call_table;

void mf_audio_decoder_create(mf_global_context* ctx, mf_object_t* object);
void mf_audio_decoder_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_audio_decoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block);
bool mf_audio_decoder_process_rtp(mf_global_context* ctx, mf_object_t* object, rtp_packet* packet);
void mf_audio_decoder_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_audio_decoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_output_t* mf_audio_decoder_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);

// Recording into a WAV blob (the engine's recording callback and its end).
void mf_audio_decoder_record(void* user, int16_t* samples, int num_samples, int sample_rate);
void mf_audio_decoder_finish_recording(mf_audio_decoder_context* c);
// Starts a recording; false (with an error status) when it cannot start.
bool mf_audio_decoder_start_recording(mf_audio_decoder_context* c, uint64_t blob_handle, uint32_t sample_rate,
                                      uint32_t max_length_ms, bool remove_start_silence);
