#pragma once
// The "audio_mixer" object's control vocabulary and its message record.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

struct mf_global_context;

typedef enum
{
    MF_AUDIO_MIXER_UNKNOWN = 0,
    MF_AUDIO_MIXER_CONFIGURE = 1,
    MF_AUDIO_MIXER_MIN_DELAY = 2,
    MF_AUDIO_MIXER_AUDIO_LEVEL = 3,
    MF_AUDIO_MIXER_VOICE_SWITCHING = 4,
    MF_AUDIO_MIXER_USAGE_HINT = 5,
    MF_AUDIO_MIXER_BEHAVIOUR = 6,
    MF_AUDIO_MIXER_TRACE = 7,
    MF_AUDIO_MIXER_STATS_RESET = 8
} mf_audio_mixer_message_number_t;

// Yes/no without a default: 0 not given, 1 yes, 2 no, 3 other.
#define MF_AUDIO_MIXER_YES 1u
// Yes/no with the default "no": 0 yes, 1 no, 2 other.
#define MF_AUDIO_MIXER_DEFAULT_YES 0u
#define MF_AUDIO_MIXER_DEFAULT_NO 1u

// "config_select": 0 default, 1 fast, 2 other.
#define MF_AUDIO_MIXER_SWITCHING_FAST 1u

// "type": 0 not given, 1 normal, 2 rud_left .. 6 rud_single_screen_main, 7 other.
#define MF_AUDIO_MIXER_TYPE_NORMAL 1u
#define MF_AUDIO_MIXER_TYPE_OTHER 7u

struct mf_audio_mixer_message_t
{
    union {
        struct
        {
            uint32_t max_channels;
            bool max_channels_present;
            uint32_t output_lipsync;
            bool output_lipsync_present;
            uint32_t enable_pelk_audio_forwarding;
            bool enable_pelk_audio_forwarding_present;
        } configure;
        struct
        {
            uint32_t index;
            uint32_t delay_ms;
        } min_delay;
        struct
        {
            uint32_t input_index;
            bool input_index_present;
            uint32_t output_index;
            bool output_index_present;
            uint32_t muted;
        } audio_level;
        struct
        {
            uint32_t config_select;
            uint32_t min_switch_time;
            uint32_t sensitivity;
            uint32_t decay_rate;
        } voice_switching;
        struct
        {
            uint32_t input_index;
            bool input_index_present;
            uint32_t output_index;
            bool output_index_present;
            uint32_t multistream_group_index;
            bool multistream_group_index_present;
            bool comfort_noise;
            bool is_peer;
            bool is_cascade;
            bool exclude_from_loudest_speaker;
            uint32_t type;
            bool type_present;
            bool fast_switching;
            uint32_t ensure_share_over_main;
            bool ensure_share_over_main_present;
        } usage_hint;
        struct
        {
            uint32_t json_reports;
            bool json_reports_present;
        } behaviour;
        struct
        {
            uint32_t enabled;
            bool enabled_present;
        } trace;
    };
};

extern const mf_vocabulary_t mf_audio_mixer_vocabulary;

// Parses one control text into the record; the message number or 0, with
// the errors sent as the object's error statuses.
uint32_t mf_process_audio_mixer_message(mf_global_context* ctx, uint64_t handle, mf_audio_mixer_message_t* m,
                                        char* text, uint32_t length);
