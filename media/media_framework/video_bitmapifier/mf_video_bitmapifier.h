#pragma once
// The "video_bitmapifier" object type: a video consumer that hands the
// application its pictures as bitmaps in the formats and size it asks for.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/video/include/video_connection.h"
#include "media/video/include/videosurface_pixel_format.h"

struct surface_retiming_fifo_t;

#define MF_VIDEO_BITMAPIFIER_FORMATS 4

struct mf_video_bitmapifier_context
{
    video_input_t input;
    surface_retiming_fifo_t* fifo;  // its own lock
    videosurface* current_surface;
    zq_lock_t lock;  // guards the fields below
    bool diagnostics_enabled;
    bool automatic_scaling;
    uint32_t stalled_periods;
    videosurface_pixel_format_t formats[MF_VIDEO_BITMAPIFIER_FORMATS];
    uint32_t num_formats;
    uint64_t last_sample_time;
    uint32_t new_pictures;  // also exchanged atomically by the periodic task
    int32_t requested_width;
    int32_t requested_height;
    bool force_size_hint;
    uint32_t forced_width;
    uint32_t forced_height;
    mf_global_context* framework;
    uint64_t object_handle;
};

extern const mf_object_call_table_t mf_video_bitmapifier_call_table;

void mf_video_bitmapifier_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_bitmapifier_destroy(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_bitmapifier_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
void mf_video_bitmapifier_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                          mf_data_block_t* block);
video_input_t* mf_video_bitmapifier_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);
void mf_video_bitmapifier_add_surface(void* context, videosurface* surface);
void mf_video_bitmapifier_get_backchannel_data(void* context, video_backchannel_data_t* data);
// The picture due at time (0: now), the caller owns the reference; none when nothing is queued.
videosurface* mf_video_bitmapifier_provide_surface(mf_global_context* ctx, mf_object_t* object, uint64_t time,
                                                   int32_t width, int32_t height);
