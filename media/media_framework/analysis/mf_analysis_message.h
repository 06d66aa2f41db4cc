#pragma once
// The "analysis" control vocabulary: "audio_analysis_exe", "start", "stop".

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_ANALYSIS_AUDIO_ANALYSIS_EXE 1
#define MF_ANALYSIS_START 2
#define MF_ANALYSIS_STOP 3

struct mf_analysis_message_t
{
    union {
        struct
        {
            const char* path;  // null without an argument
        } audio_analysis_exe;
        struct
        {
            uint32_t delay;  // milliseconds
            bool delay_present;
        } start;
    };
};

extern const mf_vocabulary_t mf_analysis_vocabulary;

// Parses one text; the message number, 0 for an unknown message (errors sent for handle).
uint32_t mf_process_analysis_message(mf_global_context* ctx, uint64_t handle, mf_analysis_message_t* message,
                                     char* text, uint32_t length);
