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
