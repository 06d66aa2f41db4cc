#pragma once
// The "video_file" control vocabulary: "input", "trace", "configure".

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_VIDEO_FILE_INPUT 1
#define MF_VIDEO_FILE_TRACE 2
#define MF_VIDEO_FILE_CONFIGURE 3

// "enabled": 0 not given, 1 "yes", 2 "no", 3 other. On/off keys: 1 "on", 2 "off", 3 other.
#define MF_VIDEO_FILE_YES 1
#define MF_VIDEO_FILE_ON 1

struct mf_video_file_message_t
{
    union {
        struct
        {
            const char* path;
            int32_t framerate_override;
            bool framerate_override_present;
        } input;
        struct
        {
            uint32_t enabled;
        } trace;
        struct
        {
            uint32_t prefetch_frames;
            uint32_t limit_frames;
            uint32_t reflection;
            uint32_t write_frame_numbers;
            uint32_t loop;
            uint32_t burst_output;
            bool prefetch_frames_present;
            bool limit_frames_present;
            bool reflection_present;
            bool write_frame_numbers_present;
            bool loop_present;
            bool burst_output_present;
        } configure;
    };
};

extern const mf_vocabulary_t mf_video_file_vocabulary;

// Parses one text; the message number, 0 for an unknown message (errors sent for handle).
uint32_t mf_process_video_file_message(mf_global_context* ctx, uint64_t handle, mf_video_file_message_t* message,
                                       char* text, uint32_t length);
