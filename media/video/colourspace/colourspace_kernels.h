#pragma once
// Row kernels of the RGB/YUV conversions, shared by the routines and their
// tests. Each vector kernel gives exactly the bytes of its plain twin.

#include <cstdint>

// Studio-range BT.709 fixed point (7-bit luma, 9-bit chroma after the sums).
inline uint8_t cs_luma(int r, int g, int b)
{
    return uint8_t((23 * r + 79 * g + 8 * b + 2112) >> 7);
}

inline uint8_t cs_clamp8(int x)
{
    return uint8_t(x < 0 ? 0 : (x > 255 ? 255 : x));
}

// Chroma of one 2x2 block from its two row-averaged columns (r0,g0,b0), (r1,g1,b1).
inline void cs_chroma(int r0, int g0, int b0, int r1, int g1, int b1, uint8_t* u, uint8_t* v)
{
    const int su = (112 * b0 - 87 * g0 - 26 * r0) + (112 * b1 - 87 * g1 - 26 * r1);
    const int sv = (112 * r0 - 102 * g0 - 10 * b0) + (112 * r1 - 102 * g1 - 10 * b1);
    *u = cs_clamp8((su + 65792) >> 9);
    *v = cs_clamp8((sv + 65792) >> 9);
}

// One pair of RGB32 rows (BGRA bytes) to two luma rows and one row of chroma
// pairs. n is the number of pixels, a multiple of 4. uv_step is 1 for planar
// output (u and v rows) and 2 for interleaved pairs (u and v point into one row).
void cs_rgb32_rows_plain(const uint32_t* top, const uint32_t* bottom, int n, uint8_t* y_top, uint8_t* y_bottom,
                         uint8_t* u, uint8_t* v, int uv_step);
void cs_rgb32_rows_ssse3(const uint32_t* top, const uint32_t* bottom, int n, uint8_t* y_top, uint8_t* y_bottom,
                         uint8_t* u, uint8_t* v, int uv_step);

typedef void (*cs_rgb32_rows_fn)(const uint32_t*, const uint32_t*, int, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int);
// The kernel the CPU capability mask selects.
cs_rgb32_rows_fn cs_rgb32_rows_select();

// One row of YUV420 (chroma at half width) to RGB32 in single precision with
// truncation; x must start at an even column.
void cs_yuv_row_to_rgb32_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t* out, int n);
void cs_yuv_row_to_rgb32_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t* out, int n);
// Two rows sharing one chroma row (y1 and out1 may equal y0 and out0).
void cs_yuv_rows_to_rgb32_sse2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                               uint32_t* out0, uint32_t* out1, int n);
void cs_yuv_rows_to_rgb32_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                               uint32_t* out0, uint32_t* out1, int n);
