#pragma once
// Initial CABAC context states of a slice, shared by the decoder, the parser
// and the encoder. Contexts are one byte each, (pStateIdx << 1) | valMPS,
// indexed by ctxIdx.

#include <cstdint>

#define H264_CABAC_CONTEXTS 1024
// The contexts up to mb_qp_delta and the intra modes (ctxIdx 0 to 69).
#define H264_CABAC_MOTION_CONTEXTS 70

// m and n of one context; column 0 for I slices, 1 + cabac_init_idc otherwise.
// False for contexts without initialisation values here.
bool h264_cabac_init_values(int ctx, int column, int* m, int* n);

// Fills texture[0..1023] for the slice type, slice QP and cabac_init_idc, and
// the first H264_CABAC_MOTION_CONTEXTS of them into motion when it is given.
void h264_encoder_init_cabac_contexts(uint8_t* motion, uint8_t* texture, bool intra, int qp, int cabac_init_idc);
