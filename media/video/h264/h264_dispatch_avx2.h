#pragma once
// AVX2 versions of the kernels that measured faster than their SSSE3 ones
// (two 16-sample rows, sixteen columns or four 4x4 blocks per instruction),
// chosen by h264_setup_dispatch only when the processor reports AVX2; each
// gives the same results as its plain version.

#include <cstdint>

#include "media/video/h264/h264_dispatch.h"

struct h264_encoder_half_planes;
struct h264_encoder_quantiser;

// Dispatch table entries (h264_encoder_sad_avx2.cpp).
extern const h264_sad_qpel_fn h264_sad_16x16_qpel_avx2[16];

// Motion search kernel (h264_encoder_mc_avx2.cpp).
void h264_encoder_half_planes_avx2(const uint8_t* src, int stride, int which, h264_encoder_half_planes* out);

// Residual kernels (h264_encoder_residual_avx2.cpp).
void h264_encoder_transform_blocks_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                        int16_t (*blocks)[16]);
uint32_t h264_encoder_transform_quantise_16x16_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                                    const h264_encoder_quantiser* q, int16_t (*levels)[16]);
uint32_t h264_encoder_transform_quantise_ac_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                                 const h264_encoder_quantiser* q, int16_t* dc, int16_t (*levels)[16]);
void h264_encoder_add_dc_avx2(uint8_t* p, int s, int size, const int16_t* dc);

// Decoder luma motion compensation (h264_mc_luma_avx2.cpp).
void h264_mc_luma_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, int fx, int fy);
// Decoder chroma motion compensation (h264_mc_chroma_avx2.cpp).
void h264_mc_chroma_avx2(const uint8_t* u, const uint8_t* v, int s, uint8_t* cb, uint8_t* cr, int ds, int width,
                         int height, int dx, int dy);
