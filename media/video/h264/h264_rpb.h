/*
 * Declares a buffer of up to H264_RPB_SLOTS reference pictures, together with the timestamps,
 * hashes and timers that track them. It also declares the calls that add, find and drop pictures
 * in it, and the decoder hooks that feed it. The hooks reach the buffer through a pointer to its
 * holder. They send feedback through an h264_rpb_sender callback, so transport stays outside this
 * code. Repair results come back through output pointers.
 */
#pragma once
// Reference-picture feedback buffer: a few long-term pictures that encoder
// and decoder both know to be intact, kept for repair after a loss, and the
// decoder side of the "rpb" media-control messages that manage it.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

struct media_clock;

#define MARKER_VAL 0x1263acabu
#define H264_RPB_MARKER_DEAD 0xdeaddeadu
#define H264_RPB_SLOTS 8
// Every output buffer passed to h264_rpb_write_message must hold at least this many bytes.
#define H264_RPB_MESSAGE_SIZE 24
#define H264_MEDIA_CONTROL_FEATURE_RPS 0x4u

// Each flag is its own bit, so one flags word can carry several of them; for example
// H264_RPB_FLAG_ACK | H264_RPB_FLAG_LTR is 0x5.
#define H264_RPB_FLAG_ACK 0x1u
#define H264_RPB_FLAG_NACK 0x2u
#define H264_RPB_FLAG_LTR 0x4u
#define H264_RPB_FLAG_REPAIR 0x8u
#define H264_RPB_FLAG_NOT_FOUND 0x10u
#define H264_RPB_FLAG_PROTECT 0x20u
#define H264_RPB_FLAG_HASH 0x40u
#define H264_RPB_FLAG_HASH_ERROR 0x80u

struct h264_zq_rpb
{
    uint32_t marker;
    uint32_t count;
    uint32_t capacity;
    uint32_t newest_timestamp;
    uint32_t expected_timestamp;
    uint32_t expected_hash;
    uint32_t encoder_interval;
    uint32_t encoder_a[2];
    uint32_t encoder_timeout;
    uint32_t encoder_b[2];
    uint8_t encoder_flags[2];
    uint8_t pending;
    uint8_t mark_hash_error;
    uint32_t last_ack_timestamp;
    uint32_t last_ack_hash;
    uint32_t repeat_count;
    uint32_t protected_timestamp;
    float ack_probability;
    uint32_t encoder_c[3];
    uint32_t deleted_flagged;
    uint64_t last_good_time;
    uint64_t creation_time;
    uint64_t time_90khz;
    media_clock* clock;
    // A slot index into this array runs from 0 to H264_RPB_SLOTS - 1, which is 0 to 7.
    videosurface_t* pictures[H264_RPB_SLOTS];
};

// How the decoder side sends feedback: (context, message bytes, length, SSRC, acknowledgement).
struct h264_rpb_sender
{
    void* context;
    void (*send)(void* context, const uint8_t* bytes, int length, uint32_t ssrc, bool acknowledgement);
};

h264_zq_rpb* h264_zq_rpb_create(media_clock* clock);
void h264_zq_rpb_destroy(h264_zq_rpb* rpb, const char* name);
int h264_zq_rpb_get_ack_prob(const h264_zq_rpb* rpb);
bool h264_zq_rpb_add_surface(h264_zq_rpb* rpb, videosurface_t* picture);
void h264_zq_rpb_delete(h264_zq_rpb* rpb, int slot);
void h264_zq_rpb_delete_oldest(h264_zq_rpb* rpb, bool include_protected);
int h264_zq_rpb_drop_up_to(h264_zq_rpb* rpb, uint32_t timestamp, bool all);
int h264_zq_rpb_find_surface(h264_zq_rpb* rpb, uint32_t timestamp);

// The holder is passed by address so the call works on the buffer it points at. The repair picture
// and its timestamp are written through repair_reference and repair_timestamp.
bool h264_decoder_process_rpb_media_control(h264_zq_rpb** holder, const h264_rpb_sender* sender,
                                            uint32_t local_flags, uint32_t remote_flags,
                                            videosurface_t** repair_reference, uint32_t* repair_timestamp,
                                            const uint8_t* message, uint32_t ssrc);
void h264_decoder_zq_rpb_end_of_frame(h264_zq_rpb** holder, const h264_rpb_sender* sender, uint32_t local_flags,
                                      uint32_t remote_flags, videosurface_t* picture, bool in_sync, uint32_t ssrc);
uint32_t h264_decoder_zq_rpb_check_for_end_of_frame_error(h264_zq_rpb** holder, videosurface_t* picture, bool mark);
void h264_decoder_zq_rpb_frame_has_error(h264_zq_rpb** holder, const h264_rpb_sender* sender,
                                         videosurface_t* picture, uint32_t ssrc);
void zq_rpb_check_checksum(h264_zq_rpb* rpb, uint32_t a, uint32_t b, uint32_t c);

// Writes one 24-byte "rpb" message.
void h264_rpb_write_message(uint8_t* out, uint32_t flags, uint32_t timestamp, uint32_t second, uint32_t third);
