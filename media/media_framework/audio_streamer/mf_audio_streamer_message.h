/*
 * Numbers the parser returns for the five messages, the word values the applier compares against,
 * and the record the parser fills for one message.
 */
#pragma once
// The "audio_streamer" control vocabulary.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

#define MF_AUDIO_STREAMER_COMFORT_NOISE 1
#define MF_AUDIO_STREAMER_BLOB_PLAY 2
#define MF_AUDIO_STREAMER_BLOB_STOP 3
#define MF_AUDIO_STREAMER_TRACE 4
#define MF_AUDIO_STREAMER_BEHAVIOUR 5

// Yes/no words: 0 not given, 1 yes, 2 no, 3 other. "output": 1 always, 2 onlyifblob, 3 other.
#define MF_AUDIO_STREAMER_YES 1
#define MF_AUDIO_STREAMER_ONLY_IF_BLOB 2

// The members share storage, so only the one for the returned message number is read.
struct mf_audio_streamer_message_t
{
    union {
        struct
        {
            uint32_t enabled;
            uint32_t volume;
        } comfort_noise;
        struct
        {
            uint64_t handle;
            uint32_t loop;
            // Tells a given loop word apart from none.
            bool loop_present;
        } blob_play;
        struct
        {
            uint32_t enabled;
        } trace;
        struct
        {
            uint32_t output;
        } behaviour;
    };
};

extern const mf_vocabulary_t mf_audio_streamer_vocabulary;

uint32_t mf_process_audio_streamer_message(mf_global_context* ctx, uint64_t handle,
                                           mf_audio_streamer_message_t* message, char* text, uint32_t length);
