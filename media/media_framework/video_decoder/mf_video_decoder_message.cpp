// The "video_decoder" control vocabulary as grammar tables.
#include "media/media_framework/video_decoder/mf_video_decoder_message.h"

#include <cstddef>

#include "media/media_framework/grammar/mf_srtp_profile.h"

namespace {

using M = mf_video_decoder_message_t;

// Each word table ends with nullptr, and a word's position sets the number stored. The header
// gives two numberings. For keys with no default, the first word is 1 and 0 means not given, so
// "manual" stores 2. For keys with a default, the first word is 0. In both, one past the last word
// stands for any word not in the list.
const char* const kDpbWords[] = {"compliant", "custom", nullptr};
const char* const kFilterWords[] = {"automatic", "manual", nullptr};
const char* const kConcealmentWords[] = {"conceal", "blend", "freeze", nullptr};
// Four words, so by the header's numbering "freeze" stores 3 and an unlisted word stores 5. The
// stored number is not what the engine gets: the test sends "onlyifconnectedoutputs" through as 2.
const char* const kDecodeWords[] = {"yes", "no", "freeze", "onlyifconnectedoutputs", nullptr};
const char* const kAspectWords[] = {"pad", "crop", nullptr};
const char* const kPeerModeWords[] = {"standalone", "master", "slave", nullptr};
const char* const kDetectorWords[] = {"haar", "dnn", nullptr};
const char* const kAnimationWords[] = {"smooth", "snap", nullptr};

// Keys of the configure message. The codec name is not one of them; it is the text argument after
// the message word, see kMessages. fec_payload_type is written as a full initializer so that one
// entry carries both a presence offset and the default 255, with each offsetof narrowed to
// int32_t. By the with-default yes/no numbering, the default 1 means "no" for start_in_sync,
// force_freeze_on_csi_change and force_software_codec, and 0 means "yes" for allow_passthrough.
// dpb_mode's default of 1 is "custom".
const mf_key_t kConfigure[] = {
    MF_KEY_D(M, "payload_type", MF_KEY_U8, configure.payload_type, 255),
    {"fec_payload_type", MF_KEY_U8, 0, int32_t(offsetof(M, configure.fec_payload_type)),
     int32_t(offsetof(M, configure.fec_payload_type_present)), nullptr, 255},
    MF_KEY(M, "bit_rate", MF_KEY_U32, configure.bit_rate),
    MF_KEY_WP(M, "rud_video_refresh_byte", configure.rud_video_refresh_byte, configure.rud_video_refresh_byte_present,
              mf_yes_no_words),
    MF_KEY_WP(M, "disable_frame_skipping", configure.disable_frame_skipping, configure.disable_frame_skipping_present,
              mf_yes_no_words),
    MF_KEY_WDP(M, "dpb_mode", configure.dpb_mode, configure.dpb_mode_present, kDpbWords, 1),
    MF_KEY_WDP(M, "start_in_sync", configure.start_in_sync, configure.start_in_sync_present, mf_yes_no_words, 1),
    MF_KEY_WDP(M, "allow_passthrough", configure.allow_passthrough, configure.allow_passthrough_present,
               mf_yes_no_words, 0),
    MF_KEY_WDP(M, "force_freeze_on_csi_change", configure.force_freeze_on_csi_change,
               configure.force_freeze_on_csi_change_present, mf_yes_no_words, 1),
    MF_KEY_WD(M, "force_software_codec", configure.force_software_codec, mf_yes_no_words, 1),
};

// mode has no default, so a bare "ssrc_filter" leaves it 0 for not given. ssrc is read as hex, so
// "ssrc abc" stores 0xabc.
const mf_key_t kSsrcFilter[] = {
    MF_KEY_W(M, "mode", ssrc_filter.mode, kFilterWords),
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, ssrc_filter.ssrc, ssrc_filter.ssrc_present),
    MF_KEY_P(M, "num_ssrc", MF_KEY_U32, ssrc_filter.num_ssrc, ssrc_filter.num_ssrc_present),
};

// Every key here carries a presence flag. profile takes its words from mf_srtp_profile_words, and
// packet_index is the only 64-bit key of the message.
const mf_key_t kSrtpConfigure[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, srtp_configure.ssrc, srtp_configure.ssrc_present),
    MF_KEY_WP(M, "profile", srtp_configure.profile, srtp_configure.profile_present, mf_srtp_profile_words),
    MF_KEY_P(M, "roc", MF_KEY_U32, srtp_configure.roc, srtp_configure.roc_present),
    MF_KEY_P(M, "packet_index", MF_KEY_U64, srtp_configure.packet_index, srtp_configure.packet_index_present),
};

// max_retries has no default, while max_ssrcs and grace_time_ms fall back to 16 and 5000 when
// absent.
const mf_key_t kRocRetry[] = {
    MF_KEY(M, "max_retries", MF_KEY_U32, roc_retry_enable.max_retries),
    MF_KEY_D(M, "max_ssrcs", MF_KEY_U32, roc_retry_enable.max_ssrcs, 16),
    MF_KEY_D(M, "grace_time_ms", MF_KEY_U32, roc_retry_enable.grace_time_ms, 5000),
};

// enabled uses the no-default yes/no numbering, so an absent key stores 0 rather than the code for
// no.
const mf_key_t kFec[] = {MF_KEY_W(M, "enabled", fec_configure.enabled, mf_yes_no_words)};

// concealment has no presence flag, so 0 means not given. Each of the two millisecond limits
// carries its own flag.
const mf_key_t kErrorBehaviour[] = {
    MF_KEY_W(M, "concealment", error_behaviour.concealment, kConcealmentWords),
    MF_KEY_P(M, "output_timeout_ms", MF_KEY_U32, error_behaviour.output_timeout_ms,
             error_behaviour.output_timeout_ms_present),
    MF_KEY_P(M, "max_packet_arrival_delta_ms", MF_KEY_U32, error_behaviour.max_packet_arrival_delta_ms,
             error_behaviour.max_packet_arrival_delta_ms_present),
};

// Neither key has a default or a presence flag, so each reads 0 when left out.
const mf_key_t kLossMask[] = {
    MF_KEY_W(M, "enabled", report_rtp_loss_mask.enabled, mf_yes_no_words),
    MF_KEY_W(M, "per_frame_report", report_rtp_loss_mask.per_frame_report, mf_yes_no_words),
};

const mf_key_t kUsageInfo[] = {MF_KEY_W(M, "enabled", report_usage_info.enabled, mf_yes_no_words)};

// decode alone has no presence flag. json_reports and extended_fir_plea default to 1, which by the
// with-default numbering is no.
const mf_key_t kBehaviour[] = {
    MF_KEY_W(M, "decode", behaviour.decode, kDecodeWords),
    MF_KEY_WP(M, "send_reports", behaviour.send_reports, behaviour.send_reports_present, mf_yes_no_words),
    MF_KEY_WDP(M, "json_reports", behaviour.json_reports, behaviour.json_reports_present, mf_yes_no_words, 1),
    MF_KEY_WDP(M, "extended_fir_plea", behaviour.extended_fir_plea, behaviour.extended_fir_plea_present,
               mf_yes_no_words, 1),
};

// is_content is written out as a MF_KEY_FLAG entry with a presence offset and no word table. In
// the test, the bare key "is_content" with no value sets it.
const mf_key_t kUsageHint[] = {
    {"is_content", MF_KEY_FLAG, 0, int32_t(offsetof(M, usage_hint.is_content)),
     int32_t(offsetof(M, usage_hint.is_content_present)), nullptr, 0},
    MF_KEY_P(M, "i_frame_suppression", MF_KEY_U8, usage_hint.i_frame_suppression,
             usage_hint.i_frame_suppression_present),
};

// width, height and preserve_aspect_ratio carry presence flags, and quality falls back to 75.
const mf_key_t kSnapshot[] = {
    MF_KEY_P(M, "width", MF_KEY_U32, snapshot.width, snapshot.width_present),
    MF_KEY_P(M, "height", MF_KEY_U32, snapshot.height, snapshot.height_present),
    MF_KEY_WP(M, "preserve_aspect_ratio", snapshot.preserve_aspect_ratio, snapshot.preserve_aspect_ratio_present,
              kAspectWords),
    MF_KEY_D(M, "quality", MF_KEY_U32, snapshot.quality, 75),
};

// producer_index is the vocabulary's only 16-bit key. The four pane keys default to 1, meaning no,
// so only an explicit "yes" changes them.
const mf_key_t kOutputPane[] = {
    MF_KEY(M, "producer_index", MF_KEY_U16, output_pane.producer_index),
    MF_KEY_P(M, "uid", MF_KEY_U32, output_pane.uid, output_pane.uid_present),
    MF_KEY_WD(M, "centre", output_pane.centre, mf_yes_no_words, 1),
    MF_KEY_WD(M, "left", output_pane.left, mf_yes_no_words, 1),
    MF_KEY_WD(M, "right", output_pane.right, mf_yes_no_words, 1),
    MF_KEY_WD(M, "content", output_pane.content, mf_yes_no_words, 1),
};

// All three values are hex, so "rtp_time ff" stores 255. uid here is 64-bit, unlike output_pane's
// 32-bit uid.
const mf_key_t kRtcpLipsync[] = {
    MF_KEY(M, "ntp_time", MF_KEY_U64_HEX, rtcp_lipsync.ntp_time),
    MF_KEY(M, "rtp_time", MF_KEY_U32_HEX, rtcp_lipsync.rtp_time),
    MF_KEY(M, "uid", MF_KEY_U64_HEX, rtcp_lipsync.uid),
};

const mf_key_t kLipsyncLink[] = {
    MF_KEY_P(M, "ssrc", MF_KEY_U32_HEX, lipsync_link.ssrc, lipsync_link.ssrc_present)};

// mask is hex with no presence flag, while both yes/no keys carry one.
const mf_key_t kTrace[] = {
    MF_KEY_WP(M, "enabled", trace.enabled, trace.enabled_present, mf_yes_no_words),
    MF_KEY(M, "mask", MF_KEY_U32_HEX, trace.mask),
    MF_KEY_WP(M, "overlay_mvs", trace.overlay_mvs, trace.overlay_mvs_present, mf_yes_no_words),
};

const mf_key_t kDiagnostics[] = {MF_KEY_W(M, "enabled", diagnostics.enabled, mf_yes_no_words)};

// With a presence flag, a bare "force_codec" leaves payload_type_present false.
const mf_key_t kForceCodec[] = {
    MF_KEY_P(M, "payload_type", MF_KEY_U8, force_codec.payload_type, force_codec.payload_type_present)};

// absolute_sender_time_id has its own presence flag beside the flagless enabled word.
const mf_key_t kWebrtcBwe[] = {
    MF_KEY_W(M, "enabled", webrtc_bandwidth_estimation.enabled, mf_yes_no_words),
    MF_KEY_P(M, "absolute_sender_time_id", MF_KEY_U8, webrtc_bandwidth_estimation.absolute_sender_time_id,
             webrtc_bandwidth_estimation.absolute_sender_time_id_present),
};

// The only signed keys in the vocabulary, each with a presence flag.
const mf_key_t kThrottle[] = {
    MF_KEY_P(M, "min_throttle_level", MF_KEY_S32, set_throttle_level.min_throttle_level,
             set_throttle_level.min_throttle_level_present),
    MF_KEY_P(M, "max_throttle_level", MF_KEY_S32, set_throttle_level.max_throttle_level,
             set_throttle_level.max_throttle_level_present),
};

// The key is spelled "ID" in capitals, and id has no presence flag.
const mf_key_t kVirtualId[] = {MF_KEY(M, "ID", MF_KEY_U32, virtual_id_extension.id)};

const mf_key_t kDataCallback[] = {
    MF_KEY_P(M, "force_furs", MF_KEY_U32, data_callback.force_furs, data_callback.force_furs_present)};

// One list key fills boundaries and records in count how many values were stored. The list is
// bounded by MF_VIDEO_DECODER_MAX_BOUNDARIES, which is 8.
const mf_key_t kConcealment[] = {MF_KEY_LIST(M, "boundaries", concealment_duration_intervals.boundaries,
                                             concealment_duration_intervals.count, MF_VIDEO_DECODER_MAX_BOUNDARIES)};

// mode has no default, so 0 means not given. Both master handles are hex and carry presence flags.
const mf_key_t kPeerConfig[] = {
    MF_KEY_W(M, "mode", peer_config.mode, kPeerModeWords),
    MF_KEY_P(M, "master_mf_handle", MF_KEY_U64_HEX, peer_config.master_mf_handle,
             peer_config.master_mf_handle_present),
    MF_KEY_P(M, "master_handle", MF_KEY_U64_HEX, peer_config.master_handle, peer_config.master_handle_present),
};

// Shared by add_slave_peer and remove_slave_peer, which differ only in their message entries. Both
// handles are hex with neither default nor flag.
const mf_key_t kSlavePeer[] = {
    MF_KEY(M, "mf_handle", MF_KEY_U64_HEX, slave_peer.mf_handle),
    MF_KEY(M, "handle", MF_KEY_U64_HEX, slave_peer.handle),
};

// Builds a 32-bit key whose presence field is the field name with "_present" pasted on. Every
// field passed here therefore needs a matching bool in scene_analysis. The macro is undefined
// again after the table.
#define SA_U32(key, f) MF_KEY_P(M, key, MF_KEY_U32, scene_analysis.f, scene_analysis.f##_present)
// enabled has no presence flag, and every other key here carries one.
const mf_key_t kSceneAnalysis[] = {
    MF_KEY_W(M, "enabled", scene_analysis.enabled, mf_yes_no_words),
    MF_KEY_WP(M, "reframing_enabled", scene_analysis.reframing_enabled, scene_analysis.reframing_enabled_present,
              mf_yes_no_words),
    MF_KEY_WP(M, "inhibit_multiple_participant_reframing", scene_analysis.inhibit_multiple_participant_reframing,
              scene_analysis.inhibit_multiple_participant_reframing_present, mf_yes_no_words),
    MF_KEY_WP(M, "detector_type", scene_analysis.detector_type, scene_analysis.detector_type_present, kDetectorWords),
    SA_U32("run_interval_ms", run_interval_ms),
    SA_U32("detection_resolution_height", detection_resolution_height),
    SA_U32("heatmap_detection_increment", heatmap_detection_increment),
    SA_U32("heatmap_detection_cap", heatmap_detection_cap),
    SA_U32("opencv_min_neighbours", opencv_min_neighbours),
    MF_KEY_WP(M, "animation_type", scene_analysis.animation_type, scene_analysis.animation_type_present,
              kAnimationWords),
};
#undef SA_U32

const mf_key_t kRtpRxConfig[] = {
    MF_KEY_WP(M, "enable_high_misorder", rtp_rx_config.enable_high_misorder,
              rtp_rx_config.enable_high_misorder_present, mf_yes_no_words),
    MF_KEY_P(M, "high_latency_threshold_ms", MF_KEY_U32, rtp_rx_config.high_latency_threshold_ms,
             rtp_rx_config.high_latency_threshold_ms_present),
};

const mf_key_t kSuperscale[] = {MF_KEY_W(M, "enabled", superscale.enabled, mf_yes_no_words)};

// Expands to a table pointer and its element count. The sizeof division only counts correctly for
// a real array; a pointer would give a wrong count.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0]))
// Argument fields for messages that take no text after the message word: no argument kind, offset
// 0 and no table.
#define NO_ARGUMENT MF_ARGUMENT_NONE, 0, nullptr
// Stores the text after the message word in field f of the record. Only configure and tune use it.
#define TEXT_ARGUMENT(f) MF_ARGUMENT_TEXT, int32_t(offsetof(M, f)), nullptr

// One entry per message word, in the same order as the header's numbers 1 to 30, from configure to
// superscale. srtp_reset and tune have no keys, and tune takes only its text. add_slave_peer and
// remove_slave_peer share kSlavePeer and so the slave_peer record.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", KEYS(kConfigure), TEXT_ARGUMENT(configure.codec)},
    {"ssrc_filter", KEYS(kSsrcFilter), NO_ARGUMENT},
    {"srtp_configure", KEYS(kSrtpConfigure), NO_ARGUMENT},
    {"srtp_reset", nullptr, 0, NO_ARGUMENT},
    {"roc_retry_enable", KEYS(kRocRetry), NO_ARGUMENT},
    {"tune", nullptr, 0, TEXT_ARGUMENT(tune.text)},
    {"fec_configure", KEYS(kFec), NO_ARGUMENT},
    {"error_behaviour", KEYS(kErrorBehaviour), NO_ARGUMENT},
    {"report_rtp_loss_mask", KEYS(kLossMask), NO_ARGUMENT},
    {"report_usage_info", KEYS(kUsageInfo), NO_ARGUMENT},
    {"behaviour", KEYS(kBehaviour), NO_ARGUMENT},
    {"usage_hint", KEYS(kUsageHint), NO_ARGUMENT},
    {"snapshot", KEYS(kSnapshot), NO_ARGUMENT},
    {"output_pane", KEYS(kOutputPane), NO_ARGUMENT},
    {"rtcp_lipsync", KEYS(kRtcpLipsync), NO_ARGUMENT},
    {"lipsync_link", KEYS(kLipsyncLink), NO_ARGUMENT},
    {"trace", KEYS(kTrace), NO_ARGUMENT},
    {"diagnostics", KEYS(kDiagnostics), NO_ARGUMENT},
    {"force_codec", KEYS(kForceCodec), NO_ARGUMENT},
    {"webrtc_bandwidth_estimation", KEYS(kWebrtcBwe), NO_ARGUMENT},
    {"set_throttle_level", KEYS(kThrottle), NO_ARGUMENT},
    {"virtual_id_extension", KEYS(kVirtualId), NO_ARGUMENT},
    {"data_callback", KEYS(kDataCallback), NO_ARGUMENT},
    {"concealment_duration_intervals", KEYS(kConcealment), NO_ARGUMENT},
    {"peer_config", KEYS(kPeerConfig), NO_ARGUMENT},
    {"add_slave_peer", KEYS(kSlavePeer), NO_ARGUMENT},
    {"remove_slave_peer", KEYS(kSlavePeer), NO_ARGUMENT},
    {"scene_analysis", KEYS(kSceneAnalysis), NO_ARGUMENT},
    {"rtp_rx_config", KEYS(kRtpRxConfig), NO_ARGUMENT},
    {"superscale", KEYS(kSuperscale), NO_ARGUMENT},
};

} // namespace

// Names the object "video_decoder" and hands the grammar the 30 message entries along with the
// record size, sizeof(M).
const mf_vocabulary_t mf_video_decoder_vocabulary = {"video_decoder", kMessages,
                                                     uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

int32_t mf_process_video_decoder_message(mf_global_context* ctx, uint64_t handle, mf_video_decoder_message_t* m,
                                         char* text, uint32_t length)
{
    // Passes the vocabulary, the record, the context, the object handle and the text to the
    // grammar's parser, then narrows the result to int32_t.
    return int32_t(mf_grammar_parse_for_object(&mf_video_decoder_vocabulary, m, ctx, handle, text, length));
}
