/*
 * Plain aggregates of fixed-size integers, flags and character arrays with no pointers, so any
 * record can be assigned or copied with memcpy as a whole. Optional values sit behind a _present
 * flag, and list-like records keep their own count beside an array whose bound is a macro defined
 * just before the struct. MediaFrameworkObjectReports holds one record of each kind, or a few
 * loose fields, and each group is followed by its own pending flag, all of which
 * media_framework_object_reports_init clears. media_framework_decoder_peer_reset takes a single
 * peer entry, so one slot of the peer list can be reset on its own.
 */
#pragma once
// Report records that object status texts fill in a proxy, merged between
// deliveries, and the proxy's storage of them with one pending flag per kind.

#include <cstdint>

// Counters of one sending stream; the integer fields have no presence flags, so a stored value
// cannot be told apart from one never filled in.
struct MediaFrameworkManagerSenderReport
{
    // The first six fields have the layout of an RTCP sender report.
    uint32_t ssrc;
    uint32_t ntp_high;
    uint32_t ntp_low;
    uint32_t rtp_time;
    uint32_t packets_sent;
    uint32_t octets_sent;
    uint32_t report_period;
    uint32_t rtp_sequence;
    uint32_t rtp_timestamp;
    uint32_t rtp_timestamp_frequency;
    // Tells whether srtp_roc holds a value; srtp_roc itself is a plain field and is not cleared
    // when the flag is false.
    bool srtp_roc_present;
    uint32_t srtp_roc;
    uint32_t frames_sent;
    uint32_t encoder_frames_in;
    uint32_t encoder_frames_dropped;
    uint32_t i_frames;
    int32_t average_latency;
    int32_t maximum_latency;
    int64_t lip_sync_uncompensated_delay;
    uint64_t lip_sync_render_ntp_time;
    uint32_t largest_packet_sent;
    uint32_t tx_pacing_delay;
    uint32_t tx_pacing_tuned_rate;
    uint32_t encryption_failures;
    int32_t encoded_min_energy;  // tenths
    int32_t encoded_max_energy;  // tenths
    uint64_t time_since_last_noisy;
    uint32_t remote_layout_info_version;
    uint32_t passthrough_frame_width;
    uint32_t passthrough_frame_height;
    uint32_t passthrough_frame_period;
    uint32_t passthrough_frame_count;
    uint32_t passthrough_join_count;
    uint32_t passthrough_state;
    // Fixed-size text buffers are kept inside the record so it stays free of pointers; anything
    // written here has to fit the array, terminator included, e.g. at most 31 characters in
    // encoder_mode.
    char encoder_mode[32];
    char passthrough_failure_reason[256];
    char media_control_features[256];
};

// Capacity of csrcs below; csrc_count has no bound of its own, so indexing csrcs is only in range
// below this value.
#define MFM_RECEIVER_REPORT_CSRCS 8

// Each _present flag describes the field right after it; fields without a flag carry no such
// marker and read as whatever was last stored.
struct MediaFrameworkManagerReceiverReport
{
    uint64_t update_time;
    bool ssrc_present;
    uint32_t ssrc;
    // Count that goes with csrcs; a count of 10 would still leave only 8 slots to read.
    uint32_t csrc_count;
    uint32_t csrcs[MFM_RECEIVER_REPORT_CSRCS];
    bool payload_type_present;
    uint8_t payload_type;
    bool report_period_present;
    uint32_t report_period;
    bool network_jitter_present;
    uint32_t network_jitter;
    bool max_jitter_reorder_delay_present;
    int32_t max_jitter_reorder_delay;
    bool highest_sequence_present;
    uint32_t highest_sequence;
    bool codec_change_count_present;
    uint32_t codec_change_count;
    bool decoded_original_bit_rate_present;
    uint32_t decoded_original_bit_rate;
    bool srtp_roc_present;
    uint32_t srtp_roc;
    uint32_t frames_decoded;
    uint32_t unique_frames;
    uint32_t cached_frames;
    uint32_t octets_received;
    uint32_t decoder_octets_received;
    uint32_t packets_received;
    uint32_t fec_packets_received;
    uint32_t packets_fec_recovered;
    uint32_t in_band_fec_packets_received;
    uint32_t in_band_fec_recovered_frames;
    uint32_t packets_dropped;
    uint32_t packets_dropped_late;
    uint32_t packets_dropped_unknown_pt;
    uint32_t packets_dropped_wrong_ssrc;
    uint32_t packets_dropped_not_rtp;
    uint32_t packets_dropped_decryption_failed;
    uint32_t packets_dropped_no_output;
    uint32_t packets_dropped_overflow;
    uint32_t packets_no_payload;
    uint32_t rtx_packets_received;
    uint32_t duplicates_received;
    uint32_t largest_packet_received;
    uint32_t decoded_width;
    uint32_t decoded_height;
    uint32_t decoded_optimised_width;
    uint32_t decoded_optimised_height;
    uint32_t decoded_par_numerator;
    uint32_t decoded_par_denominator;
    bool decoded_par_flag;
    uint32_t burst_duration;
    uint32_t burst_density;  // hundredths
    uint32_t gap_duration;
    uint32_t gap_density;  // hundredths
    uint32_t fir_requests;
    uint32_t lost_sync;
    uint32_t gained_sync;
    uint32_t i_frames;
    uint32_t intra_frames;
    uint32_t ltr_frames;
    uint32_t repair_frames;
    uint32_t discardable_frames;
    uint32_t output_buffer_overflows;
    uint32_t average_latency;
    uint32_t maximum_latency;
    int32_t lip_sync_skew_ms;
    uint32_t lip_sync_last_ms;
    uint32_t in_order_jitter_buffer_min_level;
    uint32_t in_order_jitter_buffer_max_level;
    uint32_t packets_skipped_late;
    uint32_t concealed_audio_requests;
    uint32_t concealed_audio_gap;
    uint32_t expected_timestamp_resets;
    uint32_t comfort_noise_packets;
    uint32_t comfort_noise_output;
    uint32_t dtmf_packets;
    // One flag covers all three entries of rtp_timestamp_fixup.
    bool rtp_timestamp_fixup_present;
    uint32_t rtp_timestamp_fixup[3];
    uint32_t rtp_timestamp_frequency;
    uint32_t rtp_timestamp_arrival_time_now;
    int32_t decoder_passthrough_consumers;
    int32_t decoder_passthrough_exact_consumers;
    char decoder_link_name[16];
    uint64_t decoder_link_id;
    int32_t decoder_link_value;
    // Which stream the reporting decoder carries: negative for audio, set at
    // delivery from the object's type (the report texts do not say).
    int32_t stream;
    // Holds -1 after media_framework_object_reports_init, as the init comment states.
    int32_t sharpness_hint;
    int32_t agc_gain_applied;  // tenths of a dB
    int32_t agc_input_level;   // tenths
    int32_t agc_activity_factor;  // tenths
    bool scene_analysis_enabled;
    bool endpoint_is_reframing;
    bool reframing_inhibited;
    int32_t scene_analysis_faces;
    int32_t scene_analysis_count;
    int32_t reframing_count;
    int32_t reframing_not_required;
    int32_t reframing_in_transition;
    int32_t reframing_ineffective;
    int32_t reframing_at_maximum_zoom;
    uint32_t webrtc_bandwidth_estimate;
    char media_control_features[256];
};

// media_framework_object_reports_init sets all four fields to all ones, so for example bitrate
// reads 0xFFFFFFFF until a report fills it.
struct MediaFrameworkManagerDecoderUsageReport
{
    uint32_t bitrate;
    uint32_t width;
    uint32_t height;
    uint32_t consumers;
};

// Capacity of the peers array; peer_count is kept separately and may be larger.
#define MFM_DECODER_PEERS 16

// One entry of the decoder peer list; media_framework_decoder_peer_reset returns a single entry to
// its defaults.
struct MediaFrameworkManagerDecoderPeer
{
    uint64_t id_first;
    uint64_t id_second;
    int32_t time_since_last_report_ms;
    bool consuming_stream;
    bool in_sync;
    uint32_t media_control_feature_flags_local_ideal;
    uint32_t lpu_flags;
    uint32_t lpu_pane_count;
    uint32_t usage_hint_bitrate;
    uint32_t usage_hint_width;
    uint32_t usage_hint_height;
};

// The count may exceed the entries; readers stop at MFM_DECODER_PEERS.
struct MediaFrameworkManagerDecoderPeerReport
{
    MediaFrameworkManagerDecoderPeer peers[MFM_DECODER_PEERS];
    // With peer_count 20, only peers[0] to peers[15] exist; the other four are counted but not
    // stored.
    uint32_t peer_count;
};

// Capacity of the substreams array; substream_count is kept separately and may be larger.
#define MFM_RTP_MUXER_SUBSTREAMS 10

struct MediaFrameworkManagerRtpMuxerSubstream
{
    uint32_t ssrc;
    bool active;
    uint32_t ms_since_last_packet_received;
    uint32_t rtp_sequence_received;
    uint32_t rtp_timestamp_received;
    uint32_t packets_received;
    uint32_t rtp_sequence_sent;
    uint32_t rtp_timestamp_sent;
    uint32_t rtp_timestamp_frequency;
    uint32_t packets_sent;
    uint32_t packets_sent_timed_out;
    uint32_t octets_sent;
    uint32_t frames_sent;
    uint32_t largest_packet_sent;
    uint32_t mean_delay_ms;
    uint32_t tx_pacing_delay;
    uint32_t srtp_roc;
};

// The substream count may exceed the entries; readers stop at MFM_RTP_MUXER_SUBSTREAMS.
struct MediaFrameworkManagerRtpMuxerReport
{
    uint32_t report_period;
    uint32_t report_count;
    uint32_t out_of_order_packets_sent;
    // With substream_count 12, entries 0 to 9 are readable and two are only counted.
    uint32_t substream_count;
    MediaFrameworkManagerRtpMuxerSubstream substreams[MFM_RTP_MUXER_SUBSTREAMS];
};

struct MediaFrameworkManagerSyncPipeReport
{
    uint32_t report_count;
    uint32_t pipe_write_errors;
    uint32_t audio_fifo_average_fullness;
    uint32_t video_fifo_average_fullness;
    uint32_t surfaces_added;
    uint32_t surfaces_sent;
    uint32_t surfaces_dropped;
    uint32_t surface_ssrc;
    uint32_t report_width;
    uint32_t report_height;
    uint32_t frame_period;
    uint32_t video_bytes_sent;
    uint32_t audio_time;
    uint32_t audio_bytes_sent;
    uint32_t audio_frames_dropped;
};

struct MediaFrameworkManagerRDPReceiverReport
{
    // Set true by media_framework_object_reports_init, so a fresh record reads as ok before any
    // report arrives.
    bool receiver_ok;
    int32_t report_period;
    int32_t pdu_errors;
    int32_t frames_output;
    int32_t unique_frames_output;
    int32_t frame_output_skipped_no_output;
    int32_t output_width;
    int32_t output_height;
    int32_t canvas_width;
    int32_t canvas_height;
    int32_t canvas_bits_per_pixel;
    int32_t crop_x;
    int32_t crop_y;
    int32_t crop_width;
    int32_t crop_height;
    uint64_t fast_path_bytes;
    uint64_t pixels_updated;
};

struct MediaFrameworkManagerRDPEncoderReport
{
    int32_t report_period;
    int32_t frames_in;
    int32_t frames_skipped_busy;
    int32_t frames_encoded;
    int32_t video_bytes_raw;
    int32_t video_bytes_compressed;
    int32_t bulk_bytes_raw;
    int32_t bulk_bytes_compressed;
    int32_t pdus_sent;
    int32_t pdu_bytes_sent;
    int32_t output_width;
    int32_t output_height;
};

struct MediaFrameworkManagerWhiteboardDecoderReport
{
    uint32_t report_period;
    uint32_t packets_received;
    uint32_t packets_dropped;
    uint32_t octets_received;
};

struct MediaFrameworkManagerWhiteboardEncoderReport
{
    uint32_t report_period;
    uint32_t packets_sent;
    uint32_t octets_sent;
};

struct MediaFrameworkManagerTulnEncoderReport
{
    uint32_t report_period;
    uint32_t received_packets;
    uint32_t dropped_packets;
    uint32_t processed_packets;
    uint32_t created_fec_packets;
    uint32_t created_rtx_packets;
    uint32_t repeat_nack_packets;
    uint32_t failed_nack_packets;
    uint32_t rtx_max_lateness;
    uint32_t wqos_bandwidth_sent_media;
    uint32_t wqos_bandwidth_sent_fec;
    uint32_t rtp_bandwidth_sent_media;
    uint32_t rtp_bandwidth_sent_fec;
    uint32_t rtp_bandwidth_sent_rtx;
    bool packet_index_present;
    uint32_t packet_index;
};

struct MediaFrameworkManagerTulnDecoderReport
{
    uint32_t report_period;
    uint32_t received_packets;
    uint32_t dropped_packets;
    uint32_t recovered_packets;
    uint32_t processed_media_packets;
    uint32_t processed_fec_packets;
    uint32_t processed_rtx_packets;
    uint32_t rtp_bandwidth_received_media;
    uint32_t rtp_bandwidth_received_fec;
    uint32_t rtp_bandwidth_received_rtx;
};

struct MediaFrameworkManagerCommonReceiverReport
{
    uint32_t counter_ssrc;
    uint32_t last_sequence_number;
    uint32_t rollover_counter;
};

// Everything a proxy keeps of its object's reports between deliveries.
struct MediaFrameworkObjectReports
{
    // The three fir fields share fir_pending; init sets fir_request_id to -1.
    uint32_t fir_payload_type;
    uint32_t fir_ssrc;
    int32_t fir_request_id;
    // Each pending flag marks the group of fields just before it as holding data not yet handed
    // on; init clears every one.
    bool fir_pending;
    MediaFrameworkManagerSenderReport sender;
    bool sender_pending;
    MediaFrameworkManagerReceiverReport receiver;
    bool receiver_pending;
    MediaFrameworkManagerDecoderUsageReport decoder_usage;
    bool decoder_usage_pending;
    MediaFrameworkManagerRtpMuxerReport rtp_muxer;
    bool rtp_muxer_pending;
    MediaFrameworkManagerDecoderPeerReport decoder_peers;
    bool decoder_peers_pending;
    MediaFrameworkManagerRDPReceiverReport rdp_receiver;
    bool rdp_receiver_pending;
    MediaFrameworkManagerRDPEncoderReport rdp_encoder;
    bool rdp_encoder_pending;
    MediaFrameworkManagerSyncPipeReport sync_pipe;
    bool sync_pipe_pending;
    MediaFrameworkManagerWhiteboardDecoderReport whiteboard_decoder;
    bool whiteboard_decoder_pending;
    MediaFrameworkManagerWhiteboardEncoderReport whiteboard_encoder;
    bool whiteboard_encoder_pending;
    // loudest_index and loudest_volume share loudest_pending, while the four local and all fields
    // below share loudest_extended_pending.
    uint32_t loudest_index;
    int32_t loudest_volume;
    bool loudest_pending;
    uint32_t loudest_local_index;
    int32_t loudest_local_volume;
    uint32_t loudest_all_index;
    int32_t loudest_all_volume;
    bool loudest_extended_pending;
    MediaFrameworkManagerTulnEncoderReport tuln_encoder;
    bool tuln_encoder_pending;
    MediaFrameworkManagerTulnDecoderReport tuln_decoder;
    bool tuln_decoder_pending;
    MediaFrameworkManagerCommonReceiverReport common_receiver;
    bool common_receiver_pending;
    uint64_t audio_streamer_blob;
    bool audio_streamer_pending;
    // The four rfc2833 fields are one group with one flag, rfc2833_pending.
    uint32_t rfc2833_event;
    uint32_t rfc2833_volume;
    uint32_t rfc2833_duration;
    uint32_t rfc2833_timestamp;
    bool rfc2833_pending;
    // dtmf_event has its own flag, separate from the rfc2833 group above.
    uint32_t dtmf_event;
    bool dtmf_pending;
};

// Fresh storage: nothing pending, request id -1, usage values all ones,
// RDP receiver ok, sharpness hint -1, peers at their defaults.
void media_framework_object_reports_init(MediaFrameworkObjectReports* r);
// Acts on a single MediaFrameworkManagerDecoderPeer rather than the whole storage.
void media_framework_decoder_peer_reset(MediaFrameworkManagerDecoderPeer* peer);
