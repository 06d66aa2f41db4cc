#pragma once
// Paced sending: a timing wheel in the RTP context (2048 slots of 128 ticks
// of 90 kHz) that spreads each sending stream at about 125 % of its
// bandwidth. rtp_paced_send files a packet in the slot of its departure
// time; rtp_tx_packet_pacing_run sends what has become due through the
// context's pacing send function.
#include <cstdint>

#include "media/media_common/rtp/rtp_packet.h"

#define RTP_PACING_SLOT_TICKS 128
#define RTP_PACING_NO_INDEX 0xFFFFFFFFu

// Pacing of one sending stream (one packet builder).
struct rtp_pacing_stream
{
    float average_delay;      // ticks spent in the wheel, averaged
    float ticks_per_byte;
    uint64_t departure_time;  // when the stream's next packet may leave
    uint64_t frame_end_time;  // when its last marker packet left
    const char* name;
    uint16_t bandwidth;       // kbit/s the ticks per byte are for; 0 = not paced
    uint16_t inter_frame_spacing;  // ms; 0 = off
    bool used;
    rtp_packet_t* held_head;  // held back by inter-frame spacing
    rtp_packet_t* held_tail;
};

struct rtp_pacer_state
{
    rtp_pacing_stream streams[RTP_MAX_TX_STREAM];
    rtp_packet_t* wheel_tail[RTP_PACING_WHEEL_SLOTS];
};

// Process-wide switch (1 at start); the "packet_pacing" debug command flips it.
extern uint8_t rtp_packet_pacing_enabled;

rtp_pacer_state* rtp_pacer_get(rtp_context_t* rtp);
void rtp_pacing_init_index(rtp_context_t* rtp, uint32_t index, const char* name);
void rtp_pacing_deinit_index(rtp_context_t* rtp, uint32_t index);
void rtp_pacing_set_inter_frame_spacing(rtp_context_t* rtp, uint32_t index, int32_t ms);
uint32_t rtp_tx_get_pacing_delay(rtp_context_t* rtp, uint32_t index);
void rtp_paced_send(rtp_context_t* rtp, rtp_packet_t* packet);
void rtp_tx_packet_pacing_run(rtp_context_t* rtp);
