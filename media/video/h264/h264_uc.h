#pragma once
// Per-stream state of "h264uc" streams, whose temporal layers travel on one
// SSRC each with a PACSI NAL unit ahead of their NAL units: which SSRC
// carries which layer, how many layers were seen, and the completeness
// counters of the current picture. Also the RTP receiver's look-ahead hook.

#include <cstdint>

#include "media/media_common/include/zq_trace_stuff.h"

struct rtp_packet;
struct rtp_rx_look_ahead_data;

#define H264_UC_SLOTS 8

struct h264_decode_uc_slot
{
    uint8_t mapped;
    uint8_t described;
    uint8_t enabled;
    uint32_t ssrc;
    uint32_t prid;
    uint32_t tid;
};

struct h264_decode_uc_stuff
{
    uint8_t layout_seen;
    uint8_t picture_counter_gap;
    uint32_t layer_count;
    uint32_t last_ssrc, last_prid, last_tid;
    uint32_t base_prid;
    uint32_t picture_counter;
    uint64_t last_timestamp;
    uint8_t picture_info_seen;
    uint8_t nal_units_announced;
    uint8_t nal_units_received;
    uint8_t counter_seen;  // a picture-info message of TID 0 has been read
    zq_trace_stuff trace;
    const char* name;
    h264_decode_uc_slot slots[H264_UC_SLOTS];
};

void h264_decode_uc_init_stuff(h264_decode_uc_stuff* s);
void h264_decode_uc_pacsi_nalu(const uint8_t* payload, int length, h264_decode_uc_stuff* s, uint32_t ssrc,
                               uint64_t timestamp);
// Layer 0..3 of the SSRC, -1 when a layout is known and no enabled layer has it.
int h264_decode_uc_ssrc_to_layer(h264_decode_uc_stuff* s, uint32_t ssrc);
bool h264_decode_uc_allow_passthrough(const h264_decode_uc_stuff* s);
void h264_decode_uc_packet_peek(rtp_packet* packet, rtp_rx_look_ahead_data* data);

// Bytes of the look-ahead record.
enum
{
    H264_UC_PEEK_PACSI = 0,
    H264_UC_PEEK_IDR = 1,
    H264_UC_PEEK_BASE_LAYER = 2,
    H264_UC_PEEK_LAYOUT_SEEN = 3,
    H264_UC_PEEK_LAYER_ENABLED = 4,
    H264_UC_PEEK_SLICE = 5,
    H264_UC_PEEK_PRID = 6,
};
