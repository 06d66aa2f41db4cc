#pragma once
// The "audio_file" control vocabulary: "output", "output_adjust", "input".

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_AUDIO_FILE_OUTPUT 1
#define MF_AUDIO_FILE_OUTPUT_ADJUST 2
#define MF_AUDIO_FILE_INPUT 3

// "loop" words: 0 not given, 1 yes, 2 no, 3 anything else.
#define MF_AUDIO_FILE_LOOP_YES 1

struct mf_audio_file_message_t
{
    union {
        struct
        {
            const char* path;
        } output;
        struct
        {
            int32_t volume_db;
            bool volume_db_present;
            bool mute;
            bool mute_present;
        } output_adjust;
        struct
        {
            const char* path;
            uint32_t loop;
            bool loop_present;
        } input;
    };
};

extern const mf_vocabulary_t mf_audio_file_vocabulary;

// Parses one text; the message number, 0 for an unknown message (errors sent for handle).
uint32_t mf_process_audio_file_message(mf_global_context* ctx, uint64_t handle, mf_audio_file_message_t* message,
                                       char* text, uint32_t length);
