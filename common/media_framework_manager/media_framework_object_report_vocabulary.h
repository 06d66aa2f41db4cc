/*
 * Declares compile-time tables that tell the status parser, for each report name, which keys it
 * accepts and how to handle each key's value. Each KeyDef row packs a value form, an update rule,
 * a bad-value policy, a Special handler and a byte offset into the report struct named by that
 * table's offsetof helper macro, so a plain numeric key needs no code of its own. kReports holds
 * one ReportDef per Report enumerator, in enum order, pointing at its key table, the table's
 * length and the policy for keys the table lacks. The short helper macros are undefined at the end
 * of the namespace, because macros ignore namespaces and would otherwise leak into every includer.
 */
#pragma once
// The report vocabulary of object status texts: every report name with its
// keys, each key's value form, value rule, what a bad value does and where
// the value goes. Read only by the status parser.

#include <cstddef>
#include <cstdint>

#include "common/media_framework_manager/media_framework_object.h"

namespace media_framework_report_vocabulary {

// How a key's value text is read. F_NONE marks rows with no number to read, such as flags, words,
// text and skipped lines. The 64 forms go with keys like LipSyncRenderNtpTime and FastPathBytes.
// F_DEC8 appears on a single row, the decoder PayloadType.
enum Form : uint8_t { F_DEC, F_HEX, F_SIGNED, F_DEC64, F_HEX64, F_SIGNED64, F_FIX1, F_FIX2, F_DEC8, F_NONE };
// How a read number updates its field. R_MAX appears only on encoder LargestPacketSent, and
// R_CHECK only on the whiteboard mixer's Clients. R_CUSTOM marks rows whose handling rests on the
// Special value or the parser rather than on a plain store; most of these rows name a Special
// other than S_NONE.
enum Rule : uint8_t { R_SET, R_SUM, R_SUMNZ, R_CHANGE, R_MAX, R_CHECK, R_CUSTOM };
// What happens on a value that does not parse. B_WAIT appears only on the four decoder latency and
// lip-sync keys, and B_STAY only on Profile Utilization. Several later tables, such as whiteboard,
// muxer and sync pipe, use B_IGNORE for every key.
enum Bad : uint8_t { B_ERROR, B_IGNORE, B_WAIT, B_STAY };
// What a key does beyond storing one number.
enum Special : uint8_t {
    // Plain store under form and rule. A row may still carry a present-flag offset, as SrtpROC,
    // the first ten decoder keys and TulnEncoder PacketIndex do.
    S_NONE,
    S_SKIPLINE,      // known, rest of line skipped, not counted
    S_IGNORE_WORD,   // one value word, not examined
    S_NEG_IGNORED,   // number; a negative value is logged and ignored
    S_FEATURES,      // every further word of the line
    // Used only by encoder LipSyncNTP, a 64-bit hex value whose row gives offset 0, so where it
    // lands is not set by the table.
    S_LIPSYNC_NTP,
    S_LAST_NOISY,
    S_ENERGY,
    S_TEXT,          // one word into a text field of the given size
    // Decoder Csrc, read as hex, with offset 0 and no present flag in the row.
    S_CSRC,
    // The two decoder in-band FEC keys. Each is signed and carries its own receiver-report offset.
    S_INBAND_FEC,
    S_DECODED_PAR,
    S_FIXUP,
    // Decoder RtpTimestampFixup, a decimal value with offset 0.
    S_DECODER_LINK,
    // The three decoder AGC keys. offset is the receiver field, and present holds 0, 1 or 2 to
    // tell the keys apart rather than a flag offset.
    S_AGC,
    S_FLAG_WORD,     // one word, not examined; the flag is set
    // Four decoder CodecFrames keys share this handler with offset 0 and present -1, so only the
    // key name distinguishes them.
    S_CODEC_FRAMES,
    S_FLAG,          // no value
    // SlavePeer, read with no value form.
    S_PEER_START,
    // offset is into MediaFrameworkManagerDecoderPeer. present runs 0 to 4 across the five rows
    // using this handler.
    S_PEER_FIELD,
    // ConsumingStream and InSync use present 0 and 1. These numbers repeat those of S_PEER_FIELD
    // rows, so the two handlers number their rows separately.
    S_PEER_BOOL,
    S_PEER_SIZE,
    S_MUX_SSRC,
    // Offsets here are into MediaFrameworkManagerRtpMuxerSubstream. They are not into the muxer
    // report that the R_SET keys of kMuxer address, so the two kinds of row write to different
    // structs.
    S_MUX_FIELD,
    S_MUX_ACTIVE,
    S_RDP_OK,
    S_TULN_SKIP,
    // offset holds 0, 1 or 2 as a selector and present stays -1. The same selectors serve the loss
    // mask (Ssrc, BaseSeq, Mask), frame (Ssrc, Seq, Timestamp) and lost-packets (ssrc) reports.
    S_LOSS_VALUE,
    S_LOST_SEQS,
    S_MIX_INDEX,
    // The three mixer delay keys. Each offset is into MediaFrameworkManagerMixerReport.
    S_MIX_DELAY,
    S_MIX_UNDERRUNS,
    S_DELAY_ADJUST,
    S_RFIFO,
    S_CHECK_WORD,    // one decimal word, checked, not kept
    S_NOTHING,       // accepted, changes nothing
    S_INPUT_INDEX,
    // Flag keys with F_NONE. Each offset is into MediaFrameworkManagerMixerInputStatus, not the
    // report struct.
    S_INPUT_FLAG,
    S_INPUT_END,
    // Both offset and present are small selectors for these rows, never struct offsets.
    S_LOUDEST,
    S_COMPOSE_PAR,
    S_CELL_INDEX,
    // Offsets are into MediaFrameworkManagerComposeCellReport, unlike the compose-level keys that
    // use MediaFrameworkManagerComposeReport.
    S_CELL_VALUE,
    S_CELL_JITTER,
    S_BMF,
    S_LOCATION_INDEX,
    // offset is 0 for ComposeSurfaceWidth and 1 for ComposeSurfaceHeight, a selector rather than a
    // struct offset.
    S_SURFACE_SIZE,
    // Offsets are into MediaFrameworkManagerComposeCellLocation.
    S_LOCATION_VALUE,
    S_BLANKED,
    S_TEXT_INDEX,
    // Offsets are into MediaFrameworkManagerComposeCellText.
    S_TEXT_VALUE,
    S_TEXT_LINES,
    S_COMMON,
};

// One accepted key of one report. The row's meaning depends on special: offset and present are
// struct offsets for plain keys but small selectors or sizes for several handlers.
struct KeyDef
{
    // Key text as it appears in the status line, compared with its exact spelling. The same word
    // can differ in case between reports, as SSRC, Ssrc and ssrc do.
    const char* name;
    // Byte count of name without its terminator, precomputed by the K macro; "SSRC" gives 5 minus
    // 1, that is 4.
    uint8_t length;
    // Form, Rule, Bad and Special values are held as uint8_t. Each enum is declared with a uint8_t
    // base, so its values convert without loss.
    uint8_t form;
    uint8_t rule;
    uint8_t bad;
    uint8_t special;
    // Byte offset into the struct that the table's macro names; which struct that is varies by
    // table and, in kCompose and kMuxer, by row. It is a small selector for S_LOUDEST,
    // S_SURFACE_SIZE and S_LOSS_VALUE, and 0 on rows that name no field.
    uint16_t offset;
    // For S_AGC, S_LOUDEST, S_PEER_FIELD and S_PEER_BOOL it is a small selector instead. Being
    // int16_t, a flag offset must stay below 32768.
    int16_t present;  // offset of a present flag, or -1; a size for S_TEXT
};

// n must be a string literal: sizeof then counts its characters plus the terminator, whereas a
// pointer would give the pointer size. Offsets are narrowed to 16 bits, so a struct whose field
// lies past 65535 bytes would wrap silently.
#define K(n, f, r, b, s, o, p) {n, uint8_t(sizeof(n) - 1), f, r, b, s, uint16_t(o), int16_t(p)}
// Offset into the sender report struct, used only by kEncoder rows.
#define SND(f) offsetof(MediaFrameworkManagerSenderReport, f)
// Offset into the receiver report struct, for kDecoder fields and their present flags.
#define RCV(f) offsetof(MediaFrameworkManagerReceiverReport, f)
// Plain numeric key with no Special and no present flag.
#define NUM(n, f, r, b, o) K(n, f, r, b, S_NONE, o, -1)
// Name-only key. F_NONE, R_CUSTOM, B_ERROR and offset 0 are fillers, since S_SKIPLINE drops the
// rest of the line without storing or counting it.
#define SKIP(n) K(n, F_NONE, R_CUSTOM, B_ERROR, S_SKIPLINE, 0, -1)

// Each enumerator is the index of its row in kReports, so a new report needs an enumerator and a
// row at the same position.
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

// Offsets are into MediaFrameworkObjectReports itself, not a per-direction report. Timestamp and
// OutOfSyncDurationMs each consume one word that is never stored.
inline constexpr KeyDef kFir[] = {
    NUM("PayloadType", F_DEC, R_SET, B_ERROR, offsetof(MediaFrameworkObjectReports, fir_payload_type)),
    NUM("SSRC", F_HEX, R_SET, B_ERROR, offsetof(MediaFrameworkObjectReports, fir_ssrc)),
    NUM("Prid", F_SIGNED, R_SET, B_ERROR, offsetof(MediaFrameworkObjectReports, fir_request_id)),
    K("Timestamp", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
    K("OutOfSyncDurationMs", F_NONE, R_CUSTOM, B_ERROR, S_IGNORE_WORD, 0, -1),
};

// The only key has offset 0 and S_NONE under R_CUSTOM, so where its value goes is not given by the
// row.
inline constexpr KeyDef kProfile[] = {
    K("Utilization", F_FIX2, R_CUSTOM, B_STAY, S_NONE, 0, -1),
};

// Counters such as PacketsSent, OctetsSent, IFrames and EncryptionFailed use R_SUM, while state
// values use R_SET. SrtpROC is the one encoder key with a present flag. The two S_TEXT rows carry
// buffer sizes 32 and 256 in the present slot, and the trailing SKIP rows let known but unused
// keys through.
inline constexpr KeyDef kEncoder[] = {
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

// The first ten keys each set a present flag alongside their value, so a reader can tell a
// reported zero from an absent key. Most packet and frame counters use R_SUMNZ, event counts use
// R_SUM, and the AGC rows carry selectors 0 to 2 in present.
inline constexpr KeyDef kDecoder[] = {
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

// Offset into MediaFrameworkManagerMixerReport.
#define MIX(f) offsetof(MediaFrameworkManagerMixerReport, f)
// Index comes first in the row list and has its own handler. ReportPeriod and BypassMode are
// checked as decimal words but not stored, and MixerReportEnd is accepted without effect.
inline constexpr KeyDef kMixer[] = {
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

// Index, the four flag rows and the end marker each have their own handler. The flag offsets
// address the input status struct.
inline constexpr KeyDef kMixerInput[] = {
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
inline constexpr KeyDef kLoudest[] = {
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

// Offset into MediaFrameworkManagerComposeReport, for the compose-level keys.
#define CMP(f) offsetof(MediaFrameworkManagerComposeReport, f)
// Offset into MediaFrameworkManagerComposeCellReport, for the per-cell keys after Index.
#define CELL(f) offsetof(MediaFrameworkManagerComposeCellReport, f)
// Holds two groups of rows: compose-wide keys up to the SKIP rows, then Index and cell keys. The
// cell delay keys share names with kMixer but are read signed here. "BMF:" keeps its colon, so its
// length is 4. ComposeResolutionChanges is the only R_SUMNZ row in this table.
inline constexpr KeyDef kCompose[] = {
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

// Offset into MediaFrameworkManagerComposeCellLocation.
#define LOC(f) offsetof(MediaFrameworkManagerComposeCellLocation, f)
// Every row uses B_IGNORE, so a bad value in a pane location does not fail the report.
inline constexpr KeyDef kPaneLocation[] = {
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

// Offset into MediaFrameworkManagerComposeCellText.
#define TXT(f) offsetof(MediaFrameworkManagerComposeCellText, f)
// PaneIndex has its own handler, and the five size rows store into the pane text struct.
// PaneTextLines reads no single number.
inline constexpr KeyDef kPaneText[] = {
    K("PaneIndex", F_SIGNED, R_CUSTOM, B_IGNORE, S_TEXT_INDEX, 0, -1),
    K("PaneTextLength", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(text_length), -1),
    K("PaneTextWidth", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(text_width), -1),
    K("PaneTextHeight", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(text_height), -1),
    K("PaneWidth", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(pane_width), -1),
    K("PaneHeight", F_DEC, R_CUSTOM, B_IGNORE, S_TEXT_VALUE, TXT(pane_height), -1),
    K("PaneTextLines", F_NONE, R_CUSTOM, B_IGNORE, S_TEXT_LINES, 0, -1),
};

// Offset into MediaFrameworkObjectReports, shared by the RFC 2833, DTMF and audio streamer tables.
#define REP(f) offsetof(MediaFrameworkObjectReports, f)
// Four R_SET decimal fields; a bad value is ignored rather than failing.
inline constexpr KeyDef kRfc2833[] = {
    NUM("Event", F_DEC, R_SET, B_IGNORE, REP(rfc2833_event)),
    NUM("Volume", F_DEC, R_SET, B_IGNORE, REP(rfc2833_volume)),
    NUM("Duration", F_DEC, R_SET, B_IGNORE, REP(rfc2833_duration)),
    NUM("Timestamp", F_DEC, R_SET, B_IGNORE, REP(rfc2833_timestamp)),
};
// A single key. Its report row uses U_COUNTED for names other than Event.
inline constexpr KeyDef kDtmf[] = {NUM("Event", F_DEC, R_SET, B_IGNORE, REP(dtmf_event))};
// present: which parse-state field.
inline constexpr KeyDef kLossMask[] = {
    K("Ssrc", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 0, -1),
    K("BaseSeq", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 1, -1),
    K("Mask", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 2, -1),
};
// Same three selectors as the loss mask, so the same parse-state slots hold Ssrc, Seq and
// Timestamp here.
inline constexpr KeyDef kFrame[] = {
    K("Ssrc", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 0, -1),
    K("Seq", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 1, -1),
    K("Timestamp", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 2, -1),
};
// Lower-case names; ssrc uses selector 0 like the other loss tables, and nack_seqs has its own
// handler.
inline constexpr KeyDef kLost[] = {
    K("ssrc", F_HEX, R_CUSTOM, B_IGNORE, S_LOSS_VALUE, 0, -1),
    K("nack_seqs", F_NONE, R_CUSTOM, B_IGNORE, S_LOST_SEQS, 0, -1),
};
// Offset into MediaFrameworkManagerDecoderUsageReport.
#define USE(f) offsetof(MediaFrameworkManagerDecoderUsageReport, f)
// Four R_SET decimal values, each ignored when bad.
inline constexpr KeyDef kUsage[] = {
    NUM("Bitrate", F_DEC, R_SET, B_IGNORE, USE(bitrate)),
    NUM("Width", F_DEC, R_SET, B_IGNORE, USE(width)),
    NUM("Height", F_DEC, R_SET, B_IGNORE, USE(height)),
    NUM("NumConsumers", F_DEC, R_SET, B_IGNORE, USE(consumers)),
};
// Offset into MediaFrameworkManagerDecoderPeer, for the S_PEER_FIELD and S_PEER_BOOL rows of
// kPeer.
#define PEER(f) offsetof(MediaFrameworkManagerDecoderPeer, f)
// present: which warning.
inline constexpr KeyDef kPeer[] = {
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
// Offset into MediaFrameworkManagerRtpMuxerReport, for the muxer-wide keys.
#define MUX(f) offsetof(MediaFrameworkManagerRtpMuxerReport, f)
// Offset into MediaFrameworkManagerRtpMuxerSubstream, for the S_MUX_FIELD rows.
#define SUB(f) offsetof(MediaFrameworkManagerRtpMuxerSubstream, f)
// The first three rows store muxer-wide values. Ssrc and Active have their own handlers, and every
// later row writes a substream field.
inline constexpr KeyDef kMuxer[] = {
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
// Offset into MediaFrameworkManagerSyncPipeReport.
#define SP(f) offsetof(MediaFrameworkManagerSyncPipeReport, f)
// Every row is R_SET with B_IGNORE, and SurfaceSsrc is the only hex value among them.
inline constexpr KeyDef kSyncPipe[] = {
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
// One 64-bit decimal value into MediaFrameworkObjectReports; unlike the other REP tables a bad
// value is an error.
inline constexpr KeyDef kAudioStreamer[] = {NUM("BlobHandle", F_DEC64, R_SET, B_ERROR, REP(audio_streamer_blob))};
// Offset into MediaFrameworkManagerRDPReceiverReport.
#define RDR(f) offsetof(MediaFrameworkManagerRDPReceiverReport, f)
// ReceiverOk has its own handler and reads no number. The rest are signed R_SET values except the
// two 64-bit decimal byte and pixel counts.
inline constexpr KeyDef kRdpReceiver[] = {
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
// Offset into MediaFrameworkManagerRDPEncoderReport.
#define RDE(f) offsetof(MediaFrameworkManagerRDPEncoderReport, f)
// All twelve rows are signed R_SET values where a bad value is an error.
inline constexpr KeyDef kRdpEncoder[] = {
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
// The only R_CHECK row. Its offset is 0, so the value names no field.
inline constexpr KeyDef kWbMixer[] = {K("Clients", F_DEC, R_CHECK, B_IGNORE, S_NONE, 0, -1)};
// Offset into MediaFrameworkManagerWhiteboardDecoderReport.
#define WBD(f) offsetof(MediaFrameworkManagerWhiteboardDecoderReport, f)
inline constexpr KeyDef kWbDecoder[] = {
    NUM("ReportPeriod", F_DEC, R_SET, B_IGNORE, WBD(report_period)),
    NUM("PacketsReceived", F_DEC, R_SET, B_IGNORE, WBD(packets_received)),
    NUM("PacketsDropped", F_DEC, R_SET, B_IGNORE, WBD(packets_dropped)),
    NUM("OctetsReceived", F_DEC, R_SET, B_IGNORE, WBD(octets_received)),
};
// Offset into MediaFrameworkManagerWhiteboardEncoderReport.
#define WBE(f) offsetof(MediaFrameworkManagerWhiteboardEncoderReport, f)
inline constexpr KeyDef kWbEncoder[] = {
    NUM("ReportPeriod", F_DEC, R_SET, B_IGNORE, WBE(report_period)),
    NUM("PacketsSent", F_DEC, R_SET, B_IGNORE, WBE(packets_sent)),
    NUM("OctetsSent", F_DEC, R_SET, B_IGNORE, WBE(octets_sent)),
};
// Offset into MediaFrameworkManagerTulnEncoderReport.
#define TE(f) offsetof(MediaFrameworkManagerTulnEncoderReport, f)
// PacketIndex is the one row here that also sets a present flag.
inline constexpr KeyDef kTulnEncoder[] = {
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
// Offset into MediaFrameworkManagerTulnDecoderReport.
#define TD(f) offsetof(MediaFrameworkManagerTulnDecoderReport, f)
// The trailing SKIP rows accept three known keys without storing them. Other unknown names fall to
// the report's U_SKIP_COUNTED policy.
inline constexpr KeyDef kTulnDecoder[] = {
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
// Offset into MediaFrameworkManagerCommonReceiverReport.
#define CR(f) offsetof(MediaFrameworkManagerCommonReceiverReport, f)
// Key names are lower case, unlike most tables. The report's U_SKIP policy covers names not
// listed.
inline constexpr KeyDef kCommon[] = {
    NUM("counterssrc", F_HEX, R_SET, B_ERROR, CR(counter_ssrc)),
    NUM("lastseqnumber", F_DEC, R_SET, B_ERROR, CR(last_sequence_number)),
    NUM("rollovercounter", F_DEC, R_SET, B_ERROR, CR(rollover_counter)),
};

// Per-report policy for a key the table lacks. Only U_MESSAGE rows carry a message format; the
// encoder, decoder and Tuln decoder rows use U_SKIP_COUNTED, the DTMF row U_COUNTED, and the
// common receiver row U_SKIP.
enum Unknown : uint8_t { U_MESSAGE, U_SKIP_COUNTED, U_COUNTED, U_SKIP };

// One report name and its key table. key_count is the number of rows keys points at.
struct ReportDef
{
    const char* name;
    uint8_t length;
    uint8_t unknown;
    const KeyDef* keys;
    uint8_t key_count;
    // Format for an unknown key under U_MESSAGE; nullptr for the other policies and for the
    // RP_NONE row.
    const char* unknown_message;
};

// k must be an array, not a pointer, for the sizeof division to count rows. The count is narrowed
// to 8 bits, so a table over 255 rows would wrap.
#define RD(n, u, k, m) {n, uint8_t(sizeof(n) - 1), u, k, uint8_t(sizeof(k) / sizeof(k[0])), m}
// Relies on string literal concatenation, so n must be a literal; "Fir" yields unhandled Fir token
// followed by the quoted conversion. In printf syntax, %*.*s takes an int width, an int precision
// and then the characters, with the precision capping how many are read, so the token need not end
// in a terminator.
#define UNHANDLED(n) "unhandled " n " token \"%*.*s\""
// Indexed by Report.
inline constexpr ReportDef kReports[] = {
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
// The 29 rows cover RP_NONE through RP_COMMON, so this equals RP_COMMON + 1, and any Report value
// below it indexes a real row.
inline constexpr uint32_t kReportCount = sizeof(kReports) / sizeof(kReports[0]);

// Parser modes declared beside the tables; no KeyDef or ReportDef row stores one.
enum Mode : uint8_t { M_NAME, M_KEYS, M_VALUE, M_SKIP, M_MULTI };

#undef K
#undef SND
#undef RCV
#undef NUM
#undef SKIP
#undef MIX
#undef CMP
#undef CELL
#undef LOC
#undef TXT
#undef REP
#undef USE
#undef PEER
#undef MUX
#undef SUB
#undef SP
#undef RDR
#undef RDE
#undef WBD
#undef WBE
#undef TE
#undef TD
#undef CR
#undef RD
#undef UNHANDLED

} // namespace media_framework_report_vocabulary
