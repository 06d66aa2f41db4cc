#pragma once
// The "video_channel" object's control vocabulary and its message record.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

typedef enum
{
    MF_VIDEO_CHANNEL_UNKNOWN = 0,
    MF_VIDEO_CHANNEL_INPUT_CONFIGURATION = 1,
    MF_VIDEO_CHANNEL_OUTPUT_CONFIGURATION = 2
} mf_video_channel_message_number_t;

// "initial_state": 0 "active", 1 "pending" (the default), 2 any other word.
#define MF_VIDEO_CHANNEL_STATE_ACTIVE 0u
#define MF_VIDEO_CHANNEL_STATE_PENDING 1u
#define MF_VIDEO_CHANNEL_STATE_OTHER 2u

#define MF_VIDEO_CHANNEL_MAX_CSI 4

struct mf_video_channel_message_t
{
    union {
        struct
        {
            uint16_t index;
            uint32_t initial_state;
        } input_configuration;
        struct
        {
            uint16_t index;
            uint64_t dst_object_id;
            uint8_t dst_vid;
            uint32_t initial_state;
            bool initial_state_present;
            uint32_t csi[MF_VIDEO_CHANNEL_MAX_CSI];
            uint32_t num_csi;
        } output_configuration;
    };
};

extern const mf_vocabulary_t mf_video_channel_vocabulary;

// Parses one control text in place into the record; the message number or
// 0, with the errors sent as the object's error statuses.
int32_t mf_process_video_channel_message(mf_global_context* ctx, uint64_t handle, mf_video_channel_message_t* m,
                                         char* text, uint32_t length);
