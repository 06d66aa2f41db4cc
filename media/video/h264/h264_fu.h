#pragma once
// Reassembly of NAL units split into FU-A fragments (RFC 6184, 5.8) across
// consecutive RTP packets. Damage goes into two error slots: the decoder's
// for important units, the frame's for the others.

#include <cstdint>

#include "media/video/video_decoder/video_decoder_error.h"

#define H264_FU_INITIAL_CAPACITY 65536u
#define H264_FU_MAX_CAPACITY 1048576u

struct h264_decode_fu_state_t
{
    uint32_t capacity;
    uint32_t length;
    uint32_t sequence;
    uint8_t* fu_a_buffer;
    const uint8_t* output;
    uint32_t output_length;
    uint8_t important;
    video_decoder_error_t frame_error;
    video_decoder_error_t decoder_error;
};

void h264_decode_fu_init(h264_decode_fu_state_t* s);
void h264_decode_fu_free(h264_decode_fu_state_t* s);
void h264_decode_fu(h264_decode_fu_state_t* s, bool is_fu_a, const uint8_t* payload, uint32_t length,
                    uint32_t sequence, bool important);
