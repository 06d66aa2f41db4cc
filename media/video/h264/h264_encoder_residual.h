#pragma once
// The encoder's 4x4 residual path: residual and forward transform of the
// blocks of an area, quantisation of a block with per-position multipliers
// and rounding, dequantisation with inverse transform added to the
// prediction, and the 16x16 prediction and SAD of intra mode choice. Vector versions are
// chosen when the processor has SSSE3; the plain ones give identical results.
#include <cstdint>

// Per-position quantiser of a 4x4 block (raster order): level =
// sign(c) * min(2047, (|c| * mul + add) >> shift), add the rounding offset
// scaled to the shift. mul at most 32767 and add below 2^28, so the sum
// stays within 32 bits for every 16-bit coefficient.
struct h264_encoder_quantiser
{
    alignas(16) int16_t mul[16];
    alignas(16) uint32_t add[16];
    int shift;
};

// rounding[i] (0 .. 65536, a fraction of a step in 1/65536) scaled as the
// coefficient quantiser of h264_encoder_intra.h does.
void h264_encoder_quantiser_set(h264_encoder_quantiser* q, const int* multiplier, int shift, const int32_t* rounding);

// The same for the 64 positions of an 8x8 block (multipliers below 2^15).
struct h264_encoder_quantiser_8x8
{
    alignas(16) int16_t mul[64];
    alignas(16) uint32_t add[64];
    int shift;
};
void h264_encoder_quantiser_8x8_set(h264_encoder_quantiser_8x8* q, const int* multiplier, int shift,
                                    const int32_t* rounding);

struct h264_encoder_residual_kernels
{
    // Forward-transformed residual src - pred of the 4x4 blocks of a
    // size x size area (size 4, 8 or 16), blocks in raster order of blocks.
    void (*transform_blocks)(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size, int16_t (*blocks)[16]);
    // Levels of one block; returns whether any is non-zero.
    bool (*quantise_4x4)(const int16_t* c, const h264_encoder_quantiser* q, int16_t* levels);
    // p += inverse transform of int16(levels[i] * scale[i]), rounded and clipped.
    void (*dequant_add_4x4)(uint8_t* p, int s, const int16_t* levels, const int16_t* scale);
    uint32_t (*sad_16x16)(const uint8_t* a, int sa, const uint8_t* b, int sb);
    uint32_t (*sad_4x4)(const uint8_t* a, int sa, const uint8_t* b, int sb);
    uint32_t (*sad_8x8)(const uint8_t* a, int sa, const uint8_t* b, int sb);
    // Intra chroma prediction of one plane as h264_predict_intra_chroma.
    void (*predict_chroma)(uint8_t* p, int s, const uint8_t* top_row, int mode, bool left, bool top);
    // Intra16x16 prediction as h264_predict_intra_16x16.
    void (*predict_16x16)(uint8_t* p, int s, int mode, bool left, bool top, bool top_left);
    // transform_blocks of a 16x16 area followed by quantise_4x4 of each of
    // its sixteen blocks with one quantiser, in one call (the quantiser is
    // loaded once). Returns a mask with bit b set where block b (raster
    // order of blocks) has a non-zero level.
    uint32_t (*transform_quantise_16x16)(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                         const h264_encoder_quantiser* q, int16_t (*levels)[16]);
    // transform_blocks of a size x size area (8 or 16) with each block's
    // coefficient 0 to dc[b] and its other coefficients quantised with q
    // (levels[b][0] left 0), in one call. Returns a mask with bit b set where
    // block b has a non-zero AC level.
    uint32_t (*transform_quantise_ac)(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                      const h264_encoder_quantiser* q, int16_t* dc, int16_t (*levels)[16]);
    // Adds (dc[b] + 32) >> 6 to every sample of 4x4 block b of a size x size
    // area (4, 8 or 16; blocks in raster order), clipped: dequant_add_4x4 of
    // a block whose only level is its DC value dc[b] with scale 1.
    void (*add_dc)(uint8_t* p, int s, int size, const int16_t* dc);
    // Level words and score of a block as h264_block_scan_4x4_slow.
    int (*scan_4x4)(const int16_t* c, int start, uint16_t* words, int* score);
    // Levels of an 8x8 block; returns whether any is non-zero.
    bool (*quantise_8x8)(const int16_t* c, const h264_encoder_quantiser_8x8* q, int16_t* levels);
    // The decoder's scaling of 8x8 levels: out[i] = int16(v << (qp_div6 - 6))
    // from qp_div6 6 on, else int16((v + 2^(5 - qp_div6)) >> (6 - qp_div6)),
    // with v = levels[i] * scale[i] (scale 16 times the normative factor).
    void (*dequant_8x8)(const int16_t* levels, const int16_t* scale, int qp_div6, int16_t* out);
};

extern h264_encoder_residual_kernels h264_encoder_residual;

// caps in the form of zq_cpu_get_caps (called by h264_setup_dispatch).
void h264_encoder_residual_setup(unsigned caps);

void h264_encoder_transform_blocks_slow(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                        int16_t (*blocks)[16]);
void h264_encoder_transform_blocks_ssse3(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                         int16_t (*blocks)[16]);
bool h264_encoder_quantise_4x4_slow(const int16_t* c, const h264_encoder_quantiser* q, int16_t* levels);
bool h264_encoder_quantise_4x4_ssse3(const int16_t* c, const h264_encoder_quantiser* q, int16_t* levels);
void h264_encoder_dequant_add_4x4_slow(uint8_t* p, int s, const int16_t* levels, const int16_t* scale);
void h264_encoder_dequant_add_4x4_ssse3(uint8_t* p, int s, const int16_t* levels, const int16_t* scale);
uint32_t h264_encoder_sad_16x16_slow(const uint8_t* a, int sa, const uint8_t* b, int sb);
uint32_t h264_encoder_sad_16x16_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb);
uint32_t h264_encoder_sad_4x4_slow(const uint8_t* a, int sa, const uint8_t* b, int sb);
uint32_t h264_encoder_sad_4x4_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb);
uint32_t h264_encoder_sad_8x8_slow(const uint8_t* a, int sa, const uint8_t* b, int sb);
uint32_t h264_encoder_sad_8x8_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb);
uint32_t h264_encoder_transform_quantise_16x16_slow(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                                    const h264_encoder_quantiser* q, int16_t (*levels)[16]);
uint32_t h264_encoder_transform_quantise_16x16_ssse3(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                                     const h264_encoder_quantiser* q, int16_t (*levels)[16]);
uint32_t h264_encoder_transform_quantise_ac_slow(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                                 const h264_encoder_quantiser* q, int16_t* dc, int16_t (*levels)[16]);
uint32_t h264_encoder_transform_quantise_ac_ssse3(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                                  const h264_encoder_quantiser* q, int16_t* dc, int16_t (*levels)[16]);
void h264_encoder_add_dc_slow(uint8_t* p, int s, int size, const int16_t* dc);
bool h264_encoder_quantise_8x8_slow(const int16_t* c, const h264_encoder_quantiser_8x8* q, int16_t* levels);
bool h264_encoder_quantise_8x8_ssse3(const int16_t* c, const h264_encoder_quantiser_8x8* q, int16_t* levels);
void h264_encoder_dequant_8x8_slow(const int16_t* levels, const int16_t* scale, int qp_div6, int16_t* out);
void h264_encoder_dequant_8x8_ssse3(const int16_t* levels, const int16_t* scale, int qp_div6, int16_t* out);
void h264_encoder_add_dc_ssse3(uint8_t* p, int s, int size, const int16_t* dc);
void h264_encoder_predict_chroma_ssse3(uint8_t* p, int s, const uint8_t* top_row, int mode, bool left, bool top);
void h264_encoder_predict_16x16_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left);
