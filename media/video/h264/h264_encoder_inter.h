#pragma once
// Predicted macroblocks of the encoder: whole-sample motion search against
// one reference picture, the median vector prediction and skip vector of the
// standard, and the choice between skip, P16x16 and intra coding.

#include <cstdint>

#include "media/video/h264/h264_encoder_intra.h"

// Motion of one coded macroblock: reference index (-1 intra) and vector in quarter samples.
struct h264_encoder_mb_motion
{
    int8_t ref;
    int16_t mvx, mvy;
};

struct h264_encoder_inter_picture
{
    // The reference picture's reconstruction, padded to whole macroblocks.
    const uint8_t* ref[3];
    int ref_stride[3];
    int mb_width, mb_height;
    int first_mb;                   // of the current slice
    h264_encoder_mb_motion* motion; // per macroblock of the picture
    int search_range;               // whole samples each way
};

// Vector prediction of a 16x16 partition with reference 0 and the P_Skip
// vector, from the macroblocks around (column, row) inside the slice.
void h264_encoder_predict_vectors(const h264_encoder_inter_picture* pic, int column, int row, int* mvp_x,
                                  int* mvp_y, int* skip_x, int* skip_y);

// Decides and codes one macroblock of a P picture; returns the descriptor's size.
int h264_encode_p_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                             h264_encoder_inter_picture* pic, int column, int row, uint8_t* out,
                             uint16_t* chroma_levels);
