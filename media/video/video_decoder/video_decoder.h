/*
 * Declares the one flat state record that every decoder source file works on, with the constants,
 * callback types and free functions around it. A decoder is built by video_decoder_create, gets
 * payload types bound by video_decoder_configure, is fed by video_decoder_packet_rx and worked by
 * repeated video_decoder_process calls, and ends with video_decoder_destroy. Payload types map to
 * codec settings through two parallel slot arrays. Settings given before a codec exists are stored
 * on the record and replayed whenever a codec instance is created. Outputs hang off a sentinel
 * node held inside the record.
 */
#pragma once
// The video decoder object: one received RTP video stream into decoded
// pictures for every consumer connected to its outputs. Packets go through
// its own RTP receiver into the codec bound to their payload type; the
// decoder keeps sync, asks the sender for key frames with back-off, tells the
// far encoder what its consumers can use, stamps lip-sync times, reports,
// and shares its state between a master and its slave decoders.
// One worker at a time; only the queue of asynchronous codec outputs is
// shared with codec threads (under the decoder's lock).

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/histogram/interval_counts.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_common/misc/lipsync.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_framework/snapshot/mf_snapshot.h"
#include "media/media_framework/video_codec_find/mf_video_codec_find.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/include/video_connection.h"
#include "media/video/layout/layout_pane_usage.h"
#include "media/video/video_decoder/video_decoder_error.h"
#include "media/video/video_decoder/video_decoder_scene_analysis.h"

struct media_environment;
struct media_block_allocator;
struct media_clock;
struct rtp_rx;
struct rtp_packet;
struct videosurface;
struct layout_info;

// video_decoder_create writes this last, and check() asserts that a decoder carries it.
#define VIDEO_DECODER_MARKER_ALIVE 0xABCD0123u
// video_decoder_destroy writes this just before freeing the block, so check() fails on a call
// through a stale pointer for as long as the memory still holds it.
#define VIDEO_DECODER_MARKER_DEAD 0xDEAD1111u
// Size of the parallel pt_table and pt_info arrays; video_decoder_configure refuses a seventeenth
// distinct payload type.
#define VIDEO_DECODER_PAYLOAD_TYPES 16
#define VIDEO_DECODER_MAX_SLAVES 16
#define VIDEO_DECODER_PEER_MARKER 0x0DEC2DECu
#define VIDEO_DECODER_PEER_HEADER 32
#define VIDEO_DECODER_PEER_MAX_PAYLOAD 2016
#define VIDEO_DECODER_SLAVE_STATUS 448
// Back-off values in microseconds, 250 ms and 5 s; video_decoder_create starts backoff_us at the
// first.
#define VIDEO_DECODER_BACKOFF_START_US 250000u
#define VIDEO_DECODER_BACKOFF_MAX_US 5000000u

// Lip-sync times on delivered pictures: the render time from the audio
// side's link record (render NTP in metadata.producer_q64, its RTP time in
// producer_d32) and the sender time from RTCP (NTP in metadata.ntp_time, its
// RTP time in producer_b32).
#define VIDEO_DECODER_PICTURE_RENDER_TIME 0x400u
#define VIDEO_DECODER_PICTURE_SENDER_TIME 0x8000000u

// How video_decoder_process treats packets. While slave_active() holds, take_packet applies
// neither DISCARD nor DECODE_IF_CONNECTED.
enum video_decoder_decode_behaviour : int32_t
{
    // Packets are still read, counted and released but never decoded, and queued codec outputs are
    // dropped at the start of each pass.
    VIDEO_DECODER_DISCARD = 0,
    // Decodes whether or not any output is connected.
    VIDEO_DECODER_DECODE_ALWAYS = 1,
    // The default set by create: with no connected output, a packet is decoded only when
    // usage_hint_step allows it, otherwise it is counted in dropped_no_output.
    VIDEO_DECODER_DECODE_IF_CONNECTED = 2,
    // No packets are read: they stay in the receiver and video_decoder_process returns false.
    // Entering it resets the codec stream; leaving it for a decoding behaviour times out old
    // packets in the receiver.
    VIDEO_DECODER_FREEZE = 3,
};

typedef int32_t video_error_concealment_mode_t;  // 0 conceal, 1 blend, 2 freeze

enum video_decoder_peer_mode_t : int32_t
{
    standalone = 0,
    // A master sends video_decoder_get_peer_media_control_flag_limit to the codec as its feature
    // mask before each decoded packet.
    sync_master = 1,
    // A slave never runs the periodic key-frame request check, neither in take_packet nor in data
    // callback mode.
    sync_slave = 2,
};

typedef video_decoder_fns video_decoder_fns_t;
typedef void* video_decoder_context_t;
typedef video_decoder_output_t video_decoder_output;

// video_decoder_create refuses a null one.
typedef void (*video_decoder_key_frame_request_fn)(void* context, uint8_t payload_type, uint32_t ssrc, uint32_t prid,
                                                   bool prid_present, uint32_t last_timestamp);
// Called with the current SSRC, both for the decoder's hellos and for media-control messages the
// codec sends.
typedef void (*video_decoder_media_control_send_fn)(void* context, const uint8_t* bytes, int length, uint32_t ssrc);
typedef void (*video_decoder_layout_fn)(void* context, layout_info* layout);
typedef void (*video_decoder_reschedule_fn)(void* context);
typedef void (*video_decoder_peer_send_fn)(void* context, uint64_t master_framework, uint64_t master_object,
                                           const uint8_t* bytes, int length);
// One signature serves data dispatch, application data and lip-sync link data: a byte span with
// its context.
typedef void (*video_decoder_data_fn)(void* context, const uint8_t* bytes, int length);
typedef void (*video_decoder_usage_info_fn)(void* context, bool bit_rate_present, uint32_t bit_rate,
                                            bool consumers_present, uint32_t consumers, bool size_present,
                                            uint32_t width, uint32_t height);
typedef void (*video_decoder_loss_mask_fn)(void* context, uint16_t sequence, uint16_t mask);
typedef void (*video_decoder_per_frame_fn)(void* context, uint16_t sequence, uint32_t timestamp);

// One numbered output: the whole picture or one pane of a composed picture.
struct video_decoder_output_node
{
    // The node held in the decoder as head has index -1 and acts as sentinel; nodes chain through
    // next.
    int32_t index;
    video_decoder_output_node* next;
    video_output_t output;
    uint8_t pane_enabled;
    uint32_t pane_uid;
    uint8_t stream_mask;
    uint32_t marker;
};

// One slave of a master (peer messages).
struct video_decoder_slave_slot
{
    bool active;
    uint64_t framework;
    uint64_t object;
    uint8_t status[VIDEO_DECODER_SLAVE_STATUS];
    uint32_t lpu_hash;
    uint32_t lpu_hash_seen;
    uint32_t usage_hash;
    uint32_t usage_hash_seen;
    uint64_t report_ms;
};

// Period counters of the reports (cleared by the report reset).
struct video_decoder_counters
{
    // take_packet adds each decodable packet's length here.
    uint32_t octets_received;
    uint16_t frames_decoded;
    uint16_t frame_errors;
    uint16_t unique_frames;
    uint16_t lost_sync;
    uint16_t gained_sync;
    uint16_t request_fir;
    uint16_t i_frames;
    uint16_t ltr_frames;
    uint16_t repair_frames;
    uint16_t intra_frames;
    uint16_t idr_complete;
    uint16_t idr_partial;
    // Counts packets skipped in DECODE_IF_CONNECTED when nothing is connected and usage_hint_step
    // declines.
    uint16_t dropped_no_output;
    uint16_t fec_packets;
    uint16_t fec_recovered_frames;
    uint16_t super_p_frames;
    uint16_t cached_frames;
    uint16_t b_frames;
    uint16_t discardable_frames;
    uint16_t recovery_starts;
    uint16_t high_latency_tolerant;
    uint16_t key_for_request;
    uint16_t key_source_change;
    uint16_t key_resolution_change;
    uint16_t key_configuration_change;
    uint32_t decoded_time;
    uint32_t concealed_time;
    uint32_t max_frame_packets;
    uint32_t max_frame_octets;
    // Largest single packet length seen, refused packets included.
    uint32_t max_packet_octets;
};

// video_decoder_create zeroes the whole record, so every field it does not set starts at zero,
// false or null.
struct video_decoder
{
    uint32_t marker;
    media_environment* environment;
    media_block_allocator* allocator;
    media_clock* clock;
    // Filled by snprintf, so longer names are cut to 63 characters; also names the RTP receiver
    // and appears in the log lines.
    char name[64];
    // Codec tuning text from video_decoder_control, cut to 127 characters; while empty, a new
    // codec gets no parameters.
    char tuning[128];

    rtp_rx* receiver;

    // Null until the first change_codec and replaced at each payload-type switch; fns points at
    // the table that created it.
    video_decoder_context_t codec;
    const video_decoder_fns_t* fns;
    // 255 means no codec chosen; take_packet switches codec whenever a packet's payload type
    // differs from this.
    uint8_t current_pt;
    // A packet (not recovered by FEC) with another SSRC resets the report, the cumulative counts
    // and the codec stream, then is stored here.
    uint32_t current_ssrc;
    uint32_t codec_changes;

    // 255 marks a free slot; pt_info at the same index keeps the codec settings passed to
    // video_decoder_configure.
    uint8_t pt_table[VIDEO_DECODER_PAYLOAD_TYPES];
    video_codec_info_t pt_info[VIDEO_DECODER_PAYLOAD_TYPES];
    uint32_t refused_packets;  // packets of unbound or undecodable payload types

    // Sync and timing.
    bool in_sync;
    bool picture_seen;
    // Cleared on entering DISCARD or FREEZE. While false, configure may still set in_sync, and the
    // next packet stamps both sync times.
    bool packet_received;
    bool fixup_active;
    // Reset to 90000 at each codec change.
    uint32_t smoothed_clock_rate;
    uint32_t fixup_source;
    uint32_t last_frame_timestamp;
    uint64_t last_timestamp64;
    uint64_t last_arrival_90k;
    uint32_t last_ssrc;
    uint32_t last_csi;
    uint64_t out_of_sync_run;
    uint64_t last_in_sync_ms;
    uint64_t last_out_of_sync_ms;
    // Cleared at the start of each process pass; the pass stops once it reaches three, and from
    // two on later packets can be judged late.
    uint8_t pictures_this_pass;
    // Reference for the lateness test in take_packet: a packet more than 4500 ticks past it counts
    // as late.
    uint64_t first_picture_timestamp;
    // Every packet taken is counted here, decodable or not.
    uint32_t frame_packets;
    uint32_t frame_octets;

    // Key-frame requests.
    uint32_t forced_interval_ms;
    // Set by video_decoder_enable_data_callback with a non-zero interval; enables key-frame
    // request checks in data callback mode.
    bool forced_requests;
    uint32_t backoff_us;
    uint32_t requests_at_step;
    uint64_t last_request_us;
    bool was_in_sync;
    // Millisecond time of the last key-frame request check; checks are spaced by
    // check_interval_ms, 150 by default.
    uint64_t last_check_ms;
    uint32_t check_interval_ms;

    // Media-control feature flags: local, remote, local as reflected, local ideal.
    uint32_t local_flags;
    // Sent back in bytes 20–23 of each hello.
    uint32_t remote_flags;
    // While this differs from local_flags, hellos go out every 100 ms; if it is still zero after
    // five hellos, every second instead.
    uint32_t reflected_flags;
    uint32_t ideal_flags;
    // Zero makes the next hello go out at once.
    uint32_t hellos_sent;
    uint64_t last_hello_us;

    // Behaviour and options.
    int32_t behaviour;
    // Copied from the bound codec info at each codec change; only when set can a busy receiver or
    // a late packet ask the codec to discard.
    bool frame_skipping_allowed;
    bool overlay_mvs;
    bool superscale;
    bool overlay_server_name;
    bool is_content;
    uint8_t i_frame_suppression;
    // Set once the concealment setter has run, so change_codec passes concealment to each new
    // codec; until then set_concealment stays off.
    bool concealment_set;
    video_error_concealment_mode_t concealment;
    // Same role for the arrival limit: only after the setter has run does a new codec get
    // set_arrival_limit.
    bool max_arrival_delta_set;
    uint32_t max_arrival_delta_ms;
    bool diagnostics;
    uint64_t diagnostics_id;
    // Set by video_decoder_enable_data_callback; packets then go raw to data_dispatch and never
    // reach the codec.
    bool data_callback_mode;

    // Callbacks.
    video_decoder_key_frame_request_fn key_frame_request;
    void* key_frame_context;
    video_decoder_media_control_send_fn media_control_send;
    void* media_control_context;
    video_decoder_layout_fn layout_received;
    void* layout_context;
    video_decoder_reschedule_fn reschedule;
    void* reschedule_context;  // also the data dispatch context
    video_decoder_peer_send_fn peer_send;
    void* peer_send_context;
    video_decoder_data_fn data_dispatch;
    video_decoder_data_fn application_data;
    void* application_data_context;
    video_decoder_data_fn lipsync_link_data;
    void* lipsync_link_context;
    video_decoder_usage_info_fn usage_info_report;
    void* usage_info_context;
    zq_trace_stuff trace;

    // Lip sync.
    lipsync_jitter_tracker_t jitter_tracker;
    ls_ts_t link_target;
    uint64_t rtcp_ntp;
    uint32_t rtcp_rtp;
    uint32_t rtcp_clock_rate;

    // Snapshot request.
    snapshot_data snapshot;

    // Pane server names from the far end.
    zq_media_control_container* pane_data;
    zq_media_control_container* pane_data_pending;

    // Outputs.
    video_decoder_output_node head;  // sentinel, index -1
    // Zero makes each process pass prune outputs and makes DECODE_IF_CONNECTED consult
    // usage_hint_step.
    uint32_t connected_outputs;
    // Counts process passes; every 32nd pass prunes outputs even while consumers are connected.
    uint32_t pass_count;
    videosurface* last_output;
    uint32_t output_timeout_ms;
    uint32_t last_layout_hash;
    videosurface* held;
    uint64_t held_ms;
    uint8_t frames_since_i;
    bool error_hold;
    bool clean_picture_seen;

    // Usage feedback.
    zq_media_control_decoder_usage_info_v3 usage_hint;
    layout_pane_usage_t lpu;
    uint32_t usage_hash_sent;
    uint32_t lpu_hash_sent;
    zq_media_control_decoder_usage_info_v3 usage_aggregate;
    uint32_t usage_aggregate_hash;
    layout_pane_usage_t lpu_aggregate;
    uint32_t lpu_aggregate_hash;
    uint64_t last_usage_send_us;
    uint64_t last_usage_report_us;
    uint64_t last_lpu_send_us;
    uint32_t usage_own_hash;
    bool usage_own_hash_valid;

    // Asynchronous codec outputs.
    zq_lock_t lock;
    // Drained at the start of each process pass (dropped when behaviour is DISCARD) and freed by
    // video_decoder_destroy.
    video_decoder_output_t* queue;
    uint32_t queue_count;
    uint32_t queue_capacity;

    // Peers.
    video_decoder_peer_mode_t peer_mode;
    uint64_t master_framework;
    uint64_t master_object;
    uint64_t own_framework;
    uint64_t own_object;
    // Starts with all bits set.
    uint32_t peer_flag_limit;
    video_decoder_slave_slot slaves[VIDEO_DECODER_MAX_SLAVES];
    uint8_t status_sent[VIDEO_DECODER_SLAVE_STATUS];
    uint64_t status_sent_ms;

    // Scene analysis.
    video_decoder_scene_analysis scene;

    // Reports.
    video_decoder_counters c;
    video_decoder_counters json_added;  // the period's counts already in the JSON totals
    uint16_t last_error;
    uint16_t previous_error;
    uint32_t recent_errors[4];
    int32_t width;
    int32_t height;
    int32_t original_width;
    int32_t original_height;
    uint32_t original_bit_rate;
    uint16_t passthrough_consumers;
    uint16_t passthrough_exact_consumers;
    aspect_ratio par;
    bool par_guessed;
    // Starts at 255.
    uint8_t sharpness_hint;
    uint32_t sharpness_transitions;
    uint32_t checksum_frames;
    uint32_t checksum_failures;
    uint32_t checksum_pixels_d256;
    uint32_t profile_level;
    uint32_t prid;
    bool prid_present;
    bool idr_this_period;
    uint32_t latency_max;
    uint32_t latency_sum;
    uint32_t latency_count;
    uint32_t latency_last;
    interval_counts_t concealment_durations;
    uint32_t cumulative_ltr;
    uint32_t cumulative_idr_complete;
    uint32_t cumulative_idr_partial;
    uint32_t cumulative_discardable;
    uint32_t cumulative_frames;
    uint32_t json_reports;
    // Cleared on entering DISCARD or FREEZE.
    uint32_t refreshed_csi;
    int32_t refreshed_width;
    int32_t refreshed_height;
};
typedef video_decoder video_decoder_t;

// ---- codec table ----
const video_decoder_fns_t* video_codec_lookup_decoder_fns(const char* name, uint8_t flags);
// Writes a space-separated codec list and returns the count of characters added; zero for a null
// buffer or a zero size.
uint32_t video_decoder_get_supported_codecs(char* buffer, unsigned size);
extern video_decoder_fns_t h265_decoder_fns;
extern video_decoder_fns_t alternative_h264_decoder_fns;
extern video_decoder_fns_t webm_decoder_fns;
extern video_decoder_fns_t rtv_decoder_fns;

// ---- life and packets ----
video_decoder_t* video_decoder_create(media_environment* environment, video_decoder_key_frame_request_fn key_frame_request,
                                      void* ctx1, video_decoder_media_control_send_fn media_control_send, void* ctx2,
                                      video_decoder_layout_fn layout_received, void* ctx3, const char* name,
                                      video_decoder_reschedule_fn reschedule, void* ctx4,
                                      video_decoder_peer_send_fn peer_send, void* ctx5,
                                      video_decoder_data_fn data_dispatch);
void video_decoder_destroy(video_decoder_t* d);
// False (with a log line, nothing bound) for a codec without a decoder or a 17th payload type.
bool video_decoder_configure(video_decoder_t* d, uint8_t payload_type, uint8_t fec_payload_type,
                             const video_codec_info_t* info, bool start_in_sync);
// Sends a hello when one is due, then hands the packet to the receiver and releases it; a null
// packet is ignored.
void video_decoder_packet_rx(video_decoder_t* d, rtp_packet* packet);
// True when the receiver ran out of packets; false when the pass stopped after three pictures or
// for FREEZE.
bool video_decoder_process(video_decoder_t* d);
// True if the last process pass produced at least one picture.
bool video_decoder_frame_output(video_decoder_t* d);
uint32_t video_decoder_num_packets(video_decoder_t* d);

// ---- setters ----
void video_decoder_enable_fec(video_decoder_t* d, bool on);
void video_decoder_enable_superscale(video_decoder_t* d, bool on);
void video_decoder_set_srtp(video_decoder_t* d, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile,
                            const uint8_t* key, uint32_t key_length);
void video_decoder_set_srtp_roc(video_decoder_t* d, uint32_t ssrc, uint32_t roc);
void video_decoder_clear_srtp(video_decoder_t* d);
void video_decoder_roc_retry_enable(video_decoder_t* d, uint32_t max_retries, uint32_t max_streams, uint32_t grace_ms);
void video_decoder_set_error_concealment(video_decoder_t* d, video_error_concealment_mode_t mode);
void video_decoder_set_max_packet_arrival_delta(video_decoder_t* d, uint32_t ms);
// Kept as 8 bits, so level 300 is stored and sent as 44.
void video_decoder_set_throttle(video_decoder_t* d, uint32_t level);
void video_decoder_set_trace(video_decoder_t* d, const zq_trace_stuff* trace);
void video_decoder_control(video_decoder_t* d, struct video_decoder_control* control);
void video_decoder_set_decode_behavour(video_decoder_t* d, int32_t behaviour);
// Payload type 0 selects slot 0; a free slot or the type already in use is ignored.
void video_decoder_force_codec(video_decoder_t* d, uint8_t payload_type);
void video_decoder_enable_data_callback(video_decoder_t* d, uint32_t forced_interval_ms);
void video_decoder_set_webrtc_bandwidth_estimation(video_decoder_t* d, bool on, uint8_t id);
void video_decoder_set_virtual_id_extension(video_decoder_t* d, bool on, uint8_t id);
void video_decoder_set_ssrc_filter(video_decoder_t* d, bool on, uint32_t ssrc, int mode);
void video_decoder_enable_high_misorder(video_decoder_t* d, bool on);
void video_decoder_set_high_latency_threshold(video_decoder_t* d, uint32_t value);
void video_decoder_set_diagnostics_enabled(video_decoder_t* d, bool on, uint64_t id);
void video_decoder_set_application_data_callback(video_decoder_t* d, void* context, video_decoder_data_fn fn);
void video_decode_enable_surface_trace(bool on);
video_decoder_output_fn video_decoder_get_output_callback_unit_test();

// ---- codec output, sync, key-frame requests, lip sync ----
void video_decoder_callback(void* decoder, video_decoder_output_t* record);
void decoder_async_output_callback(void* decoder, video_decoder_output_t* record);
// Returns 1 when the message was taken as application data or appended to the pending pane names,
// 0 otherwise.
int decoder_change_codec_callback(void* decoder, int type, const uint8_t* bytes, int length);
void video_decoder_snaphot(video_decoder_t* d, const snapshot_data* request);
void video_decoder_set_lipsync(video_decoder_t* d, uint64_t ntp, uint32_t rtp, uint64_t uid);
void video_decoder_lipsync_link(video_decoder_t* d, const uint8_t* bytes, int length, bool filter, uint32_t ssrc);
void video_decoder_set_lipsync_link_data_callback(video_decoder_t* d, void* context, video_decoder_data_fn fn);

// ---- outputs and usage feedback ----
video_output_t* video_decoder_get_output(video_decoder_t* d, int index);
void video_decoder_output_pane(video_decoder_t* d, int index, bool enable, uint32_t uid, uint8_t stream_mask);
void video_decoder_set_output_timeout(video_decoder_t* d, uint32_t ms);
void video_decoder_enable_output_scaling(bool on);
void video_decoder_set_usage_hint_is_content(video_decoder_t* d, bool on);
void video_decoder_set_usage_hint_i_frame_suppression(video_decoder_t* d, uint8_t level);
void video_decoder_set_usage_info_report(video_decoder_t* d, video_decoder_usage_info_fn fn, void* context);
void video_decoder_check_i_frame_suppression_timeout(video_decoder_t* d);

// ---- reports ----
uint32_t video_decoder_get_report(video_decoder_t* d, char* buffer, uint32_t size, bool reset);
void video_decoder_get_json_report(video_decoder_t* d, nlohmann::json& json, bool reset);
void video_decoder_reset_report(video_decoder_t* d);
void video_decoder_get_latency(video_decoder_t* d, uint32_t* average, uint32_t* maximum, uint32_t* last);
bool video_decoder_seen_video(video_decoder_t* d);
uint32_t video_decoder_get_out_of_sync_duration_ms(video_decoder_t* d);
uint32_t video_decoder_get_last_decoded_csi(video_decoder_t* d);
bool video_decoder_refresh_last_seen_first_csrc(video_decoder_t* d);
bool video_decoder_refresh_previous_decoded_resolution(video_decoder_t* d);
void video_decoder_check_clock_rate(video_decoder_t* d);
uint32_t video_decoder_periodic_run(video_decoder_t* d);
void video_decoder_set_loss_mask_report(video_decoder_t* d, video_decoder_loss_mask_fn fn, void* context);
void video_decoder_set_per_frame_report(video_decoder_t* d, video_decoder_per_frame_fn fn, void* context);
void video_decoder_set_concealment_duration_intervals(video_decoder_t* d, int count, const uint32_t* bounds);

// ---- peers ----
void video_decoder_set_peer_config(video_decoder_t* d, video_decoder_peer_mode_t mode, uint64_t master_framework,
                                   uint64_t master_object, uint64_t own_framework, uint64_t own_object);
bool video_decoder_add_slave_peer(video_decoder_t* d, uint64_t framework, uint64_t object);
bool video_decoder_remove_slave_peer(video_decoder_t* d, uint64_t framework, uint64_t object);
void video_decoder_process_peer_message(video_decoder_t* d, const uint8_t* bytes, int length);
bool video_decoder_send_peer_message(video_decoder_t* d, const uint8_t* payload, uint32_t length, uint8_t type);
void video_decoder_send_slave_peer_report(video_decoder_t* d);
void video_decoder_check_slave_peers(video_decoder_t* d);
uint32_t video_decoder_get_active_slave_count(video_decoder_t* d);
uint32_t video_decoder_get_peer_media_control_flag_limit(video_decoder_t* d);
bool video_decoder_check_for_slave_lpu_hash_change(video_decoder_t* d);
bool video_decoder_check_for_slave_usage_hint_hash_change(video_decoder_t* d);
void video_decoder_update_aggregated_lpu(video_decoder_t* d);
void video_decoder_update_aggregated_usage_hint(video_decoder_t* d);
void video_decoder_reset_peer_state(video_decoder_t* d);
uint32_t video_decoder_get_peer_report(video_decoder_t* d, char* buffer, uint32_t size);

// ---- scene analysis ----
void video_decoder_configure_scene_analysis(video_decoder_t* d, bool enable,
                                            const video_decoder_scene_analysis_config* config);
void decoder_set_scene_analysis_info_report(video_decoder_t* d, bool region_is_whole_picture);
void decoder_set_reframing_info_report(video_decoder_t* d, bool reframing_required);
