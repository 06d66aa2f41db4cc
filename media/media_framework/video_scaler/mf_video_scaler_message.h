#pragma once
// The "video_scaler" control vocabulary: "configure".

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_VIDEO_SCALER_CONFIGURE 1

// "preserve_aspect_ratio": 0 not given, 1 "pad", 2 "crop", 3 any other word.
#define MF_VIDEO_SCALER_ASPECT_PAD 1
#define MF_VIDEO_SCALER_ASPECT_CROP 2

struct mf_video_scaler_message_t
{
    uint32_t width;
    uint32_t height;
    uint32_t preserve_aspect_ratio;
    bool min_frame_period;
};

extern const mf_vocabulary_t mf_video_scaler_vocabulary;

// Parses one text; the message number, 0 for an unknown message (errors sent for handle).
uint32_t mf_process_video_scaler_message(mf_global_context* ctx, uint64_t handle, mf_video_scaler_message_t* message,
                                         char* text, uint32_t length);
