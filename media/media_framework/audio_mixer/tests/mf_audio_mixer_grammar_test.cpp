// The mixer's control vocabulary read by the shared grammar: one table of
// texts with the message number, the errors worded and the fields read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/media_framework/audio_mixer/mf_audio_mixer_message.h"
#include "media/media_framework/fixtures/mf_grammar_fixture.h"

namespace {

using M = mf_audio_mixer_message_t;

using parsed = mf_fixture::parsed_text<M>;

// Reads one control text through the mixer's vocabulary. The result carries three things compared
// below: the message number, the error texts in the order produced, and the filled message fields.
parsed parse(const std::string& text)
{
    return mf_fixture::parse_text<M>(mf_audio_mixer_vocabulary, text);
}

// One row of the table. The number is 0 when the message name is not recognised. The errors must
// match the parser's list exactly, in order and count.
struct grammar_case
{
    const char* text;
    uint32_t number;
    std::vector<std::string> errors;
    // May be null when only the number and errors matter, as for the stats_reset and
    // unrecognised-name rows; the fields are then not inspected.
    std::function<void(const M&)> check;
};

TEST(AudioMixerGrammar, TableOfCases)
{
    // Each row is parsed independently, so a failing row does not hide later ones.
    const std::vector<grammar_case> cases = {
        {"configure\nmax_channels 2\noutput_lipsync no\nenable_pelk_audio_forwarding yes", MF_AUDIO_MIXER_CONFIGURE, {},
         [](const M& m) {
             EXPECT_EQ(m.configure.max_channels, 2u);
             EXPECT_TRUE(m.configure.max_channels_present);
             EXPECT_EQ(m.configure.output_lipsync, 2u);  // yes 1, no 2
             EXPECT_TRUE(m.configure.output_lipsync_present);
             EXPECT_EQ(m.configure.enable_pelk_audio_forwarding, 0u);  // yes 0, no 1
             EXPECT_TRUE(m.configure.enable_pelk_audio_forwarding_present);
         }},
        {"configure", MF_AUDIO_MIXER_CONFIGURE, {},
         [](const M& m) {
             EXPECT_FALSE(m.configure.max_channels_present);
             // An absent output_lipsync reads 0. That is distinct from yes 1, no 2 and any other
             // word 3, so 0 alone means no word was given.
             EXPECT_EQ(m.configure.output_lipsync, 0u);
             EXPECT_FALSE(m.configure.output_lipsync_present);
             EXPECT_EQ(m.configure.enable_pelk_audio_forwarding, 1u);  // default "no"
             EXPECT_FALSE(m.configure.enable_pelk_audio_forwarding_present);
         }},
        // An unparsable number keeps its default but marks the key given.
        {"configure\nmax_channels two\noutput_lipsync maybe", MF_AUDIO_MIXER_CONFIGURE,
         {"Unable to parse two for parameter configure.max_channels"},
         [](const M& m) {
             // The word "two" fails to parse: the field stays 0, its presence flag is still set,
             // and the error names the key as message.key.
             EXPECT_EQ(m.configure.max_channels, 0u);
             EXPECT_TRUE(m.configure.max_channels_present);
             // The unknown word "maybe" gives no error of its own; only max_channels appears in
             // the expected errors.
             EXPECT_EQ(m.configure.output_lipsync, 3u);  // other word
         }},
        {"min_delay\nindex 3\ndelay_ms 60", MF_AUDIO_MIXER_MIN_DELAY, {},
         [](const M& m) {
             EXPECT_EQ(m.min_delay.index, 3u);
             EXPECT_EQ(m.min_delay.delay_ms, 60u);
         }},
        {"min_delay\nindex -1\ndelay_ms 1x", MF_AUDIO_MIXER_MIN_DELAY,
         {"Unable to parse -1 for parameter min_delay.index", "Unable to parse 1x for parameter min_delay.delay_ms"},
         [](const M& m) {
             // Both bad values are reported, in the order of their lines, and each field keeps 0.
             // The index "-1" is rejected like a word.
             EXPECT_EQ(m.min_delay.index, 0u);
             EXPECT_EQ(m.min_delay.delay_ms, 0u);
         }},
        {"audio_level\ninput_index 3", MF_AUDIO_MIXER_AUDIO_LEVEL, {},
         [](const M& m) {
             EXPECT_TRUE(m.audio_level.input_index_present);
             EXPECT_EQ(m.audio_level.input_index, 3u);
             EXPECT_FALSE(m.audio_level.output_index_present);
             // muted is not given here and reads 0.
             EXPECT_EQ(m.audio_level.muted, 0u);
         }},
        {"audio_level\noutput_index\nmuted 1\nvolume 3", MF_AUDIO_MIXER_AUDIO_LEVEL,
         {"Unrecognised parameter volume in audio_level to audio_mixer."},
         [](const M& m) {
             EXPECT_TRUE(m.audio_level.output_index_present);  // key alone: presence, value 0
             EXPECT_EQ(m.audio_level.output_index, 0u);
             // muted is read even though a later line holds an unknown key. That key produces one
             // error naming it and the message, and adds no field.
             EXPECT_EQ(m.audio_level.muted, 1u);
         }},
        {"voice_switching", MF_AUDIO_MIXER_VOICE_SWITCHING, {},
         [](const M& m) {
             // These four values are the defaults when voice_switching has no keys: 0, 200, 5 and
             // 5.
             EXPECT_EQ(m.voice_switching.config_select, 0u);
             EXPECT_EQ(m.voice_switching.min_switch_time, 200u);
             EXPECT_EQ(m.voice_switching.sensitivity, 5u);
             EXPECT_EQ(m.voice_switching.decay_rate, 5u);
         }},
        {"voice_switching\nconfig_select fast\nmin_switch_time 50\nsensitivity 7\ndecay_rate 100",
         MF_AUDIO_MIXER_VOICE_SWITCHING, {},
         [](const M& m) {
             // The word "fast" reads 1; the next row shows "slow" reading 2.
             EXPECT_EQ(m.voice_switching.config_select, 1u);
             EXPECT_EQ(m.voice_switching.min_switch_time, 50u);
             EXPECT_EQ(m.voice_switching.sensitivity, 7u);
             EXPECT_EQ(m.voice_switching.decay_rate, 100u);
         }},
        {"voice_switching\nconfig_select slow\nsensitivity x", MF_AUDIO_MIXER_VOICE_SWITCHING,
         {"Unable to parse x for parameter voice_switching.sensitivity"},
         [](const M& m) {
             EXPECT_EQ(m.voice_switching.config_select, 2u);
             // The unparsable sensitivity keeps its default of 5 rather than 0, unlike
             // max_channels above, whose default is 0.
             EXPECT_EQ(m.voice_switching.sensitivity, 5u);
         }},
        // Flag keys: the key alone, or with words that are never read.
        {"usage_hint\noutput_index 1\nfast_switching\ntype rud_right\ncomfort_noise yes and more words",
         MF_AUDIO_MIXER_USAGE_HINT, {},
         [](const M& m) {
             EXPECT_FALSE(m.usage_hint.input_index_present);
             EXPECT_TRUE(m.usage_hint.output_index_present);
             EXPECT_EQ(m.usage_hint.output_index, 1u);
             // fast_switching is set by its key alone. comfort_noise is set although its words
             // "yes and more words" follow, and no error is raised for them.
             EXPECT_TRUE(m.usage_hint.fast_switching);
             EXPECT_TRUE(m.usage_hint.comfort_noise);
             EXPECT_FALSE(m.usage_hint.is_peer);
             EXPECT_FALSE(m.usage_hint.is_cascade);
             EXPECT_FALSE(m.usage_hint.exclude_from_loudest_speaker);
             EXPECT_TRUE(m.usage_hint.type_present);
             // The type word in this row reads as 4.
             EXPECT_EQ(m.usage_hint.type, 4u);
             EXPECT_FALSE(m.usage_hint.multistream_group_index_present);
             EXPECT_FALSE(m.usage_hint.ensure_share_over_main_present);
             // An absent ensure_share_over_main reads 1, while "yes" in the next row reads 0. This
             // is the same yes-0 encoding that enable_pelk_audio_forwarding uses.
             EXPECT_EQ(m.usage_hint.ensure_share_over_main, 1u);
         }},
        {"usage_hint\ninput_index 2\nmultistream_group_index 7\nis_peer\nis_cascade\nexclude_from_loudest_speaker\n"
         "type stereo\nensure_share_over_main yes",
         MF_AUDIO_MIXER_USAGE_HINT, {},
         [](const M& m) {
             EXPECT_TRUE(m.usage_hint.input_index_present);
             EXPECT_EQ(m.usage_hint.input_index, 2u);
             EXPECT_TRUE(m.usage_hint.multistream_group_index_present);
             EXPECT_EQ(m.usage_hint.multistream_group_index, 7u);
             EXPECT_TRUE(m.usage_hint.is_peer);
             EXPECT_TRUE(m.usage_hint.is_cascade);
             EXPECT_TRUE(m.usage_hint.exclude_from_loudest_speaker);
             EXPECT_FALSE(m.usage_hint.comfort_noise);
             EXPECT_FALSE(m.usage_hint.fast_switching);
             EXPECT_EQ(m.usage_hint.type, 7u);  // other word
             // "yes" reads 0 here, matching the yes-0 encoding of ensure_share_over_main.
             EXPECT_EQ(m.usage_hint.ensure_share_over_main, 0u);
         }},
        {"usage_hint\noutput_index 99999999999\nmultistream_group_index g", MF_AUDIO_MIXER_USAGE_HINT,
         {"Unable to parse 99999999999 for parameter usage_hint.output_index",
          "Unable to parse g for parameter usage_hint.multistream_group_index"},
         [](const M& m) {
             // The eleven-digit value is rejected like a word: the field stays 0 and is marked
             // present. The bad multistream_group_index adds a second error after it.
             EXPECT_TRUE(m.usage_hint.output_index_present);
             EXPECT_EQ(m.usage_hint.output_index, 0u);
             EXPECT_TRUE(m.usage_hint.multistream_group_index_present);
         }},
        {"behaviour\njson_reports yes", MF_AUDIO_MIXER_BEHAVIOUR, {},
         [](const M& m) {
             EXPECT_TRUE(m.behaviour.json_reports_present);
             // json_reports also uses yes 0, so "yes" reads 0 here.
             EXPECT_EQ(m.behaviour.json_reports, 0u);
         }},
        {"behaviour\njson_reports", MF_AUDIO_MIXER_BEHAVIOUR, {},
         [](const M& m) {
             EXPECT_TRUE(m.behaviour.json_reports_present);
             EXPECT_EQ(m.behaviour.json_reports, 1u);  // key alone keeps "no"
         }},
        {"trace\nenabled no", MF_AUDIO_MIXER_TRACE, {},
         [](const M& m) {
             EXPECT_TRUE(m.trace.enabled_present);
             // trace's enabled uses the yes 1, no 2 encoding of output_lipsync, so "no" reads 2.
             // This differs from json_reports, where the key alone keeps "no" as 1.
             EXPECT_EQ(m.trace.enabled, 2u);
         }},
        {"trace\nmask ff", MF_AUDIO_MIXER_TRACE, {"Unrecognised parameter mask in trace to audio_mixer."},
         [](const M& m) { EXPECT_FALSE(m.trace.enabled_present); }},
        // A message without keys reads no further line.
        {"stats_reset\nbogus 1\nindex x", MF_AUDIO_MIXER_STATS_RESET, {}, nullptr},
        {"Configure\nmax_channels 2", 0, {"Unrecognised message Configure to audio_mixer."}, nullptr},
        {"", 0, {"Unrecognised message  to audio_mixer."}, nullptr},
    };
    for (const grammar_case& c : cases) {
        // Names the row's text in any failure message, since the rows share one test.
        SCOPED_TRACE(c.text);
        const parsed p = parse(c.text);
        EXPECT_EQ(p.number, c.number);
        // Compared as whole vectors, so an extra, missing or reordered error fails the row.
        EXPECT_EQ(p.errors, c.errors);
        // Rows without a check stop after number and errors.
        if (c.check)
            c.check(p.m);
    }
}

} // namespace
