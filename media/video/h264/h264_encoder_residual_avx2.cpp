// AVX2 versions of the encoder's residual transform and its fused
// quantisation: four horizontally adjacent 4x4 blocks per register (two in
// each 128-bit half, laid out as the SSSE3 kernels lay out their pairs), and
// a whole block's sixteen levels at once. Results equal the plain versions
// for every input (the transform is exact in 16-bit lanes).
#include <immintrin.h>

#include "media/video/h264/h264_dispatch_avx2.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_residual.h"

namespace {

inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Forward 4-point transform across four vectors, lane by lane.
inline void forward4(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3)
{
    const __m256i s03 = _mm256_add_epi16(x0, x3), d03 = _mm256_sub_epi16(x0, x3);
    const __m256i s12 = _mm256_add_epi16(x1, x2), d12 = _mm256_sub_epi16(x1, x2);
    x0 = _mm256_add_epi16(s03, s12);
    x1 = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
    x2 = _mm256_sub_epi16(s03, s12);
    x3 = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

// In each half, four vectors holding row y of two blocks (lanes 0-3 and
// 4-7) become column x of both.
inline void transpose_pairs(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3)
{
    const __m256i a01 = _mm256_unpacklo_epi16(r0, r1), a23 = _mm256_unpacklo_epi16(r2, r3);
    const __m256i b01 = _mm256_unpackhi_epi16(r0, r1), b23 = _mm256_unpackhi_epi16(r2, r3);
    const __m256i a_lo = _mm256_unpacklo_epi32(a01, a23), a_hi = _mm256_unpackhi_epi32(a01, a23);
    const __m256i b_lo = _mm256_unpacklo_epi32(b01, b23), b_hi = _mm256_unpackhi_epi32(b01, b23);
    r0 = _mm256_unpacklo_epi64(a_lo, b_lo);
    r1 = _mm256_unpackhi_epi64(a_lo, b_lo);
    r2 = _mm256_unpacklo_epi64(a_hi, b_hi);
    r3 = _mm256_unpackhi_epi64(a_hi, b_hi);
}

// Coefficients of four 4x4 blocks from the residual rows r[y] (blocks 0
// and 1 in the low half, 2 and 3 in the high one), each block's sixteen in
// raster order in one register.
inline void transform4(__m256i r[4], __m256i out[4])
{
    // Columns first, then rows: the transform is linear and exact, so the
    // order does not change the result.
    forward4(r[0], r[1], r[2], r[3]);
    transpose_pairs(r[0], r[1], r[2], r[3]);
    forward4(r[0], r[1], r[2], r[3]);
    // r[u] holds column u of the coefficients; back to rows.
    const __m256i a01 = _mm256_unpacklo_epi16(r[0], r[1]), a23 = _mm256_unpacklo_epi16(r[2], r[3]);
    const __m256i b01 = _mm256_unpackhi_epi16(r[0], r[1]), b23 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i a_lo = _mm256_unpacklo_epi32(a01, a23), a_hi = _mm256_unpackhi_epi32(a01, a23);
    const __m256i b_lo = _mm256_unpacklo_epi32(b01, b23), b_hi = _mm256_unpackhi_epi32(b01, b23);
    out[0] = _mm256_permute2x128_si256(a_lo, a_hi, 0x20);
    out[1] = _mm256_permute2x128_si256(b_lo, b_hi, 0x20);
    out[2] = _mm256_permute2x128_si256(a_lo, a_hi, 0x31);
    out[3] = _mm256_permute2x128_si256(b_lo, b_hi, 0x31);
}

// Residual rows of four blocks side by side in 16 columns.
inline void residual_16_wide(const uint8_t* src, int ss, const uint8_t* pred, int ps, __m256i r[4])
{
    for (int y = 0; y < 4; y++)
        r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(loadu(src + y * ss)), _mm256_cvtepu8_epi16(loadu(pred + y * ps)));
}

// Residual rows of the four blocks of an 8x8 area: blocks 0 and 1 from rows
// 0-3, blocks 2 and 3 from rows 4-7.
inline void residual_8x8(const uint8_t* src, int ss, const uint8_t* pred, int ps, __m256i r[4])
{
    for (int y = 0; y < 4; y++) {
        const __m128i sv = _mm_unpacklo_epi64(load8(src + y * ss), load8(src + (y + 4) * ss));
        const __m128i pv = _mm_unpacklo_epi64(load8(pred + y * ps), load8(pred + (y + 4) * ps));
        r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(sv), _mm256_cvtepu8_epi16(pv));
    }
}

inline void store_block(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The sixteen levels of one block: 32-bit products of |c| and the
// multipliers, the offsets of coefficients 0-3 and 8-11 in add_lo and of
// 4-7 and 12-15 in add_hi (the order the unpacks produce in each half).
inline __m256i quantise16(__m256i c, __m256i mul, __m256i add_lo, __m256i add_hi, __m128i shift)
{
    const __m256i a = _mm256_abs_epi16(c);
    const __m256i lo = _mm256_mullo_epi16(a, mul), hi = _mm256_mulhi_epu16(a, mul);
    const __m256i p0 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), add_lo), shift);
    const __m256i p1 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), add_hi), shift);
    // Both below 2^31: the signed saturation keeps every value above the cap.
    const __m256i l = _mm256_min_epi16(_mm256_packs_epi32(p0, p1), _mm256_set1_epi16(H264_ENCODER_MAX_LEVEL));
    const __m256i sign = _mm256_srai_epi16(c, 15);
    return _mm256_sub_epi16(_mm256_xor_si256(l, sign), sign);
}

} // namespace

void h264_encoder_transform_blocks_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                        int16_t (*blocks)[16])
{
    __m256i r[4], c[4];
    if (size == 4) {
        h264_encoder_transform_blocks_ssse3(src, ss, pred, ps, size, blocks);
        return;
    }
    if (size == 8) {
        residual_8x8(src, ss, pred, ps, r);
        transform4(r, c);
        for (int b = 0; b < 4; b++)
            store_block(blocks[b], c[b]);
        return;
    }
    for (int by = 0; by < 4; by++) {
        residual_16_wide(src + 4 * by * ss, ss, pred + 4 * by * ps, ps, r);
        transform4(r, c);
        for (int b = 0; b < 4; b++)
            store_block(blocks[4 * by + b], c[b]);
    }
}

uint32_t h264_encoder_transform_quantise_16x16_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                                    const h264_encoder_quantiser* q, int16_t (*levels)[16])
{
    const __m128i shift = _mm_cvtsi32_si128(q->shift);
    const __m256i mul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q->mul));
    const __m256i add0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q->add));
    const __m256i add1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q->add + 8));
    const __m256i add_lo = _mm256_permute2x128_si256(add0, add1, 0x20);
    const __m256i add_hi = _mm256_permute2x128_si256(add0, add1, 0x31);
    uint32_t mask = 0;
    for (int by = 0; by < 4; by++) {
        __m256i r[4], c[4];
        residual_16_wide(src + 4 * by * ss, ss, pred + 4 * by * ps, ps, r);
        transform4(r, c);
        for (int bx = 0; bx < 4; bx++) {
            const __m256i l = quantise16(c[bx], mul, add_lo, add_hi, shift);
            store_block(levels[4 * by + bx], l);
            mask |= uint32_t(!_mm256_testz_si256(l, l)) << (4 * by + bx);
        }
    }
    return mask;
}
