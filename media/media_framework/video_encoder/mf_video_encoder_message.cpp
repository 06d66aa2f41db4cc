// The "video_encoder" control vocabulary as grammar tables.
#include "media/media_framework/video_encoder/mf_video_encoder_message.h"

#include <cstddef>

#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

using M = mf_video_encoder_message_t;

// Each word list ends in nullptr. The MF_KEY_W* entries below pass no count with their list, so
// that null entry is what bounds it.
const char* const kIdrQualityWords[] = {"normal", "high", "low", nullptr};
const char* const kBufferModeWords[] = {"normal", "relaxed", nullptr};
const char* const kSsrcModeWords[] = {"static", "incrementing", nullptr};
const char* const kAspectWords[] = {"pad", "crop", nullptr};
const char* const kLayoutModeWords[] = {"manual", "automatic", "none", nullptr};
const char* const kPreferenceWords[] = {"fs", "fps", nullptr};

// Builds an mf_key_t by hand: kind MF_KEY_FLAG, the byte offsets of the field and of its present
// field (both taken with offsetof on M), and no word list. A flag key therefore records that it
// was seen as well as its value.
#define FLAG_P(key, field, present) \
    {key, MF_KEY_FLAG, 0, int32_t(offsetof(M, field)), int32_t(offsetof(M, present)), nullptr, 0}
// Token-pasting adds _present to the field path, so configure.allow_passthrough pairs with
// configure.allow_passthrough_present. Every field used with this macro needs such a sibling in M.
#define YES_NO_P(key, field) MF_KEY_WP(M, key, field, field##_present, mf_yes_no_words)

// The codec name itself arrives as the text argument of "configure", not as a key.
// mf_video_encoder_describe_codec applies these fields over the codec table, using each present
// field to choose between message and table. force_software_codec has no present field and a
// trailing 1 instead.
const mf_key_t kConfigure[] = {
    MF_KEY_D(M, "payload_type", MF_KEY_U8, configure.payload_type, 255),
    MF_KEY_P(M, "bit_rate", MF_KEY_U32, configure.bit_rate, configure.bit_rate_present),
    MF_KEY_P(M, "use_discardable_frames", MF_KEY_U32, configure.use_discardable_frames,
             configure.use_discardable_frames_present),
    MF_KEY_P(M, "packetization_mode", MF_KEY_U32, configure.packetization_mode, configure.packetization_mode_present),
    YES_NO_P("rud_video_refresh_byte", configure.rud_video_refresh_byte),
    YES_NO_P("rud_restricted_media", configure.rud_restricted_media),
    YES_NO_P("allow_frame_skipping", configure.allow_frame_skipping),
    FLAG_P("disable_hardware_acceleration", configure.disable_hardware_acceleration,
           configure.disable_hardware_acceleration_present),
    YES_NO_P("allow_passthrough", configure.allow_passthrough),
    YES_NO_P("allow_passthrough_packetization_mode1", configure.allow_passthrough_packetization_mode1),
    YES_NO_P("allow_passthrough_sei", configure.allow_passthrough_sei),
    MF_KEY_WD(M, "force_software_codec", configure.force_software_codec, mf_yes_no_words, 1),
    YES_NO_P("allow_roi_coding", configure.allow_roi_coding),
};

// Only idr_quality_offset has a present field here. For the other ratecontrol keys, the consumer
// cannot tell a key that was left out from one that was given.
const mf_key_t kRatecontrol[] = {
    MF_KEY(M, "bit_rate", MF_KEY_U32, ratecontrol.bit_rate),
    MF_KEY(M, "fixed_qp", MF_KEY_U32, ratecontrol.fixed_qp),
    MF_KEY(M, "min_qp", MF_KEY_U32, ratecontrol.min_qp),
    MF_KEY(M, "max_qp", MF_KEY_U32, ratecontrol.max_qp),
    MF_KEY_WD(M, "idr_quality", ratecontrol.idr_quality, kIdrQualityWords, 0),
    MF_KEY_WD(M, "buffer_mode", ratecontrol.buffer_mode, kBufferModeWords, 0),
    MF_KEY_P(M, "idr_quality_offset", MF_KEY_U32, ratecontrol.idr_quality_offset,
             ratecontrol.idr_quality_offset_present),
};

// For example, CONTROL_P("timestamp", MF_KEY_U32, timestamp) targets control.timestamp and
// control.timestamp_present. The #undef after the table keeps the macro from reaching later
// tables.
#define CONTROL_P(key, kind, f) MF_KEY_P(M, key, kind, control.f, control.f##_present)
// Nearly every key here has a present field, so a single control message can act on any subset of
// them. iframe_sfr is read with the 64-bit hex kind.
const mf_key_t kControl[] = {
    FLAG_P("iframe", control.iframe, control.iframe_present),
    CONTROL_P("timestamp", MF_KEY_U32, timestamp),
    CONTROL_P("iframe_request_id", MF_KEY_U32, iframe_request_id),
    CONTROL_P("iframe_sfr", MF_KEY_U64_HEX, iframe_sfr),
    FLAG_P("gdr", control.gdr, control.gdr_present),
    CONTROL_P("periodic_gdr", MF_KEY_U32, periodic_gdr),
    CONTROL_P("temporal_layers", MF_KEY_U32, temporal_layers),
    YES_NO_P("write_relative_nalu_count", control.write_relative_nalu_count),
    CONTROL_P("periodic_iframe", MF_KEY_U32, periodic_iframe),
    MF_KEY_WDP(M, "optimise_keyframe_size", control.optimise_keyframe_size, control.optimise_keyframe_size_present,
               mf_yes_no_words, 1),
    CONTROL_P("sharpness_hint", MF_KEY_U8, sharpness_hint),
    MF_KEY_WDP(M, "block_on_source_change", control.block_on_source_change, control.block_on_source_change_present,
               mf_yes_no_words, 1),
};
#undef CONTROL_P

// Neither key has a present field, so the consumer sees both fields whether the message gave them
// or not.
const mf_key_t kLossMask[] = {
    MF_KEY(M, "ubase_seq", MF_KEY_U32, rtp_loss_mask.ubase_seq),
    MF_KEY(M, "mask", MF_KEY_U32, rtp_loss_mask.mask),
};

#define RTP_P(key, kind, f) MF_KEY_P(M, key, kind, rtp_configure.f, rtp_configure.f##_present)
// ssrc uses the 32-bit hex kind, while the other numeric keys use plain decimal kinds.
const mf_key_t kRtpConfigure[] = {
    RTP_P("ssrc", MF_KEY_U32_HEX, ssrc),
    RTP_P("max_packet_size", MF_KEY_U32, max_packet_size),
    RTP_P("num_csrc", MF_KEY_U32, num_csrc),
    RTP_P("sequence_number", MF_KEY_U32, sequence_number),
    MF_KEY_WDP(M, "ssrc_mode", rtp_configure.ssrc_mode, rtp_configure.ssrc_mode_present, kSsrcModeWords, 0),
};
#undef RTP_P

// Tables with a single entry are still arrays, so KEYS can compute their count, which is 1 here.
const mf_key_t kForwardCsrc[] = {MF_KEY_W(M, "forward_csrc", forward_frame_csrc.forward_csrc, mf_yes_no_words)};

const mf_key_t kFec[] = {MF_KEY(M, "level", MF_KEY_U32, fec_configure.level)};

#define PACING_P(key, kind, f) MF_KEY_P(M, key, kind, packet_pacing.f, packet_pacing.f##_present)
// Each pacing key is optional. clear_flow_id is a bare flag, while flow_id takes a 64-bit hex
// value.
const mf_key_t kPacketPacing[] = {
    PACING_P("bit_rate", MF_KEY_U32, bit_rate),
    YES_NO_P("auto_tune", packet_pacing.auto_tune),
    PACING_P("max_bit_rate", MF_KEY_U32, max_bit_rate),
    PACING_P("flow_id", MF_KEY_U64_HEX, flow_id),
    FLAG_P("clear_flow_id", packet_pacing.clear_flow_id, packet_pacing.clear_flow_id_present),
    PACING_P("dispatch_bit_rate", MF_KEY_U32, dispatch_bit_rate),
};
#undef PACING_P

// The prefix itself is the message's text argument (dispatch_prefix.prefix). This table only
// carries the enabled word.
const mf_key_t kDispatchPrefix[] = {MF_KEY_W(M, "enabled", dispatch_prefix.enabled, mf_yes_no_words)};

// Four messages share this table, and all of them write extension.id. A consumer has to tell them
// apart by the message name, not by the field.
const mf_key_t kExtensionId[] = {MF_KEY(M, "ID", MF_KEY_U16, extension.id)};

// Same ID key as kExtensionId, plus an optional version, used only by "tuln_extension".
const mf_key_t kTulnExtension[] = {
    MF_KEY(M, "ID", MF_KEY_U16, extension.id),
    MF_KEY_P(M, "version", MF_KEY_U16, extension.version, extension.version_present),
};

// The profile words come from the shared SRTP grammar header and are not defined in this file.
const mf_key_t kSrtpConfigure[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, srtp_configure.ssrc, srtp_configure.ssrc_present),
    MF_KEY_WP(M, "profile", srtp_configure.profile, srtp_configure.profile_present, mf_srtp_profile_words),
    MF_KEY_P(M, "roc", MF_KEY_U32, srtp_configure.roc, srtp_configure.roc_present),
    MF_KEY_P(M, "packet_index", MF_KEY_U64, srtp_configure.packet_index, srtp_configure.packet_index_present),
};

const mf_key_t kTurnData[] = {MF_KEY(M, "channel_number", MF_KEY_U16, turn_data.channel_number)};

// quality has a trailing 75 where the other snapshot keys have none.
const mf_key_t kSnapshot[] = {
    MF_KEY(M, "width", MF_KEY_U32, snapshot.width),
    MF_KEY(M, "height", MF_KEY_U32, snapshot.height),
    MF_KEY_W(M, "preserve_aspect_ratio", snapshot.preserve_aspect_ratio, kAspectWords),
    MF_KEY_D(M, "quality", MF_KEY_U32, snapshot.quality, 75),
};

// The packet_loss and extra_inter_frame_spacing values carry present fields, so an absent value is
// distinguishable from zero.
const mf_key_t kEncoderHint[] = {
    MF_KEY_P(M, "packet_loss", MF_KEY_U32, encoder_hint.packet_loss, encoder_hint.packet_loss_present),
    YES_NO_P("far_end_has_good_lipsync", encoder_hint.far_end_has_good_lipsync),
    MF_KEY_P(M, "extra_inter_frame_spacing", MF_KEY_U32, encoder_hint.extra_inter_frame_spacing,
             encoder_hint.extra_inter_frame_spacing_present),
};

const mf_key_t kBehaviour[] = {MF_KEY_WDP(M, "json_reports", behaviour.json_reports, behaviour.json_reports_present,
                                          mf_yes_no_words, 1)};

const mf_key_t kTrace[] = {
    MF_KEY_W(M, "enabled", trace.enabled, mf_yes_no_words),
    MF_KEY_P(M, "mask", MF_KEY_U32_HEX, trace.mask, trace.mask_present),
};

// Both levels use the signed 32-bit kind, so negative values can be written.
const mf_key_t kThrottle[] = {
    MF_KEY_P(M, "min_throttle_level", MF_KEY_S32, set_throttle_level.min_throttle_level,
             set_throttle_level.min_throttle_level_present),
    MF_KEY_P(M, "max_throttle_level", MF_KEY_S32, set_throttle_level.max_throttle_level,
             set_throttle_level.max_throttle_level_present),
};

// The mode words are manual, automatic and none. table_reset is a flag, so giving the key alone is
// enough to set it.
const mf_key_t kLayoutControl[] = {
    MF_KEY_WP(M, "mode", layout_control.mode, layout_control.mode_present, kLayoutModeWords),
    FLAG_P("table_reset", layout_control.table_reset, layout_control.table_reset_present),
    MF_KEY_P(M, "this_stream_prid", MF_KEY_U32, layout_control.this_stream_prid,
             layout_control.this_stream_prid_present),
};

// display_width and display_height are optional, while every other layout key has no present
// field.
const mf_key_t kLayoutTableAdd[] = {
    MF_KEY(M, "prid", MF_KEY_U32, layout_table_add.prid),
    MF_KEY(M, "coded_width", MF_KEY_U32, layout_table_add.coded_width),
    MF_KEY(M, "coded_height", MF_KEY_U32, layout_table_add.coded_height),
    MF_KEY_P(M, "display_width", MF_KEY_U32, layout_table_add.display_width, layout_table_add.display_width_present),
    MF_KEY_P(M, "display_height", MF_KEY_U32, layout_table_add.display_height,
             layout_table_add.display_height_present),
    MF_KEY(M, "layer_type", MF_KEY_U32, layout_table_add.layer_type),
    MF_KEY(M, "bitrate", MF_KEY_U32, layout_table_add.bitrate),
    MF_KEY(M, "fpsidx", MF_KEY_U32, layout_table_add.fpsidx),
};

const mf_key_t kConstraints[] = {
    MF_KEY(M, "max_mbps", MF_KEY_U32, configure_constraints.max_mbps),
    MF_KEY(M, "max_fs", MF_KEY_U32, configure_constraints.max_fs),
    MF_KEY(M, "max_fps", MF_KEY_U32, configure_constraints.max_fps),
    MF_KEY_W(M, "preference", configure_constraints.preference, kPreferenceWords),
};

const mf_key_t kRtpTunnel[] = {MF_KEY(M, "dest_id", MF_KEY_U64, rtp_tunnel.dest_id)};

// The disable_output_callback word has a trailing 0, where the yes/no entries in kControl and
// kBehaviour have 1.
const mf_key_t kRtpPacketOutput[] = {
    MF_KEY_P(M, "index", MF_KEY_U16, rtp_packet_output.index, rtp_packet_output.index_present),
    MF_KEY_WDP(M, "disable_output_callback", rtp_packet_output.disable_output_callback,
               rtp_packet_output.disable_output_callback_present, mf_yes_no_words, 0),
};

#undef FLAG_P
#undef YES_NO_P

// Expands to the table and its element count, using sizeof. This only works on a real array, not
// on a pointer to one.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0]))
#define NO_KEYS nullptr, 0
// NO_ARGUMENT and TEXT_ARGUMENT fill the argument kind, the target offset in M, and a trailing
// null pointer.
#define NO_ARGUMENT MF_ARGUMENT_NONE, 0, nullptr
#define TEXT_ARGUMENT(f) MF_ARGUMENT_TEXT, int32_t(offsetof(M, f)), nullptr

// Each entry pairs a message name with its key table and its argument. Some messages share
// storage: record_rtp and record_input_video both write record.path. Entries with NO_KEYS and
// NO_ARGUMENT, such as srtp_reset, carry nothing but their name.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", KEYS(kConfigure), TEXT_ARGUMENT(configure.codec)},
    {"ratecontrol", KEYS(kRatecontrol), NO_ARGUMENT},
    {"control", KEYS(kControl), NO_ARGUMENT},
    {"tune", NO_KEYS, TEXT_ARGUMENT(tune.text)},
    {"rtp_loss_mask", KEYS(kLossMask), NO_ARGUMENT},
    {"rtp_configure", KEYS(kRtpConfigure), NO_ARGUMENT},
    {"forward_frame_csrc", KEYS(kForwardCsrc), NO_ARGUMENT},
    {"fec_configure", KEYS(kFec), NO_ARGUMENT},
    {"packet_pacing", KEYS(kPacketPacing), NO_ARGUMENT},
    {"dispatch_prefix", KEYS(kDispatchPrefix), TEXT_ARGUMENT(dispatch_prefix.prefix)},
    {"rfc5285_header_extension", KEYS(kExtensionId), NO_ARGUMENT},
    {"absolute_sender_time_header_extension", KEYS(kExtensionId), NO_ARGUMENT},
    {"tuln_extension", KEYS(kTulnExtension), NO_ARGUMENT},
    {"framemarking_extension", KEYS(kExtensionId), NO_ARGUMENT},
    {"cascade_framemarking_extension", KEYS(kExtensionId), NO_ARGUMENT},
    {"srtp_configure", KEYS(kSrtpConfigure), NO_ARGUMENT},
    {"srtp_reset", NO_KEYS, NO_ARGUMENT},
    {"zq_media_control", NO_KEYS, NO_ARGUMENT},
    {"record_rtp", NO_KEYS, TEXT_ARGUMENT(record.path)},
    {"record_input_video", NO_KEYS, TEXT_ARGUMENT(record.path)},
    {"turn_data", KEYS(kTurnData), NO_ARGUMENT},
    {"snapshot", KEYS(kSnapshot), NO_ARGUMENT},
    {"encoder_hint", KEYS(kEncoderHint), NO_ARGUMENT},
    {"application_data", NO_KEYS, NO_ARGUMENT},
    {"behaviour", KEYS(kBehaviour), NO_ARGUMENT},
    {"trace", KEYS(kTrace), NO_ARGUMENT},
    {"set_throttle_level", KEYS(kThrottle), NO_ARGUMENT},
    {"h264uc_stream_layout_control", KEYS(kLayoutControl), NO_ARGUMENT},
    {"h264uc_stream_layout_table_add", KEYS(kLayoutTableAdd), NO_ARGUMENT},
    {"configure_constraints", KEYS(kConstraints), NO_ARGUMENT},
    {"rtp_tunnel", KEYS(kRtpTunnel), NO_ARGUMENT},
    {"rtp_packet_output", KEYS(kRtpPacketOutput), NO_ARGUMENT},
};

} // namespace

// The message count comes from sizeof, so adding an entry to kMessages needs no other change.
// sizeof(M) tells the parser how large the target object is, and every offset in the tables lies
// inside it.
const mf_vocabulary_t mf_video_encoder_vocabulary = {"video_encoder", kMessages,
                                                     uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

int32_t mf_process_video_encoder_message(mf_global_context* ctx, uint64_t handle, mf_video_encoder_message_t* m,
                                         char* text, uint32_t length)
{
    // The generic parser does the work, driven by mf_video_encoder_vocabulary, and its result is
    // narrowed to int32_t. m must point to a whole mf_video_encoder_message_t, because the
    // vocabulary's offsets and size describe that type.
    return int32_t(mf_grammar_parse_for_object(&mf_video_encoder_vocabulary, m, ctx, handle, text, length));
}
