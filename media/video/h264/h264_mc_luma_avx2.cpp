// Luma motion compensation of 16- and 8-wide blocks with AVX2: sixteen
// samples per register (one row of 16 or two rows of 8) in 16-bit lanes,
// the horizontal taps as byte multiply-adds. Both planes of a quarter
// position are made in the same pass, no block in between. Results equal
// h264_mc_luma's, which still serves 4-wide blocks.
#include <immintrin.h>

#include <cstring>

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_dispatch_avx2.h"

namespace {

// The 16 samples at p as 16-bit lanes: a row of 16, or rows p and p + s.
template <int W> inline __m256i load_lanes(const uint8_t* p, int s)
{
    if constexpr (W == 16)
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s))));
}

template <int W> inline __m128i load_bytes(const uint8_t* p, int s)
{
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s)));
}

template <int W> inline void store_bytes(uint8_t* p, int s, __m128i v)
{
    if constexpr (W == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + s), _mm_unpackhi_epi64(v, v));
    }
}

// Sixteen 16-bit lanes to bytes, clipped.
inline __m128i pack(__m256i v)
{
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Unrounded horizontal six-tap sums of the 16 positions at p: each 128-bit
// half takes the 16 bytes from 2 before its first position, and three byte
// pairings weighted (1, -5), (20, 20), (-5, 1) add up the taps. No pair sum
// saturates (at most 10200 in size) and the total lies in -2550 .. 10710.
template <int W> inline __m256i taps_h(const uint8_t* p, int s)
{
    const uint8_t* second = W == 16 ? p + 6 : p + s - 2;
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 2))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
    const __m256i s01 = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5,
                                         5, 6, 6, 7, 7, 8);
    const __m256i s23 = _mm256_add_epi8(s01, _mm256_set1_epi8(2)), s45 = _mm256_add_epi8(s01, _mm256_set1_epi8(4));
    const __m256i k01 = _mm256_set1_epi16(int16_t(uint16_t(uint8_t(-5)) << 8 | 1));
    const __m256i k23 = _mm256_set1_epi16(20 << 8 | 20);
    const __m256i k45 = _mm256_set1_epi16(int16_t(1 << 8 | uint8_t(-5)));
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, s01), k01),
                                             _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, s23), k23)),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, s45), k45));
}

// Six-tap sums of lanes a0 .. a5 (the taps in order).
inline __m256i taps6(__m256i a0, __m256i a1, __m256i a2, __m256i a3, __m256i a4, __m256i a5)
{
    const __m256i outer = _mm256_add_epi16(a0, a5);
    const __m256i mid = _mm256_add_epi16(a1, a4);
    const __m256i inner = _mm256_add_epi16(a2, a3);
    return _mm256_add_epi16(_mm256_sub_epi16(outer, _mm256_add_epi16(_mm256_slli_epi16(mid, 2), mid)),
                            _mm256_add_epi16(_mm256_slli_epi16(inner, 4), _mm256_slli_epi16(inner, 2)));
}

inline __m256i round5(__m256i sum) { return _mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(16)), 5); }

// The centre half sample from six rows of horizontal sums, as the SSE2
// kernel computes it: ((((A - B) >> 2) - B + C) >> 2) + C, then (+ 32) >> 6,
// saturating in the one step that can leave 16 bits.
inline __m256i centre(const __m256i* t)
{
    const __m256i A = _mm256_add_epi16(t[0], t[5]), B = _mm256_add_epi16(t[1], t[4]), C = _mm256_add_epi16(t[2], t[3]);
    __m256i v = _mm256_srai_epi16(_mm256_sub_epi16(A, B), 2);
    v = _mm256_srai_epi16(_mm256_adds_epi16(_mm256_subs_epi16(v, B), C), 2);
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(v, C), _mm256_set1_epi16(32)), 6);
}

// One fractional position (FX, FY) of a W x h block. Its samples are one
// plane (b, h or j) or the average of two: b of row 0 or 1, h of column 0
// or 1, j, or the whole samples G. Sliding windows of six rows (raw samples
// for h, horizontal sums for j) take R new rows per R output rows.
template <int W, int FX, int FY> void mc_fraction(const uint8_t* src, int ss, uint8_t* dst, int ds, int h)
{
    constexpr int R = W == 16 ? 1 : 2;
    constexpr int f = 4 * FY + FX;
    constexpr bool use_j = f == 6 || f == 9 || f == 10 || f == 11 || f == 14;
    constexpr bool use_h = f == 4 || f == 5 || f == 7 || f == 8 || f == 9 || f == 11 || f == 12 || f == 13 || f == 15;
    constexpr bool use_b = FX != 0 && f != 10 && f != 9 && f != 11;
    constexpr int h_col = FX == 3 ? 1 : 0;   // h right of the position (m)
    constexpr int b_row = FY == 3 ? 1 : 0;   // b below the position (s)
    __m256i hw[6], tw[6];
    if constexpr (use_h)
        for (int k = 0; k < 6 - R; k++)
            hw[k + R] = load_lanes<W>(src + h_col + (k - 2) * ss, ss);
    if constexpr (use_j)
        for (int k = 0; k < 6 - R; k++)
            tw[k + R] = taps_h<W>(src + (k - 2) * ss, ss);
    for (int y = 0; y < h; y += R) {
        const uint8_t* q = src + y * ss;
        if constexpr (use_h) {
            for (int k = 0; k < 6 - R; k++)
                hw[k] = hw[k + R];
            for (int k = 6 - R; k < 6; k++)
                hw[k] = load_lanes<W>(q + h_col + (k - 2) * ss, ss);
        }
        if constexpr (use_j) {
            for (int k = 0; k < 6 - R; k++)
                tw[k] = tw[k + R];
            for (int k = 6 - R; k < 6; k++)
                tw[k] = taps_h<W>(q + (k - 2) * ss, ss);
        }
        __m128i first = _mm_setzero_si128(), second = first;
        if constexpr (use_b) {
            // With j's sums at hand, b is their row 0 or 1.
            if constexpr (use_j)
                first = pack(round5(tw[2 + b_row]));
            else
                first = pack(round5(taps_h<W>(q + b_row * ss, ss)));
        }
        if constexpr (use_h) {
            const __m128i hv = pack(round5(taps6(hw[0], hw[1], hw[2], hw[3], hw[4], hw[5])));
            if constexpr (use_b)
                second = hv;
            else
                first = hv;
        }
        if constexpr (use_j) {
            const __m128i jv = pack(centre(tw));
            if constexpr (use_b || use_h)
                second = jv;
            else
                first = jv;
        }
        __m128i out = first;
        if constexpr (f == 1 || f == 3 || f == 4 || f == 12)
            out = _mm_avg_epu8(first, load_bytes<W>(q + (f == 3 ? 1 : 0) + (f == 12 ? ss : 0), ss));
        else if constexpr (f != 2 && f != 8 && f != 10)
            out = _mm_avg_epu8(first, second);
        store_bytes<W>(dst + y * ds, ds, out);
    }
}

typedef void (*fraction_fn)(const uint8_t* src, int ss, uint8_t* dst, int ds, int h);

// By 4 * fy + fx; whole-sample positions are copies, left to the plain kernel.
template <int W>
const fraction_fn kKernels[16] = {nullptr,
                                  mc_fraction<W, 1, 0>,
                                  mc_fraction<W, 2, 0>,
                                  mc_fraction<W, 3, 0>,
                                  mc_fraction<W, 0, 1>,
                                  mc_fraction<W, 1, 1>,
                                  mc_fraction<W, 2, 1>,
                                  mc_fraction<W, 3, 1>,
                                  mc_fraction<W, 0, 2>,
                                  mc_fraction<W, 1, 2>,
                                  mc_fraction<W, 2, 2>,
                                  mc_fraction<W, 3, 2>,
                                  mc_fraction<W, 0, 3>,
                                  mc_fraction<W, 1, 3>,
                                  mc_fraction<W, 2, 3>,
                                  mc_fraction<W, 3, 3>};

} // namespace

void h264_mc_luma_avx2(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, int fx, int fy)
{
    if ((fx | fy) == 0 || w == 4) {
        h264_mc_luma(src, ss, dst, ds, w, h, fx, fy);
        return;
    }
    (w == 16 ? kKernels<16> : kKernels<8>)[4 * fy + fx](src, ss, dst, ds, h);
}
