// The "tuln_decoder" control vocabulary as grammar tables.
#include "media/media_framework/tuln_decoder/mf_tuln_decoder_message.h"

#include <cstddef>

#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

using M = mf_tuln_decoder_message_t;

// Each table maps key words to fields of M. An MF_KEY_P key also sets its _present flag, which
// apply reads to tell a given 0 from an absent key.
const mf_key_t kRtpTunnel[] = {
    MF_KEY_P(M, "virtual_id", MF_KEY_U8, rtp_tunnel.virtual_id, rtp_tunnel.virtual_id_present),
    MF_KEY_P(M, "dest_id", MF_KEY_U64, rtp_tunnel.dest_id, rtp_tunnel.dest_id_present),
};
// profile is read through mf_srtp_profile_words. ssrc keys are hex, so "12345678" arrives as
// 0x12345678 and "3C4D" as 0x3c4d.
const mf_key_t kSrtpConfigure[] = {
    MF_KEY_WP(M, "profile", srtp_configure.profile, srtp_configure.profile_present, mf_srtp_profile_words),
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, srtp_configure.ssrc, srtp_configure.ssrc_present),
    MF_KEY_P(M, "packet_index", MF_KEY_U64, srtp_configure.packet_index, srtp_configure.packet_index_present),
};
// max_retries has no default and reads 0 when absent; the test's bare roc_retry_enable yields 0 16
// 5000.
const mf_key_t kRocRetry[] = {
    MF_KEY(M, "max_retries", MF_KEY_U32, roc_retry_enable.max_retries),
    MF_KEY_D(M, "max_ssrcs", MF_KEY_U32, roc_retry_enable.max_ssrcs, 16),
    MF_KEY_D(M, "grace_time_ms", MF_KEY_U32, roc_retry_enable.grace_time_ms, 5000),
};
const mf_key_t kFecEnable[] = {MF_KEY(M, "fec_payload_type", MF_KEY_U8, fec_enable.fec_payload_type)};
const mf_key_t kRtxEnable[] = {
    MF_KEY(M, "rtx_payload_type", MF_KEY_U8, rtx_enable.rtx_payload_type),
    MF_KEY_P(M, "associated_payload_type", MF_KEY_U8, rtx_enable.associated_payload_type,
             rtx_enable.associated_payload_type_present),
};
// The key is max_retry, not max_retries; the grammar rejects the latter as an unrecognised
// parameter.
const mf_key_t kRtxConfigure[] = {
    MF_KEY_P(M, "feedback_interval_ms", MF_KEY_U32, rtx_configure.feedback_interval_ms,
             rtx_configure.feedback_interval_ms_present),
    MF_KEY_P(M, "max_retry", MF_KEY_U16, rtx_configure.max_retry, rtx_configure.max_retry_present),
    MF_KEY_P(M, "expiration_ms", MF_KEY_U32, rtx_configure.expiration_ms, rtx_configure.expiration_ms_present),
    MF_KEY_P(M, "out_of_order_wait_ms", MF_KEY_U32, rtx_configure.out_of_order_wait_ms,
             rtx_configure.out_of_order_wait_ms_present),
    MF_KEY_P(M, "max_nack_packets", MF_KEY_U16, rtx_configure.max_nack_packets,
             rtx_configure.max_nack_packets_present),
    MF_KEY_P(M, "rtx_ssrc", MF_KEY_U32_HEX, rtx_configure.rtx_ssrc, rtx_configure.rtx_ssrc_present),
    MF_KEY_P(M, "orig_ssrc", MF_KEY_U32_HEX, rtx_configure.orig_ssrc, rtx_configure.orig_ssrc_present),
};
// Shared by virtual_id_extension, video_framemarking_extension and audio_level_extension, all of
// which write extension.id.
const mf_key_t kExtension[] = {MF_KEY(M, "ID", MF_KEY_U8, extension.id)};
// enabled is a word from mf_yes_no_words, stored as the number the message header lists.
const mf_key_t kRudDemux[] = {MF_KEY_W(M, "enabled", rud_demux.enabled, mf_yes_no_words)};
const mf_key_t kTulnExtension[] = {
    MF_KEY(M, "ID", MF_KEY_U8, tuln_extension.id),
    MF_KEY_P(M, "version", MF_KEY_U8, tuln_extension.version, tuln_extension.version_present),
};
const mf_key_t kKeyframe[] = {MF_KEY(M, "vid", MF_KEY_U8, initiate_keyframe_request.vid)};
const mf_key_t kRtpOutputConfigure[] = {
    MF_KEY(M, "output_index", MF_KEY_U32, rtp_output_configure.output_index),
    MF_KEY_P(M, "virtual_id", MF_KEY_U8, rtp_output_configure.virtual_id, rtp_output_configure.virtual_id_present),
};

// Each message row takes its key count from the array size, so adding a key to a table needs no
// count edit.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0])), MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr
#define NO_KEYS nullptr, 0, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr

// Rows run in the order of the MF_TULN_DECODER_ enumeration, which starts at 1. The same key table
// may serve several rows.
const mf_message_vocabulary_t kMessages[] = {
    {"rtp_tunnel", KEYS(kRtpTunnel)},
    {"srtp_configure", KEYS(kSrtpConfigure)},
    {"srtp_reset", NO_KEYS},
    {"roc_retry_enable", KEYS(kRocRetry)},
    {"fec_enable", KEYS(kFecEnable)},
    {"fec_disable", NO_KEYS},
    {"rtx_enable", KEYS(kRtxEnable)},
    {"rtx_configure", KEYS(kRtxConfigure)},
    {"rtx_disable", NO_KEYS},
    {"virtual_id_extension", KEYS(kExtension)},
    {"rud_demux", KEYS(kRudDemux)},
    {"tuln_extension", KEYS(kTulnExtension)},
    {"json_report_enable", NO_KEYS},
    {"video_framemarking_extension", KEYS(kExtension)},
    {"audio_level_extension", KEYS(kExtension)},
    {"initiate_keyframe_request", KEYS(kKeyframe)},
    {"rtp_output_configure", KEYS(kRtpOutputConfigure)},
};

} // namespace

// Binds the message rows to the object type name and to the size of M for the grammar.
const mf_vocabulary_t mf_tuln_decoder_vocabulary = {"tuln_decoder", kMessages,
                                                    uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

// Fills message, then returns the grammar's number for the parsed message, which apply switches
// on.
uint32_t mf_process_tuln_decoder_message(mf_global_context* ctx, uint64_t handle, mf_tuln_decoder_message_t* message,
                                         char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_tuln_decoder_vocabulary, message, ctx, handle, text, length);
}
