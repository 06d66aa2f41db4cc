#pragma once
// The "audio_mixer" object type: one conference mixer bound to the framework.
// The object is the mixer's clock: its periodic run asks for one mixed frame
// every 20 ms, waiting at most a quarter period for late inputs, and wakes
// the consumers of every frame. Each second it reports the inputs' status,
// about every five seconds their statistics, and each change of loudest
// speaker as text or JSON.

#include <cstdint>

#include "media/audio/mixer/mixer.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_framework/engine/media_framework.h"

struct mf_audio_mixer_context_t
{
    mf_global_context* framework;
    mf_object_t* object;
    mixer_t* mixer;
    uint32_t frame_size_ms;
    uint64_t last_report_ms;
    // 90 kHz ticks of periodic runs since the last mixed frame, in steps of 180.
    int32_t ticks_without_mix;
    // The due time of the frame being waited for (the first run after a mix).
    uint64_t frame_due;
    zq_trace_stuff trace;
    bool json_reports;
};

extern const mf_object_call_table_t mf_audio_mixer_call_table;

void mf_audio_mixer_create(mf_global_context* ctx, mf_object_t* object);
void mf_audio_mixer_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_audio_mixer_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                    mf_data_block_t* block);
uint64_t mf_audio_mixer_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
uint64_t mf_audio_mixer_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_output_t* mf_audio_mixer_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
audio_input_t* mf_audio_mixer_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
rtp_output* mf_audio_mixer_get_rtp_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
rtp_input* mf_audio_mixer_get_rtp_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);

// Registered with the mixer, called from mixer_run when the loudest speaker changes.
void mf_audio_mixer_loudest_speaker_callback(void* context, int index, float volume, uint32_t csrc, int local_index,
                                             float local_volume, uint32_t local_csrc);
// The text form of that report.
void mf_audio_mixer_send_loudest_speaker_report(mf_audio_mixer_context_t* c, int index, int volume, uint32_t csrc,
                                                int local_index, int local_volume, uint32_t local_csrc);

// The trace entry handed to the mixer: the framework and the handle as its two words.
void mf_audio_mixer_trace(void* framework, void* handle, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
