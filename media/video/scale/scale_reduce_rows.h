#pragma once
// Row kernels of the area reduction in 16-bit fixed point, plain and SSE2;
// each SSE2 kernel gives exactly the plain kernel's values.
//
// The vertical pass sums weighted source rows into one row of 1/128 sample
// units; the horizontal pass turns that row into destination samples. Errors
// stay far below half a sample for up to kReduceMaxTaps taps per direction.

#include <cstddef>
#include <cstdint>

constexpr int kReduceMaxTaps = 16;
constexpr int kReduceColumnOne = 1 << 15; // vertical weights, unsigned
constexpr int kReduceRowOne = 1 << 14;    // horizontal weights, signed
constexpr int kReduceSumBits = 7;         // fraction bits of the vertical sums

// out[x] = count / 2 + sum over k < count of ((s[k ss + x] << 8) w[k]) >> 16:
// each product truncated to 1/128, the count / 2 centring the truncation.
// count is at most kReduceMaxTaps and the weights sum to kReduceColumnOne.
void scale_reduce_column_plain(const uint8_t* s, ptrdiff_t ss, const uint16_t* w, int count, int width,
                               uint16_t* out);
// Destination sample j = (sum over k < span of in[first[j] + k] w[j span + k]
// + 2^20) >> 21, limited to 0..255. span is 8 or 16, the inputs are below
// 2^15 and in must be readable up to first[j] + span.
void scale_reduce_row_plain(const uint16_t* in, const int32_t* first, const int16_t* w, int span, int dw,
                            uint8_t* out);

#if defined(__SSE2__)
void scale_reduce_column_sse2(const uint8_t* s, ptrdiff_t ss, const uint16_t* w, int count, int width,
                              uint16_t* out);
void scale_reduce_row_sse2(const uint16_t* in, const int32_t* first, const int16_t* w, int span, int dw,
                           uint8_t* out);
#endif
