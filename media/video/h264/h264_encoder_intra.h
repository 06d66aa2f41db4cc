#pragma once
// Intra16x16 macroblock coding of the encoder: mode choice, transform,
// quantisation into descriptor levels and the reconstruction that a decoder
// of the written levels produces, for luma and both chroma planes.

#include <cstdint>

struct h264_encoder_rounding_tables;
struct h264_encoder_slice;

// Quantiser state of one QP.
struct h264_encoder_quant
{
    int qp, qp_div6, qp_mod6;
    int chroma_qp, chroma_qp_div6, chroma_qp_mod6;
    int lambda; // cost of one bit in SAD units
    // The frame's dead-zone rounding per coefficient (in 1/65536 of a
    // quantiser step); null: a third of a step for intra, a sixth for inter.
    // h264_encoder_quant_set leaves it as it is.
    const h264_encoder_rounding_tables* rounding = nullptr;
    // Intra macroblocks choose their chroma mode by cost (the tuning's
    // chroma_i_pred_search); otherwise it follows the luma direction.
    bool chroma_mode_search = true;
    // The slice's decision values of this QP (h264_encoder_set_qp): λ, the
    // intra trial thresholds, the escape curve and the Intra8x8 bias. Null:
    // the trials run on the quantiser's lambda alone, without early exits.
    const h264_encoder_slice* slice = nullptr;
    // Intra macroblocks in a row whose chroma was coded horizontally below
    // a coded row; a longer run makes the next one costlier. The record
    // lives for one slice, the run with it.
    mutable int16_t horizontal_chroma_run = 0;
    // How the SAD test that proves a residual all zero (inter luma [0],
    // chroma planes [1]) has fared lately: while it keeps failing, only every
    // 16th macroblock runs it. Time only; the output is the same either way.
    mutable int8_t zero_test_credit[2] = {0, 0};
    mutable uint8_t zero_test_probe = 0;
};

// What the Intra4x4 and Intra8x8 trials read at the current QP.
struct h264_intra_trial_values
{
    int32_t lambda;     // a mode code costs (lambda * k + 128) >> 8, k 3 predicted and 6 otherwise
    int32_t escape_4x4; // a mode of SAD below it ends its block's trial, and the block carries no residual
    int32_t escape_8x8;
    int32_t luma8x8_threshold; // an 8x8 block of SAD below it carries no residual
    int32_t i8_bias;           // starting cost of an Intra8x8 trial
    const int16_t* escape_curve; // running-cost scale per 4x4 block index, 256 = 1.0
};
void h264_intra_trial_values_get(const h264_encoder_quant* q, h264_intra_trial_values* v);

// QPc of a luma QP and the picture parameter set's chroma offset.
int h264_encoder_chroma_qp(int qp, int chroma_qp_index_offset);
void h264_encoder_quant_set(h264_encoder_quant* q, int qp, int chroma_qp_index_offset);

// The samples of one macroblock: source and reconstruction, each pointing at
// the macroblock's top-left sample. The reconstruction holds the decoded
// neighbours that avail (H264_MB_* flags) marks as usable.
struct h264_encoder_mb_pixels
{
    const uint8_t* src_y;
    const uint8_t* src_u;
    const uint8_t* src_v;
    int src_stride_y, src_stride_uv;
    uint8_t* rec_y;
    uint8_t* rec_u;
    uint8_t* rec_v;
    int rec_stride_y, rec_stride_uv;
    int avail;
    // Intra4x4 modes of the picture's 4x4 blocks (2 for other macroblocks),
    // at the macroblock's first block; null when not kept.
    int8_t* modes;
    int mode_stride;
};

// Largest level magnitude a descriptor holds.
#define H264_ENCODER_MAX_LEVEL 2047
// Bytes a macroblock descriptor may take, and chroma levels it may carry.
#define H264_ENCODER_MAX_DESCRIPTOR_BYTES 1024
#define H264_ENCODER_MAX_CHROMA_LEVELS 128

// The cheapest available Intra16x16 prediction of the macroblock by SAD
// (written into the reconstruction as a trial); its SAD goes to sad.
int h264_choose_i16_mode(const h264_encoder_mb_pixels* px, uint32_t* sad);

// Codes the macroblock as Intra16x16 with the given mode and chroma_mode
// (-1: the chroma mode of the luma direction): the descriptor (with column,
// row and avail as its flags) goes to out, the chroma levels to
// chroma_levels, and the reconstruction is written. Returns the descriptor's
// size in bytes.
int h264_encode_i16_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int mode, int column,
                               int row, uint8_t* out, uint16_t* chroma_levels, int chroma_mode = -1);

// Codes the macroblock as Intra4x4, chroma with chroma_mode: per block the
// cheapest mode by SAD and mode cost, a mode of SAD below the escape
// threshold ending the block's trial. Gives up (returns 0, the macroblock's
// reconstruction then undefined) once the running cost scaled by the escape
// curve at the block reaches give_up; otherwise returns the descriptor's
// size and the running cost in *cost.
int h264_encode_i4_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                              int column, int row, uint32_t give_up, uint32_t* cost, uint8_t* out,
                              uint16_t* chroma_levels);

// Codes the macroblock as Intra8x8 with the 8x8 transform like the Intra4x4
// coding, the running cost starting at the Intra8x8 bias.
int h264_encode_i8_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                              int column, int row, uint32_t give_up, uint32_t* cost, uint8_t* out,
                              uint16_t* chroma_levels);

// Codes an intra macroblock: Intra8x8 when intra8x8 is set (the picture
// parameter set enables the 8x8 transform) and its trial beats the
// Intra16x16 cost, else Intra4x4 when allowed and its trial beats that cost,
// else Intra16x16. With a slice, a trial runs only when the Intra16x16 cost
// lies above its threshold.
int h264_encode_intra_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int column, int row,
                                 uint8_t* out, uint16_t* chroma_levels, bool intra8x8 = false);

// Chroma mode of the same direction as an Intra16x16 mode.
int h264_chroma_mode_of_i16(int mode);

// The chroma intra mode (0 DC, 1 horizontal, 2 vertical, 3 plane) of least
// SAD over both planes plus the cost of its code, among the modes whose
// neighbours exist; default_mode when none is cheaper. Horizontal costs 16
// more for each macroblock of q's horizontal run beyond two. Predicts into
// the macroblock's chroma reconstruction.
int h264_choose_chroma_mode(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int default_mode);

// Quantises a coefficient with the rounding offset round (in 1/65536 of a
// step), capped to what a descriptor holds.
inline int h264_encoder_quantise_with(int c, int multiplier, int shift, int32_t round)
{
    const int a = c < 0 ? -c : c;
    int l = int((int64_t(a) * multiplier + ((int64_t(round) << shift) >> 16)) >> shift);
    if (l > H264_ENCODER_MAX_LEVEL)
        l = H264_ENCODER_MAX_LEVEL;
    return c < 0 ? -l : l;
}

// Rounding of the fixed dead zone: a third of a step (intra), a sixth (inter).
constexpr int32_t h264_encoder_fixed_rounding(bool intra) { return intra ? 65536 / 3 : 65536 / 6; }

// Quantises a coefficient with the fixed intra or inter rounding.
inline int h264_encoder_quantise(int c, int multiplier, int shift, bool intra)
{
    return h264_encoder_quantise_with(c, multiplier, shift, h264_encoder_fixed_rounding(intra));
}

struct h264_base_descriptor_t;

// Chroma residual of both planes into the descriptor's chroma pattern and
// counts and into chroma_levels, with reconstruction. chroma_mode 0..3
// predicts intra first (intra rounding); -1 codes against the prediction
// already in the reconstruction (inter rounding).
// AC levels of a few isolated ones are dropped, all the more readily for a
// skippable macroblock (P16x16, reference 0, the skip vector, no luma
// levels); DC levels that a decoder would round away are dropped.
void h264_encoder_code_chroma(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                              h264_base_descriptor_t* base, uint16_t* chroma_levels, bool skippable = false);

// Inter luma residual of 16 4x4 blocks against the prediction in the
// reconstruction: levels of the coded quadrants to levels, cbp bits, counts,
// reconstruction. Returns the level count.
int h264_encoder_code_luma_4x4(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                               h264_base_descriptor_t* base, uint16_t* levels);
