#pragma once
// Inter luma residual of the encoder with the 8x8 transform: the four 8x8
// blocks of a predicted macroblock (P16x16 or partitions) coded against the
// motion-compensated prediction already in the reconstruction.

#include <cstdint>

struct h264_encoder_quant;
struct h264_encoder_mb_pixels;
struct h264_encoder_slice;
struct h264_base_descriptor_t;

// Whether the inter macroblocks of a picture mb_width macroblocks wide use
// the 8x8 transform: the picture parameter set enables it, the tuning's
// p_tr8 is set and the picture is wide enough for the larger blocks to pay.
bool h264_encoder_inter_uses_tr8x8(const h264_encoder_slice* slice, int mb_width);

// Codes the luma residual of the macroblock with the 8x8 transform: an 8x8
// block whose difference to the prediction stays below the slice's 8x8
// threshold carries nothing, the others are transformed, quantised with the
// frame's 8x8 inter rounding and scanned (the scan drops a block of a few
// isolated levels); a macroblock whose coded blocks cost at most 5 in total
// loses them all. Levels go to levels (per 8x8 block in the descriptor's
// level format), the quadrants' cbp bits and counts (luma_counts[0..3]) to
// base, and the kept blocks are reconstructed. Returns the level words.
int h264_encode_p16x16_tr8x8(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                             h264_base_descriptor_t* base, uint16_t* levels);
