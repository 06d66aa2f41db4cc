#pragma once
// The "rtp_muxer" object type: RTP substreams (one per SSRC) queued and sent
// on through one sender each (pacing, flow id, SRTP, TURN framing). With
// reordering on and two or more substreams, whole frames leave across the
// substreams in RTP timestamp order; packets that wait longer than the
// maximum delay are forced out. "RTPMuxerReport" gives per-substream counts.

#include <cstdint>

#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/rtp_muxer/mf_rtp_muxer_message.h"

#define MF_RTP_MUXER_MAX_BIT_RATE 50000000u
#define MF_RTP_MUXER_MAX_PACKET 1420
#define MF_RTP_MUXER_RUN_INTERVAL 900u

extern const mf_object_call_table_t mf_rtp_muxer_call_table;

struct mf_rtp_muxer_context_t;

// A waiting packet and the 90 kHz time it arrived.
struct mf_rtp_muxer_queued_t
{
    rtp_packet_t* packet;
    uint64_t arrival;
};

struct mf_rtp_muxer_substream_context_t
{
    uint32_t ssrc;
    uint32_t flags;  // bit 0 received, bit 1 passed on
    uint8_t active;
    // Ring of waiting packets, oldest first; grows as needed.
    mf_rtp_muxer_queued_t* queue;
    uint32_t queue_capacity;
    uint32_t queue_head;
    uint32_t queue_count;
    rtp_tx_t* sender;
    mf_rtp_muxer_context_t* context;
    uint32_t packets_received;
    uint32_t last_timestamp_received;
    uint32_t last_sequence_received;
    uint64_t last_arrival;
    uint32_t packets_passed_total;
    uint32_t packets_sent;
    uint32_t packets_sent_timed_out;
    uint32_t octets_sent;
    uint32_t frames_sent;
    int32_t largest_packet_sent;
    uint32_t last_sequence_sent;
    uint32_t last_timestamp_sent;
    int64_t delay_sum;
    uint8_t last_had_marker;
    uint32_t marker;
};

struct mf_rtp_muxer_context_t
{
    mf_global_context* framework;
    mf_object_handle_t handle;
    mf_object_t* object;
    uint32_t last_timestamp_sent;
    uint32_t out_of_order_packets;
    uint64_t last_report_time;
    uint32_t renumbering_count;
    uint32_t report_count;
    uint32_t flow_id;
    uint32_t flow_id_set;
    uint8_t auto_tune;
    uint32_t max_bit_rate;
    uint32_t stable_bit_rate;
    uint32_t current_bit_rate;
    uint32_t heavy_loss_count;
    uint32_t extra_inter_frame_spacing;
    uint16_t turn_channel_number;
    mf_rtp_muxer_substream_context_t** substreams;
    uint32_t substream_count;
    uint32_t substream_capacity;
    uint8_t packet_reordering;
    int32_t max_delay_ms;
    int32_t stream_timeout_ms;
};

void mf_rtp_muxer_create(mf_global_context* framework, mf_object_t* object);
void mf_rtp_muxer_destroy(mf_global_context* framework, mf_object_t* object);
void mf_rtp_muxer_process_message(mf_global_context* framework, mf_object_t* object, char* text, uint32_t length,
                                  mf_data_block_t* attachment);
bool mf_rtp_muxer_process_rtp(mf_global_context* framework, mf_object_t* object, rtp_packet_t* packet);
void mf_rtp_muxer_run(mf_global_context* framework, mf_object_t* object);
uint64_t mf_rtp_muxer_periodic_run(mf_global_context* framework, mf_object_t* object, uint64_t time);
uint64_t mf_rtp_muxer_periodic_tasks(mf_global_context* framework, mf_object_t* object, uint64_t time);

// Applies one parsed message; the attachment carries SRTP key bytes.
void mf_rtp_muxer_apply(mf_rtp_muxer_context_t* c, int kind, const mf_rtp_muxer_message_t* m,
                        const mf_data_block_t* attachment);
// Passes queued packets on to the senders, in timestamp order when
// reordering; now is the framework's 90 kHz time.
void rtp_muxer_forward(mf_rtp_muxer_context_t* c, uint64_t now);
rtp_output_errorcode_t rtp_muxer_output(void* context, rtp_packet_t* packet);
// Writes the report text and resets the period's counts; returns its length.
uint32_t rtp_muxer_format_report(mf_rtp_muxer_context_t* c, char* text, uint32_t size, uint64_t now_ms,
                                 uint64_t now_90khz);
void rtp_muxer_send_report(mf_global_context* framework, mf_object_t* object);
mf_rtp_muxer_substream_context_t* mf_rtp_muxer_find_substream(mf_rtp_muxer_context_t* c, uint32_t ssrc);
zq_srtp_profile_t zq_srtp_profile_from_message(mf_rtp_muxer_srtp_configure_profile_t profile);
