#pragma once
// Intra16x16 macroblock coding of the encoder: mode choice, transform,
// quantisation into descriptor levels and the reconstruction that a decoder
// of the written levels produces, for luma and both chroma planes.

#include <cstdint>

// Quantiser state of one QP.
struct h264_encoder_quant
{
    int qp, qp_div6, qp_mod6;
    int chroma_qp, chroma_qp_div6, chroma_qp_mod6;
};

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
};

// Largest level magnitude a descriptor holds.
#define H264_ENCODER_MAX_LEVEL 2047
// Bytes a macroblock descriptor may take, and chroma levels it may carry.
#define H264_ENCODER_MAX_DESCRIPTOR_BYTES 1024
#define H264_ENCODER_MAX_CHROMA_LEVELS 128

// Codes the macroblock as Intra16x16 with the cheapest available prediction:
// the descriptor (with column, row and avail as its flags) goes to out, the
// chroma levels to chroma_levels, and the reconstruction is written. Returns
// the descriptor's size in bytes.
int h264_encode_i16_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int column, int row,
                               uint8_t* out, uint16_t* chroma_levels);

// Quantises a coefficient with intra rounding (a third of a step).
inline int h264_encoder_quantise_intra(int c, int multiplier, int shift)
{
    const int a = c < 0 ? -c : c;
    int l = int((int64_t(a) * multiplier + ((int64_t(1) << shift) / 3)) >> shift);
    if (l > H264_ENCODER_MAX_LEVEL)
        l = H264_ENCODER_MAX_LEVEL;
    return c < 0 ? -l : l;
}
