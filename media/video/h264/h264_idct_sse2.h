#pragma once
// The 4x4 inverse transform added to the prediction in SSE2, one block or
// two side by side, for the decoder's reconstruction.

#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace h264_sse2 {

// The 4x4 transpose of 16-bit values: a holds rows 0 and 1, b rows 2 and 3;
// the result holds columns 0 and 1 in *lo, 2 and 3 in *hi.
inline void transpose4x4_16(__m128i a, __m128i b, __m128i* lo, __m128i* hi)
{
    const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
    *lo = _mm_unpacklo_epi16(t0, t1);
    *hi = _mm_unpackhi_epi16(t0, t1);
}

// One 1-D pass of the inverse transform over 16-bit lanes.
inline void pass(__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i* o0, __m128i* o1, __m128i* o2, __m128i* o3)
{
    const __m128i e = _mm_add_epi16(x0, x2), f = _mm_sub_epi16(x0, x2);
    const __m128i g = _mm_sub_epi16(_mm_srai_epi16(x1, 1), x3), h = _mm_add_epi16(x1, _mm_srai_epi16(x3, 1));
    *o0 = _mm_add_epi16(e, h);
    *o1 = _mm_add_epi16(f, g);
    *o2 = _mm_sub_epi16(f, g);
    *o3 = _mm_sub_epi16(e, h);
}

// The 4x4 inverse transform of the dequantised coefficients (rows 0, 1 in
// c01, rows 2, 3 in c23) added to the prediction at p. 16-bit lanes wrap
// like the plain transform's int16 stores between its passes; the final
// rounding saturates, which only moves sums that clip to 255 anyway.
inline void idct4x4_add(uint8_t* p, int stride, __m128i c01, __m128i c23)
{
    // Rows first: lanes are rows, registers the four coefficients of each.
    __m128i k01, k23;
    transpose4x4_16(c01, c23, &k01, &k23);
    __m128i r0, r1, r2, r3;
    pass(k01, _mm_unpackhi_epi64(k01, k01), k23, _mm_unpackhi_epi64(k23, k23), &r0, &r1, &r2, &r3);
    // Then columns: lanes are columns, registers the four rows.
    __m128i w01, w23;
    transpose4x4_16(_mm_unpacklo_epi64(r0, r1), _mm_unpacklo_epi64(r2, r3), &w01, &w23);
    __m128i o0, o1, o2, o3;
    pass(w01, _mm_unpackhi_epi64(w01, w01), w23, _mm_unpackhi_epi64(w23, w23), &o0, &o1, &o2, &o3);
    const __m128i round = _mm_set1_epi16(32);
    const __m128i d01 = _mm_srai_epi16(_mm_adds_epi16(_mm_unpacklo_epi64(o0, o1), round), 6);
    const __m128i d23 = _mm_srai_epi16(_mm_adds_epi16(_mm_unpacklo_epi64(o2, o3), round), 6);
    auto rows = [&](uint8_t* q) {
        uint32_t a, b;
        memcpy(&a, q, 4);
        memcpy(&b, q + stride, 4);
        return _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(a)), _mm_cvtsi32_si128(int(b))),
                                 _mm_setzero_si128());
    };
    const __m128i s01 = _mm_add_epi16(rows(p), d01), s23 = _mm_add_epi16(rows(p + 2 * stride), d23);
    const __m128i out = _mm_packus_epi16(s01, s23);
    const uint32_t w0 = uint32_t(_mm_cvtsi128_si32(out)), w1 = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(out, 4)));
    const uint32_t w2 = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(out, 8))),
                   w3 = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(out, 12)));
    memcpy(p, &w0, 4);
    memcpy(p + stride, &w1, 4);
    memcpy(p + 2 * stride, &w2, 4);
    memcpy(p + 3 * stride, &w3, 4);
}

// The two horizontally adjacent 4x4 inverse transforms of a (rows 0, 1 in
// a01, rows 2, 3 in a23) and b added to the 8x4 prediction at p: each
// pass does both blocks, eight lanes wide, with the same arithmetic as
// idct4x4_add.
inline void idct8x4_add(uint8_t* p, int stride, __m128i a01, __m128i a23, __m128i b01, __m128i b23)
{
    // Rows first: lanes are the rows of a then of b, registers their columns.
    __m128i ka01, ka23, kb01, kb23;
    transpose4x4_16(a01, a23, &ka01, &ka23);
    transpose4x4_16(b01, b23, &kb01, &kb23);
    __m128i r0, r1, r2, r3;
    pass(_mm_unpacklo_epi64(ka01, kb01), _mm_unpackhi_epi64(ka01, kb01), _mm_unpacklo_epi64(ka23, kb23),
         _mm_unpackhi_epi64(ka23, kb23), &r0, &r1, &r2, &r3);
    // Then columns: lanes are the eight columns, registers the four rows.
    const __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpacklo_epi16(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi16(r0, r1), t3 = _mm_unpackhi_epi16(r2, r3);
    const __m128i wa01 = _mm_unpacklo_epi32(t0, t1), wa23 = _mm_unpackhi_epi32(t0, t1);
    const __m128i wb01 = _mm_unpacklo_epi32(t2, t3), wb23 = _mm_unpackhi_epi32(t2, t3);
    __m128i o[4];
    pass(_mm_unpacklo_epi64(wa01, wb01), _mm_unpackhi_epi64(wa01, wb01), _mm_unpacklo_epi64(wa23, wb23),
         _mm_unpackhi_epi64(wa23, wb23), &o[0], &o[1], &o[2], &o[3]);
    const __m128i round = _mm_set1_epi16(32), zero = _mm_setzero_si128();
    __m128i rows[4];
    for (int i = 0; i < 4; i++) {
        const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i * stride)), zero);
        rows[i] = _mm_add_epi16(pred, _mm_srai_epi16(_mm_adds_epi16(o[i], round), 6));
    }
    const __m128i out01 = _mm_packus_epi16(rows[0], rows[1]), out23 = _mm_packus_epi16(rows[2], rows[3]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), out01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm_unpackhi_epi64(out01, out01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * stride), out23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 3 * stride), _mm_unpackhi_epi64(out23, out23));
}

} // namespace h264_sse2
