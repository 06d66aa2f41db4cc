#pragma once
// The "video_file" object type: a paced source playing a raw planar 4:2:0
// file to every connected output.

#include <cstdint>

#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/video/include/video_connection.h"
#include "media/video/video_scaler/videofile.h"

struct mf_video_file_output_t
{
    uint16_t index;
    mf_video_file_output_t* next;
    video_output_t output;
};

struct mf_video_file_context_t
{
    mf_video_file_output_t* outputs;  // newest first
    videofile_t* file;
    zq_trace_stuff trace;
    uint32_t last_bit_rate_hint;
    uint32_t last_size_hint_width;
    uint32_t last_size_hint_height;
    uint32_t limit_frames;
    uint64_t next_frame_time;  // 90 kHz ticks
    uint32_t frame_count;      // frames produced, the number stamped into them
    bool reflection;
    media_block_allocator* block_allocator;
    int32_t sub_run_count;
    int32_t sub_run_divider;
    bool write_frame_numbers;
    bool loop;
    bool burst_output;
};

extern const mf_object_call_table_t mf_video_file_call_table;

void mf_video_file_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_file_destroy(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_file_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
void mf_video_file_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                   mf_data_block_t* block);
video_output_t* mf_video_file_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
// The file frame played as the frame_count-th frame; -1 when no frame is left to play.
int32_t mf_video_file_frame_index(uint32_t frame_count, uint32_t limit_frames, bool reflection);
