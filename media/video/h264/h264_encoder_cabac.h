#pragma once
// CABAC encoding engine of the encoder: binarisations store (context, value)
// pairs in a bin buffer; the buffer is coded in one tight loop when the
// macroblock writer keeps a macroblock, so a macroblock is taken back by
// dropping its bins (contexts and registers change only when bins are coded).
// low is kept in 26 bits and leaves in 16-bit chunks; chunks of all ones are
// held back until a later carry is settled.

#include <cstdint>

#include "media/media_common/bitstream/bitstream.h"

#define H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS 4096
// bin_value codes of a terminate bin.
#define H264_CABAC_TERMINATE_0 2
#define H264_CABAC_TERMINATE_1 3

struct EncodingEnvironment
{
    bs_wr_t* wr;
    uint32_t low;
    int32_t range;
    int32_t out_word;
    int32_t bits_left;
    int32_t held_chunks;
    int32_t out_top;
    int32_t bin_count;
    uint8_t* bin_context[H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS];
    int32_t bin_value[H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS];
};
typedef EncodingEnvironment* EncodingEnvironmentPtr;

// The writer must be at a byte boundary.
void arienco_start_encoding(EncodingEnvironmentPtr env, bs_wr_t* writer);
void arienco_reset_EC(EncodingEnvironmentPtr env);

// Appends one bin: a context bin, a bypass bin (ctx null, value 0 or 1) or a
// terminate bin (ctx null, value H264_CABAC_TERMINATE_0 or _1).
inline void h264_encoder_cabac_put(EncodingEnvironmentPtr env, uint8_t* ctx, int32_t value)
{
    const int32_t i = env->bin_count & (H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS - 1);
    env->bin_context[i] = ctx;
    env->bin_value[i] = value;
    env->bin_count++;
}

void h264_encoder_unary_bin_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx, int step);
void h264_encoder_unary_bin_max_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx, int step,
                                       uint32_t max);
// The rest of coeff_abs_level_minus1 after its first bin, value = |level| - 2.
void h264_encoder_unary_exp_golomb_level_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx);
// The rest of an mvd prefix after its first bin, value = |mvd| - 1 (kind 3).
void h264_encoder_unary_exp_golomb_mv_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx, int kind);
// The k-th order Exp-Golomb code of value in bypass bins.
void h264_encoder_exp_golomb_encode_eq_prob(EncodingEnvironmentPtr env, uint32_t value, int k);

// coded_block_flag (for the types that have one), significance map and
// levels of one residual block as bins. type: 0 Intra16x16 DC, 1 Intra16x16
// AC, 2 luma 8x8, 5 luma 4x4, 6 chroma DC, 7 chroma AC. levels: the
// macroblock writers' level words in scan order, each a run of zeros before
// the level (bits 0-3; in 8x8 blocks 15 means the run is the next word), its
// magnitude (4-14) and sign (15). contexts by ctxIdx; cbf_inc the
// coded_block_flag's context increment. Returns the words read.
int h264_encoder_cabac_residual_block(EncodingEnvironmentPtr env, uint8_t* contexts, int type,
                                      const uint16_t* levels, int count, int cbf_inc);

// Codes every buffered bin and empties the buffer.
void h264_encoder_biari_flush(EncodingEnvironmentPtr env);
// Codes the buffer (whose last bin is the terminate bin of end_of_slice_flag
// 1) and ends the code with the stop bit and byte alignment.
void arienco_done_encoding(EncodingEnvironmentPtr env);
void h264_cabac_encoder_propagate_carry(EncodingEnvironmentPtr env);
