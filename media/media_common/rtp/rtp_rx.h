/*
 * Declares the receiver's whole state and its C-style interface, grouped into lifetime and packet
 * flow, configuration and stream selection, reports, and helpers shared between its source units.
 * One rtp_rx_t holds everything by value: fixed arrays for the reorder ring, SSRC-change history,
 * multistream side and deferred lists, payload types and the delay queue. Outside those lists it
 * holds only pointers to the environment, allocator, SRTP context, FEC receiver and estimator.
 * Callers create it, add payload types (and optionally SRTP, FEC, filter and callbacks), feed
 * packets with rtp_rx_receive, drain them with rtp_rx_get_packets, and destroy it.
 */
#pragma once
// RTP receiver: one incoming stream of a decoder object. Packets go in with
// rtp_rx_receive in any order and come out of rtp_rx_get_packets in sequence
// order: foreign payload types and SSRCs refused, duplicates dropped, FEC
// losses repaired, SRTP removed at release, losses and frame ends reported
// through callbacks. One thread at a time; the SRTP context locks itself.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_common/rtp/rtp_packet.h"

struct media_environment;
struct media_block_allocator;
struct rtp_fec_receiver;
struct webrtc_bandwidth_estimator;

#define RTP_FIFO_SIZE 512
#define RTP_SEQ_CHECKER_MAX_DROPOUT 3000
// One bit per sequence number, so rtp_seq_checker needs 256 / 32 = 8 words of bits.
#define RTP_SEQ_CHECKER_WINDOW 256
// Room of rtp_rx::deferred. Packets of an announced multistream SSRC wait there until its switch
// point. If a 17th arrives first, the announcement is forgotten and all deferred packets are
// dropped as wrong SSRC.
#define DEFERRED_MULTISTREAM_FIFO_SIZE 16
#define MARKER_VAL 0x17826abcu
#define RTP_RX_MARKER_DEAD 0xDEADu
// Room of rtp_rx::side, the upper-layer multistream packets held back. When it is full, or a
// packet is more than 90000 timestamp ticks newer than side[0], the whole list is dropped as late.
#define RTP_RX_SIDE_STREAMS 128
#define RTP_RX_DELAY_QUEUE_LIMIT 512
// Fixed room of the delay queue: the limit plus one release's worth (ring
// and side streams), so queueing never allocates.
#define RTP_RX_DELAY_QUEUE_ROOM 1280
#define RTP_RX_STATUS_THRESHOLD 448
// Size of the payload type table; once all 16 entries are taken, rtp_rx_set_valid_payload_type
// ignores further new types.
#define RTP_RX_PAYLOAD_TYPES 16
// The RTP header's CSRC count is a 4-bit field, so at most 15 CSRCs can be present.
#define RTP_RX_MAX_CSRC 15

// Result of one receive. A packet that completes an SSRC switch still returns RTP_RX_WRONG_SSRC,
// though it is received again while the history is replayed.
typedef enum
{
    RTP_RX_OK = 0,
    RTP_RX_UNKNOWN_PAYLOAD_TYPE = 1,
    RTP_RX_DECRYPTION_FAILED = 2,
    RTP_RX_TOO_LATE = 3,
    RTP_RX_WRONG_SSRC = 4,
    RTP_RX_NOT_RTP = 5,
    RTP_RX_OUT_OF_WINDOW = 7,
} rtp_rx_receive_error_code_t;

typedef enum
{
    RTP_RX_STATUS_NORMAL = 0,
    RTP_RX_STATUS_MANY_QUEUED = 1,
    RTP_RX_STATUS_OVERFLOW = 2,
} rtp_rx_status_t;

// Which of the last 256 sequence numbers were seen; highest and lowest are
// extended over wraps.
struct rtp_seq_checker
{
    uint32_t bits[RTP_SEQ_CHECKER_WINDOW / 32];
    uint32_t highest;
    uint32_t lowest;
    int32_t count;
};

// Filled by the look-ahead callback; the selector treats bytes 0, 2, 3 and 4 all nonzero as a
// stream announcement and a nonzero byte 5 as the switch point, and saves all seven bytes as
// rtp_rx::announcement.
struct rtp_rx_look_ahead_data
{
    uint8_t bytes[7];
};

// Called by stream selection only for packets of look_ahead_payload_type, on a zero-initialised
// data block.
typedef void (*rtp_rx_look_ahead_fn)(rtp_packet_t* packet, rtp_rx_look_ahead_data* data);
typedef void (*rtp_rx_loss_mask_fn)(void* user, uint16_t sequence, uint16_t mask);
typedef void (*rtp_rx_per_frame_fn)(void* user, uint16_t sequence, uint32_t timestamp);


// One row of the payload type table; tag is stored truncated to 8 bits.
struct rtp_rx_payload_type_entry
{
    uint8_t payload_type;     // 255 = free
    uint8_t fec_payload_type; // 255 = none
    uint8_t tag;
    bool video;
    uint32_t clock_rate;
};

// Period counters of the reports.
struct rtp_rx_counters
{
    uint32_t PacketsReceived;
    uint32_t PacketsTulnFECRecovered;
    uint32_t PacketsRetransmitted;
    uint32_t PacketsRetransmittedDroppedLate;
    uint32_t PacketsTulnFECRecoveredInvalid;
    uint32_t PacketsTulnFECRecoveredDroppedLate;
    uint16_t MaxSeqLateness;
    uint32_t MaxTimeLateness;
    uint32_t PacketsRtxInvalid;
    uint16_t PacketsDropped;
    uint16_t PacketsDroppedUnknownPt;
    uint16_t PacketsDroppedNotRtp;
    uint16_t PacketsDroppedWrongSsrc;
    uint16_t PacketsDroppedLate;
    uint16_t PacketsDroppedOverflow;
    uint16_t PacketsDroppedDecryptionFailed;
    uint16_t DuplicatesReceived;
    uint16_t LargestPacketReceived;
    uint16_t FECPacketsReceived;
    uint16_t PacketsFECRecovered;
    uint16_t PacketsAlreadyRecovered;
    uint16_t PacketsNoPayload;
    uint32_t OctetsReceived;
};

// The six totals kept across periods, in the order of the JSON report.
struct rtp_rx_totals
{
    uint32_t PacketsReceived;
    uint32_t PacketsDropped;
    uint32_t OctetsReceived;
    uint32_t PacketsTulnFECRecovered;
    uint32_t PacketsRetransmitted;
    uint32_t DuplicatesReceived;
};

struct rtp_rx
{
    media_environment* environment;
    media_block_allocator* allocator;
    rtp_context_t* rtp;
    rtp_fec_receiver* fec;
    const char* name;
    bool current_entry_is_video;
    bool abs_send_time_enabled;
    uint8_t abs_send_time_id;
    bool virtual_id_enabled;
    uint8_t virtual_id_id;
    webrtc_bandwidth_estimator* estimator;
    bool rewrite_sequence_numbers;
    bool diagnostics_enabled;
    uint8_t csrc_count;
    uint64_t report_period_start;
    uint64_t last_arrival;
    uint32_t packets_accepted;
    uint32_t marker1;
    rtp_rx_counters c;
    uint32_t total_resets;
    int32_t total_recovered_rocs;
    rtp_rx_totals totals;
    // Per period, so the six totals can be raised by just the difference since the last report.
    rtp_rx_totals totals_added;  // what this period already gave the totals
    float smoothed_jitter;
    float smoothed_loss;
    int32_t frame_callbacks;
    uint32_t loss_history;
    uint32_t loss_or_recovered_history;
    uint16_t rewrite_counter;
    uint32_t marker2;
    uint32_t current_tag;
    int32_t previous_transit;
    float jitter;
    int32_t jitter_samples;
    uint32_t reorder_depth;
    uint32_t reorder_delay;
    uint32_t window_maximum;
    uint32_t window_start;
    bool high_misorder;
    uint32_t timestamp_step;
    uint32_t high_latency_threshold_ms;
    uint32_t clock_rate;
    uint32_t current_ssrc;
    uint16_t queued;
    uint16_t consecutive_losses;
    uint16_t next_sequence;
    uint16_t highest_sequence;
    uint16_t last_sequence;
    uint16_t side_count;
    uint32_t last_timestamp;
    uint32_t last_arrival_ms;
    uint32_t highest_timestamp;
    uint32_t last_released_timestamp;
    uint32_t reported_timestamp;
    uint32_t packets_since_reset;
    uint64_t extended_timestamp;
    uint64_t first_packet_time;
    uint8_t current_entry;
    uint32_t jitter_tolerance_ms;
    int32_t delay_anchor;
    bool anchor_set;
    bool overflow_logged;
    uint64_t last_released_arrival;
    uint32_t history_length;
    bool in_gap;
    uint32_t bursts_entered;
    uint32_t gaps_entered;
    uint32_t gap_packets;
    uint32_t gap_losses;
    uint32_t burst_packets;
    uint32_t burst_losses;
    uint64_t gap_time;
    uint64_t burst_time;
    srtp_context_t* srtp;
    bool event;
    bool clock_measurement_started;
    bool ssrc_filter_enabled;
    // With the filter on, only SSRCs filter_base .. filter_base + filter_count - 1 are accepted.
    uint32_t filter_base;
    // Main stream of multistream video; a reset of the side streams, or turning the filter on,
    // sets it to the top of the filter range.
    uint32_t main_stream_ssrc;
    uint32_t filter_count;
    uint32_t measured_clock_rate;
    uint32_t measurement_timestamp;
    uint32_t measurement_arrival;
    // Room for the largest CSRC list an RTP header can carry.
    uint32_t csrc[RTP_RX_MAX_CSRC];
    uint64_t diagnostics_id;
    // Zeroed when the callback is removed.
    uint8_t look_ahead_payload_type;
    rtp_rx_look_ahead_fn look_ahead;
    rtp_rx_loss_mask_fn loss_mask_callback;
    void* loss_mask_user;
    rtp_rx_per_frame_fn per_frame_callback;
    void* per_frame_user;
    zq_trace_stuff trace;
    rtp_seq_checker original_checker;
    rtp_seq_checker queued_checker;
    uint32_t probation_sequence;
    rtp_rx_payload_type_entry payload_types[RTP_RX_PAYLOAD_TYPES];
    rtp_packet_t* ring[RTP_FIFO_SIZE];
    // The last four packets of a foreign SSRC, slotted by sequence number & 3; a switch happens
    // only when all four agree.
    rtp_packet_t* ssrc_history[4];
    // Upper-layer multistream packets, side_count of them, each holding a reference.
    rtp_packet_t* side[RTP_RX_SIDE_STREAMS];
    // References to packets of an announced SSRC waiting for its switch point; deferred_count of
    // them.
    rtp_packet_t* deferred[DEFERRED_MULTISTREAM_FIFO_SIZE];
    int32_t deferred_count;
    bool announcement_saved;
    uint8_t announcement[7];
    uint32_t announcement_ssrc;
    uint32_t announcement_timestamp;
    bool released_any;
    // Delay queue: a fixed circular array of packet references.
    uint32_t delay_head;
    uint32_t delay_count;
    rtp_packet_t* delay_queue[RTP_RX_DELAY_QUEUE_ROOM];
};
typedef rtp_rx rtp_rx_t;

// ---- life and packets ----
rtp_rx_t* rtp_rx_create(media_environment* environment, const char* name);
void rtp_rx_destroy(rtp_rx_t* rx);
rtp_rx_receive_error_code_t rtp_rx_receive(rtp_rx_t* rx, rtp_packet_t* packet);
int rtp_rx_get_packets(rtp_rx_t* rx, rtp_packet_t** out, int n);
rtp_rx_status_t rtp_rx_get_status(rtp_rx_t* rx);
void rtp_rx_allowed_discontinuity(rtp_rx_t* rx);
void rtp_rx_overwrite_sequence_numbers(rtp_rx_t* rx, bool on);
int rtp_rx_timeout_packets(rtp_rx_t* rx, uint32_t ms);
uint32_t rtp_rx_num_packets(rtp_rx_t* rx);
uint32_t rtp_rx_get_num_packets_received(rtp_rx_t* rx);
uint32_t rtp_rx_get_num_packets_dropped(rtp_rx_t* rx);
uint32_t rtp_rx_get_delay_fifo_size(rtp_rx_t* rx);
uint32_t rtp_rx_get_buffer_size_samples(rtp_rx_t* rx);
uint32_t rtp_rx_get_first_csrc(rtp_rx_t* rx);
uint32_t rtp_rx_periodic_run(rtp_rx_t* rx);
// Switches the RTP-to-pcap capture of received video for every receiver;
// the change is applied by the next received packet.
void rtp_rx_set_pcap_capture(bool on);

// ---- configuration and stream selection ----
void rtp_rx_set_valid_payload_type(rtp_rx_t* rx, uint8_t payload_type, uint8_t fec_payload_type, uint32_t clock_rate,
                                   bool video, int tag);
void rtp_rx_clear_payload_type(rtp_rx_t* rx, uint8_t payload_type);
// Takes the payload type first and the receiver second, unlike most calls here.
bool rtp_rx_has_configured_payload_type(uint8_t payload_type, rtp_rx_t* rx);
void rtp_rx_set_ssrc_filter(rtp_rx_t* rx, bool on, uint32_t base, int count);
void rtp_rx_set_lookahead(rtp_rx_t* rx, uint8_t payload_type, rtp_rx_look_ahead_fn callback);
void rtp_rx_set_loss_mask_callback(rtp_rx_t* rx, rtp_rx_loss_mask_fn callback, void* user);
void rtp_rx_set_per_frame_callback(rtp_rx_t* rx, rtp_rx_per_frame_fn callback, void* user);
void rtp_rx_absolute_sender_time_enable(rtp_rx_t* rx, bool on, uint8_t id);
void rtp_rx_vexin_virtual_id_enable(rtp_rx_t* rx, bool on, uint8_t id);
void rtp_rx_set_diagnostics_enabled(rtp_rx_t* rx, bool on, uint64_t id);
void rtp_rx_enable_high_misorder(rtp_rx_t* rx, bool on);
void rtp_rx_set_high_latency_threshold(rtp_rx_t* rx, uint32_t ms);
void rtp_rx_set_jitter_tolerance_ms(rtp_rx_t* rx, uint32_t ms);
void rtp_rx_set_trace(rtp_rx_t* rx, const zq_trace_stuff* trace);
void rtp_rx_set_srtp(rtp_rx_t* rx, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile, const uint8_t* key,
                     uint32_t key_length);
void rtp_rx_set_srtp_roc(rtp_rx_t* rx, uint32_t ssrc, uint32_t roc);
void rtp_rx_clear_srtp(rtp_rx_t* rx);
// Passed through to the SRTP context unchanged.
void rtp_rx_roc_retry_enable(rtp_rx_t* rx, uint32_t max_retries, uint32_t max_streams, uint32_t grace_ms);
bool rtp_rx_has_srtp_session(rtp_rx_t* rx);
// True when the SRTP context holds a packet index for this SSRC.
bool rtp_rx_has_configured_stream(uint32_t ssrc, rtp_rx_t* rx);
// Returns 0 on success and 4 on failure; target's index is only ever moved forward to source's.
int rtp_rx_copy_packet_index(uint32_t ssrc, rtp_rx_t* source, rtp_rx_t* target);
// Returns what srtp_process returns for the packet; rtp_rx_srtp_process runs the same step and
// releases its result.
rtp_packet_t* rtp_rx_decrypt(rtp_rx_t* rx, rtp_packet_t* packet);
void rtp_rx_srtp_process(rtp_rx_t* rx, rtp_packet_t* packet);
// The FEC receiver is built with the clock rate current at the time it is first enabled.
void rtp_rx_fec_enable(rtp_rx_t* rx, bool on, bool ucfec);

// ---- statistics and reports ----
uint32_t rtp_rx_get_report(rtp_rx_t* rx, char* buffer, uint32_t size, bool reset);
int rtp_rx_get_json_report(rtp_rx_t* rx, nlohmann::json& object, bool reset);
void rtp_rx_report_reset(rtp_rx_t* rx, uint64_t period_start_us);
uint32_t rtp_rx_get_measured_rtp_clock_rate(rtp_rx_t* rx);
void rtp_rx_diagnostics_stream(rtp_rx_t* rx);

// ---- shared by the receiver's units ----
namespace rtp_rx_internal {
void check_markers(const rtp_rx_t* rx);
void reset(rtp_rx_t* rx);
// recovered marks packets that enter through FEC repair rather than from the network; replays of
// stored packets pass false.
rtp_rx_receive_error_code_t receive(rtp_rx_t* rx, rtp_packet_t* packet, bool recovered);
// Stream selection: true lets the packet go on; false ends receive with *result.
bool select_stream(rtp_rx_t* rx, rtp_packet_t* packet, rtp_rx_receive_error_code_t* result);
void timestamp_statistics(rtp_rx_t* rx, rtp_packet_t* packet);
void measure_clock_rate(rtp_rx_t* rx);
void burst_gap_released(rtp_rx_t* rx, uint32_t arrival_gap);
void burst_gap_lost(rtp_rx_t* rx);
void drop_deferred(rtp_rx_t* rx, bool as_wrong_ssrc);
void add16(uint16_t& counter, uint32_t amount = 1);
void trace(rtp_rx_t* rx, const char* format, ...);
} // namespace rtp_rx_internal
