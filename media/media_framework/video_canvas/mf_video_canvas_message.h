#pragma once
// The "video_canvas" control vocabulary.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_VIDEO_CANVAS_CONFIGURE 1
#define MF_VIDEO_CANVAS_BITMAP 2
#define MF_VIDEO_CANVAS_WINDOW 3
#define MF_VIDEO_CANVAS_IMAGE 4
#define MF_VIDEO_CANVAS_BLOB_RENDER 5
#define MF_VIDEO_CANVAS_OUTPUT 6
#define MF_VIDEO_CANVAS_TRACE 7
#define MF_VIDEO_CANVAS_CHANGE_SLIDE 8

// Format words of "image": 1 "jpeg", 2 "png", 3 other (also a slide's kind).
#define MF_VIDEO_CANVAS_KIND_JPEG 1
#define MF_VIDEO_CANVAS_KIND_PNG 2

struct mf_video_canvas_message_t
{
    uint32_t format;  // the first word of the argument, 0 without one
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t x;
    int32_t y;
    int32_t index;
    uint64_t handle;
    uint32_t enabled;
    bool replace;
    bool x_present;
    bool y_present;
};

extern const mf_vocabulary_t mf_video_canvas_vocabulary;

// Parses one text; the message number, 0 for an unknown message (errors sent for handle).
uint32_t mf_process_video_canvas_message(mf_global_context* ctx, uint64_t handle, mf_video_canvas_message_t* message,
                                         char* text, uint32_t length);
