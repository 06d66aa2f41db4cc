#pragma once
// The process-wide table of H.264 signal-processing kernels, filled once for
// the processor by h264_setup_dispatch (from the codec's one-time memory
// initialisation) and read without locks afterwards. Every kernel with a
// vector version also has a plain one giving identical results.

#include <cstdint>

struct videosurface;

// Four 32-bit SADs of the 8x8 quadrants of a 16x16 block, lanes in the order
// bottom-left, bottom-right, top-left, top-right.
struct alignas(16) h264_sad_quad
{
    uint32_t lane[4];
};

typedef void (*h264_transform_fn)(int16_t* c, int n);
typedef h264_sad_quad (*h264_sad_x4_fn)(const uint8_t* const* p, int s, const uint8_t* src, int ignored,
                                        h264_sad_quad* out);
typedef h264_sad_quad (*h264_sad_qpel_fn)(const uint8_t* p, int s, const uint8_t* src);
typedef void (*h264_luma_prediction_fn)(videosurface* const* refs, int ignored, int x, int y, uint32_t mv,
                                        uint8_t* dst, int ds, int width, int height);
typedef bool (*h264_chroma_prediction_fn)(videosurface* const* refs, int ignored, int x, int y, uint32_t mv,
                                          uint8_t* cb, uint8_t* cr, int ds, int width, int height);
typedef bool (*h264_chroma_prediction_8_rows_fn)(videosurface* const* refs, int ignored, int x, int y, uint32_t mv,
                                                 uint8_t* cb, uint8_t* cr, int ds, int width);
typedef void (*h264_reconstruct_luma_fn)(uint8_t* p, int s, int16_t* c, uint32_t mask, int qp);
typedef void (*h264_intra_16x16_fn)(uint8_t* p, int s, int mode, bool left, bool top, bool top_left);
typedef int (*h264_intra_nxn_fn)(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right);
typedef uint32_t (*h264_quantize_fn)(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask,
                                     bool drop, const int32_t* rounding);
typedef void (*h264_deblock_row_fn)(void* row);
typedef int (*h264_block_scan_4x4_fn)(const int16_t* c, int start, uint16_t* words, int* score);
typedef uint32_t (*h264_difference_threshold_fn)(const uint8_t* src, int ignored, const uint8_t* pred, int s,
                                                 int16_t* c, uint16_t threshold);
typedef void (*h264_weighted_prediction_fn)(uint8_t* p, int s, int width, int height, int log_wd, int weight,
                                            int offset);
typedef int (*h264_block_scan_8x8_fn)(const int16_t* c, int start, uint16_t* words, int* score, int* count);
typedef void (*h264_dequantize_8x8_fn)(int16_t* c, int n, const int16_t* scale, int qp_div6);
// Decoder luma motion compensation of a w x h block at the integer sample
// src with quarter-sample fraction (fx, fy).
typedef void (*h264_mc_luma_fn)(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, int fx, int fy);
// Decoder chroma motion compensation of both planes of a w x h block from u
// and v (stride s) with eighth-sample fraction (dx, dy).
typedef void (*h264_mc_chroma_fn)(const uint8_t* u, const uint8_t* v, int s, uint8_t* cb, uint8_t* cr, int ds, int w,
                                  int h, int dx, int dy);

struct h264_dispatch
{
    uintptr_t initialised;  // first byte 1 once the table is filled
    h264_transform_fn forward_transform_4x4;
    h264_transform_fn inverse_transform_4x4;
    h264_sad_x4_fn sad_16x16_x4;
    h264_sad_qpel_fn sad_16x16_qpel[16];  // index 4 * dy + dx
    h264_sad_qpel_fn sad_16x16_alt;
    h264_luma_prediction_fn luma_prediction;
    h264_chroma_prediction_fn chroma_prediction;
    h264_chroma_prediction_8_rows_fn chroma_prediction_8_rows;
    h264_reconstruct_luma_fn reconstruct_luma_blocks;
    h264_intra_16x16_fn predict_intra_16x16;
    h264_intra_nxn_fn predict_intra_4x4;
    h264_quantize_fn quantize_4x4;
    h264_deblock_row_fn deblock_luma_row;
    h264_deblock_row_fn deblock_chroma_row;
    h264_block_scan_4x4_fn block_scan_4x4;
    h264_difference_threshold_fn difference_16x16_threshold;
    h264_weighted_prediction_fn weighted_prediction;
    h264_intra_nxn_fn predict_intra_8x8;
    h264_transform_fn inverse_transform_8x8;
    h264_transform_fn forward_transform_8x8;
    h264_block_scan_8x8_fn block_scan_8x8;
    h264_quantize_fn quantize_8x8;
    h264_dequantize_8x8_fn dequantize_8x8;
    h264_mc_luma_fn mc_luma;
    h264_mc_chroma_fn mc_chroma;
};
static_assert(sizeof(h264_dispatch) == 41 * sizeof(void*), "the table has 41 pointer-sized entries");

extern h264_dispatch h264_dispatch_table;

// caps in the form of zq_cpu_get_caps; 0 takes the detected mask.
void h264_setup_dispatch(unsigned caps);
// Plain versions of entries 21, 23, 24, 25, 26, 27, 33 and 37.
void h264_setup_dispatch_slow();
// Entries 28 and 29; filled by the deblocking code when it is present.
void h264_setup_deblocking_dispatch();

// Packed motion word: mvx in bits 0-15, mvy in bits 16-27 (signed), reference index in 28-31.
inline int h264_mv_x(uint32_t mv) { return int(int16_t(mv & 0xffffu)); }
inline int h264_mv_y(uint32_t mv) { return int32_t(mv << 4) >> 20; }
inline int h264_mv_ref(uint32_t mv) { return int(mv >> 28); }
inline uint32_t h264_pack_mv(int mvx, int mvy, int ref)
{
    return (uint32_t(mvx) & 0xffffu) | ((uint32_t(mvy) & 0xfffu) << 16) | (uint32_t(ref & 15) << 28);
}
