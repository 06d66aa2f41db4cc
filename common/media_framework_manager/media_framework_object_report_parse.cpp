// Object status texts: the word machine that turns report texts into the
// proxy's report records, merged until the next delivery, and the owner
// operations that must run at once on the framework thread.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/media_framework_object_owner_calls.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_timer/zq_timer.h"

namespace {

enum Form : uint8_t { F_DEC, F_HEX, F_SIGNED, F_DEC64, F_HEX64, F_SIGNED64, F_FIX1, F_FIX2, F_DEC8, F_NONE };
enum Rule : uint8_t { R_SET, R_SUM, R_SUMNZ, R_CHANGE, R_MAX, R_CHECK, R_CUSTOM };
enum Bad : uint8_t { B_ERROR, B_IGNORE, B_WAIT, B_STAY };
// What a key does beyond storing one number.
enum Special : uint8_t {
    S_NONE,
    S_SKIPLINE,      // known, rest of line skipped, not counted
    S_IGNORE_WORD,   // one value word, not examined
    S_NEG_IGNORED,   // number; a negative value is logged and ignored
    S_FEATURES,      // every further word of the line
    S_LIPSYNC_NTP,
    S_LAST_NOISY,
    S_ENERGY,
    S_TEXT,          // one word into a text field of the given size
    S_CSRC,
    S_INBAND_FEC,
    S_DECODED_PAR,
    S_FIXUP,
    S_DECODER_LINK,
    S_AGC,
    S_FLAG_WORD,     // one word, not examined; the flag is set
    S_CODEC_FRAMES,
    S_FLAG,          // no value
    S_PEER_START,
    S_PEER_FIELD,
    S_PEER_BOOL,
    S_PEER_SIZE,
    S_MUX_SSRC,
    S_MUX_FIELD,
    S_MUX_ACTIVE,
    S_RDP_OK,
    S_TULN_SKIP,
    S_LOSS_VALUE,
    S_LOST_SEQS,
    S_MIX_INDEX,
    S_MIX_DELAY,
    S_MIX_UNDERRUNS,
    S_DELAY_ADJUST,
    S_RFIFO,
    S_CHECK_WORD,    // one decimal word, checked, not kept
    S_NOTHING,       // accepted, changes nothing
    S_INPUT_INDEX,
    S_INPUT_FLAG,
    S_INPUT_END,
    S_LOUDEST,
    S_COMPOSE_PAR,
    S_CELL_INDEX,
    S_CELL_VALUE,
    S_CELL_JITTER,
    S_BMF,
    S_LOCATION_INDEX,
    S_SURFACE_SIZE,
    S_LOCATION_VALUE,
    S_BLANKED,
    S_TEXT_INDEX,
    S_TEXT_VALUE,
    S_TEXT_LINES,
    S_COMMON,
};

struct KeyDef
{
    const char* name;
    uint8_t length;
    uint8_t form;
    uint8_t rule;
    uint8_t bad;
    uint8_t special;
    uint16_t offset;
    int16_t present;  // offset of a present flag, or -1; a size for S_TEXT
};

#define K(n, f, r, b, s, o, p) {n, uint8_t(sizeof(n) - 1), f, r, b, s, uint16_t(o), int16_t(p)}
#define SND(f) offsetof(MediaFrameworkManagerSenderReport, f)
#define RCV(f) offsetof(MediaFrameworkManagerReceiverReport, f)
#define NUM(n, f, r, b, o) K(n, f, r, b, S_NONE, o, -1)
#define SKIP(n) K(n, F_NONE, R_CUSTOM, B_ERROR, S_SKIPLINE, 0, -1)

enum Report : uint8_t {
    RP_NONE,
    RP_FIR,
    RP_PROFILE,
    RP_ENCODER,
    RP_DECODER,
    RP_MIXER,
    RP_MIXER_INPUT,
    RP_LOUDEST,
    RP_COMPOSE,
    RP_PANE_LOCATION,
    RP_PANE_TEXT,
    RP_RFC2833,
    RP_DTMF,
    RP_LOSS_MASK,
    RP_FRAME,
    RP_LOST,
    RP_USAGE,
    RP_PEER,
    RP_MUXER,
    RP_SYNC_PIPE,
    RP_AUDIO_STREAMER,
    RP_RDP_RECEIVER,
    RP_RDP_ENCODER,
    RP_WB_MIXER,
    RP_WB_DECODER,
    RP_WB_ENCODER,
    RP_TULN_ENCODER,
    RP_TULN_DECODER,
    RP_COMMON,
};

const KeyDef kFir[] = {
    NUM("PayloadType", F_DEC, R_SET, B_ERROR, offsetof(MediaFrameworkObjectReports, fir_payload_type)),
    NUM("SSRC", F_HEX, R_SET, B_ERROR, offsetof(MediaFrameworkObjectReports, fir_ssrc)),
    NUM("Prid", F_SIGNED, R_SET, B_ERROR, offsetof(MediaFrameworkObjectReports, fir_request_id)),
    K("Timestamp", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
    K("OutOfSyncDurationMs", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
};

const KeyDef kProfile[] = {
    K("Utilization", F_FIX2, R_CUSTOM, B_STAY, S_NONE, 0, -1),
};

const KeyDef kEncoder[] = {
    NUM("SSRC", F_HEX, R_SET, B_ERROR, SND(ssrc)),
    K("LipSyncNTP", F_HEX64, R_CUSTOM, B_ERROR, S_LIPSYNC_NTP, 0, -1),
    NUM("LipSyncRTP", F_HEX, R_SET, B_ERROR, SND(rtp_time)),
    NUM("PacketsSent", F_DEC, R_SUM, B_ERROR, SND(packets_sent)),
    NUM("OctetsSent", F_DEC, R_SUM, B_ERROR, SND(octets_sent)),
    NUM("ReportPeriod", F_DEC, R_SET, B_ERROR, SND(report_period)),
    NUM("RtpSeq", F_DEC, R_SET, B_ERROR, SND(rtp_sequence)),
    NUM("RtpTimestamp", F_HEX, R_SET, B_ERROR, SND(rtp_timestamp)),
    NUM("RtpTimestampFrequency", F_DEC, R_SET, B_ERROR, SND(rtp_timestamp_frequency)),
    K("SrtpROC", F_DEC, R_SET, B_ERROR, S_NONE, SND(srtp_roc), SND(srtp_roc_present)),
    NUM("FramesSent", F_DEC, R_SET, B_ERROR, SND(frames_sent)),
    NUM("EncoderFramesIn", F_DEC, R_SET, B_ERROR, SND(encoder_frames_in)),
    NUM("EncoderFramesDropped", F_DEC, R_SET, B_ERROR, SND(encoder_frames_dropped)),
    NUM("IFrames", F_DEC, R_SUM, B_ERROR, SND(i_frames)),
    K("AvgLatency", F_SIGNED, R_CHANGE, B_ERROR, S_NEG_IGNORED, SND(average_latency), -1),
    K("MaxLatency", F_SIGNED, R_CHANGE, B_ERROR, S_NEG_IGNORED, SND(maximum_latency), -1),
    NUM("LipSyncUncompensatedDelay", F_SIGNED64, R_SET, B_ERROR, SND(lip_sync_uncompensated_delay)),
    NUM("LipSyncRenderNtpTime", F_DEC64, R_SET, B_ERROR, SND(lip_sync_render_ntp_time)),
    NUM("LargestPacketSent", F_DEC, R_MAX, B_ERROR, SND(largest_packet_sent)),
    NUM("TxPacingDelay", F_DEC, R_CHANGE, B_IGNORE, SND(tx_pacing_delay)),
    NUM("TxPacingTunedRate", F_DEC, R_CHANGE, B_IGNORE, SND(tx_pacing_tuned_rate)),
    NUM("EncryptionFailed", F_DEC, R_SUM, B_ERROR, SND(encryption_failures)),
    K("EncodedMinEnergy", F_FIX1, R_CUSTOM, B_IGNORE, S_ENERGY, SND(encoded_min_energy), -1),
    K("EncodedMaxEnergy", F_FIX1, R_CUSTOM, B_IGNORE, S_ENERGY, SND(encoded_max_energy), -1),
    K("LastNoisy", F_DEC64, R_CUSTOM, B_ERROR, S_LAST_NOISY, SND(time_since_last_noisy), -1),
    NUM("RemoteLayoutInfoVersion", F_DEC, R_SET, B_ERROR, SND(remote_layout_info_version)),
    NUM("PassthroughFrameWidth", F_DEC, R_SET, B_ERROR, SND(passthrough_frame_width)),
    NUM("PassthroughFrameHeight", F_DEC, R_SET, B_ERROR, SND(passthrough_frame_height)),
    NUM("PassthroughFramePeriod", F_DEC, R_SET, B_ERROR, SND(passthrough_frame_period)),
    NUM("PassthroughFrameCount", F_DEC, R_SET, B_ERROR, SND(passthrough_frame_count)),
    NUM("PassthroughJoinCount", F_DEC, R_SET, B_ERROR, SND(passthrough_join_count)),
    NUM("PassthroughState", F_DEC, R_SET, B_ERROR, SND(passthrough_state)),
    K("EncoderMode", F_NONE, R_CUSTOM, B_ERROR, S_TEXT, SND(encoder_mode), 32),
    K("PassthroughFailureReason", F_NONE, R_CUSTOM, B_ERROR, S_TEXT, SND(passthrough_failure_reason), 256),
    K("ZqMediaControlFeatures", F_NONE, R_CUSTOM, B_ERROR, S_FEATURES, 0, -1),
    K("PassthroughFlags", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
    SKIP("AvgInputLatency"), SKIP("MaxInputLatency"), SKIP("IFrameReasonFur"), SKIP("IFrameReasonNewSize"),
    SKIP("IFrameReasonPeriodic"), SKIP("IFrameReasonSsrcChange"), SKIP("IFrameReasonStartup"), SKIP("ReportCount"),
    SKIP("NumConsumers"), SKIP("EncoderAvgQuality"), SKIP("ObjectSkippedRun"), SKIP("ObjectSkippedPeriodicRun"),
    SKIP("ObjectSkippedPeriodicTasks"),
};

const KeyDef kDecoder[] = {
    K("SSRC", F_HEX, R_SET, B_ERROR, S_NONE, RCV(ssrc), RCV(ssrc_present)),
    K("Csrc", F_HEX, R_CUSTOM, B_ERROR, S_CSRC, 0, -1),
    K("PayloadType", F_DEC8, R_SET, B_ERROR, S_NONE, RCV(payload_type), RCV(payload_type_present)),
    K("ReportPeriod", F_DEC, R_SET, B_ERROR, S_NONE, RCV(report_period), RCV(report_period_present)),
    K("NetworkJitter", F_DEC, R_SET, B_ERROR, S_NONE, RCV(network_jitter), RCV(network_jitter_present)),
    K("MaxJitterReorderDelay", F_SIGNED, R_SET, B_ERROR, S_NONE, RCV(max_jitter_reorder_delay),
      RCV(max_jitter_reorder_delay_present)),
    K("HighestSeq", F_DEC, R_SET, B_ERROR, S_NONE, RCV(highest_sequence), RCV(highest_sequence_present)),
    K("CodecChangeCount", F_DEC, R_SET, B_ERROR, S_NONE, RCV(codec_change_count), RCV(codec_change_count_present)),
    K("DecodedOriginalBitRate", F_DEC, R_SET, B_ERROR, S_NONE, RCV(decoded_original_bit_rate),
      RCV(decoded_original_bit_rate_present)),
    K("SrtpROC", F_DEC, R_SET, B_ERROR, S_NONE, RCV(srtp_roc), RCV(srtp_roc_present)),
    NUM("FramesDecoded", F_DEC, R_SUMNZ, B_ERROR, RCV(frames_decoded)),
    NUM("UniqueFrames", F_DEC, R_SUMNZ, B_ERROR, RCV(unique_frames)),
    NUM("CachedFrames", F_DEC, R_SUMNZ, B_ERROR, RCV(cached_frames)),
    NUM("OctetsReceived", F_DEC, R_SUMNZ, B_ERROR, RCV(octets_received)),
    NUM("DecoderOctetsReceived", F_DEC, R_SUMNZ, B_ERROR, RCV(decoder_octets_received)),
    NUM("PacketsReceived", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_received)),
    NUM("FECPacketsReceived", F_DEC, R_SET, B_ERROR, RCV(fec_packets_received)),
    NUM("PacketsFECRecovered", F_DEC, R_SET, B_ERROR, RCV(packets_fec_recovered)),
    K("InBandFECPacketsReceived", F_SIGNED, R_CUSTOM, B_ERROR, S_INBAND_FEC, RCV(in_band_fec_packets_received), -1),
    K("InBandFECRecoveredFrames", F_SIGNED, R_CUSTOM, B_ERROR, S_INBAND_FEC, RCV(in_band_fec_recovered_frames), -1),
    NUM("PacketsDropped", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_dropped)),
    NUM("PacketsDroppedLate", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_dropped_late)),
    NUM("PacketsDroppedUnknownPt", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_dropped_unknown_pt)),
    NUM("PacketsDroppedWrongSsrc", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_dropped_wrong_ssrc)),
    NUM("PacketsDroppedNotRtp", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_dropped_not_rtp)),
    NUM("PacketsDroppedDecryptionFailed", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_dropped_decryption_failed)),
    NUM("PacketsDroppedNoOutput", F_DEC, R_CHANGE, B_ERROR, RCV(packets_dropped_no_output)),
    NUM("PacketsDroppedOverflow", F_DEC, R_CHANGE, B_ERROR, RCV(packets_dropped_overflow)),
    NUM("PacketsNoPayload", F_SIGNED, R_SUMNZ, B_ERROR, RCV(packets_no_payload)),
    NUM("RtxPacketsReceived", F_SIGNED, R_SUMNZ, B_ERROR, RCV(rtx_packets_received)),
    NUM("DuplicatesReceived", F_SIGNED, R_SUMNZ, B_ERROR, RCV(duplicates_received)),
    NUM("LargestPacketReceived", F_DEC, R_SET, B_ERROR, RCV(largest_packet_received)),
    NUM("DecodedWidth", F_DEC, R_SET, B_ERROR, RCV(decoded_width)),
    NUM("DecodedHeight", F_DEC, R_SET, B_ERROR, RCV(decoded_height)),
    NUM("DecodedOptimisedWidth", F_DEC, R_SET, B_ERROR, RCV(decoded_optimised_width)),
    NUM("DecodedOptimisedHeight", F_DEC, R_SET, B_ERROR, RCV(decoded_optimised_height)),
    K("DecodedPar", F_DEC, R_CUSTOM, B_ERROR, S_DECODED_PAR, 0, -1),
    NUM("BurstDuration", F_DEC, R_SET, B_ERROR, RCV(burst_duration)),
    NUM("BurstDensity", F_FIX2, R_SET, B_ERROR, RCV(burst_density)),
    NUM("GapDuration", F_DEC, R_SET, B_ERROR, RCV(gap_duration)),
    NUM("GapDensity", F_FIX2, R_SET, B_ERROR, RCV(gap_density)),
    NUM("RequestFir", F_DEC, R_SUM, B_ERROR, RCV(fir_requests)),
    NUM("LostSync", F_DEC, R_SUM, B_ERROR, RCV(lost_sync)),
    NUM("GainedSync", F_DEC, R_SUM, B_ERROR, RCV(gained_sync)),
    NUM("IFrames", F_DEC, R_SUM, B_ERROR, RCV(i_frames)),
    NUM("IntraFrames", F_DEC, R_SUM, B_ERROR, RCV(intra_frames)),
    NUM("LTRFrames", F_DEC, R_SUM, B_ERROR, RCV(ltr_frames)),
    NUM("RepairFrames", F_DEC, R_SUM, B_ERROR, RCV(repair_frames)),
    NUM("DiscardableFrames", F_DEC, R_SUM, B_ERROR, RCV(discardable_frames)),
    NUM("OutputBufferOverflow", F_DEC, R_SUM, B_ERROR, RCV(output_buffer_overflows)),
    NUM("AvgLatency", F_DEC, R_CHANGE, B_WAIT, RCV(average_latency)),
    NUM("MaxLatency", F_DEC, R_CHANGE, B_WAIT, RCV(maximum_latency)),
    NUM("LipSyncSkewMs", F_SIGNED, R_CHANGE, B_WAIT, RCV(lip_sync_skew_ms)),
    NUM("LipSyncLastMs", F_DEC, R_CHANGE, B_WAIT, RCV(lip_sync_last_ms)),
    NUM("InOrderJitterBufferMinLevel", F_DEC, R_CHANGE, B_ERROR, RCV(in_order_jitter_buffer_min_level)),
    NUM("InOrderJitterBufferMaxLevel", F_DEC, R_CHANGE, B_ERROR, RCV(in_order_jitter_buffer_max_level)),
    NUM("PacketsSkippedLate", F_DEC, R_CHANGE, B_ERROR, RCV(packets_skipped_late)),
    NUM("ConcealedAudioRequest", F_DEC, R_CHANGE, B_ERROR, RCV(concealed_audio_requests)),
    NUM("ConcealedAudioGap", F_DEC, R_CHANGE, B_ERROR, RCV(concealed_audio_gap)),
    NUM("ExpectedTSReset", F_DEC, R_CHANGE, B_ERROR, RCV(expected_timestamp_resets)),
    NUM("ComfortNoisePackets", F_DEC, R_CHANGE, B_ERROR, RCV(comfort_noise_packets)),
    NUM("ComfortNoiseOutput", F_DEC, R_CHANGE, B_ERROR, RCV(comfort_noise_output)),
    NUM("DtmfPackets", F_DEC, R_CHANGE, B_ERROR, RCV(dtmf_packets)),
    K("RtpTimestampFixup", F_DEC, R_CUSTOM, B_ERROR, S_FIXUP, 0, -1),
    NUM("RtpTimestampFrequency", F_DEC, R_SET, B_ERROR, RCV(rtp_timestamp_frequency)),
    NUM("RtpTimestampArrivalTimeNow", F_HEX, R_SET, B_ERROR, RCV(rtp_timestamp_arrival_time_now)),
    NUM("DecoderPassthroughConsumers", F_SIGNED, R_SET, B_ERROR, RCV(decoder_passthrough_consumers)),
    NUM("DecoderPassthroughExactConsumers", F_SIGNED, R_SET, B_ERROR, RCV(decoder_passthrough_exact_consumers)),
    K("DecoderLink", F_NONE, R_CUSTOM, B_ERROR, S_DECODER_LINK, 0, -1),
    NUM("SharpnessHint", F_SIGNED, R_SET, B_ERROR, RCV(sharpness_hint)),
    K("AGCGaindB", F_FIX1, R_CUSTOM, B_ERROR, S_AGC, RCV(agc_gain_applied), 0),
    K("AGCInputAsldBov", F_FIX1, R_CUSTOM, B_ERROR, S_AGC, RCV(agc_input_level), 1),
    K("AGCActivityFactorx100", F_FIX1, R_CUSTOM, B_ERROR, S_AGC, RCV(agc_activity_factor), 2),
    K("SceneAnalysisEnabled", F_NONE, R_CUSTOM, B_ERROR, S_FLAG_WORD, RCV(scene_analysis_enabled), -1),
    K("SceneAnalysisEndpointIsReframing", F_NONE, R_CUSTOM, B_ERROR, S_FLAG_WORD, RCV(endpoint_is_reframing), -1),
    K("ReframingInhibited", F_NONE, R_CUSTOM, B_ERROR, S_FLAG_WORD, RCV(reframing_inhibited), -1),
    NUM("SceneAnalysisNumFaces", F_SIGNED, R_CHANGE, B_ERROR, RCV(scene_analysis_faces)),
    NUM("SceneAnalysisCount", F_SIGNED, R_CHANGE, B_ERROR, RCV(scene_analysis_count)),
    NUM("ReframingCount", F_SIGNED, R_CHANGE, B_ERROR, RCV(reframing_count)),
    NUM("ReframingNotRequiredCount", F_SIGNED, R_CHANGE, B_ERROR, RCV(reframing_not_required)),
    NUM("ReframingInTransitionCount", F_SIGNED, R_CHANGE, B_ERROR, RCV(reframing_in_transition)),
    NUM("ReframingIneffectiveCount", F_SIGNED, R_CHANGE, B_ERROR, RCV(reframing_ineffective)),
    NUM("ReframingAtMaximumZoomCount", F_SIGNED, R_CHANGE, B_ERROR, RCV(reframing_at_maximum_zoom)),
    NUM("WebrtcBandwidthEstimate", F_DEC, R_CHANGE, B_ERROR, RCV(webrtc_bandwidth_estimate)),
    K("ZqMediaControlFeatures", F_NONE, R_CUSTOM, B_ERROR, S_FEATURES, 0, -1),
    K("CodecFramesOK", F_SIGNED, R_CUSTOM, B_ERROR, S_CODEC_FRAMES, 0, -1),
    K("CodecFramesError", F_SIGNED, R_CUSTOM, B_ERROR, S_CODEC_FRAMES, 0, -1),
    K("CodecFramesBadLength", F_SIGNED, R_CUSTOM, B_ERROR, S_CODEC_FRAMES, 0, -1),
    K("CodecFramesSwapCorrection", F_SIGNED, R_CUSTOM, B_ERROR, S_CODEC_FRAMES, 0, -1),
    K("LastFrameError", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
    K("PrevFrameError", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
    SKIP("LastLatency"), SKIP("TotalResets"), SKIP("IdrFramesPartial"), SKIP("IdrFramesComplete"),
    SKIP("DecodedTime90khz"), SKIP("TimeSinceInSyncMs"), SKIP("TimeSinceOutOfSyncMs"), SKIP("ConcealedTime90khz"),
    SKIP("DtxConcealedTime90khz"), SKIP("FramingCapsSeiPresent"), SKIP("PacketsAlreadyRecovered"),
    SKIP("SceneAnalysisIsAvatarCount"), SKIP("ReceivedKeyFramesForRequest"), SKIP("SharpnessHintTransitionCount"),
    SKIP("SceneAnalysisSceneChangeCount"), SKIP("FramingCapsReframingInhibited"),
    SKIP("ReceivedKeyFramesSourceChange"), SKIP("ReceivedKeyFramesResolutionChange"),
    SKIP("ReceivedKeyFramesConfigurationChange"), SKIP("ObjectSkippedRun"), SKIP("ObjectSkippedPeriodicRun"),
    SKIP("ObjectSkippedPeriodicTasks"),
};

#define MIX(f) offsetof(MediaFrameworkManagerMixerReport, f)
const KeyDef kMixer[] = {
    K("Index", F_SIGNED, R_CUSTOM, B_ERROR, S_MIX_INDEX, 0, -1),
    K("AvgDelay", F_DEC, R_CUSTOM, B_ERROR, S_MIX_DELAY, MIX(average_delay), -1),
    K("MinDelay", F_DEC, R_CUSTOM, B_ERROR, S_MIX_DELAY, MIX(minimum_delay), -1),
    K("MaxDelay", F_DEC, R_CUSTOM, B_ERROR, S_MIX_DELAY, MIX(maximum_delay), -1),
    K("Underruns", F_DEC, R_CUSTOM, B_ERROR, S_MIX_UNDERRUNS, MIX(underruns), -1),
    K("DelayAdjust", F_NONE, R_CUSTOM, B_ERROR, S_DELAY_ADJUST, 0, -1),
    K("RFifo", F_NONE, R_CUSTOM, B_ERROR, S_RFIFO, 0, -1),
    K("ReportPeriod", F_DEC, R_CUSTOM, B_ERROR, S_CHECK_WORD, 0, -1),
    K("BypassMode", F_DEC, R_CUSTOM, B_ERROR, S_CHECK_WORD, 0, -1),
    K("MixerReportEnd", F_NONE, R_CUSTOM, B_ERROR, S_NOTHING, 0, -1),
};

const KeyDef kMixerInput[] = {
    K("Index", F_SIGNED, R_CUSTOM, B_ERROR, S_INPUT_INDEX, 0, -1),
    K("IsMuted", F_NONE, R_CUSTOM, B_ERROR, S_INPUT_FLAG, offsetof(MediaFrameworkManagerMixerInputStatus, muted), -1),
    K("IsSpeaking", F_NONE, R_CUSTOM, B_ERROR, S_INPUT_FLAG, offsetof(MediaFrameworkManagerMixerInputStatus, speaking),
      -1),
    K("IsMixed", F_NONE, R_CUSTOM, B_ERROR, S_INPUT_FLAG, offsetof(MediaFrameworkManagerMixerInputStatus, mixed), -1),
    K("BadAudio", F_NONE, R_CUSTOM, B_ERROR, S_INPUT_FLAG, offsetof(MediaFrameworkManagerMixerInputStatus, bad_audio),
      -1),
    K("MixerInputStatusReportEnd", F_NONE, R_CUSTOM, B_ERROR, S_INPUT_END, 0, -1),
};

// present: 0 index, 1 volume; offset: 0 plain, 1 local, 2 all.
const KeyDef kLoudest[] = {
    K("Index", F_SIGNED, R_CUSTOM, B_ERROR, S_LOUDEST, 0, 0),
    K("Volume", F_SIGNED, R_CUSTOM, B_ERROR, S_LOUDEST, 0, 1),
    K("LocalIndex", F_SIGNED, R_CUSTOM, B_ERROR, S_LOUDEST, 1, 0),
    K("LocalVolume", F_SIGNED, R_CUSTOM, B_ERROR, S_LOUDEST, 1, 1),
    K("AllIndex", F_SIGNED, R_CUSTOM, B_ERROR, S_LOUDEST, 2, 0),
    K("AllVolume", F_SIGNED, R_CUSTOM, B_ERROR, S_LOUDEST, 2, 1),
    K("Csrc", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
    K("LocalCsrc", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
    K("AllCsrc", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
};

#define CMP(f) offsetof(MediaFrameworkManagerComposeReport, f)
#define CELL(f) offsetof(MediaFrameworkManagerComposeCellReport, f)
const KeyDef kCompose[] = {
    NUM("ComposeWidth", F_DEC, R_CHANGE, B_ERROR, CMP(width)),
    NUM("ComposeHeight", F_DEC, R_CHANGE, B_ERROR, CMP(height)),
    NUM("ComposeResolutionChanges", F_DEC, R_SUMNZ, B_ERROR, CMP(resolution_changes)),
    K("ComposePar", F_DEC, R_CUSTOM, B_ERROR, S_COMPOSE_PAR, 0, -1),
    NUM("ComposeFramePeriod", F_DEC, R_CHANGE, B_ERROR, CMP(frame_period)),
    NUM("ComposeFramesOutput", F_DEC, R_CHANGE, B_ERROR, CMP(frames_output)),
    K("ComposeAvgLatency", F_SIGNED, R_CHANGE, B_ERROR, S_NEG_IGNORED, CMP(average_latency), -1),
    K("ComposeMaxLatency", F_SIGNED, R_CHANGE, B_ERROR, S_NEG_IGNORED, CMP(maximum_latency), -1),
    NUM("ComposeThrottle", F_DEC, R_CHANGE, B_ERROR, CMP(throttle)),
    NUM("ComposeLateness", F_DEC, R_CHANGE, B_ERROR, CMP(lateness)),
    NUM("ComposeZeroDelay", F_DEC, R_CHANGE, B_ERROR, CMP(zero_delay)),
    NUM("ComposeOptimizedBandwidth", F_DEC, R_CHANGE, B_ERROR, CMP(optimized_bandwidth)),
    NUM("ReportPeriod", F_DEC, R_CHANGE, B_ERROR, CMP(report_period)),
    K("BMF:", F_NONE, R_CUSTOM, B_ERROR, S_BMF, 0, -1),
    SKIP("ObjectSkippedRun"), SKIP("ObjectSkippedPeriodicRun"), SKIP("ObjectSkippedPeriodicTasks"),
    K("Index", F_SIGNED, R_CUSTOM, B_ERROR, S_CELL_INDEX, 0, -1),
    K("AvgDelay", F_SIGNED, R_CUSTOM, B_ERROR, S_CELL_VALUE, CELL(average_delay), -1),
    K("MinDelay", F_SIGNED, R_CUSTOM, B_ERROR, S_CELL_VALUE, CELL(minimum_delay), -1),
    K("MaxDelay", F_SIGNED, R_CUSTOM, B_ERROR, S_CELL_VALUE, CELL(maximum_delay), -1),
    K("Underruns", F_SIGNED, R_CUSTOM, B_ERROR, S_CELL_VALUE, CELL(underruns), -1),
    K("DelayAdjust", F_NONE, R_CUSTOM, B_ERROR, S_DELAY_ADJUST, 0, -1),
    K("AddJitter", F_SIGNED, R_CUSTOM, B_ERROR, S_CELL_JITTER, 0, -1),
    K("GetJitter", F_SIGNED, R_CUSTOM, B_ERROR, S_CELL_JITTER, 0, -1),
};

#define LOC(f) offsetof(MediaFrameworkManagerComposeCellLocation, f)
const KeyDef kPaneLocation[] = {
    K("Index", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_INDEX, 0, -1),
    K("ComposeSurfaceWidth", F_DEC, R_CUSTOM, B_IGNORE, S_SURFACE_SIZE, 0, -1),
    K("ComposeSurfaceHeight", F_DEC, R_CUSTOM, B_IGNORE, S_SURFACE_SIZE, 1, -1),
    K("PaneWindowX", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(window_x), -1),
    K("PaneWindowY", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(window_y), -1),
    K("PaneWindowWidth", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(window_width), -1),
    K("PaneWindowHeight", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(window_height), -1),
    K("PaneSurfaceX", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(surface_x), -1),
    K("PaneSurfaceY", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(surface_y), -1),
    K("PaneSurfaceWidth", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(surface_width), -1),
    K("PaneSurfaceHeight", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(surface_height), -1),
    K("PaneSourceWidth", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(source_width), -1),
    K("PaneSourceHeight", F_SIGNED, R_CUSTOM, B_IGNORE, S_LOCATION_VALUE, LOC(source_height), -1),
    K("Blanked", F_NONE, R_CUSTOM, B_IGNORE, S_BLANKED, 0, -1),
};

#define TXT(f) offsetof(MediaFrameworkManagerComposeCellText, f)
const KeyDef kPaneText[] = {
    K("PaneIndex", F_SIGNED, R_CUSTOM, B_IGNORE, S_TEXT_INDEX, 0, -1),
    K("PaneTextLength", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(text_length), -1),
    K("PaneTextWidth", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(text_width), -1),
    K("PaneTextHeight", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(text_height), -1),
    K("PaneWidth", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(pane_width), -1),
    K("PaneHeight", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(pane_height), -1),
    K("PaneTextLines", F_NONE, R_CUSTOM, B_IGNORE, S_TEXT_LINES, 0, -1),
};

#define REP(f) offsetof(MediaFrameworkObjectReports, f)
const KeyDef kRfc2833[] = {
    NUM("Event", F_DEC, R_SET, B_IGNORE, REP(rfc2833_event)),
    NUM("Volume", F_DEC, R_SET, B_IGNORE, REP(rfc2833_volume)),
    NUM("Duration", F_DEC, R_SET, B_IGNORE, REP(rfc2833_duration)),
    NUM("Timestamp", F_DEC, R_SET, B_IGNORE, REP(rfc2833_timestamp)),
};
const KeyDef kDtmf[] = {NUM("Event", F_DEC, R_SET, B_IGNORE, REP(dtmf_event))};
// present: which parse-state field.
const KeyDef kLossMask[] = {
    K("Ssrc", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 0, -1),
    K("BaseSeq", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 1, -1),
    K("Mask", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 2, -1),
};
const KeyDef kFrame[] = {
    K("Ssrc", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 0, -1),
    K("Seq", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 1, -1),
    K("Timestamp", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 2, -1),
};
const KeyDef kLost[] = {
    K("ssrc", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 0, -1),
    K("nack_seqs", F_NONE, R_CUSTOM, B_IGNORE, S_LOST_SEQS, 0, -1),
};
#define USE(f) offsetof(MediaFrameworkManagerDecoderUsageReport, f)
const KeyDef kUsage[] = {
    NUM("Bitrate", F_DEC, R_SET, B_IGNORE, USE(bitrate)),
    NUM("Width", F_DEC, R_SET, B_IGNORE, USE(width)),
    NUM("Height", F_DEC, R_SET, B_IGNORE, USE(height)),
    NUM("NumConsumers", F_DEC, R_SET, B_IGNORE, USE(consumers)),
};
#define PEER(f) offsetof(MediaFrameworkManagerDecoderPeer, f)
// present: which warning.
const KeyDef kPeer[] = {
    K("SlavePeer", F_NONE, R_CUSTOM, B_IGNORE, S_PEER_START, 0, -1),
    K("TimeSinceLastReportMs", F_SIGNED, R_CUSTOM, B_IGNORE, S_PEER_FIELD, PEER(time_since_last_report_ms), 0),
    K("ConsumingStream", F_DEC, R_CUSTOM, B_IGNORE, S_PEER_BOOL, PEER(consuming_stream), 0),
    K("InSync", F_DEC, R_CUSTOM, B_IGNORE, S_PEER_BOOL, PEER(in_sync), 1),
    K("MediaControlFeatureFlagsLocalIdeal", F_HEX, R_CUSTOM, B_IGNORE, S_PEER_FIELD,
      PEER(media_control_feature_flags_local_ideal), 1),
    K("LpuFlags", F_HEX, R_CUSTOM, B_IGNORE, S_PEER_FIELD, PEER(lpu_flags), 2),
    K("LpuNumPanes", F_DEC, R_CUSTOM, B_IGNORE, S_PEER_FIELD, PEER(lpu_pane_count), 3),
    K("UsageHintBitrate", F_DEC, R_CUSTOM, B_IGNORE, S_PEER_FIELD, PEER(usage_hint_bitrate), 4),
    K("UsageHintSize", F_NONE, R_CUSTOM, B_IGNORE, S_PEER_SIZE, 0, -1),
};
#define MUX(f) offsetof(MediaFrameworkManagerRtpMuxerReport, f)
#define SUB(f) offsetof(MediaFrameworkManagerRtpMuxerSubstream, f)
const KeyDef kMuxer[] = {
    NUM("ReportPeriod", F_DEC, R_SET, B_IGNORE, MUX(report_period)),
    NUM("ReportCount", F_DEC, R_SET, B_IGNORE, MUX(report_count)),
    NUM("OutOfOrderPacketsSent", F_DEC, R_SET, B_IGNORE, MUX(out_of_order_packets_sent)),
    K("Ssrc", F_HEX, R_CUSTOM, B_IGNORE, S_MUX_SSRC, 0, -1),
    K("Active", F_NONE, R_CUSTOM, B_IGNORE, S_MUX_ACTIVE, 0, -1),
    K("MsSinceLastPktReceived", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(ms_since_last_packet_received), -1),
    K("RtpSeqReceived", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(rtp_sequence_received), -1),
    K("RtpTimestampReceived", F_HEX, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(rtp_timestamp_received), -1),
    K("PacketsReceived", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(packets_received), -1),
    K("RtpSeqSent", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(rtp_sequence_sent), -1),
    K("RtpTimestampSent", F_HEX, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(rtp_timestamp_sent), -1),
    K("RtpTimestampFrequency", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(rtp_timestamp_frequency), -1),
    K("PacketsSent", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(packets_sent), -1),
    K("PacketsSentTimedOut", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(packets_sent_timed_out), -1),
    K("OctetsSent", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(octets_sent), -1),
    K("FramesSent", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(frames_sent), -1),
    K("LargestPacketSent", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(largest_packet_sent), -1),
    K("MeanDelayMs", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(mean_delay_ms), -1),
    K("TxPacingDelay", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(tx_pacing_delay), -1),
    K("SrtpROC", F_DEC, R_CUSTOM, B_IGNORE, S_MUX_FIELD, SUB(srtp_roc), -1),
};
#define SP(f) offsetof(MediaFrameworkManagerSyncPipeReport, f)
const KeyDef kSyncPipe[] = {
    NUM("ReportCount", F_DEC, R_SET, B_IGNORE, SP(report_count)),
    NUM("PipeWriteError", F_DEC, R_SET, B_IGNORE, SP(pipe_write_errors)),
    NUM("AudioFifoAvgFullness", F_DEC, R_SET, B_IGNORE, SP(audio_fifo_average_fullness)),
    NUM("VideoFifoAvgFullness", F_DEC, R_SET, B_IGNORE, SP(video_fifo_average_fullness)),
    NUM("SurfacesAdded", F_DEC, R_SET, B_IGNORE, SP(surfaces_added)),
    NUM("SurfacesSent", F_DEC, R_SET, B_IGNORE, SP(surfaces_sent)),
    NUM("SurfacesDropped", F_DEC, R_SET, B_IGNORE, SP(surfaces_dropped)),
    NUM("SurfaceSsrc", F_HEX, R_SET, B_IGNORE, SP(surface_ssrc)),
    NUM("ReportWidth", F_DEC, R_SET, B_IGNORE, SP(report_width)),
    NUM("ReportHeight", F_DEC, R_SET, B_IGNORE, SP(report_height)),
    NUM("FramePeriod", F_DEC, R_SET, B_IGNORE, SP(frame_period)),
    NUM("VideoBytesSent", F_DEC, R_SET, B_IGNORE, SP(video_bytes_sent)),
    NUM("AudioTime", F_DEC, R_SET, B_IGNORE, SP(audio_time)),
    NUM("AudioBytesSent", F_DEC, R_SET, B_IGNORE, SP(audio_bytes_sent)),
    NUM("AudioFramesDropped", F_DEC, R_SET, B_IGNORE, SP(audio_frames_dropped)),
};
const KeyDef kAudioStreamer[] = {NUM("BlobHandle", F_DEC64, R_SET, B_ERROR, REP(audio_streamer_blob))};
#define RDR(f) offsetof(MediaFrameworkManagerRDPReceiverReport, f)
const KeyDef kRdpReceiver[] = {
    K("ReceiverOk", F_NONE, R_CUSTOM, B_ERROR, S_RDP_OK, 0, -1),
    NUM("ReportPeriod", F_SIGNED, R_SET, B_ERROR, RDR(report_period)),
    NUM("PduErrors", F_SIGNED, R_SET, B_ERROR, RDR(pdu_errors)),
    NUM("FramesOutput", F_SIGNED, R_SET, B_ERROR, RDR(frames_output)),
    NUM("UniqueFramesOutput", F_SIGNED, R_SET, B_ERROR, RDR(unique_frames_output)),
    NUM("FrameOutputSkippedNoOutput", F_SIGNED, R_SET, B_ERROR, RDR(frame_output_skipped_no_output)),
    NUM("OutputWidth", F_SIGNED, R_SET, B_ERROR, RDR(output_width)),
    NUM("OutputHeight", F_SIGNED, R_SET, B_ERROR, RDR(output_height)),
    NUM("CanvasWidth", F_SIGNED, R_SET, B_ERROR, RDR(canvas_width)),
    NUM("CanvasHeight", F_SIGNED, R_SET, B_ERROR, RDR(canvas_height)),
    NUM("CanvasBitsPerPixel", F_SIGNED, R_SET, B_ERROR, RDR(canvas_bits_per_pixel)),
    NUM("CropX", F_SIGNED, R_SET, B_ERROR, RDR(crop_x)),
    NUM("CropY", F_SIGNED, R_SET, B_ERROR, RDR(crop_y)),
    NUM("CropW", F_SIGNED, R_SET, B_ERROR, RDR(crop_width)),
    NUM("CropH", F_SIGNED, R_SET, B_ERROR, RDR(crop_height)),
    NUM("FastPathBytes", F_DEC64, R_SET, B_ERROR, RDR(fast_path_bytes)),
    NUM("PixelsUpdated", F_DEC64, R_SET, B_ERROR, RDR(pixels_updated)),
};
#define RDE(f) offsetof(MediaFrameworkManagerRDPEncoderReport, f)
const KeyDef kRdpEncoder[] = {
    NUM("ReportPeriod", F_SIGNED, R_SET, B_ERROR, RDE(report_period)),
    NUM("FramesIn", F_SIGNED, R_SET, B_ERROR, RDE(frames_in)),
    NUM("FramesSkippedBusy", F_SIGNED, R_SET, B_ERROR, RDE(frames_skipped_busy)),
    NUM("FramesEncoded", F_SIGNED, R_SET, B_ERROR, RDE(frames_encoded)),
    NUM("VideoBytesRaw", F_SIGNED, R_SET, B_ERROR, RDE(video_bytes_raw)),
    NUM("VideoBytesCompressed", F_SIGNED, R_SET, B_ERROR, RDE(video_bytes_compressed)),
    NUM("BulkBytesRaw", F_SIGNED, R_SET, B_ERROR, RDE(bulk_bytes_raw)),
    NUM("BulkBytesCompressed", F_SIGNED, R_SET, B_ERROR, RDE(bulk_bytes_compressed)),
    NUM("PDUsSent", F_SIGNED, R_SET, B_ERROR, RDE(pdus_sent)),
    NUM("PDUBytesSent", F_SIGNED, R_SET, B_ERROR, RDE(pdu_bytes_sent)),
    NUM("OutputWidth", F_SIGNED, R_SET, B_ERROR, RDE(output_width)),
    NUM("OutputHeight", F_SIGNED, R_SET, B_ERROR, RDE(output_height)),
};
const KeyDef kWbMixer[] = {K("Clients", F_DEC, R_CHECK, B_IGNORE, S_NONE, 0, -1)};
#define WBD(f) offsetof(MediaFrameworkManagerWhiteboardDecoderReport, f)
const KeyDef kWbDecoder[] = {
    NUM("ReportPeriod", F_DEC, R_SET, B_IGNORE, WBD(report_period)),
    NUM("PacketsReceived", F_DEC, R_SET, B_IGNORE, WBD(packets_received)),
    NUM("PacketsDropped", F_DEC, R_SET, B_IGNORE, WBD(packets_dropped)),
    NUM("OctetsReceived", F_DEC, R_SET, B_IGNORE, WBD(octets_received)),
};
#define WBE(f) offsetof(MediaFrameworkManagerWhiteboardEncoderReport, f)
const KeyDef kWbEncoder[] = {
    NUM("ReportPeriod", F_DEC, R_SET, B_IGNORE, WBE(report_period)),
    NUM("PacketsSent", F_DEC, R_SET, B_IGNORE, WBE(packets_sent)),
    NUM("OctetsSent", F_DEC, R_SET, B_IGNORE, WBE(octets_sent)),
};
#define TE(f) offsetof(MediaFrameworkManagerTulnEncoderReport, f)
const KeyDef kTulnEncoder[] = {
    NUM("ReportPeriod", F_DEC, R_SET, B_ERROR, TE(report_period)),
    NUM("ReceivedPackets", F_DEC, R_SET, B_ERROR, TE(received_packets)),
    NUM("DroppedPackets", F_DEC, R_SET, B_ERROR, TE(dropped_packets)),
    NUM("ProcessedPackets", F_DEC, R_SET, B_ERROR, TE(processed_packets)),
    NUM("CreatedFecPackets", F_DEC, R_SET, B_ERROR, TE(created_fec_packets)),
    NUM("CreatedRtxPackets", F_DEC, R_SET, B_ERROR, TE(created_rtx_packets)),
    NUM("RepeatNackPackets", F_DEC, R_SET, B_ERROR, TE(repeat_nack_packets)),
    NUM("FailNackPackets", F_DEC, R_SET, B_ERROR, TE(failed_nack_packets)),
    NUM("RtxMaxLateness", F_DEC, R_SET, B_ERROR, TE(rtx_max_lateness)),
    NUM("WqosBandwidthSentMedia", F_DEC, R_SET, B_ERROR, TE(wqos_bandwidth_sent_media)),
    NUM("WqosBandwidthSentFec", F_DEC, R_SET, B_ERROR, TE(wqos_bandwidth_sent_fec)),
    NUM("RtpBandwidthSentMedia", F_DEC, R_SET, B_ERROR, TE(rtp_bandwidth_sent_media)),
    NUM("RtpBandwidthSentFec", F_DEC, R_SET, B_ERROR, TE(rtp_bandwidth_sent_fec)),
    NUM("RtpBandwidthSentRtx", F_DEC, R_SET, B_ERROR, TE(rtp_bandwidth_sent_rtx)),
    K("PacketIndex", F_DEC, R_SET, B_ERROR, S_NONE, TE(packet_index), TE(packet_index_present)),
};
#define TD(f) offsetof(MediaFrameworkManagerTulnDecoderReport, f)
const KeyDef kTulnDecoder[] = {
    NUM("ReportPeriod", F_DEC, R_SET, B_ERROR, TD(report_period)),
    NUM("ReceivedPackets", F_DEC, R_SET, B_ERROR, TD(received_packets)),
    NUM("DroppedPackets", F_DEC, R_SET, B_ERROR, TD(dropped_packets)),
    NUM("RecoveredPackets", F_DEC, R_SET, B_ERROR, TD(recovered_packets)),
    NUM("ProcessedMediaPackets", F_DEC, R_SET, B_ERROR, TD(processed_media_packets)),
    NUM("ProcessedFecPackets", F_DEC, R_SET, B_ERROR, TD(processed_fec_packets)),
    NUM("ProcessedRtxPackets", F_DEC, R_SET, B_ERROR, TD(processed_rtx_packets)),
    NUM("RtpBandwidthReceivedMedia", F_DEC, R_SET, B_ERROR, TD(rtp_bandwidth_received_media)),
    NUM("RtpBandwidthReceivedFec", F_DEC, R_SET, B_ERROR, TD(rtp_bandwidth_received_fec)),
    NUM("RtpBandwidthReceivedRtx", F_DEC, R_SET, B_ERROR, TD(rtp_bandwidth_received_rtx)),
    SKIP("ProcessedTulnRtpPackets"), SKIP("LostTulnRtpPacketsThisHop"), SKIP("LostTulnMediaPacketsThisHop"),
};
#define CR(f) offsetof(MediaFrameworkManagerCommonReceiverReport, f)
const KeyDef kCommon[] = {
    NUM("counterssrc", F_HEX, R_SET, B_ERROR, CR(counter_ssrc)),
    NUM("lastseqnumber", F_DEC, R_SET, B_ERROR, CR(last_sequence_number)),
    NUM("rollovercounter", F_DEC, R_SET, B_ERROR, CR(rollover_counter)),
};

enum Unknown : uint8_t { U_MESSAGE, U_SKIP_COUNTED, U_COUNTED, U_SKIP };

struct ReportDef
{
    const char* name;
    uint8_t length;
    uint8_t unknown;
    const KeyDef* keys;
    uint8_t key_count;
    const char* unknown_message;
};

#define RD(n, u, k, m) {n, uint8_t(sizeof(n) - 1), u, k, uint8_t(sizeof(k) / sizeof(k[0])), m}
#define UNHANDLED(n) "unhandled " n " token \"%*.*s\""
// Indexed by Report.
const ReportDef kReports[] = {
    {"", 0, U_MESSAGE, nullptr, 0, nullptr},
    RD("Fir", U_MESSAGE, kFir, UNHANDLED("Fir")),
    RD("Profile", U_MESSAGE, kProfile, UNHANDLED("Profile")),
    RD("EncoderReport", U_SKIP_COUNTED, kEncoder, nullptr),
    RD("DecoderReport", U_SKIP_COUNTED, kDecoder, nullptr),
    RD("MixerReport", U_MESSAGE, kMixer, UNHANDLED("MixerReport")),
    RD("MixerInputStatusReport", U_MESSAGE, kMixerInput, UNHANDLED("MixerInputStatusReport")),
    RD("MixerLoudestSpeaker", U_MESSAGE, kLoudest, UNHANDLED("MixerLoudestSpeaker")),
    RD("ComposeReport", U_MESSAGE, kCompose, UNHANDLED("ComposeReport")),
    RD("ComposePaneLocationReport", U_MESSAGE, kPaneLocation, UNHANDLED("ComposePaneLocationReport")),
    RD("ComposePaneTextReport", U_MESSAGE, kPaneText, UNHANDLED("ComposePaneTextReport")),
    RD("DecoderRFC2833", U_MESSAGE, kRfc2833, UNHANDLED("DecoderRfc2833")),
    RD("DecoderDTMFDetected", U_COUNTED, kDtmf, nullptr),
    RD("DecoderLossMask", U_MESSAGE, kLossMask, UNHANDLED("DecoderLossMask")),
    RD("DecoderFrameReport", U_MESSAGE, kFrame, UNHANDLED("DecoderFrameReport")),
    RD("lost_packets_report", U_MESSAGE, kLost, UNHANDLED("LostPacketsReport")),
    RD("DecoderUsageInfoReport", U_MESSAGE, kUsage, UNHANDLED("DecoderUsageInfoReport")),
    RD("DecoderPeerReport", U_MESSAGE, kPeer, UNHANDLED("DecoderPeerReport")),
    RD("RTPMuxerReport", U_MESSAGE, kMuxer, UNHANDLED("RTPMuxerReport")),
    RD("SyncPipeReport", U_MESSAGE, kSyncPipe, UNHANDLED("SyncPipeReport")),
    RD("AudioStreamerFinishedReport", U_MESSAGE, kAudioStreamer, UNHANDLED("AudioStreamerFinishedReport")),
    RD("RDPReceiverReport", U_MESSAGE, kRdpReceiver, UNHANDLED("RDPReceiverReport")),
    RD("RDPVideoEncoderReport", U_MESSAGE, kRdpEncoder, UNHANDLED("RDPVideoEncoderReport")),
    RD("WhiteboardMixerReport", U_MESSAGE, kWbMixer, UNHANDLED("WhiteboardMixerReport")),
    RD("WhiteboardDecoderReport", U_MESSAGE, kWbDecoder, UNHANDLED("WhiteboardDecoderReport")),
    RD("WhiteboardEncoderReport", U_MESSAGE, kWbEncoder, UNHANDLED("WhiteboardEncoderReport")),
    RD("TulnEncoderReport", U_MESSAGE, kTulnEncoder, UNHANDLED("TulnEncoderReport")),
    RD("TulnDecoderReport", U_SKIP_COUNTED, kTulnDecoder, nullptr),
    RD("common_receiver_report", U_SKIP, kCommon, nullptr),
};
constexpr uint32_t kReportCount = sizeof(kReports) / sizeof(kReports[0]);

enum Mode : uint8_t { M_NAME, M_KEYS, M_VALUE, M_SKIP, M_MULTI };

} // namespace

// One status text's parse; lives on the framework thread's stack.
struct MediaFrameworkObjectStatusParseState
{
    MediaFrameworkObjectImplementation* object;
    bool queue;
    bool print;
    bool decoder_report_seen;
    bool loss_mask_seen;
    uint32_t loss[3];
    bool frame_seen;
    uint32_t frame[3];
    bool lost_seen;
    uint32_t lost_ssrc;
    uint32_t lost_count;
    uint32_t lost_sequences[8];
    uint32_t state;
    int32_t mixer_index;
    int32_t cell_index;
    int32_t location_index;
    int32_t text_index;
    int32_t input_index;
    bool peer_seen;
    TextBuffer<char> sender_features;
    TextBuffer<char> receiver_features;
    MediaFrameworkManagerMixerReport collected_mixer;
    MediaFrameworkManagerMixerInputStatus collected_input;
    uint32_t unknown_tokens;
    // Where the machine is.
    uint8_t mode;
    uint8_t report;
    uint8_t key;
    uint8_t step;
    bool line_started;
    // Values of a compose report without a compose state go here and are dropped.
    MediaFrameworkManagerComposeReport scratch_compose;
    bool scratch_pending;

    explicit MediaFrameworkObjectStatusParseState(MediaFrameworkObjectImplementation* o)
        : object(o),
          queue(false),
          print(false),
          decoder_report_seen(false),
          loss_mask_seen(false),
          loss{},
          frame_seen(false),
          frame{},
          lost_seen(false),
          lost_ssrc(0),
          lost_count(0),
          lost_sequences{},
          state(0),
          mixer_index(-1),
          cell_index(-1),
          location_index(-1),
          text_index(-1),
          input_index(-1),
          peer_seen(false),
          sender_features(o->m_reports.sender.media_control_features,
                          sizeof(o->m_reports.sender.media_control_features)),
          receiver_features(o->m_reports.receiver.media_control_features,
                            sizeof(o->m_reports.receiver.media_control_features)),
          collected_mixer{},
          collected_input{},
          unknown_tokens(0),
          mode(M_NAME),
          report(RP_NONE),
          key(0),
          step(0),
          line_started(false),
          scratch_compose{},
          scratch_pending(false)
    {
    }
};

namespace {

using PS = MediaFrameworkObjectStatusParseState;

LoggingInterface* log_of()
{
    return media_framework_manager_logger();
}

uint32_t state_number(const PS& ps)
{
    return (uint32_t(ps.mode) << 16) | (uint32_t(ps.report) << 8) | ps.key;
}

bool same_word(const char* w, uint32_t n, const char* name, uint32_t length)
{
    return n == length && zq_string_compare_case_insensitive(w, n, name, length) == 0;
}

void parse_error(PS& ps, const char* w, uint32_t n)
{
    if (LoggingInterface* log = log_of())
        log->messageInfo("unexpected media framework status token \"%*.*s\" in state %u for %L64u", int(n), int(n), w,
                         state_number(ps), ps.object->m_handle);
    ps.mode = M_NAME;
    ps.report = RP_NONE;
    ps.key = 0;
    ps.print = true;
}

void to_keys(PS& ps)
{
    ps.mode = M_KEYS;
    ps.step = 0;
}

void skip_line(PS& ps)
{
    ps.mode = M_SKIP;
}

// Numbers of every form; false when the word is not one.
bool parse_u32(uint8_t form, const char* w, uint32_t n, uint32_t* out)
{
    if (n == 0)
        return false;
    switch (form) {
    case F_DEC:
        return parseToUnsigned(out, w, n, 10);
    case F_HEX:
        return parseToUnsigned(out, w, n, 16);
    case F_FIX1:
        return parseToUnsignedFixedPoint(out, w, n, 1);
    case F_FIX2:
        return parseToUnsignedFixedPoint(out, w, n, 2);
    case F_DEC8: {
        uint8_t v = 0;
        if (!parseToUnsigned(&v, w, n, 10))
            return false;
        *out = v;
        return true;
    }
    default:
        return false;
    }
}

bool parse_i32(const char* w, uint32_t n, int32_t* out)
{
    if (n == 0)
        return false;
    if (n == 1 && w[0] == '-') {
        *out = 0;
        return true;
    }
    return parseToSigned(out, w, n);
}

bool parse_i64(const char* w, uint32_t n, int64_t* out)
{
    if (n == 0)
        return false;
    if (n == 1 && w[0] == '-') {
        *out = 0;
        return true;
    }
    return parseToSigned(out, w, n);
}

bool parse_u64(uint8_t form, const char* w, uint32_t n, uint64_t* out)
{
    return n != 0 && parseToUnsigned(out, w, n, form == F_HEX64 ? 16 : 10);
}

uint8_t* report_base(PS& ps, bool** pending)
{
    MediaFrameworkObjectReports& r = ps.object->m_reports;
    switch (ps.report) {
    case RP_FIR:
        *pending = &r.fir_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_ENCODER:
        *pending = &r.sender_pending;
        return reinterpret_cast<uint8_t*>(&r.sender);
    case RP_DECODER:
        *pending = &r.receiver_pending;
        return reinterpret_cast<uint8_t*>(&r.receiver);
    case RP_COMPOSE:
        if (MediaFrameworkObjectComposeState* c = ps.object->m_compose_state) {
            *pending = &c->m_report_pending;
            return reinterpret_cast<uint8_t*>(c->m_report);
        }
        *pending = &ps.scratch_pending;
        return reinterpret_cast<uint8_t*>(&ps.scratch_compose);
    case RP_RFC2833:
        *pending = &r.rfc2833_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_DTMF:
        *pending = &r.dtmf_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_USAGE:
        *pending = &r.decoder_usage_pending;
        return reinterpret_cast<uint8_t*>(&r.decoder_usage);
    case RP_MUXER:
        *pending = &r.rtp_muxer_pending;
        return reinterpret_cast<uint8_t*>(&r.rtp_muxer);
    case RP_SYNC_PIPE:
        *pending = &r.sync_pipe_pending;
        return reinterpret_cast<uint8_t*>(&r.sync_pipe);
    case RP_AUDIO_STREAMER:
        *pending = &r.audio_streamer_pending;
        return reinterpret_cast<uint8_t*>(&r);
    case RP_RDP_RECEIVER:
        *pending = &r.rdp_receiver_pending;
        return reinterpret_cast<uint8_t*>(&r.rdp_receiver);
    case RP_RDP_ENCODER:
        *pending = &r.rdp_encoder_pending;
        return reinterpret_cast<uint8_t*>(&r.rdp_encoder);
    case RP_WB_DECODER:
        *pending = &r.whiteboard_decoder_pending;
        return reinterpret_cast<uint8_t*>(&r.whiteboard_decoder);
    case RP_WB_ENCODER:
        *pending = &r.whiteboard_encoder_pending;
        return reinterpret_cast<uint8_t*>(&r.whiteboard_encoder);
    case RP_TULN_ENCODER:
        *pending = &r.tuln_encoder_pending;
        return reinterpret_cast<uint8_t*>(&r.tuln_encoder);
    case RP_TULN_DECODER:
        *pending = &r.tuln_decoder_pending;
        return reinterpret_cast<uint8_t*>(&r.tuln_decoder);
    case RP_COMMON:
        *pending = &r.common_receiver_pending;
        return reinterpret_cast<uint8_t*>(&r.common_receiver);
    default:
        *pending = &ps.scratch_pending;  // checked values that only queue the proxy
        return nullptr;
    }
}

void mark(PS& ps, bool* pending)
{
    *pending = true;
    ps.queue = true;
}

bool is_signed(uint8_t form)
{
    return form == F_SIGNED;
}

void log_negative(PS& ps, int32_t v)
{
    LoggingInterface* log = log_of();
    if (log == nullptr)
        return;
    if (ps.report == RP_ENCODER)
        log->messageInfo("MediaFrameworkObject EncoderReport latency %d for %L64u (state %u)", v, ps.object->m_handle,
                         state_number(ps));
    else if (ps.report == RP_DECODER)
        log->messageInfo("MediaFrameworkObject DecoderReport value %d for %L64u (state %u)", v, ps.object->m_handle,
                         state_number(ps));
}

// A number under one of the common rules; false when the word is not a number.
bool store_number(PS& ps, const KeyDef& k, const char* w, uint32_t n)
{
    bool* pending = nullptr;
    uint8_t* base = report_base(ps, &pending);
    if (k.form == F_DEC64 || k.form == F_HEX64 || k.form == F_SIGNED64) {
        uint64_t v = 0;
        if (k.form == F_SIGNED64) {
            int64_t s = 0;
            if (!parse_i64(w, n, &s))
                return false;
            v = uint64_t(s);
        } else if (!parse_u64(k.form, w, n, &v)) {
            return false;
        }
        if (base != nullptr)
            memcpy(base + k.offset, &v, sizeof(v));
        mark(ps, pending);
        return true;
    }
    uint32_t v = 0;
    if (is_signed(k.form)) {
        int32_t s = 0;
        if (!parse_i32(w, n, &s))
            return false;
        v = uint32_t(s);
    } else if (!parse_u32(k.form, w, n, &v)) {
        return false;
    }
    if (k.rule == R_CHECK || base == nullptr) {
        mark(ps, pending);
        return true;
    }
    const bool negative = is_signed(k.form) && int32_t(v) < 0;
    if (k.form == F_DEC8) {
        const uint8_t b = uint8_t(v);
        memcpy(base + k.offset, &b, 1);
    } else {
        uint32_t field = 0;
        memcpy(&field, base + k.offset, sizeof(field));
        bool changed = true;
        switch (k.rule) {
        case R_SET:
            field = v;
            break;
        case R_SUM:
            field += v;
            break;
        case R_SUMNZ:
            if (negative) {
                log_negative(ps, int32_t(v));
                return true;
            }
            changed = v != 0;
            field += v;
            break;
        case R_CHANGE:
            if (negative && k.special == S_NEG_IGNORED) {
                log_negative(ps, int32_t(v));
                return true;
            }
            changed = field != v;
            field = v;
            break;
        case R_MAX:
            changed = v > field;
            if (changed)
                field = v;
            break;
        default:
            break;
        }
        memcpy(base + k.offset, &field, sizeof(field));
        if (!changed)
            return true;
    }
    if (k.present >= 0)
        base[k.present] = 1;
    mark(ps, pending);
    return true;
}

const KeyDef* find_key(uint8_t report, const char* w, uint32_t n, uint8_t* index)
{
    const ReportDef& r = kReports[report];
    for (uint8_t i = 0; i < r.key_count; i++)
        if (same_word(w, n, r.keys[i].name, r.keys[i].length)) {
            *index = i;
            return &r.keys[i];
        }
    return nullptr;
}

void start_report(PS& ps, uint8_t report)
{
    MediaFrameworkObjectReports& r = ps.object->m_reports;
    ps.report = report;
    to_keys(ps);
    switch (report) {
    case RP_PROFILE:
        media_framework_manager_diagnostics.profile_reports++;
        break;
    case RP_ENCODER: {
        media_framework_manager_diagnostics.encoder_reports++;
        ZqRealTime now;
        ZqRealTime::generate(now);
        now.getTimestampNTP(r.sender.ntp_high, r.sender.ntp_low);
        break;
    }
    case RP_DECODER:
        media_framework_manager_diagnostics.decoder_reports++;
        ps.decoder_report_seen = true;
        break;
    case RP_MIXER_INPUT:
        if (ps.object->m_mixer_input_updated != nullptr)
            memset(ps.object->m_mixer_input_updated, 0, ps.object->m_mixer_input_count);
        break;
    case RP_LOSS_MASK:
        ps.loss_mask_seen = true;
        memset(ps.loss, 0, sizeof(ps.loss));
        break;
    case RP_FRAME:
        ps.frame_seen = true;
        memset(ps.frame, 0, sizeof(ps.frame));
        break;
    case RP_LOST:
        ps.lost_seen = true;
        ps.lost_ssrc = 0;
        ps.lost_count = 0;
        break;
    case RP_PEER:
        for (MediaFrameworkManagerDecoderPeer& p : r.decoder_peers.peers)
            media_framework_decoder_peer_reset(&p);
        r.decoder_peers.peer_count = 0;
        ps.peer_seen = true;
        break;
    case RP_MUXER:
        r.rtp_muxer.substream_count = 0;
        break;
    default:
        break;
    }
}

void report_name(PS& ps, const char* w, uint32_t n)
{
    for (uint32_t i = 1; i < kReportCount; i++)
        if (same_word(w, n, kReports[i].name, kReports[i].length)) {
            start_report(ps, uint8_t(i));
            return;
        }
    ps.unknown_tokens++;
    parse_error(ps, w, n);
}

void unknown_key(PS& ps, const char* w, uint32_t n)
{
    const ReportDef& r = kReports[ps.report];
    if (r.unknown != U_SKIP)
        ps.unknown_tokens++;
    switch (r.unknown) {
    case U_MESSAGE:
        if (LoggingInterface* log = log_of())
            log->messageInfo(r.unknown_message, int(n), int(n), w);
        break;
    case U_COUNTED:
        break;
    default:
        skip_line(ps);
        break;
    }
}

// Mixer entries close into the mixer slot state of the same index.
void close_mixer_entry(PS& ps)
{
    if (ps.mixer_index == -1)
        return;
    MediaFrameworkMixerSlotStateImplementation* s = media_framework_manager_resolve_mixer_slot_state_index(ps.mixer_index);
    if (s == nullptr)
        return;
    const MediaFrameworkManagerMixerReport& a = s->m_report;
    const MediaFrameworkManagerMixerReport& b = ps.collected_mixer;
    const bool same = a.average_delay == b.average_delay && a.minimum_delay == b.minimum_delay &&
                      a.maximum_delay == b.maximum_delay && a.underruns == b.underruns &&
                      a.delay_adjustments_up == b.delay_adjustments_up &&
                      a.delay_adjustments_down == b.delay_adjustments_down && strcmp(a.rfifo, b.rfifo) == 0;
    if (same)
        return;
    s->m_report = b;
    s->m_report_pending = true;
    if (s->m_pending_link.getList() == nullptr && media_framework_manager_mixer_slot_state_pending_list != nullptr)
        s->m_pending_link.addToEnd(media_framework_manager_mixer_slot_state_pending_list);
    ps.queue = true;
}

void offer_input_status(PS& ps, int32_t index, const MediaFrameworkManagerMixerInputStatus& status)
{
    if (index == -1)
        return;
    MediaFrameworkMixerSlotStateImplementation* s = media_framework_manager_resolve_mixer_slot_state_index(index);
    if (s == nullptr)
        return;
    const MediaFrameworkManagerMixerInputStatus& a = s->m_input_status;
    if (a.muted == status.muted && a.speaking == status.speaking && a.mixed == status.mixed &&
        a.bad_audio == status.bad_audio)
        return;
    s->m_input_status = status;
    s->m_input_status_pending = true;
    if (s->m_pending_link.getList() == nullptr && media_framework_manager_mixer_slot_state_pending_list != nullptr)
        s->m_pending_link.addToEnd(media_framework_manager_mixer_slot_state_pending_list);
    ps.queue = true;
}

MediaFrameworkManagerMixerReport* current_mixer_entry(PS& ps)
{
    MediaFrameworkObjectImplementation* o = ps.object;
    if (o->m_mixer_reports == nullptr || ps.mixer_index < 0 || uint32_t(ps.mixer_index) >= o->m_mixer_report_count)
        return nullptr;
    return &o->m_mixer_reports[ps.mixer_index];
}

MediaFrameworkManagerComposeCellReport* current_cell(PS& ps)
{
    MediaFrameworkObjectComposeState* c = ps.object->m_compose_state;
    if (c == nullptr || ps.cell_index < 0 || uint32_t(ps.cell_index) >= c->m_num_cells)
        return nullptr;
    return &c->m_cells[ps.cell_index];
}

void append_word(TextBuffer<char>& t, const char* w, uint32_t n)
{
    if (t.getUsed() > 0)
        t.newText(" ", 1);
    t.newText(w, n);
}

// A key word of the current report.
void on_key(PS& ps, const char* w, uint32_t n)
{
    uint8_t index = 0;
    const KeyDef* k = find_key(ps.report, w, n, &index);
    if (ps.report == RP_COMMON)
        ps.unknown_tokens++;  // every word of this report counts
    if (k == nullptr) {
        unknown_key(ps, w, n);
        return;
    }
    ps.key = index;
    ps.step = 0;
    MediaFrameworkObjectImplementation* o = ps.object;
    switch (k->special) {
    case S_SKIPLINE:
    case S_BMF:
        skip_line(ps);
        return;
    case S_FEATURES:
    case S_RFIFO:
    case S_LOST_SEQS:
        ps.mode = M_MULTI;
        if (k->special == S_RFIFO)
            ps.step = 0;
        return;
    case S_NOTHING:
        return;
    case S_FLAG:
        return;
    case S_INPUT_FLAG:
        if (o->m_mixer_input_status != nullptr && ps.input_index >= 0 &&
            uint32_t(ps.input_index) < o->m_mixer_input_count) {
            reinterpret_cast<bool*>(&o->m_mixer_input_status[ps.input_index])[k->offset] = true;
            if (ps.input_index > o->m_mixer_input_highest)
                o->m_mixer_input_highest = ps.input_index;
            o->m_mixer_input_pending = true;
            ps.queue = true;
        }
        return;
    case S_INPUT_END: {
        ps.collected_input = {};
        if (o->m_mixer_input_status != nullptr) {
            uint32_t limit = o->m_mixer_input_count;
            if (o->m_mixer_input_highest >= 0 && uint32_t(o->m_mixer_input_highest) + 1 < limit)
                limit = uint32_t(o->m_mixer_input_highest) + 1;
            for (uint32_t i = 0; i < limit; i++)
                if (!o->m_mixer_input_updated[i]) {
                    o->m_mixer_input_status[i] = {};
                    offer_input_status(ps, int32_t(i), o->m_mixer_input_status[i]);
                }
        }
        ps.input_index = -1;
        return;
    }
    case S_BLANKED: {
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        if (c != nullptr && ps.location_index >= 0 && uint32_t(ps.location_index) < c->m_num_locations) {
            c->m_locations[ps.location_index].blanked = true;
            c->m_locations[ps.location_index].valid = true;
            c->m_locations_pending = true;
            ps.queue = true;
        }
        return;
    }
    default:
        ps.mode = M_VALUE;
        return;
    }
}

void store_peer_field(PS& ps, const KeyDef& k, const char* w, uint32_t n)
{
    static const char* const kMessages[] = {
        "DecoderPeerReport TimeSince '%*.*s' not parsed",    "DecoderPeerReport FlagsLocalIdeal '%*.*s' not parsed",
        "DecoderPeerReport LpuFlags '%*.*s' not parsed",     "DecoderPeerReport LpuNumPanes '%*.*s' not parsed",
        "DecoderPeerReport UsageHintBitrate '%*.*s' not parsed"};
    MediaFrameworkManagerDecoderPeerReport& r = ps.object->m_reports.decoder_peers;
    uint32_t v = 0;
    bool ok;
    if (k.form == F_SIGNED) {
        int32_t s = 0;
        ok = parse_i32(w, n, &s);
        v = uint32_t(s);
    } else {
        ok = parse_u32(k.form, w, n, &v);
    }
    if (!ok) {
        if (LoggingInterface* log = log_of())
            log->messageWarning(kMessages[k.present], int(n), int(n), w);
        return;
    }
    if (r.peer_count == 0 || r.peer_count > MFM_DECODER_PEERS)
        return;
    memcpy(reinterpret_cast<uint8_t*>(&r.peers[r.peer_count - 1]) + k.offset, &v, sizeof(v));
}

// Three numbers for the at-once reports of the parse state.
uint32_t* at_once_values(PS& ps)
{
    switch (ps.report) {
    case RP_LOSS_MASK:
        return ps.loss;
    case RP_FRAME:
        return ps.frame;
    default:
        return &ps.lost_ssrc;
    }
}

void on_value(PS& ps, const char* w, uint32_t n)
{
    const KeyDef& k = kReports[ps.report].keys[ps.key];
    MediaFrameworkObjectImplementation* o = ps.object;
    MediaFrameworkObjectReports& r = o->m_reports;
    LoggingInterface* log = log_of();
    switch (k.special) {
    case S_NONE:
    case S_NEG_IGNORED: {
        if (ps.report == RP_PROFILE) {
            uint32_t v = 0;
            if (parse_u32(F_FIX2, w, n, &v)) {
                o->m_utilization = v;
                o->m_utilization_valid = true;
                to_keys(ps);
            }
            return;  // a bad value keeps the machine on the value
        }
        if (ps.report == RP_COMPOSE && ps.object->m_compose_state == nullptr) {
            ps.scratch_compose = {};
        }
        if (store_number(ps, k, w, n)) {
            to_keys(ps);
            return;
        }
        if (ps.report == RP_COMPOSE && log != nullptr)
            log->messageInfo("invalid ComposeReport state %u value \"%*.*s\"", state_number(ps), int(n), int(n), w);
        if (k.bad == B_WAIT)
            return;
        if (k.bad == B_IGNORE) {
            to_keys(ps);
            return;
        }
        parse_error(ps, w, n);
        return;
    }
    case S_IGNORE_WORD:
        to_keys(ps);
        return;
    case S_LIPSYNC_NTP: {
        uint64_t v = 0;
        if (!parse_u64(F_HEX64, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        r.sender.ntp_high = uint32_t(v >> 32);
        r.sender.ntp_low = uint32_t(v);
        mark(ps, &r.sender_pending);
        to_keys(ps);
        return;
    }
    case S_LAST_NOISY: {
        uint64_t v = 0;
        if (!parse_u64(F_DEC64, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        const uint64_t now = zq_timer_now();
        if (v < now)
            r.sender.time_since_last_noisy = now - v;
        mark(ps, &r.sender_pending);
        to_keys(ps);
        return;
    }
    case S_ENERGY:
    case S_AGC: {
        bool negative = false;
        uint32_t i = 0;
        while (i < n && (w[i] == '-' || (k.special == S_AGC && w[i] == '+'))) {
            if (w[i] == '-')
                negative = !negative;
            i++;
        }
        uint32_t v = 0;
        if (!parse_u32(F_FIX1, w + i, n - i, &v) || v > 0x7FFFFFFFu) {
            if (k.special == S_ENERGY) {
                to_keys(ps);
                return;
            }
            static const char* const kAgc[] = {"unexpected decoder gain applied value \"%*.*s\"",
                                               "unexpected decoder AGC ASL value \"%*.*s\"",
                                               "unexpected decoder AGC activity factor value \"%*.*s\""};
            if (log != nullptr)
                log->messageInfo(kAgc[k.present], int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        const int32_t s = negative ? -int32_t(v) : int32_t(v);
        uint8_t* base = k.special == S_ENERGY ? reinterpret_cast<uint8_t*>(&r.sender)
                                              : reinterpret_cast<uint8_t*>(&r.receiver);
        memcpy(base + k.offset, &s, sizeof(s));
        mark(ps, k.special == S_ENERGY ? &r.sender_pending : &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_TEXT:
        zq_string_copy(reinterpret_cast<char*>(&r.sender) + k.offset, uint32_t(k.present), w, n);
        mark(ps, &r.sender_pending);
        to_keys(ps);
        return;
    case S_CSRC: {
        uint32_t v = 0;
        if (!parse_u32(F_HEX, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        if (r.receiver.csrc_count < MFM_RECEIVER_REPORT_CSRCS)
            r.receiver.csrcs[r.receiver.csrc_count++] = v;
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_INBAND_FEC: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        if (v < 0) {
            if (log != nullptr)
                log->messageWarning("unexpected InBandFEC... state %u value %d", state_number(ps), v);
        } else {
            memcpy(reinterpret_cast<uint8_t*>(&r.receiver) + k.offset, &v, sizeof(v));
        }
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_CODEC_FRAMES: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        if (v < 0 && log != nullptr)
            log->messageWarning("unexpected CodecFrames... state %u value %d", state_number(ps), v);
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    }
    case S_FLAG_WORD:
        reinterpret_cast<uint8_t*>(&r.receiver)[k.offset] = 1;
        mark(ps, &r.receiver_pending);
        to_keys(ps);
        return;
    case S_DECODED_PAR:
    case S_COMPOSE_PAR: {
        const bool compose = k.special == S_COMPOSE_PAR;
        MediaFrameworkManagerComposeReport* c =
            o->m_compose_state != nullptr ? o->m_compose_state->m_report : &ps.scratch_compose;
        bool* pending = o->m_compose_state != nullptr ? &o->m_compose_state->m_report_pending : &ps.scratch_pending;
        if (ps.step < 2) {
            uint32_t v = 0;
            if (!parse_u32(F_DEC, w, n, &v)) {
                if (compose && log != nullptr)
                    log->messageInfo("invalid ComposeReport state %u value \"%*.*s\"", state_number(ps), int(n),
                                     int(n), w);
                parse_error(ps, w, n);
                return;
            }
            if (!compose) {
                (ps.step == 0 ? r.receiver.decoded_par_numerator : r.receiver.decoded_par_denominator) = v;
                if (ps.step == 1)
                    r.receiver.decoded_par_flag = false;
                mark(ps, &r.receiver_pending);
            } else {
                uint32_t& field = ps.step == 0 ? c->par_numerator : c->par_denominator;
                if (field != v) {
                    field = v;
                    mark(ps, pending);
                }
            }
            ps.step++;
            return;
        }
        // Third word: an optional "*".
        if (n == 1 && w[0] == '*') {
            if (!compose) {
                r.receiver.decoded_par_flag = true;
                mark(ps, &r.receiver_pending);
            } else if (!c->par_flag) {
                c->par_flag = true;
                mark(ps, pending);
            }
            to_keys(ps);
            return;
        }
        if (compose && c->par_flag) {
            c->par_flag = false;
            mark(ps, pending);
        }
        if (n == 1) {
            ps.unknown_tokens++;
            if (compose) {
                if (log != nullptr)
                    log->messageInfo(kReports[ps.report].unknown_message, int(n), int(n), w);
                to_keys(ps);
            } else {
                skip_line(ps);
            }
            return;
        }
        to_keys(ps);
        on_key(ps, w, n);
        return;
    }
    case S_FIXUP: {
        uint32_t v = 0;
        if (!parse_u32(F_DEC, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        r.receiver.rtp_timestamp_fixup[ps.step] = v;
        if (ps.step == 1)
            r.receiver.rtp_timestamp_fixup_present = true;
        mark(ps, &r.receiver_pending);
        if (++ps.step == 3)
            to_keys(ps);
        return;
    }
    case S_DECODER_LINK: {
        if (ps.step == 0) {
            zq_string_copy(r.receiver.decoder_link_name, sizeof(r.receiver.decoder_link_name), w, n);
        } else if (ps.step == 1) {
            uint64_t v = 0;
            if (!parse_u64(F_HEX64, w, n, &v)) {
                parse_error(ps, w, n);
                return;
            }
            r.receiver.decoder_link_id = v;
        } else {
            int32_t v = 0;
            if (!parse_i32(w, n, &v)) {
                parse_error(ps, w, n);
                return;
            }
            r.receiver.decoder_link_value = v;
        }
        mark(ps, &r.receiver_pending);
        if (++ps.step == 3)
            to_keys(ps);
        return;
    }
    case S_PEER_START: {
        MediaFrameworkManagerDecoderPeerReport& p = r.decoder_peers;
        to_keys(ps);
        if (p.peer_count >= MFM_DECODER_PEERS) {
            p.peer_count++;
            if (log != nullptr)
                log->messageWarning("DecoderPeerReport has %u peers, only allow %u", p.peer_count,
                                    uint32_t(MFM_DECODER_PEERS));
            return;
        }
        MediaFrameworkManagerDecoderPeer& e = p.peers[p.peer_count++];
        media_framework_decoder_peer_reset(&e);
        const char* slash = static_cast<const char*>(memchr(w, '/', n));
        if (slash == nullptr)
            return;
        const uint32_t first = uint32_t(slash - w);
        uint64_t a = 0, b = 0;
        if (!parse_u64(F_HEX64, w, first, &a) || !parse_u64(F_HEX64, slash + 1, n - first - 1, &b)) {
            if (log != nullptr)
                log->messageWarning("DecoderPeerReport slave peer '%*.*s' not parsed", int(n), int(n), w);
            return;
        }
        e.id_first = a;
        e.id_second = b;
        return;
    }
    case S_PEER_FIELD:
        store_peer_field(ps, k, w, n);
        to_keys(ps);
        return;
    case S_PEER_BOOL: {
        MediaFrameworkManagerDecoderPeerReport& p = r.decoder_peers;
        uint32_t v = 0;
        to_keys(ps);
        if (!parse_u32(F_DEC, w, n, &v)) {
            if (log != nullptr)
                log->messageWarning(k.present == 0 ? "DecoderPeerReport ConsumingStream '%*.*s' not parsed"
                                                   : "DecoderPeerReport InSync '%*.*s' not parsed",
                                    int(n), int(n), w);
            return;  // the flag keeps its value
        }
        if (p.peer_count == 0 || p.peer_count > MFM_DECODER_PEERS)
            return;
        reinterpret_cast<uint8_t*>(&p.peers[p.peer_count - 1])[k.offset] = v != 0;
        return;
    }
    case S_PEER_SIZE: {
        MediaFrameworkManagerDecoderPeerReport& p = r.decoder_peers;
        to_keys(ps);
        const char* x = static_cast<const char*>(memchr(w, 'x', n));
        uint32_t width = 0, height = 0;
        if (x == nullptr || !parse_u32(F_DEC, w, uint32_t(x - w), &width) ||
            !parse_u32(F_DEC, x + 1, n - uint32_t(x - w) - 1, &height)) {
            if (log != nullptr)
                log->messageWarning("DecoderPeerReport UsageHintSize '%*.*s' not parsed", int(n), int(n), w);
            return;
        }
        if (p.peer_count == 0 || p.peer_count > MFM_DECODER_PEERS)
            return;
        p.peers[p.peer_count - 1].usage_hint_width = width;
        p.peers[p.peer_count - 1].usage_hint_height = height;
        return;
    }
    case S_MUX_SSRC: {
        MediaFrameworkManagerRtpMuxerReport& m = r.rtp_muxer;
        uint32_t v = 0;
        to_keys(ps);
        if (!parse_u32(F_HEX, w, n, &v))
            return;
        if (m.substream_count < MFM_RTP_MUXER_SUBSTREAMS) {
            m.substreams[m.substream_count] = {};
            m.substreams[m.substream_count].ssrc = v;
        }
        m.substream_count++;
        return;
    }
    case S_MUX_FIELD: {
        MediaFrameworkManagerRtpMuxerReport& m = r.rtp_muxer;
        uint32_t v = 0;
        to_keys(ps);
        if (!parse_u32(k.form, w, n, &v))
            return;
        if (m.substream_count == 0 || m.substream_count > MFM_RTP_MUXER_SUBSTREAMS)
            return;
        memcpy(reinterpret_cast<uint8_t*>(&m.substreams[m.substream_count - 1]) + k.offset, &v, sizeof(v));
        return;
    }
    case S_MUX_ACTIVE: {
        MediaFrameworkManagerRtpMuxerReport& m = r.rtp_muxer;
        to_keys(ps);
        const bool yes = same_word(w, n, "Yes", 3);
        if (!yes && !same_word(w, n, "No", 2)) {
            if (log != nullptr)
                log->messageInfo("invalid RTPMuxerReport Active value \"%*.*s\"", int(n), int(n), w);
            return;
        }
        if (m.substream_count > 0 && m.substream_count <= MFM_RTP_MUXER_SUBSTREAMS)
            m.substreams[m.substream_count - 1].active = yes;
        return;
    }
    case S_RDP_OK: {
        const bool yes = same_word(w, n, "Yes", 3);
        if (!yes && !same_word(w, n, "No", 2)) {
            if (log != nullptr)
                log->messageInfo("invalid RDPReceiverReport ReceiverOk value \"%*.*s\"", int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        r.rdp_receiver.receiver_ok = yes;
        mark(ps, &r.rdp_receiver_pending);
        to_keys(ps);
        return;
    }
    case S_LOSS_VALUE: {
        uint32_t v = 0;
        if (!parse_u32(F_HEX, w, n, &v)) {
            if (log != nullptr) {
                const char* m = ps.report == RP_LOSS_MASK ? "invalid DecoderLossMask value \"%*.*s\" in state %u"
                                : ps.report == RP_FRAME   ? "invalid DecoderFrameReport value \"%*.*s\" in state %u"
                                                          : "invalid LostPacketsReportSsrc value \"%*.*s\" in state %u";
                log->messageInfo(m, int(n), int(n), w, state_number(ps));
            }
            to_keys(ps);
            return;
        }
        at_once_values(ps)[k.offset] = v;
        to_keys(ps);
        return;
    }
    case S_MIX_INDEX: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        close_mixer_entry(ps);
        ps.collected_mixer = {};
        ps.mixer_index = v;
        if (MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps))
            zq_string_copy(e->rfifo, sizeof(e->rfifo), "not supplied");
        to_keys(ps);
        return;
    }
    case S_MIX_DELAY:
    case S_MIX_UNDERRUNS: {
        MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps);
        uint32_t v = 0;
        if (e == nullptr || !parse_u32(F_DEC, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        uint32_t* field = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(e) + k.offset);
        uint32_t* collected = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&ps.collected_mixer) + k.offset);
        if (k.special == S_MIX_DELAY) {
            const bool changed = *field != v;
            *field = v;
            *collected = v;
            if (changed)
                mark(ps, &o->m_mixer_reports_pending);
        } else {
            *field += v;
            *collected += v;
            if (v != 0)
                mark(ps, &o->m_mixer_reports_pending);
        }
        to_keys(ps);
        return;
    }
    case S_DELAY_ADJUST: {
        const bool compose = ps.report == RP_COMPOSE;
        // step 0: "up" or "down" expected; 1: up value; 2: down value.
        if (ps.step == 0) {
            if (same_word(w, n, "up", 2)) {
                ps.step = 1;
            } else if (same_word(w, n, "down", 4)) {
                ps.step = 2;
            } else {
                ps.unknown_tokens++;
                if (log != nullptr)
                    log->messageInfo(compose ? "unhandled ComposeReport cell token \"%*.*s\""
                                             : "unhandled MixerReportDelayAdjust token \"%*.*s\"",
                                     int(n), int(n), w);
            }
            return;
        }
        const bool up = ps.step == 1;
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (compose && log != nullptr)
                log->messageWarning("invalid compose cell %d value token \"%*.*s\" in state %u", ps.cell_index,
                                    int(n), int(n), w, state_number(ps));
            parse_error(ps, w, n);
            return;
        }
        if (compose) {
            if (ps.cell_index == -1) {
                if (log != nullptr)
                    log->messageWarning("unhandled compose cell \"%*.*s\" delay adjust value in state %u", int(n),
                                        int(n), w, state_number(ps));
                to_keys(ps);
                return;
            }
            if (MediaFrameworkManagerComposeCellReport* c = current_cell(ps)) {
                (up ? c->delay_adjustments_up : c->delay_adjustments_down) = v < 0 ? 0 : v;
                mark(ps, &o->m_compose_state->m_report_pending);
            }
        } else {
            (up ? ps.collected_mixer.delay_adjustments_up : ps.collected_mixer.delay_adjustments_down) += v;
            if (MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps)) {
                (up ? e->delay_adjustments_up : e->delay_adjustments_down) += v;
                if (v != 0)
                    mark(ps, &o->m_mixer_reports_pending);
            }
        }
        if (up)
            ps.step = 0;
        else
            to_keys(ps);
        return;
    }
    case S_CHECK_WORD: {
        uint32_t v = 0;
        if (!parse_u32(F_DEC, w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        to_keys(ps);
        return;
    }
    case S_INPUT_INDEX: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (log != nullptr)
                log->messageInfo("invalid MixerInputStatusReport value \"%*.*s\"", int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        offer_input_status(ps, ps.input_index, ps.collected_input);
        ps.input_index = v;
        if (o->m_mixer_input_status != nullptr && v >= 0 && uint32_t(v) < o->m_mixer_input_count) {
            o->m_mixer_input_status[v] = {};
            o->m_mixer_input_updated[v] = true;
        }
        to_keys(ps);
        return;
    }
    case S_LOUDEST: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (log != nullptr)
                log->messageInfo("invalid MixerLoudestSpeaker value \"%*.*s\"", int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        const bool extended = k.offset != 0;
        bool* pending = extended ? &r.loudest_extended_pending : &r.loudest_pending;
        uint32_t* index = k.offset == 0 ? &r.loudest_index : k.offset == 1 ? &r.loudest_local_index : &r.loudest_all_index;
        int32_t* volume =
            k.offset == 0 ? &r.loudest_volume : k.offset == 1 ? &r.loudest_local_volume : &r.loudest_all_volume;
        mark(ps, pending);
        if (k.present == 1) {
            *volume = v;
        } else if (v >= 0) {
            *index = uint32_t(v);
            *volume = 0;
        } else {
            static const char* const kMessages[] = {"invalid MixerLoudestSpeaker index \"%*.*s\"",
                                                    "invalid MixerLoudestSpeaker local index \"%*.*s\"",
                                                    "invalid MixerLoudestSpeaker all index \"%*.*s\""};
            if (log != nullptr)
                log->messageInfo(kMessages[k.offset], int(n), int(n), w);
            parse_error(ps, w, n);
            return;
        }
        to_keys(ps);
        return;
    }
    case S_CELL_INDEX: {
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            parse_error(ps, w, n);
            return;
        }
        ps.cell_index = v;
        to_keys(ps);
        return;
    }
    case S_CELL_VALUE:
    case S_CELL_JITTER: {
        if (ps.cell_index == -1) {
            if (log != nullptr)
                log->messageWarning("unhandled compose cell \"%*.*s\" value in state %u", int(n), int(n), w,
                                    state_number(ps));
            to_keys(ps);
            return;
        }
        int32_t v = 0;
        if (!parse_i32(w, n, &v)) {
            if (log != nullptr)
                log->messageWarning("invalid compose cell %d value token \"%*.*s\" in state %u", ps.cell_index, int(n),
                                    int(n), w, state_number(ps));
            parse_error(ps, w, n);
            return;
        }
        if (MediaFrameworkManagerComposeCellReport* c = current_cell(ps)) {
            if (k.special == S_CELL_VALUE) {
                const int32_t stored = v < 0 ? 0 : v;
                memcpy(reinterpret_cast<uint8_t*>(c) + k.offset, &stored, sizeof(stored));
            }
            mark(ps, &o->m_compose_state->m_report_pending);
        }
        to_keys(ps);
        return;
    }
    case S_LOCATION_INDEX:
    case S_TEXT_INDEX: {
        int32_t v = 0;
        if (parse_i32(w, n, &v))
            (k.special == S_LOCATION_INDEX ? ps.location_index : ps.text_index) = v;
        to_keys(ps);
        return;
    }
    case S_SURFACE_SIZE: {
        uint32_t v = 0;
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        if (c != nullptr && parse_u32(F_DEC, w, n, &v)) {
            (k.offset == 0 ? c->m_surface_width : c->m_surface_height) = v;
            mark(ps, &c->m_locations_pending);
        }
        to_keys(ps);
        return;
    }
    case S_LOCATION_VALUE: {
        int32_t v = 0;
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        to_keys(ps);
        if (!parse_i32(w, n, &v) || c == nullptr || ps.location_index < 0 ||
            uint32_t(ps.location_index) >= c->m_num_locations)
            return;
        MediaFrameworkManagerComposeCellLocation& l = c->m_locations[ps.location_index];
        memcpy(reinterpret_cast<uint8_t*>(&l) + k.offset, &v, sizeof(v));
        l.valid = true;
        mark(ps, &c->m_locations_pending);
        return;
    }
    case S_TEXT_VALUE:
    case S_TEXT_LINES: {
        MediaFrameworkObjectComposeState* c = o->m_compose_state;
        to_keys(ps);
        if (c == nullptr || ps.text_index < 0 || uint32_t(ps.text_index) >= c->m_num_texts)
            return;
        MediaFrameworkManagerComposeCellText& t = c->m_texts[ps.text_index];
        if (k.special == S_TEXT_VALUE) {
            uint32_t v = 0;
            if (!parse_u32(F_DEC, w, n, &v))
                return;
            memcpy(reinterpret_cast<uint8_t*>(&t) + k.offset, &v, sizeof(v));
        } else {
            // first-number ("n"|"w") second-number "," ... ; at most 8 lines fit.
            uint32_t line = 0, number = 0;
            for (uint32_t i = 0; i < n; i++) {
                const char ch = w[i];
                if (ch >= '0' && ch <= '9') {
                    number = number * 10 + uint32_t(ch - '0');
                } else if (ch == 'n' || ch == 'w') {
                    if (line < MFM_COMPOSE_TEXT_LINES) {
                        t.line_first[line] = number;
                        t.line_flag[line] = ch == 'w';
                    }
                    number = 0;
                } else if (ch == ',') {
                    if (line < MFM_COMPOSE_TEXT_LINES)
                        t.line_second[line] = number;
                    line++;
                    number = 0;
                }
            }
            if (line < MFM_COMPOSE_TEXT_LINES) {
                t.line_second[line] = number;
                t.number_of_lines = line + 1;
            } else {
                t.number_of_lines = MFM_COMPOSE_TEXT_LINES;
            }
        }
        t.valid = true;
        mark(ps, &c->m_texts_pending);
        return;
    }
    default:
        if (log != nullptr)
            log->messageInfo("media framework object report parse error");
        parse_error(ps, w, n);
        return;
    }
}

// Words that run to the end of a line (or, for RFifo, to the next "Index").
void on_multi(PS& ps, const char* w, uint32_t n)
{
    const KeyDef& k = kReports[ps.report].keys[ps.key];
    MediaFrameworkObjectReports& r = ps.object->m_reports;
    switch (k.special) {
    case S_FEATURES:
        if (ps.report == RP_ENCODER) {
            append_word(ps.sender_features, w, n);
            mark(ps, &r.sender_pending);
        } else {
            append_word(ps.receiver_features, w, n);
            mark(ps, &r.receiver_pending);
        }
        return;
    case S_LOST_SEQS: {
        uint32_t v = 0;
        if (!parse_u32(F_DEC, w, n, &v)) {
            if (LoggingInterface* log = log_of())
                log->messageInfo("invalid LostPacketsReportNackSeqs value \"%*.*s\" in state %u", int(n), int(n), w,
                                 state_number(ps));
            return;
        }
        if (ps.lost_count < 8)
            ps.lost_sequences[ps.lost_count++] = v;
        return;
    }
    case S_RFIFO: {
        if (same_word(w, n, "Index", 5)) {
            to_keys(ps);
            on_key(ps, w, n);
            return;
        }
        MediaFrameworkManagerMixerReport* e = current_mixer_entry(ps);
        if (e == nullptr)
            return;
        if (ps.step == 0) {
            e->rfifo[0] = '\0';
            ps.step = 1;
        }
        uint32_t used = zq_string_length(e->rfifo);
        if (used > 0 && used < sizeof(e->rfifo) - 1)
            e->rfifo[used++] = ' ';
        e->rfifo[used] = '\0';
        zq_string_copy(e->rfifo + used, uint32_t(sizeof(e->rfifo) - used), w, n);
        return;
    }
    default:
        return;
    }
}

void run_word(PS& ps, const char* w, uint32_t n)
{
    if (n == 0)
        return;
    switch (ps.mode) {
    case M_NAME:
        report_name(ps, w, n);
        return;
    case M_KEYS:
        on_key(ps, w, n);
        return;
    case M_VALUE:
        on_value(ps, w, n);
        return;
    case M_MULTI:
        on_multi(ps, w, n);
        return;
    default:
        return;
    }
}

void end_line(PS& ps)
{
    if (ps.mode == M_SKIP) {
        to_keys(ps);
        return;
    }
    if (ps.mode == M_MULTI) {
        const uint8_t s = kReports[ps.report].keys[ps.key].special;
        if (s == S_FEATURES || s == S_LOST_SEQS)
            to_keys(ps);
    }
}

} // namespace

bool MediaFrameworkObjectImplementation::statusMessage(mf_status_t type, const char* text)
{
    if (text == nullptr)
        return false;
    LoggingInterface* log = media_framework_manager_logger();
    if (type != MF_STATUS_INFO && type != MF_STATUS_PLEA && type != MF_STATUS_REPORT) {
        if (log != nullptr) {
            if (type == MF_STATUS_ERROR)
                log->messageInfo("media object %L64u (%s) sad: \"%s\"", m_handle, m_type, text);
            else
                log->messageWarning("MediaFrameworkObject::statusMessage(%u) not parsed for %L64u", uint32_t(type),
                                    m_handle);
        }
        return false;
    }
    if (media_framework_object_report_trace_enabled && log != nullptr)
        log->messageInfo("mf %08X %s report: %s", uint32_t(m_handle), m_type, text);

    PS ps(this);  // empties both features texts
    // Lines, then words as the common splitter gives them: quoted words keep
    // their spaces and lose their quotes; empty words are skipped.
    const char* line = text;
    for (;;) {
        const char* end = strchr(line, '\n');
        const uint32_t length = end != nullptr ? uint32_t(end - line) : uint32_t(strlen(line));
        zq_string_separate(
            line, length,
            [](void* user, const char* word, uint32_t word_length, bool, bool) {
                run_word(*static_cast<PS*>(user), word, word_length);
            },
            &ps, ' ', false);
        if (end == nullptr)
            break;
        end_line(ps);
        line = end + 1;
    }
    end_line(ps);

    close_mixer_entry(ps);
    offer_input_status(ps, ps.input_index, ps.collected_input);
    if (ps.peer_seen)
        mark(ps, &m_reports.decoder_peers_pending);
    if (ps.unknown_tokens != 0)
        __atomic_add_fetch(&media_framework_mf_status_unknown_tokens, ps.unknown_tokens, __ATOMIC_RELAXED);
    if (ps.decoder_report_seen && m_reports.receiver_pending)
        m_reports.receiver.update_time = zq_timer_now();

    if (MediaFrameworkObjectOwner* owner = m_owner) {
        if (ps.loss_mask_seen && media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::decoderLossMask))
            owner->decoderLossMask(ps.loss[0], ps.loss[1], ps.loss[2]);
        if (ps.frame_seen && media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::decoderFrameReport))
            owner->decoderFrameReport(ps.frame[0], ps.frame[1], ps.frame[2]);
        if (ps.lost_seen && media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::lostPacketsReport))
            owner->lostPacketsReport(ps.lost_ssrc, ps.lost_count, ps.lost_sequences);
        if (m_reports.sender_pending &&
            media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::senderReportSynchronous) &&
            owner->senderReportSynchronous(&m_reports.sender)) {
            media_framework_sender_report_reset(&m_reports);
            ps.queue = media_framework_object_reports_pending(this);
        }
        if (m_reports.receiver_pending &&
            media_framework_owner_overrides(owner, &MediaFrameworkObjectOwner::receiverReportSynchronous) &&
            owner->receiverReportSynchronous(&m_reports.receiver)) {
            media_framework_receiver_report_reset(&m_reports);
            ps.queue = media_framework_object_reports_pending(this);
        }
    }
    if (ps.queue)
        ensurePending();
    if (ps.print && log != nullptr) {
        log->messageWarning("MediaFrameworkObject::statusMessage %u for %L64u:", uint32_t(type), m_handle);
        fputs(text, stdout);
        fflush(stdout);
    }
    return ps.queue;
}
