#pragma once
// The "video_canvas" object type: a source of slides. The current slide
// (or a window cut out of it) goes to every connected output five times a
// second and at once after "output" and "change_slide".

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"
#include "media/video/include/video_connection.h"

#define MF_VIDEO_CANVAS_INITIAL_SLIDES 16
// The largest side of a slide, bitmap or window picture.
#define MF_VIDEO_CANVAS_MAX_DIMENSION 4096

struct slide_data_t
{
    uint32_t kind;          // of data: 0 none, 1 JPEG, 2 PNG, 3 other
    mf_data_block_t* data;  // a compressed image decoded when the slide is shown
    videosurface* surface;  // the slide's picture
};

struct canvas_output_connection
{
    uint16_t index;
    canvas_output_connection* next;
    video_output_t output;
};

struct video_canvas_t
{
    uint64_t object_handle;
    slide_data_t* slides;
    uint32_t num_slides;
    uint32_t alloc_slides;
    uint32_t current_slide;
    canvas_output_connection* outputs;  // newest first
    int32_t window_x;
    int32_t window_y;
    int32_t window_width;
    int32_t window_height;
    bool window_enabled;
};

extern const mf_object_call_table_t mf_video_canvas_call_table;

void mf_video_canvas_create(mf_global_context* ctx, mf_object_t* object);
void mf_video_canvas_destroy(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_video_canvas_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t due);
void mf_video_canvas_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t* block);
video_output_t* mf_video_canvas_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index);
// The slide of that index, appended when it is the next one; null (with an error) past it.
slide_data_t* mf_video_canvas_get_slide(mf_global_context* ctx, video_canvas_t* canvas, int32_t index);
void mf_video_canvas_decode_slide(mf_global_context* ctx, slide_data_t* slide);
void mf_video_canvas_output_slide(mf_global_context* ctx, mf_object_t* object, video_canvas_t* canvas);
