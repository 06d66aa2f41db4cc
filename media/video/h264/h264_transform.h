#pragma once
// Residual-side kernels: transforms, Hadamards, quantisation and
// dequantisation, zig-zag scans into run/level words, residual formation and
// reconstruction, and the SADs of the encoder's motion search. The vector
// versions are in h264_transform_ssse3.cpp.

#include <cstdint>

#include "media/video/h264/h264_dispatch.h"

extern const uint8_t h264_zigzag_4x4[16];
extern const uint8_t h264_zigzag_8x8[64];
extern const uint8_t h264_run_cost_4x4[16];
extern const uint8_t h264_run_cost_8x8[64];
extern const int16_t h264_dequant_rows_4x4[6][16];
// Motion-search step offsets: (dx low 16 bits, dy high 16 bits) in quarter samples.
extern const uint32_t h264_search_offsets[40];

// Row r of an interleaved 16x16 source block.
inline const uint8_t* h264_interleaved_row(const uint8_t* src, int r) { return src + (r & 7) * 32 + (r >> 3) * 16; }

void h264_forward_transform_4x4(int16_t* c, int n);
void h264_inverse_transform_4x4(int16_t* c, int n);
void h264_inverse_transform_ref(int16_t* c, int n);
void h264_dc_inverse_transform(int16_t* c, int n);
// The 8x8 transforms run four lanes at a time where SSE2 is there (always
// on x86-64); the _ref versions are the plain ones, with equal results.
void h264_forward_transform_8x8(int16_t* c, int n);
void h264_inverse_transform_8x8(int16_t* c, int n);
void h264_forward_transform_8x8_ref(int16_t* c, int n);
void h264_inverse_transform_8x8_ref(int16_t* c, int n);
void h264_hadamard4x4(int16_t* c);
void h264_ihadamard4x4(int16_t* c);
void hadamard_2x2(int16_t* c);
void h264_ihadamard_2x2_scale(int16_t* c, int scale_cb, int scale_cr);

uint32_t h264_quantize_4x4_slow(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                const int32_t* rounding);
uint32_t h264_quantize_8x8_slow(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                const int32_t* rounding);
uint32_t h264_quantize_4x4_ssse3(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                 const int32_t* rounding);
uint32_t h264_quantize_8x8_ssse3(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                 const int32_t* rounding);
void h264_dequantize(int16_t* c, int n, const int16_t* row, int shift);
void h264_dequantize_8x8(int16_t* c, int n, const int16_t* scale, int qp_div6);

int h264_block_scan_4x4_slow(const int16_t* c, int start, uint16_t* words, int* score);
int h264_block_scan_4x4_ssse3(const int16_t* c, int start, uint16_t* words, int* score);
int h264_block_scan_8x8(const int16_t* c, int start, uint16_t* words, int* score, int* count);
// The non-zero coefficients of an 8x8 block (raster order) as bits in scan order.
uint64_t h264_scan_mask_8x8(const int16_t* c);
// Run/level words and score of coefficients already in scan order (shared by both 4x4 versions).
int h264_block_scan_words(const int16_t* scanned, int start, int end, uint16_t* words, int* score);

void h264_reconstruct_luma_blocks(uint8_t* p, int s, int16_t* c, uint32_t mask, int qp);
void h264_reconstruct_4x4(uint8_t* p, int s, const int16_t* c);
void h264_reconstruct_8x8(uint8_t* p, int s, const int16_t* c);
void h264_reconstruct_8x8_tr8x8(uint8_t* p, int s, const int16_t* c);
void h264_difference_4x4(const uint8_t* src, int s1, const uint8_t* pred, int s2, int16_t* c);
uint32_t h264_difference_8x8(const uint8_t* src, int s1, const uint8_t* pred, int s2, int16_t* c, int threshold);
uint32_t h264_difference_8x8_tr8x8(const uint8_t* src, int s1, const uint8_t* pred, int s2, int16_t* c);
uint32_t h264_difference_16x16_threshold(const uint8_t* src, int ignored, const uint8_t* pred, int s, int16_t* c,
                                         uint16_t threshold);

uint32_t h264_sad_4x4(const uint8_t* a, int s1, const uint8_t* b, int s2);
uint32_t sad_8x8(const uint8_t* a, int s1, const uint8_t* b, uint16_t s2);
h264_sad_quad h264_sad_16x16_x4(const uint8_t* const* p, int s, const uint8_t* src, int ignored, h264_sad_quad* out);
extern const h264_sad_qpel_fn h264_sad_16x16_qpel_kernels[16];

// Position of 4x4 block luma4x4BlkIdx k inside its 16x16 area.
inline int h264_blk4x4_x(int k) { return ((k >> 2) & 1) * 8 + (k & 1) * 4; }
inline int h264_blk4x4_y(int k) { return (k >> 3) * 8 + ((k >> 1) & 1) * 4; }
