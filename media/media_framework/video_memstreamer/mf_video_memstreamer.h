#pragma once
// The "video_memstreamer" object type: a stub. It keeps the latest picture
// of its input, creates outputs on request and sends nothing to them.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/video/include/video_connection.h"

struct mf_video_memstreamer_output_t
{
    uint16_t index;
    mf_video_memstreamer_output_t* next;
    video_output_t output;
};

struct mf_video_memstreamer_context_t
{
    mf_video_memstreamer_output_t* outputs;
    video_input_t input;
    zq_lock_t lock;            // guards kept against the producer's thread
    videosurface* kept;        // the latest picture, one reference
};

extern const mf_object_call_table_t mf_video_memstreamer_call_table;

void mf_video_memstreamer_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_memstreamer_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_video_memstreamer_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_memstreamer_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
uint64_t mf_video_memstreamer_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
void mf_video_memstreamer_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                          mf_data_block_t* block);
video_output_t* mf_video_memstreamer_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
video_input_t* mf_video_memstreamer_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
// The input's picture callback (producer's thread): keeps the latest picture.
uint32_t mf_video_memstreamer_surface_callback(mf_video_memstreamer_context_t* c, videosurface* picture);
// Writing to the outputs is not built in: does nothing.
void mf_video_trywrite(mf_video_memstreamer_context_t* c);
