#pragma once
// CAVLC macroblock writers of the encoder (the entries of
// cavlc_encode_functions) and the residual block writer.

#include <cstdint>

#include "media/video/h264/h264_encoder_slice.h"

int h264_cavlc_start(h264_encoder_slice* slice, bs_wr_t* writer, void* state);
void h264_cavlc_write_skip(h264_encoder_slice* slice, const h264_base_descriptor_t* d);
void h264_write_p_macroblock_cavlc(h264_encoder_slice* slice, const h264_base_descriptor_t* d, const uint16_t* chroma);
void h264_write_i16_macroblock_cavlc(h264_encoder_slice* slice, const h264_base_descriptor_t* d,
                                     const uint16_t* chroma);
void h264_write_i8_macroblock_cavlc(h264_encoder_slice* slice, const h264_base_descriptor_t* d,
                                    const uint16_t* chroma);
void h264_write_i4_macroblock_cavlc(h264_encoder_slice* slice, const h264_base_descriptor_t* d,
                                    const uint16_t* chroma);
int h264_cavlc_end_macroblock(h264_encoder_slice* slice, bool last);
void h264_cavlc_write_skipped_picture(h264_encoder_slice* slice, int columns, int rows);
// Writes the residual blocks of one call: type 0 Intra16x16 DC, 1 Intra16x16
// AC of a quadrant, 5 luma 4x4 of a quadrant, 6 chroma DC, 7 chroma AC of a
// component. Returns the levels consumed.
int h264_cavlc_write_blocks(h264_encoder_slice* slice, int mb, int flags, int type, int part, const uint16_t* levels,
                            const uint8_t* counts);
