#pragma once
// Deblocking of the encoder's reconstructed pictures with the decoder's own
// loop filter, so that reference pictures are filtered exactly as a decoder
// filters them.

#include <cstdint>

struct h264_encoder_planes;

// What the loop filter needs of one coded macroblock.
struct h264_encoder_mb_deblock
{
    uint8_t kind;     // H264_DESC_* of the descriptor; skipped macroblocks as skip
    bool skipped;
    int8_t qp;        // the QP a decoder holds for the macroblock
    bool transform_8x8; // inter luma coded with the 8x8 transform: no inner 4x4 edges
    uint16_t nonzero; // luma 4x4 blocks with levels, bit 4 * y + x
    int8_t ref[4];     // per 8x8 quadrant, raster order; -1 intra
    int16_t mv[4][2];  // per 8x8 quadrant, quarter samples
};

// Filters the picture (all slices filter across their edges, with the
// slice headers' alpha and beta offsets, halved as written there).
// Returns false when memory runs out (the picture is then left unfiltered).
bool h264_encoder_deblock_picture(const h264_encoder_planes* rec, int mb_width, int mb_height,
                                  const h264_encoder_mb_deblock* mbs, int chroma_qp_index_offset,
                                  int alpha_offset_div2 = 0, int beta_offset_div2 = 0);
