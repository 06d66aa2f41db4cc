// The control-text grammar over the audio decoder's vocabulary: one table of
// texts with the message number, the errors worded and the fields read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/media_framework/audio_decoder/mf_audio_decoder_message.h"
#include "media/media_framework/fixtures/mf_grammar_fixture.h"
#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

using M = mf_audio_decoder_message_t;

using parsed = mf_fixture::parsed_text<M>;

// Runs the fixture's text parser over the audio decoder vocabulary and returns the number, the
// errors and the filled record together.
parsed parse(const std::string& text)
{
    return mf_fixture::parse_text<M>(mf_audio_decoder_vocabulary, text);
}

// One row holds the text, the number expected back, the exact error strings in order and an
// optional field check, which is skipped when null.
struct grammar_case
{
    const char* text;
    uint32_t number;
    std::vector<std::string> errors;
    std::function<void(const M&)> check;
};

TEST(AudioDecoderGrammar, TableOfCases)
{
    const std::vector<grammar_case> cases = {
        {"configure aac_lc\npayload_type 96\nbit_rate 48000", MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) {
             EXPECT_STREQ(m.configure.codec, "aac_lc");
             EXPECT_EQ(m.configure.payload_type, 96);
             EXPECT_EQ(m.configure.bit_rate, 48000u);
             EXPECT_TRUE(m.configure.bit_rate_present);
             EXPECT_FALSE(m.configure.frame_size_ms_present);
             EXPECT_FALSE(m.configure.conceal_with_silence_present);
         }},
        {"configure", MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) {
             // A bare "configure" still returns its number, with no codec and payload_type at 255.
             EXPECT_EQ(m.configure.codec, nullptr);
             EXPECT_EQ(m.configure.payload_type, 255);
         }},
        {"configure speex_wb two more", MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) { EXPECT_STREQ(m.configure.codec, "speex_wb two more"); }},
        {"configure x\nbit_rate", MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) {
             // A bare numeric key is present with 0. The next rows show bare payload_type keeping
             // 255, "payload_type " with one space giving 0, and 300 giving an error and 255.
             EXPECT_TRUE(m.configure.bit_rate_present);
             EXPECT_EQ(m.configure.bit_rate, 0u);
         }},
        {"configure x\npayload_type", MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) { EXPECT_EQ(m.configure.payload_type, 255); }},
        {"configure x\npayload_type ", MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) { EXPECT_EQ(m.configure.payload_type, 0); }},
        {"configure x\npayload_type 300", MF_AUDIO_DECODER_CONFIGURE,
         {"Unable to parse 300 for parameter configure.payload_type"},
         [](const M& m) { EXPECT_EQ(m.configure.payload_type, 255); }},
        {"configure x\n\n\npayload_type 9\npayload_type 10 11", MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) { EXPECT_EQ(m.configure.payload_type, 10); }},
        {"configure x\nfoo 1\nbit_rate 5", MF_AUDIO_DECODER_CONFIGURE,
         {"Unrecognised parameter foo in configure to audio_decoder."},
         [](const M& m) { EXPECT_EQ(m.configure.bit_rate, 5u); }},
        {"configure x\nbit_rate -5", MF_AUDIO_DECODER_CONFIGURE, {"Unable to parse -5 for parameter configure.bit_rate"},
         [](const M& m) {
             // A negative value is an error yet marks the key present with 0. The rows above show
             // blank lines skipped, the last repeat of a key winning with trailing words ignored,
             // and an unknown key reported without stopping the parse.
             EXPECT_TRUE(m.configure.bit_rate_present);
             EXPECT_EQ(m.configure.bit_rate, 0u);
         }},
        {"configure x\nmean_square_pow_enabled\nconceal_with_silence yes\nrud_audio_activity_byte maybe",
         MF_AUDIO_DECODER_CONFIGURE, {},
         [](const M& m) {
             // Word-list values come from list position. A bare key gives 0, "yes" in the list
             // "no", "yes" gives 2, and a word outside the list gives one past the end.
             EXPECT_TRUE(m.configure.mean_square_pow_enabled_present);
             EXPECT_EQ(m.configure.mean_square_pow_enabled, 0u);  // bare key: default
             EXPECT_EQ(m.configure.conceal_with_silence, 2u);     // "no", "yes"
             EXPECT_EQ(m.configure.rud_audio_activity_byte, 3u);  // any other word
         }},
        {"srtp_configure\nssrc 1A2b", MF_AUDIO_DECODER_SRTP_CONFIGURE, {},
         [](const M& m) {
             // With no profile line, profile stays 0 and not present.
             EXPECT_EQ(m.srtp_configure.ssrc, 0x1A2Bu);
             EXPECT_TRUE(m.srtp_configure.ssrc_present);
             EXPECT_FALSE(m.srtp_configure.profile_present);
             EXPECT_EQ(m.srtp_configure.profile, 0u);
         }},
        {"srtp_configure\nssrc 0x1A2b", MF_AUDIO_DECODER_SRTP_CONFIGURE,
         {"Unable to parse 0x1A2b for parameter srtp_configure.ssrc"},
         [](const M& m) {
             // A "0x" prefix is rejected, yet the key is still present, with value 0.
             EXPECT_TRUE(m.srtp_configure.ssrc_present);
             EXPECT_EQ(m.srtp_configure.ssrc, 0u);
         }},
        {"srtp_configure\nprofile SRTP_AEAD_AES_256_GCM\npacket_index 12x4", MF_AUDIO_DECODER_SRTP_CONFIGURE,
         {"Unable to parse 12x4 for parameter srtp_configure.packet_index"},
         [](const M& m) {
             // "SRTP_AEAD_AES_256_GCM" is the ninth profile word, hence 9.
             EXPECT_EQ(m.srtp_configure.profile, 9u);
             EXPECT_EQ(m.srtp_configure.packet_index, 12u);  // 64-bit: the digits before the bad one
             EXPECT_TRUE(m.srtp_configure.packet_index_present);
         }},
        {"srtp_configure\nroc 12x4", MF_AUDIO_DECODER_SRTP_CONFIGURE, {"Unable to parse 12x4 for parameter srtp_configure.roc"},
         [](const M& m) { EXPECT_EQ(m.srtp_configure.roc, 0u); }},  // 32-bit: the default
        {"srtp_reset\nfoo bar\nssrc 5", MF_AUDIO_DECODER_SRTP_RESET, {}, nullptr},
        {"", MF_AUDIO_DECODER_UNKNOWN, {"Unrecognised message  to audio_decoder."}, nullptr},
        {"Configure aac_lc\npayload_type 1", MF_AUDIO_DECODER_UNKNOWN, {"Unrecognised message Configure to audio_decoder."},
         nullptr},
        {"rtcp_lipsync\nntp_time e8f0aBc1d2e3f405\nrtp_time FFFFFFFF\nuid 77\nlipsync_enabled yes please",
         MF_AUDIO_DECODER_RTCP_LIPSYNC, {},
         [](const M& m) {
             // Mixed-case hex fills all 64 bits of ntp_time, and "yes please" is expected to read
             // as MF_YES. The rows above expect srtp_reset to ignore its lines silently, and an
             // empty or capitalised message word to give 0 with one error.
             EXPECT_EQ(m.rtcp_lipsync.ntp_time, 0xe8f0abc1d2e3f405ull);
             EXPECT_EQ(m.rtcp_lipsync.rtp_time, 0xFFFFFFFFu);
             EXPECT_EQ(m.rtcp_lipsync.uid, 0x77u);
             EXPECT_EQ(m.rtcp_lipsync.lipsync_enabled, MF_YES);
         }},
        {"rtcp_lipsync\nrtp_time 100000000", MF_AUDIO_DECODER_RTCP_LIPSYNC,
         {"Unable to parse 100000000 for parameter rtcp_lipsync.rtp_time"},
         [](const M& m) { EXPECT_EQ(m.rtcp_lipsync.rtp_time, 0u); }},
        {"decoder_filter\nsubchannel centre", MF_AUDIO_DECODER_DECODER_FILTER, {},
         [](const M& m) { EXPECT_EQ(m.decoder_filter.subchannel, 3u); }},
        {"decoder_filter\nsubchannel mauve", MF_AUDIO_DECODER_DECODER_FILTER, {},
         [](const M& m) { EXPECT_EQ(m.decoder_filter.subchannel, 6u); }},
        {"report_energy", MF_AUDIO_DECODER_REPORT_ENERGY, {},
         [](const M& m) { EXPECT_EQ(m.report_energy.interval_milliseconds, 200u); }},
        {"report_energy\ninterval_milliseconds 12x", MF_AUDIO_DECODER_REPORT_ENERGY,
         {"Unable to parse 12x for parameter report_energy.interval_milliseconds"},
         [](const M& m) { EXPECT_EQ(m.report_energy.interval_milliseconds, 200u); }},
        {"roc_retry_enable", MF_AUDIO_DECODER_ROC_RETRY_ENABLE, {},
         [](const M& m) {
             // The rows above show nine hex digits overflowing rtp_time to an error and 0, and an
             // unknown subchannel word giving 6. They also show interval_milliseconds keeping 200
             // through a bad value. Here every roc_retry_enable key is absent.
             EXPECT_EQ(m.roc_retry_enable.max_retries, 0u);
             EXPECT_EQ(m.roc_retry_enable.max_ssrcs, 16u);
             EXPECT_EQ(m.roc_retry_enable.grace_time_ms, 5000u);
         }},
        {"record_to_wav_blob_start\nblob_handle 77", MF_AUDIO_DECODER_RECORD_TO_WAV_BLOB_START, {},
         [](const M& m) {
             // Only blob_handle is given, so the rest keep their defaults. In the next row,
             // "remove_start_silence no" gives 1, because that list with a default counts "yes",
             // "no" from 0.
             EXPECT_EQ(m.record_to_wav_blob_start.blob_handle, 77u);
             EXPECT_EQ(m.record_to_wav_blob_start.sample_rate, 16000u);
             EXPECT_EQ(m.record_to_wav_blob_start.max_length_milliseconds, 5000u);
             EXPECT_EQ(m.record_to_wav_blob_start.remove_start_silence, 0u);  // yes by default
         }},
        {"record_to_wav_blob_start\nremove_start_silence no", MF_AUDIO_DECODER_RECORD_TO_WAV_BLOB_START, {},
         [](const M& m) { EXPECT_EQ(m.record_to_wav_blob_start.remove_start_silence, 1u); }},
        {"behaviour", MF_AUDIO_DECODER_BEHAVIOUR, {},
         [](const M& m) {
             // A list with a default fills that default when the key is absent, without setting
             // _present.
             EXPECT_EQ(m.behaviour.json_reports, 1u);  // default "no"
             EXPECT_FALSE(m.behaviour.json_reports_present);
         }},
        {"behaviour\njson_reports yes", MF_AUDIO_DECODER_BEHAVIOUR, {},
         [](const M& m) {
             EXPECT_EQ(m.behaviour.json_reports, 0u);
             EXPECT_TRUE(m.behaviour.json_reports_present);
         }},
        {"concealment_duration_intervals\nboundaries 10 20 30", MF_AUDIO_DECODER_CONCEALMENT_DURATION_INTERVALS, {},
         [](const M& m) {
             // Numbers on one line fill boundaries in order, and count says how many were filled.
             EXPECT_EQ(m.concealment_duration_intervals.count, 3u);
             EXPECT_EQ(m.concealment_duration_intervals.boundaries[2], 30u);
         }},
        {"concealment_duration_intervals\nboundaries 1 2 3 4 5 6 7 8 9", MF_AUDIO_DECODER_CONCEALMENT_DURATION_INTERVALS,
         {},
         [](const M& m) {
             EXPECT_EQ(m.concealment_duration_intervals.count, 8u);
             EXPECT_EQ(m.concealment_duration_intervals.boundaries[7], 8u);
         }},
        {"concealment_duration_intervals\nboundaries 1 x 3", MF_AUDIO_DECODER_CONCEALMENT_DURATION_INTERVALS,
         {"Unable to parse x for parameter concealment_duration_intervals.boundaries"},
         [](const M& m) { EXPECT_EQ(m.concealment_duration_intervals.count, 3u); }},
        {"concealment_duration_intervals\nboundaries", MF_AUDIO_DECODER_CONCEALMENT_DURATION_INTERVALS, {},
         [](const M& m) { EXPECT_EQ(m.concealment_duration_intervals.count, 0u); }},
        {"record_rtp /tmp/capture one\npost_decrypt yes", MF_AUDIO_DECODER_RECORD_RTP, {},
         [](const M& m) {
             // The path keeps its inner space. The next row shows a bare record_output_audio
             // leaving its path null.
             EXPECT_STREQ(m.record_rtp.path, "/tmp/capture one");
             EXPECT_EQ(m.record_rtp.post_decrypt, MF_YES);
         }},
        {"record_output_audio", MF_AUDIO_DECODER_RECORD_OUTPUT_AUDIO, {},
         [](const M& m) { EXPECT_EQ(m.record_output_audio.path, nullptr); }},
        {"trace\nenabled yes\nmask 0000FFff", MF_AUDIO_DECODER_TRACE, {},
         [](const M& m) {
             // The mask is read as hex through leading zeros; audioframe_trace, not given, stays
             // not present.
             EXPECT_EQ(m.trace.enabled, MF_YES);
             EXPECT_EQ(m.trace.mask, 0xFFFFu);
             EXPECT_FALSE(m.trace.audioframe_trace_present);
         }},
        {"rtp_timestamp_config\nreset_lateness_threshold_ms 250", MF_AUDIO_DECODER_RTP_TIMESTAMP_CONFIG, {},
         [](const M& m) {
             EXPECT_TRUE(m.rtp_timestamp_config.reset_lateness_threshold_ms_present);
             EXPECT_EQ(m.rtp_timestamp_config.reset_lateness_threshold_ms, 250u);
         }},
    };
    // Each row is checked for its number and exact error list, then for its fields when it has a
    // check.
    for (const grammar_case& c : cases) {
        SCOPED_TRACE(c.text);
        const parsed p = parse(c.text);
        EXPECT_EQ(p.number, c.number);
        EXPECT_EQ(p.errors, c.errors);
        if (c.check)
            c.check(p.m);
    }
}

TEST(AudioDecoderGrammar, NeverReadsPastTheLengthOrANul)
{
    // Cut inside the second line: the key stands alone there.
    char text[] = "configure aac_lc\npayload_type 96\nbit_rate 7";
    M m;
    std::vector<std::string> errors;
    const mf_grammar_sink_t sink{mf_fixture::collect_errors, &errors};
    // The 29 bytes end right after "payload_type": 17 bytes of "configure aac_lc\n" plus 12. The
    // key is therefore bare and keeps 255, and the bit_rate line is never seen.
    EXPECT_EQ(mf_grammar_parse(&mf_audio_decoder_vocabulary, &m, text, 29, &sink), 1u);
    EXPECT_EQ(m.configure.payload_type, 255);
    EXPECT_FALSE(m.configure.bit_rate_present);

    char nul[] = "configure aac_lc\0payload_type 96";
    // The NUL ends the text before the length does, so payload_type stays 255.
    EXPECT_EQ(mf_grammar_parse(&mf_audio_decoder_vocabulary, &m, nul, sizeof(nul) - 1, &sink), 1u);
    EXPECT_EQ(m.configure.payload_type, 255);
    // Neither cut produced an error, so nothing past the length or the NUL was read as a bad line.
    EXPECT_TRUE(errors.empty());
}

TEST(SrtpProfileWords, EachWordSelectsItsProfile)
{
    // Each row ties a profile word to its message value, the profile it maps to and its key plus
    // salt bytes. For example, 30 = 16 + 14 for AES-128-CM and 28 = 16 + 12 for AES-128-GCM.
    const struct
    {
        const char* word;
        uint32_t value;
        zq_srtp_profile_t profile;
        uint32_t key_material;
    } rows[] = {
        {"SRTP_NONE", 1, SRTP_NONE, 0},
        {"SRTP_AES_128_CM_SHA1_80", 2, SRTP_AES_128_CM_SHA1_80, 30},
        {"SRTP_AES_128_CM_SHA1_32", 3, SRTP_AES_128_CM_SHA1_32, 30},
        {"SRTP_AES_256_CM_SHA1_80", 4, SRTP_AES_256_CM_SHA1_80, 46},
        {"SRTP_AES_256_CM_SHA1_32", 5, SRTP_AES_256_CM_SHA1_32, 46},
        {"SRTP_AES_NULL_SHA1_80", 6, SRTP_AES_NULL_SHA1_80, 30},
        {"SRTP_AES_NULL_SHA1_32", 7, SRTP_AES_NULL_SHA1_32, 30},
        {"SRTP_AEAD_AES_128_GCM", 8, SRTP_AEAD_AES_128_GCM, 28},
        {"SRTP_AEAD_AES_256_GCM", 9, SRTP_AEAD_AES_256_GCM, 44},
        {"srtp_aes_128_cm_sha1_80", 10, SRTP_NONE, 0},
        {"", 10, SRTP_NONE, 0},
    };
    // Words match exactly: lowercase and empty both give 10, which maps to SRTP_NONE with no key
    // material.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        const parsed p = parse(std::string("srtp_configure\nprofile ") + row.word);
        EXPECT_TRUE(p.m.srtp_configure.profile_present);
        EXPECT_EQ(p.m.srtp_configure.profile, row.value);
        EXPECT_EQ(zq_srtp_profile_from_message(row.value), row.profile);
        EXPECT_EQ(zq_srtp_profile_key_material_length(row.profile), row.key_material);
    }
    // A message with no profile line holds 0, which also maps to SRTP_NONE.
    EXPECT_EQ(zq_srtp_profile_from_message(0), SRTP_NONE);
}

} // namespace
