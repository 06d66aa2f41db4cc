#pragma once
// Quantiser and level scaling of the encoder's Intra8x8 blocks: the 8x8
// forward multipliers with the slice's 8x8 intra rounding at shift
// QP / 6 + 16, levels capped at H264_ENCODER_MAX_LEVEL, run by the residual
// kernels wherever the rounding lets their 32-bit sums hold.

#include <cstdint>

#include "media/video/h264/h264_encoder_residual.h"

struct h264_encoder_i8_quantiser
{
    h264_encoder_quantiser_8x8 q;
    const int32_t* rounding;  // per raster position; null for the fixed intra rounding
    int qp_div6, qp_mod6;
    bool vector;  // every offset fits the kernel's unsigned 32-bit sums
};

void h264_encoder_i8_quantiser_set(h264_encoder_i8_quantiser* iq, int qp_div6, int qp_mod6,
                                   const int32_t* rounding);
// Levels of an 8x8 block in raster order; returns whether any is non-zero.
bool h264_encoder_i8_quantise(const h264_encoder_i8_quantiser* iq, const int16_t* c, int16_t* levels);
// The decoder's scaling of the levels (16 times the factor, shifted by
// QP / 6 - 6, wrapped to 16 bits), ready for the inverse transform.
void h264_encoder_i8_dequant(int qp_div6, int qp_mod6, const int16_t* levels, int16_t* out);

// Coefficient by coefficient, as the kernels must match.
bool h264_encoder_i8_quantise_plain(int qp_div6, int qp_mod6, const int32_t* rounding, const int16_t* c,
                                    int16_t* levels);
void h264_encoder_i8_dequant_plain(int qp_div6, int qp_mod6, const int16_t* levels, int16_t* out);

// Level words (h264_level) of an 8x8 block's levels in scan order, a run
// of 15 zeros or more taking a second word with the run; returns the number
// of words and gives the number of non-zero levels in *count.
int h264_encoder_i8_level_words(const int16_t* levels, uint16_t* words, int* count);
int h264_encoder_i8_level_words_plain(const int16_t* levels, uint16_t* words, int* count);
