// The "audio_mixer" control vocabulary as grammar tables.
#include "media/media_framework/audio_mixer/mf_audio_mixer_message.h"

#include <cstddef>

namespace {

using M = mf_audio_mixer_message_t;

// A word's place in the list is its parsed value, so "default" is 0 and "fast" is 1; the null ends
// the list.
const char* const kConfigSelectWords[] = {"default", "fast", nullptr};
// With a present flag the parsed value is the word's place plus one, 0 when the key is absent and
// 7 for any other word.
const char* const kTypeWords[] = {"normal",    "rud_left", "rud_centre", "rud_right",
                                  "rud_aux",   "rud_single_screen_main", nullptr};

// The _P keys set the present flag named last; the WDP key uses MF_AUDIO_MIXER_DEFAULT_NO as its
// default value.
const mf_key_t kConfigure[] = {
    MF_KEY_P(M, "max_channels", MF_KEY_U32, configure.max_channels, configure.max_channels_present),
    MF_KEY_WP(M, "output_lipsync", configure.output_lipsync, configure.output_lipsync_present, mf_yes_no_words),
    MF_KEY_WDP(M, "enable_pelk_audio_forwarding", configure.enable_pelk_audio_forwarding,
               configure.enable_pelk_audio_forwarding_present, mf_yes_no_words, MF_AUDIO_MIXER_DEFAULT_NO),
};

// Without present flags, an absent key is indistinguishable from 0.
const mf_key_t kMinDelay[] = {
    MF_KEY(M, "index", MF_KEY_U32, min_delay.index),
    MF_KEY(M, "delay_ms", MF_KEY_U32, min_delay.delay_ms),
};

const mf_key_t kAudioLevel[] = {
    MF_KEY_P(M, "input_index", MF_KEY_U32, audio_level.input_index, audio_level.input_index_present),
    MF_KEY_P(M, "output_index", MF_KEY_U32, audio_level.output_index, audio_level.output_index_present),
    MF_KEY(M, "muted", MF_KEY_U32, audio_level.muted),
};

// Absent keys take the defaults given here: the "default" setting set, 200, 5 and 5.
const mf_key_t kVoiceSwitching[] = {
    MF_KEY_WD(M, "config_select", voice_switching.config_select, kConfigSelectWords, 0),
    MF_KEY_D(M, "min_switch_time", MF_KEY_U32, voice_switching.min_switch_time, 200),
    MF_KEY_D(M, "sensitivity", MF_KEY_U32, voice_switching.sensitivity, 5),
    MF_KEY_D(M, "decay_rate", MF_KEY_U32, voice_switching.decay_rate, 5),
};

// The FLAG keys are bare words on their own line, with no value after them.
const mf_key_t kUsageHint[] = {
    MF_KEY_P(M, "input_index", MF_KEY_U32, usage_hint.input_index, usage_hint.input_index_present),
    MF_KEY_P(M, "output_index", MF_KEY_U32, usage_hint.output_index, usage_hint.output_index_present),
    MF_KEY_P(M, "multistream_group_index", MF_KEY_U32, usage_hint.multistream_group_index,
             usage_hint.multistream_group_index_present),
    MF_KEY(M, "comfort_noise", MF_KEY_FLAG, usage_hint.comfort_noise),
    MF_KEY(M, "is_peer", MF_KEY_FLAG, usage_hint.is_peer),
    MF_KEY(M, "is_cascade", MF_KEY_FLAG, usage_hint.is_cascade),
    MF_KEY(M, "exclude_from_loudest_speaker", MF_KEY_FLAG, usage_hint.exclude_from_loudest_speaker),
    MF_KEY_WP(M, "type", usage_hint.type, usage_hint.type_present, kTypeWords),
    MF_KEY(M, "fast_switching", MF_KEY_FLAG, usage_hint.fast_switching),
    MF_KEY_WDP(M, "ensure_share_over_main", usage_hint.ensure_share_over_main,
               usage_hint.ensure_share_over_main_present, mf_yes_no_words, MF_AUDIO_MIXER_DEFAULT_NO),
};

const mf_key_t kBehaviour[] = {MF_KEY_WDP(M, "json_reports", behaviour.json_reports, behaviour.json_reports_present,
                                          mf_yes_no_words, MF_AUDIO_MIXER_DEFAULT_NO)};

const mf_key_t kTrace[] = {MF_KEY_WP(M, "enabled", trace.enabled, trace.enabled_present, mf_yes_no_words)};

// Expands to an array followed by its element count.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0]))
#define NO_ARGUMENT MF_ARGUMENT_NONE, 0, nullptr

// The table's order matches the numbers 1 to 8 in mf_audio_mixer_message_number_t, so moving an
// entry changes the number that apply dispatches on.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", KEYS(kConfigure), NO_ARGUMENT},
    {"min_delay", KEYS(kMinDelay), NO_ARGUMENT},
    {"audio_level", KEYS(kAudioLevel), NO_ARGUMENT},
    {"voice_switching", KEYS(kVoiceSwitching), NO_ARGUMENT},
    {"usage_hint", KEYS(kUsageHint), NO_ARGUMENT},
    {"behaviour", KEYS(kBehaviour), NO_ARGUMENT},
    {"trace", KEYS(kTrace), NO_ARGUMENT},
    {"stats_reset", nullptr, 0, NO_ARGUMENT},
};

} // namespace

// The last field is the size of the message record that the parser fills.
const mf_vocabulary_t mf_audio_mixer_vocabulary = {"audio_mixer", kMessages,
                                                   uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

uint32_t mf_process_audio_mixer_message(mf_global_context* ctx, uint64_t handle, mf_audio_mixer_message_t* m,
                                        char* text, uint32_t length)
{
    // Returns the number of the parsed message or MF_AUDIO_MIXER_UNKNOWN; the parser sends its
    // errors as the object's error statuses.
    return mf_grammar_parse_for_object(&mf_audio_mixer_vocabulary, m, ctx, handle, text, length);
}
