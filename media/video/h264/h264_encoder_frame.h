#pragma once
// The encode entry of the codec table: one input picture becomes one coded
// access unit (parameter sets and the slices of an IDR or P picture), or a
// skip event when the picture is refused.

#include <cstdint>

#include "media/video/include/video_encoder_codec.h"

void h264_encode_frame(video_encoder_context_t context, video_encoder_input_t* input);

struct h264_encoder;
struct h264_encoder_frame;
struct h264_encoder_reconstruction_info;
// The reconstruction of the last coded picture (padded planes).
const uint8_t* h264_encoder_last_reconstruction(const h264_encoder* enc, int plane, int* stride);
// What the last coded picture's reconstruction carries.
const h264_encoder_reconstruction_info* h264_encoder_last_reconstruction_info(const h264_encoder* enc);

// Camera pan and zoom of a picture against its reference, from the camera
// metadata both carry: the pan delta when both carry a pan position; the
// zoom when both carry a crop rectangle, the picture's has a size and the
// two differ. Sets the frame's camera fields (cleared otherwise).
void h264_encoder_camera_deltas(const h264_encoder_reconstruction_info* picture,
                                const h264_encoder_reconstruction_info* reference, h264_encoder_frame* frame);

// Per reference picture (time stamps ref_ts, the nearest first) of a
// picture at ts: its distance in 90 kHz ticks (3000, with a message, when
// 0), and 256 times that distance against the previous picture's distance
// to its reference (scale, the search's temporal scale) and against this
// picture's distance to its nearest reference (nearest_ratio); each ratio
// 256 when its divisor is 0 and at most 2048.
void h264_encoder_reference_distances(uint64_t ts, uint64_t prev_ref_distance, uint64_t ref_distance,
                                      const uint64_t* ref_ts, int count, uint32_t* distance, uint16_t* scale,
                                      uint16_t* nearest_ratio);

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

// Reference pictures a decoder must keep for a stream of the given number
// of temporal layers: every reference picture since the last one of layer
// 0 (the top layer's pictures are no reference pictures).
uint8_t h264_encoder_layer_ref_window(int layers);
// The newest of count reference pictures (layers of each, the newest
// first) in the given layer or below: its index, 0 when none is.
int h264_encoder_layer_reference(const uint8_t* ref_layers, int count, int layer);

struct h264_encoder_layer_hints;
// Layer hints of a picture of temporal layer id in a stream of the given
// number of temporal layers, count pictures after its IDR picture (none
// with one layer).
h264_encoder_layer_hints h264_encoder_layer_hints_of(int layers, int id, uint32_t count);
