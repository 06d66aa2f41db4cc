// The "tuln_encoder" control vocabulary as grammar tables.
#include "media/media_framework/tuln_encoder/mf_tuln_encoder_message.h"

#include <cstddef>

#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

using M = mf_tuln_encoder_message_t;

// Word lists for the keyed words below, each ended by nullptr.
const char* const kControlTypeWords[] = {"static", "dynamic", nullptr};
const char* const kRtxModeWords[] = {"rfc4588", "naked", "tuln", nullptr};
const char* const kDuplicateWords[] = {"yes", "no", nullptr};
const char* const kSsrcModeWords[] = {"unaltered", "static", "incrementing", nullptr};

// MF_KEY_P entries record in the paired flag whether the key was present, which lets apply tell a
// missing key from a zero value.
const mf_key_t kPacketPacing[] = {
    MF_KEY_WP(M, "auto_tune", packet_pacing.auto_tune, packet_pacing.auto_tune_present, mf_yes_no_words),
    MF_KEY_P(M, "bit_rate", MF_KEY_U32, packet_pacing.bit_rate, packet_pacing.bit_rate_present),
    MF_KEY_P(M, "max_bit_rate", MF_KEY_U32, packet_pacing.max_bit_rate, packet_pacing.max_bit_rate_present),
    MF_KEY_P(M, "flow_id", MF_KEY_U64_HEX, packet_pacing.flow_id, packet_pacing.flow_id_present),
    MF_KEY_P(M, "clear_flow_id", MF_KEY_FLAG, packet_pacing.clear_flow_id, packet_pacing.clear_flow_id_present),
    MF_KEY_P(M, "dispatch_bit_rate", MF_KEY_U32, packet_pacing.dispatch_bit_rate,
             packet_pacing.dispatch_bit_rate_present),
};
// Parsed, but apply handles "rtp_destroy" in its default branch as unrecognised.
const mf_key_t kRtpDestroy[] = {
    MF_KEY_P(M, "virtual_id", MF_KEY_U8, rtp_destroy.virtual_id, rtp_destroy.virtual_id_present)};
// profile has no presence flag; apply tells a missing profile from an unknown word by the values
// MF_SRTP_PROFILE_NOT_GIVEN and MF_SRTP_PROFILE_OTHER.
const mf_key_t kSrtpConfigure[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, srtp_configure.ssrc, srtp_configure.ssrc_present),
    MF_KEY_W(M, "profile", srtp_configure.profile, mf_srtp_profile_words),
    MF_KEY_P(M, "packet_index", MF_KEY_U64, srtp_configure.packet_index, srtp_configure.packet_index_present),
};
// fec_payload_type has no presence flag, so apply always uses whatever value was parsed.
const mf_key_t kFecEnable[] = {
    MF_KEY(M, "fec_payload_type", MF_KEY_U8, fec_enable.fec_payload_type),
    MF_KEY_P(M, "fec_ssrc", MF_KEY_U32_HEX, fec_enable.fec_ssrc, fec_enable.fec_ssrc_present),
};
const mf_key_t kFecToggle[] = {MF_KEY_W(M, "enable", fec_toggle_multissrc.enable, mf_yes_no_words)};
// The first four keys have no presence flag, so fec_configure copies them as parsed; the optional
// ones get their defaults in fec_configure.
const mf_key_t kFecConfigure[] = {
    MF_KEY(M, "max_k", MF_KEY_U8, fec_configure.max_k),
    MF_KEY(M, "target_r", MF_KEY_S32, fec_configure.target_r),
    MF_KEY(M, "fec_budget_bps", MF_KEY_U32, fec_configure.fec_budget_bps),
    MF_KEY(M, "media_budget_bps", MF_KEY_U32, fec_configure.media_budget_bps),
    MF_KEY_P(M, "probe_rate_bps", MF_KEY_U32, fec_configure.probe_rate_bps, fec_configure.probe_rate_bps_present),
    MF_KEY_P(M, "delay_budget_ms", MF_KEY_U32, fec_configure.delay_budget_ms, fec_configure.delay_budget_ms_present),
    MF_KEY_W(M, "control_type", fec_configure.control_type, kControlTypeWords),
    MF_KEY_WP(M, "optimised_mode", fec_configure.optimised_mode, fec_configure.optimised_mode_present,
              mf_yes_no_words),
};
// All three fields go straight to the library's generic NACK call.
const mf_key_t kGenericNack[] = {
    MF_KEY(M, "ssrc", MF_KEY_U32_HEX, generic_nack.ssrc),
    MF_KEY(M, "pid", MF_KEY_U16, generic_nack.pid),
    MF_KEY(M, "blp", MF_KEY_U16, generic_nack.blp),
};
// mode is a word key with default 0; apply compares it against the MF_TULN_RTX_MODE values.
const mf_key_t kRtxEnable[] = {
    MF_KEY_WD(M, "mode", rtx_enable.mode, kRtxModeWords, 0),
    MF_KEY_P(M, "rtx_payload_type", MF_KEY_U8, rtx_enable.rtx_payload_type, rtx_enable.rtx_payload_type_present),
    MF_KEY_P(M, "associated_payload_type", MF_KEY_U8, rtx_enable.associated_payload_type,
             rtx_enable.associated_payload_type_present),
    MF_KEY_P(M, "rtx_ssrc", MF_KEY_U32_HEX, rtx_enable.rtx_ssrc, rtx_enable.rtx_ssrc_present),
};
// Both tables write the same extension fields; only "tuln_extension" also takes a version.
const mf_key_t kTulnExtension[] = {
    MF_KEY_P(M, "ID", MF_KEY_U8, extension.id, extension.id_present),
    MF_KEY_P(M, "ID_new", MF_KEY_U8, extension.id_new, extension.id_new_present),
    MF_KEY_P(M, "version", MF_KEY_U8, extension.version, extension.version_present),
};
const mf_key_t kExtension[] = {
    MF_KEY_P(M, "ID", MF_KEY_U8, extension.id, extension.id_present),
    MF_KEY_P(M, "ID_new", MF_KEY_U8, extension.id_new, extension.id_new_present),
};
const mf_key_t kPayloadType[] = {
    MF_KEY(M, "pt_in", MF_KEY_U8, payload_type_configure.pt_in),
    MF_KEY(M, "pt_out", MF_KEY_U8, payload_type_configure.pt_out),
};
// The two word keys with defaults (1 for duplicate, 0 for ssrc_mode) also record whether they were
// given.
const mf_key_t kRtpPacketInput[] = {
    MF_KEY(M, "input_index", MF_KEY_U32, rtp_packet_input.input_index),
    MF_KEY_P(M, "virtual_id", MF_KEY_U8, rtp_packet_input.virtual_id, rtp_packet_input.virtual_id_present),
    MF_KEY_WDP(M, "duplicate", rtp_packet_input.duplicate, rtp_packet_input.duplicate_present, kDuplicateWords, 1),
    MF_KEY_WDP(M, "ssrc_mode", rtp_packet_input.ssrc_mode, rtp_packet_input.ssrc_mode_present, kSsrcModeWords, 0),
    MF_KEY_P(M, "ssrc_initial", MF_KEY_U32, rtp_packet_input.ssrc_initial, rtp_packet_input.ssrc_initial_present),
};
const mf_key_t kTurnData[] = {MF_KEY(M, "channel_number", MF_KEY_U16, turn_data.channel_number)};

// Counts a key table's entries with sizeof, so adding a key needs no count change; the last three
// columns are filled with the no-argument values.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0])), MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr
// For messages that take no keys at all.
#define NO_KEYS nullptr, 0, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr

// apply switches on the number the parser returns for the matched message from this list.
const mf_message_vocabulary_t kMessages[] = {
    {"packet_pacing", KEYS(kPacketPacing)},
    {"rtp_destroy", KEYS(kRtpDestroy)},
    {"srtp_configure", KEYS(kSrtpConfigure)},
    {"srtp_reset", NO_KEYS},
    {"fec_enable", KEYS(kFecEnable)},
    {"fec_toggle_multissrc", KEYS(kFecToggle)},
    {"fec_configure", KEYS(kFecConfigure)},
    {"fec_disable", NO_KEYS},
    {"generic_nack", KEYS(kGenericNack)},
    {"rtx_enable", KEYS(kRtxEnable)},
    {"rtx_disable", NO_KEYS},
    {"json_report_enable", NO_KEYS},
    {"tuln_extension", KEYS(kTulnExtension)},
    {"virtual_id_extension", KEYS(kExtension)},
    {"video_framemarking_extension", KEYS(kExtension)},
    {"audio_level_extension", KEYS(kExtension)},
    {"payload_type_configure", KEYS(kPayloadType)},
    {"rtp_packet_input", KEYS(kRtpPacketInput)},
    {"turn_data", KEYS(kTurnData)},
};

} // namespace

// The vocabulary's name, its messages and their count, and the size of the message structure the
// parser fills.
const mf_vocabulary_t mf_tuln_encoder_vocabulary = {"tuln_encoder", kMessages,
                                                    uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

// Parses one control message into *message and returns the parser's message number, which
// mf_tuln_encoder_process_message hands straight to apply.
uint32_t mf_process_tuln_encoder_message(mf_global_context* ctx, uint64_t handle, mf_tuln_encoder_message_t* message,
                                         char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_tuln_encoder_vocabulary, message, ctx, handle, text, length);
}
