#pragma once
// The "video_modifier" control vocabulary: "transform".

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_VIDEO_MODIFIER_TRANSFORM 1

// "transform" operations: 0 none given, then these, 4 any other word.
#define MF_VIDEO_MODIFIER_OP_CREATE 1
#define MF_VIDEO_MODIFIER_OP_DESTROY 2
#define MF_VIDEO_MODIFIER_OP_CONFIGURE 3

// "type" words: 0 not given, 1 "none" ... 10 "superres", 11 any other word.
#define MF_VIDEO_MODIFIER_TYPE_NONE 1
#define MF_VIDEO_MODIFIER_TYPE_INVERT 2
#define MF_VIDEO_MODIFIER_TYPE_NEGATIVE 3
#define MF_VIDEO_MODIFIER_TYPE_MONO 4
#define MF_VIDEO_MODIFIER_TYPE_EDGE 5

// "force_software": 0 "yes", 1 "no" (the default), 2 any other word.
#define MF_VIDEO_MODIFIER_FORCE_YES 0
#define MF_VIDEO_MODIFIER_FORCE_NO 1

struct mf_video_modifier_message_t
{
    uint32_t operation;
    int32_t index;
    uint32_t type;
    uint32_t force_software;
};

extern const mf_vocabulary_t mf_video_modifier_vocabulary;

// Parses one text; the message number, 0 for an unknown message (errors sent for handle).
uint32_t mf_process_video_modifier_message(mf_global_context* ctx, uint64_t handle,
                                           mf_video_modifier_message_t* message, char* text, uint32_t length);
