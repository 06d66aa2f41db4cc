#pragma once
// RFC 5109 XOR parity FEC (level 0, 16-bit mask, at most 16 packets per FEC
// packet) in two wire forms: the system's own, sent behind the 5-byte FEC
// marker with parity over whole packets, and the ucfec form, an RTP packet
// in the protected stream (receive only). `ucfec` selects the form.

#include <cstdint>

#include "media/media_common/rtp/rtp_packet.h"

struct media_block_allocator;

rtp_packet_t* generate_fec_packet(rtp_context_t* rtp, rtp_packet_t* const* packets, int count);
// history[0] is the newest packet; its FEC value says which of the last
// `count` packets are protected (bit k: history[k]).
rtp_packet_t* generate_fec_packet_from_mask(rtp_context_t* rtp, rtp_packet_t* const* history, int count);
bool fec_packet_get_protected_sequence_number_base(const rtp_packet_t* fec, bool ucfec, uint16_t* base);
bool fec_packet_protects_seq(const rtp_packet_t* fec, uint16_t sequence, bool ucfec);
// The one missing packet of the FEC packet's group, rebuilt; null unless
// exactly one is missing. The caller owns the result.
rtp_packet_t* recover_packet(rtp_context_t* rtp, const rtp_packet_t* fec, rtp_packet_t* const* packets, int count,
                             bool ucfec);
void test_recover_packet(rtp_context_t* rtp, const rtp_packet_t* fec, rtp_packet_t* const* packets, int count,
                         const rtp_packet_t* test, bool ucfec);
// Rebuilds one randomly chosen packet of a complete group and compares it;
// delay (90 kHz) is written only when below 90000.
bool test_fec_packet(rtp_context_t* rtp, const rtp_packet_t* fec, rtp_packet_t* const* packets, int count, bool ucfec,
                     bool* mismatch, uint32_t* delay);
void dump_fec_packet(const rtp_packet_t* fec, bool ucfec);
void strip_additional_zq_fec_bytes(rtp_packet_t* packet);

// ---- FEC receiver: the latest 16 media and 2 FEC packets of one receiver ----
#define RTP_FEC_MEDIA_SLOTS 16
#define RTP_FEC_FEC_SLOTS 2

struct rtp_fec_receiver
{
    media_block_allocator* allocator;
    rtp_context_t* rtp;
    bool enabled;
    bool ucfec;
    uint32_t media_count;
    uint32_t fec_count;
    uint32_t smoothed_delay;
    int32_t fec_delay;
    int32_t tests;
    int32_t test_successes;
    uint32_t clock_rate;
    uint64_t last_test_time;
    rtp_packet_t* media[RTP_FEC_MEDIA_SLOTS];
    rtp_packet_t* fec[RTP_FEC_FEC_SLOTS];
};
typedef rtp_fec_receiver rtp_fec_receiver_t;

rtp_fec_receiver_t* rtp_fec_receiver_create(media_block_allocator* allocator, rtp_context_t* rtp, uint32_t clock_rate);
void rtp_fec_receiver_set_ucfec(rtp_fec_receiver_t* receiver, bool ucfec);
void rtp_fec_receiver_reset(rtp_fec_receiver_t* receiver);
void rtp_fec_receiver_destroy(rtp_fec_receiver_t* receiver);
bool rtp_fec_receiver_process_packet(rtp_fec_receiver_t* receiver, rtp_packet_t* packet);
rtp_packet_t* rtp_fec_receiver_attempt_recover(rtp_fec_receiver_t* receiver, uint16_t sequence);
void rtp_fec_receiver_test_recover(rtp_fec_receiver_t* receiver, uint16_t sequence, const rtp_packet_t* test);
uint32_t rtp_fec_receiver_get_fec_delay(const rtp_fec_receiver_t* receiver);
// True while the FEC packet that may repair `sequence` can still come: FEC
// packets are arriving and the newest one's group ends before `sequence`,
// at most one group (16 packets) before it; before any FEC packet, among
// the first 32 media packets.
bool rtp_fec_receiver_awaits_fec(const rtp_fec_receiver_t* receiver, uint16_t sequence);
