#pragma once
// The "video_bitmapifier" control vocabulary: "configure", "reset",
// "diagnostics", "automatic_scaling", "force_size_hint".

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_VIDEO_BITMAPIFIER_CONFIGURE 1
#define MF_VIDEO_BITMAPIFIER_RESET 2
#define MF_VIDEO_BITMAPIFIER_DIAGNOSTICS 3
#define MF_VIDEO_BITMAPIFIER_AUTOMATIC_SCALING 4
#define MF_VIDEO_BITMAPIFIER_FORCE_SIZE_HINT 5

// Format words: 1 "rgb32", 2 "yuv420", 3 "yuv422", 4 "nv12", 5 "opengl_texture", 6 other.
#define MF_VIDEO_BITMAPIFIER_MAX_FORMATS 4
// "enabled": 0 not given, 1 "yes", 2 "no", 3 other.
#define MF_VIDEO_BITMAPIFIER_YES 1

struct mf_video_bitmapifier_message_t
{
    union {
        struct
        {
            uint32_t formats[MF_VIDEO_BITMAPIFIER_MAX_FORMATS];
            uint32_t num_formats;
        } configure;
        struct
        {
            uint32_t enabled;
        } switch_;
        struct
        {
            uint32_t enabled;
            uint32_t width;
            uint32_t height;
            bool enabled_present;
            bool width_present;
            bool height_present;
        } force_size_hint;
    };
};

extern const mf_vocabulary_t mf_video_bitmapifier_vocabulary;

// Parses one text; the message number, 0 for an unknown message (errors sent for handle).
uint32_t mf_process_video_bitmapifier_message(mf_global_context* ctx, uint64_t handle,
                                              mf_video_bitmapifier_message_t* message, char* text, uint32_t length);
