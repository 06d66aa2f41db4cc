#pragma once
// The encode entry of the codec table: one input picture becomes one coded
// access unit (parameter sets and the slices of an IDR or P picture), or a
// skip event when the picture is refused.

#include <cstdint>

#include "media/video/include/video_encoder_codec.h"

void h264_encode_frame(video_encoder_context_t context, video_encoder_input_t* input);

struct h264_encoder;
// The reconstruction of the last coded picture (padded planes).
const uint8_t* h264_encoder_last_reconstruction(const h264_encoder* enc, int plane, int* stride);

// QP bounds of a frame's macroblocks: finer floors for smaller pictures,
// wider ones for latency-tolerant frames, a ceiling only when rate control
// may skip frames instead, the overrides (0: none) and the process's
// intra and inter offsets, never below the whole part of qp_floor. A
// minimum above the maximum is lowered to it.
struct h264_encoder_qp_bounds
{
    int min_qp, max_qp;
};
h264_encoder_qp_bounds h264_encoder_frame_qp_bounds(int macroblocks, bool intra, bool latency_tolerant, bool may_skip,
                                                    int min_qp_override, int max_qp_override, float qp_floor);
