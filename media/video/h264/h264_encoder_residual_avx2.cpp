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

uint32_t h264_encoder_transform_quantise_ac_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                                 const h264_encoder_quantiser* q, int16_t* dc, int16_t (*levels)[16])
{
    if (size != 8 && size != 16) // not an area the kernel is given
        return h264_encoder_transform_quantise_ac_slow(src, ss, pred, ps, size, q, dc, levels);
    const __m128i shift = _mm_cvtsi32_si128(q->shift);
    const __m256i mul = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q->mul));
    const __m256i add0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q->add));
    const __m256i add1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q->add + 8));
    const __m256i add_lo = _mm256_permute2x128_si256(add0, add1, 0x20);
    const __m256i add_hi = _mm256_permute2x128_si256(add0, add1, 0x31);
    // Clears lane 0, the DC position.
    const __m256i ac_lanes = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    uint32_t mask = 0;
    // Four blocks a pass: the whole 8x8 area, or one row of blocks of the 16x16 one.
    const int passes = size == 8 ? 1 : 4;
    for (int pass = 0; pass < passes; pass++) {
        __m256i r[4], c[4];
        if (size == 8)
            residual_8x8(src, ss, pred, ps, r);
        else
            residual_16_wide(src + 4 * pass * ss, ss, pred + 4 * pass * ps, ps, r);
        transform4(r, c);
        for (int i = 0; i < 4; i++) {
            const int b = 4 * pass + i; // raster order of blocks for both sizes
            dc[b] = int16_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(c[i])));
            const __m256i l = _mm256_and_si256(quantise16(c[i], mul, add_lo, add_hi, shift), ac_lanes);
            store_block(levels[b], l);
            mask |= uint32_t(!_mm256_testz_si256(l, l)) << b;
        }
    }
    return mask;
}

void h264_encoder_add_dc_avx2(uint8_t* p, int s, int size, const int16_t* dc)
{
    if (size != 16) {
        h264_encoder_add_dc_ssse3(p, s, size, dc);
        return;
    }
    // (v + 32) >> 6 as ((v >> 1) + 16) >> 5 within 16 bits, as the SSSE3
    // kernel forms it; two rows per register, the pack's unsigned
    // saturation the clip.
    const __m128i sixteen = _mm_set1_epi16(16);
    const __m256i zero = _mm256_setzero_si256();
    for (int by = 0; by < 4; by++) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc + 4 * by));
        const __m128i a = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(v, 1), sixteen), 5);
        const __m128i pairs = _mm_unpacklo_epi16(a, a); // a0 a0 a1 a1 a2 a2 a3 a3
        const __m128i lo = _mm_unpacklo_epi32(pairs, pairs), hi = _mm_unpackhi_epi32(pairs, pairs);
        const __m256i add_lo = _mm256_broadcastsi128_si256(lo), add_hi = _mm256_broadcastsi128_si256(hi);
        for (int y = 4 * by; y < 4 * by + 4; y += 2) {
            uint8_t* row = p + y * s;
            const __m256i two = _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(row)), loadu(row + s), 1);
            const __m256i sum = _mm256_packus_epi16(_mm256_add_epi16(_mm256_unpacklo_epi8(two, zero), add_lo),
                                                    _mm256_add_epi16(_mm256_unpackhi_epi8(two, zero), add_hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(sum));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + s), _mm256_extracti128_si256(sum, 1));
        }
    }
}
