#pragma once
// The "video_modifier" object type: one input, outputs by index, each with
// its own picture transform; the modifier engine does the work.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"
#include "media/video/video_modifier/video_modifier.h"

struct mf_video_modifier_context_t
{
    mf_global_context* framework;
    uint64_t handle;
    video_modifier_t* modifier;
};

extern const mf_object_call_table_t mf_video_modifier_call_table;

void mf_video_modifier_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_modifier_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_video_modifier_run(mf_global_context* ctx, mf_object_t* object);
void mf_video_modifier_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                       mf_data_block_t* block);
video_output_t* mf_video_modifier_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
video_input_t* mf_video_modifier_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
