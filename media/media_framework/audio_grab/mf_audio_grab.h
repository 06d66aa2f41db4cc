#pragma once
// The "audio_grab" object type: one audio capture source polled every
// 12.5 ms, its single output offered to consumers.

#include <cstdint>

#include "media/audio/audio_token_reader/audio_stubs.h"
#include "media/media_framework/engine/media_framework.h"

struct mf_audio_grab_context_t
{
    mf_global_context* framework;
    uint64_t handle;
    struct audio_grab* audio_grab;
    mf_object_t* object;
};

extern const mf_object_call_table_t mf_audio_grab_call_table;

void mf_audio_grab_create(mf_global_context* ctx, mf_object_t* object);
void mf_audio_grab_destroy(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_audio_grab_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_output_t* mf_audio_grab_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
