#pragma once
// Intra8x8 macroblocks of the encoder (h264_encode_i8_macroblock in
// h264_encoder_intra.h) against a chosen result whose largest quadrant SAD
// is known apart from its cost.

#include <cstdint>

struct h264_encoder_quant;
struct h264_encoder_mb_pixels;

// As h264_encode_i8_macroblock; with the tuning's i8_pre_filter, the first
// pass also gives up once one block's best cost exceeds max_quadrant_sad
// (the largest quadrant SAD of the result to beat).
int h264_encode_i8_macroblock_bounded(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                                      int column, int row, uint32_t give_up, uint32_t max_quadrant_sad,
                                      uint32_t* cost_out, uint8_t* out, uint16_t* chroma_levels);
