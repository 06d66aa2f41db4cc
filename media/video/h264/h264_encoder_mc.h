#pragma once
// Luma motion compensation of the encoder's motion search over its
// reconstructions, which carry no border: a block whose six-tap reach lies
// inside the picture is read in place, any other through a small window of
// samples clamped to the picture's edge, so the kernels never clamp per sample.
//
// The half samples around one whole-sample position are made once
// (`h264_encoder_half_planes`); every quarter-sample position within one
// sample of it is then a copy or a rounded average of two of those planes.

#include <cstdint>

#include "media/video/h264/h264_dispatch.h"

// Half samples of the 18x18 area from one sample above-left of a 16x16
// block: b right of, h below and j diagonally below-right of each whole
// sample, rounded and clipped as in the standard; sample (x, y) of the area,
// x and y from -1 to 16, is at [(y + 1) * 32 + x + 1].
struct h264_encoder_half_planes
{
    alignas(16) uint8_t b[18 * 32];
    alignas(16) uint8_t h[18 * 32];
    alignas(16) uint8_t j[18 * 32];
    alignas(16) uint8_t window[23 * 32]; // edge-clamped samples when the area leaves the picture
    const uint8_t* g;                    // whole sample (0, 0) of the block
    int gs;                              // its row step
};

// Which half-sample planes to make (a mask).
#define H264_ENCODER_PLANE_B 1
#define H264_ENCODER_PLANE_H 2
#define H264_ENCODER_PLANE_J 4
#define H264_ENCODER_PLANES_ALL 7

// The picture plane a search reads: its samples, row step and size.
struct h264_encoder_luma_plane
{
    const uint8_t* samples;
    int stride;
    int width, height;
};

// Vector kernels chosen for the processor; the plain ones give identical results.
struct h264_encoder_mc_kernels
{
    // The planes in the mask which of the area around src (whole sample
    // (0, 0) of the block), reading rows -3 .. 19 and columns -3 .. 22 of it.
    void (*half_planes)(const uint8_t* src, int stride, int which, h264_encoder_half_planes* out);
    // dst = (a + b + 1) >> 1 over 16x16 samples.
    void (*average_16x16)(const uint8_t* a, int sa, const uint8_t* b, int sb, uint8_t* dst, int ds);
    // Quadrant SADs of that average against a source copy in the row order
    // of the dispatch table's SAD kernels.
    h264_sad_quad (*average_sad_16x16)(const uint8_t* a, int sa, const uint8_t* b, int sb, const uint8_t* source);
    // Eighth-sample bilinear prediction of 8x8 samples from src (9x9 read)
    // at fraction (fx, fy), each 0 .. 7.
    void (*chroma_8x8)(const uint8_t* src, int stride, int fx, int fy, uint8_t* dst, int ds);
};
extern h264_encoder_mc_kernels h264_encoder_mc;

// caps in the form of zq_cpu_get_caps (called by h264_setup_dispatch).
void h264_encoder_mc_setup(unsigned caps);

void h264_encoder_half_planes_slow(const uint8_t* src, int stride, int which, h264_encoder_half_planes* out);
void h264_encoder_half_planes_ssse3(const uint8_t* src, int stride, int which, h264_encoder_half_planes* out);
void h264_encoder_average_16x16_slow(const uint8_t* a, int sa, const uint8_t* b, int sb, uint8_t* dst, int ds);
void h264_encoder_average_16x16_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb, uint8_t* dst, int ds);
h264_sad_quad h264_encoder_average_sad_16x16_slow(const uint8_t* a, int sa, const uint8_t* b, int sb,
                                                  const uint8_t* source);
h264_sad_quad h264_encoder_average_sad_16x16_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb,
                                                   const uint8_t* source);
void h264_encoder_chroma_8x8_slow(const uint8_t* src, int stride, int fx, int fy, uint8_t* dst, int ds);
void h264_encoder_chroma_8x8_ssse3(const uint8_t* src, int stride, int fx, int fy, uint8_t* dst, int ds);

// The half planes of the block at whole sample (x, y) of the plane, which
// may lie partly or wholly outside it.
void h264_encoder_half_planes_at(const h264_encoder_luma_plane* plane, int x, int y, h264_encoder_half_planes* out,
                                 int which = H264_ENCODER_PLANES_ALL);

// The 16x16 prediction at quarter-sample offset (qx, qy) from the planes'
// block, each component from -4 to 3.
void h264_encoder_predict_from_planes(const h264_encoder_half_planes* planes, int qx, int qy, uint8_t* dst, int ds);

// Quadrant SADs of that prediction against the source copy of the SAD
// kernels, without writing the prediction out.
h264_sad_quad h264_encoder_sad_from_planes(const h264_encoder_half_planes* planes, int qx, int qy,
                                           const uint8_t* source);

// The 16x16 luma prediction of the block at whole sample (x, y) moved by the
// quarter-sample vector (mvx, mvy).
void h264_encoder_luma_16x16(const h264_encoder_luma_plane* plane, int x, int y, int mvx, int mvy, uint8_t* dst,
                             int ds);

// Eight-bit chroma prediction of the 8x8 block at (x, y) of a chroma plane
// with the vector in eighth samples, positions clamped to the plane.
void h264_encoder_chroma_8x8(const h264_encoder_luma_plane* plane, int x, int y, int mvx, int mvy, uint8_t* dst,
                             int ds);
