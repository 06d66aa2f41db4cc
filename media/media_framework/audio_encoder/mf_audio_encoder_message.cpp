// The "audio_encoder" control vocabulary as grammar tables.
#include "media/media_framework/audio_encoder/mf_audio_encoder_message.h"

#include <cstddef>

#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

using M = mf_audio_encoder_message_t;

// Word lists end with nullptr; a key's stored value comes from the position of its word.
const char* const kMethodWords[] = {"inband", "rfc2833", "both", nullptr};
const char* const kChannelWords[] = {"left", "centre", "right", "aux", nullptr};

// A missing payload_type leaves 255, which configure treats as not set.
const mf_key_t kConfigure[] = {
    MF_KEY_D(M, "payload_type", MF_KEY_U8, configure.payload_type, 255),
    MF_KEY_P(M, "bit_rate", MF_KEY_U32, configure.bit_rate, configure.bit_rate_present),
    MF_KEY_P(M, "frame_size_ms", MF_KEY_U16, configure.frame_size_ms, configure.frame_size_ms_present),
    MF_KEY_P(M, "frames_per_rtp_packet", MF_KEY_U16, configure.frames_per_rtp_packet,
             configure.frames_per_rtp_packet_present),
    MF_KEY_WP(M, "vad_enabled", configure.vad_enabled, configure.vad_enabled_present, mf_yes_no_words),
    {"rfc2833_payload_type", MF_KEY_U8, 0, int32_t(offsetof(M, configure.rfc2833_payload_type)),
     int32_t(offsetof(M, configure.rfc2833_payload_type_present)), nullptr, 255},
    {"rfc2833_rtp_clock_rate", MF_KEY_U32, 0, int32_t(offsetof(M, configure.rfc2833_rtp_clock_rate)),
     int32_t(offsetof(M, configure.rfc2833_rtp_clock_rate_present)), nullptr, 8000},
    MF_KEY_WP(M, "rud_audio_activity_byte", configure.rud_audio_activity_byte,
              configure.rud_audio_activity_byte_present, mf_yes_no_words),
    MF_KEY_P(M, "max_channels", MF_KEY_U32, configure.max_channels, configure.max_channels_present),
    MF_KEY_WP(M, "mean_square_pow_enabled", configure.mean_square_pow_enabled,
              configure.mean_square_pow_enabled_present, mf_no_yes_words),
};

// Only the ID is a key; the extension bytes arrive in the data block.
const mf_key_t kRfc5285[] = {MF_KEY(M, "ID", MF_KEY_U16, rfc5285_header_extension.ID)};

const mf_key_t kTuln[] = {
    MF_KEY(M, "ID", MF_KEY_U16, tuln_extension.ID),
    MF_KEY_P(M, "version", MF_KEY_U16, tuln_extension.version, tuln_extension.version_present),
};

const mf_key_t kRfc6464[] = {MF_KEY(M, "ID", MF_KEY_U16, rfc6464.ID)};

// SSRC is read in hex. The CSRC values themselves come from the data block, 4 bytes each.
const mf_key_t kRtpConfigure[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, rtp_configure.ssrc, rtp_configure.ssrc_present),
    MF_KEY_P(M, "num_csrc", MF_KEY_U32, rtp_configure.num_csrc, rtp_configure.num_csrc_present),
    MF_KEY_P(M, "sequence_number", MF_KEY_U32, rtp_configure.sequence_number, rtp_configure.sequence_number_present),
};

const mf_key_t kSendFrameCsrc[] = {MF_KEY_W(M, "send_csrc", send_frame_csrc.send_csrc, mf_yes_no_words)};

// The profile word is turned into an SRTP profile in srtp_configure; the key material arrives in
// the data block.
const mf_key_t kSrtpConfigure[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, srtp_configure.ssrc, srtp_configure.ssrc_present),
    MF_KEY_WP(M, "profile", srtp_configure.profile, srtp_configure.profile_present, mf_srtp_profile_words),
    MF_KEY_P(M, "roc", MF_KEY_U32, srtp_configure.roc, srtp_configure.roc_present),
    MF_KEY_P(M, "packet_index", MF_KEY_U64, srtp_configure.packet_index, srtp_configure.packet_index_present),
};

const mf_key_t kTurnData[] = {MF_KEY(M, "channel_number", MF_KEY_U16, turn_data.channel_number)};

// The digit string has no key; dtmf_string reads it from the data block.
const mf_key_t kDtmfString[] = {
    MF_KEY_P(M, "character_duration", MF_KEY_U32, dtmf_string.character_duration,
             dtmf_string.character_duration_present),
    MF_KEY_P(M, "character_gap", MF_KEY_U32, dtmf_string.character_gap, dtmf_string.character_gap_present),
    MF_KEY_P(M, "volume", MF_KEY_U32, dtmf_string.volume, dtmf_string.volume_present),
    MF_KEY_P(M, "repeats", MF_KEY_U32, dtmf_string.repeats, dtmf_string.repeats_present),
    MF_KEY_WP(M, "method", dtmf_string.method, dtmf_string.method_present, kMethodWords),
    MF_KEY_P(M, "peak_a", MF_KEY_U32, dtmf_string.peak_a, dtmf_string.peak_a_present),
    MF_KEY_P(M, "peak_b", MF_KEY_U32, dtmf_string.peak_b, dtmf_string.peak_b_present),
    MF_KEY_P(M, "frequency_modifier_a", MF_KEY_U32, dtmf_string.frequency_modifier_a,
             dtmf_string.frequency_modifier_a_present),
    MF_KEY_P(M, "frequency_modifier_b", MF_KEY_U32, dtmf_string.frequency_modifier_b,
             dtmf_string.frequency_modifier_b_present),
    MF_KEY_WP(M, "channel", dtmf_string.channel, dtmf_string.channel_present, kChannelWords),
};

const mf_key_t kEncoderHint[] = {
    MF_KEY_P(M, "packet_loss", MF_KEY_U32, encoder_hint.packet_loss, encoder_hint.packet_loss_present),
    MF_KEY_WP(M, "far_end_has_good_lipsync", encoder_hint.far_end_has_good_lipsync,
              encoder_hint.far_end_has_good_lipsync_present, mf_yes_no_words),
};

// The default of 1 leaves json_reports off unless "yes" is given.
const mf_key_t kBehaviour[] = {MF_KEY_WDP(M, "json_reports", behaviour.json_reports, behaviour.json_reports_present,
                                          mf_yes_no_words, 1)};

const mf_key_t kTrace[] = {
    MF_KEY_WP(M, "enabled", trace.enabled, trace.enabled_present, mf_yes_no_words),
    MF_KEY(M, "mask", MF_KEY_U32_HEX, trace.mask),
};

const mf_key_t kRudConfigure[] = {MF_KEY_P(M, "audio_activity_byte_value_override", MF_KEY_U32,
                                           rud_configure.audio_activity_byte_value_override,
                                           rud_configure.audio_activity_byte_value_override_present)};

const mf_key_t kSetTimestamp[] = {
    MF_KEY_P(M, "time", MF_KEY_U32_HEX, set_timestamp.time, set_timestamp.time_present)};

const mf_key_t kPacketPacing[] = {
    MF_KEY_P(M, "bit_rate", MF_KEY_U32, packet_pacing.bit_rate, packet_pacing.bit_rate_present),
    MF_KEY_P(M, "flow_id", MF_KEY_U64_HEX, packet_pacing.flow_id, packet_pacing.flow_id_present),
    MF_KEY_P(M, "clear_flow_id", MF_KEY_FLAG, packet_pacing.clear_flow_id, packet_pacing.clear_flow_id_present),
};

const mf_key_t kRtpTunnel[] = {MF_KEY(M, "dest_id", MF_KEY_U64, rtp_tunnel.dest_id)};

// Gives the array and its element count; this works only on a true array, not on a pointer.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0]))
#define NO_ARGUMENT MF_ARGUMENT_NONE, 0, nullptr
// The free text after the message name is stored at the given field's offset.
#define TEXT_ARGUMENT(f) MF_ARGUMENT_TEXT, int32_t(offsetof(M, f)), nullptr

// Entries with a null key list take no keys. configure's text argument is the codec name, and
// record_rtp's is the capture path.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", KEYS(kConfigure), TEXT_ARGUMENT(configure.codec)},
    {"rfc5285_header_extension", KEYS(kRfc5285), NO_ARGUMENT},
    {"tuln_extension", KEYS(kTuln), NO_ARGUMENT},
    {"rfc6464", KEYS(kRfc6464), NO_ARGUMENT},
    {"rtp_configure", KEYS(kRtpConfigure), NO_ARGUMENT},
    {"send_frame_csrc", KEYS(kSendFrameCsrc), NO_ARGUMENT},
    {"srtp_configure", KEYS(kSrtpConfigure), NO_ARGUMENT},
    {"srtp_reset", nullptr, 0, NO_ARGUMENT},
    {"record_rtp", nullptr, 0, TEXT_ARGUMENT(record_rtp.path)},
    {"turn_data", KEYS(kTurnData), NO_ARGUMENT},
    {"dtmf_string", KEYS(kDtmfString), NO_ARGUMENT},
    {"encoder_hint", KEYS(kEncoderHint), NO_ARGUMENT},
    {"behaviour", KEYS(kBehaviour), NO_ARGUMENT},
    {"trace", KEYS(kTrace), NO_ARGUMENT},
    {"rud_configure", KEYS(kRudConfigure), NO_ARGUMENT},
    {"set_timestamp", KEYS(kSetTimestamp), NO_ARGUMENT},
    {"packet_pacing", KEYS(kPacketPacing), NO_ARGUMENT},
    {"rtp_tunnel", KEYS(kRtpTunnel), NO_ARGUMENT},
};

} // namespace

// The message count is derived from the table, so adding an entry needs no other count change.
const mf_vocabulary_t mf_audio_encoder_vocabulary = {"audio_encoder", kMessages,
                                                     uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

// Returns 0 for an unrecognised message, which mf_audio_encoder_process_message reports as an
// error.
uint32_t mf_process_audio_encoder_message(mf_global_context* ctx, uint64_t handle, mf_audio_encoder_message_t* m,
                                          char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_audio_encoder_vocabulary, m, ctx, handle, text, length);
}
