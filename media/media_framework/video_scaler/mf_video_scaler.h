#pragma once
// The "video_scaler" object type: the scaler engine itself is the object's
// state; one input and one output whatever the index.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"
#include "media/video/video_scaler/video_scaler.h"

extern const mf_object_call_table_t mf_video_scaler_call_table;

void mf_video_scaler_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_scaler_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_video_scaler_run(mf_global_context* ctx, mf_object_t* object);
void mf_video_scaler_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t* block);
video_output_t* mf_video_scaler_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
video_input_t* mf_video_scaler_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
