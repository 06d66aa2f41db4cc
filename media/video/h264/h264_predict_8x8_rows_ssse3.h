#pragma once
// The 8x8 intra prediction in registers, shared by the vector predictor
// (which stores the rows) and the encoder's Intra8x8 trial (which sums each
// row's SAD against the source): the filtered reference samples of a block
// in one line, and each mode's rows as windows into its 2-tap and 3-tap
// averages. Include only from files built with SSSE3/SSE4.1.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace h264_ssse3 {

// (a + 2b + c + 2) >> 2 on bytes: the rounded mean of b and the floored mean of a and c.
inline __m128i tap3(__m128i a, __m128i b, __m128i c)
{
    const __m128i floor_ac = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(floor_ac, b);
}

// The filtered reference samples of an 8x8 block (as
// h264_intra_8x8_filter_refs) in one line: e0 holds the left column
// bottom-up (lanes 0-7), the above-left sample (8) and the row above from 0
// to 6 (9-15); e1 the row above from 7 to 15 (lanes 0-8) and its last
// sample repeated; e2 that sample in every lane.
struct edge8x8
{
    __m128i e0, e1, e2;
};

inline edge8x8 filtered_edge(const uint8_t* p, int s, bool left, bool top, bool top_left, bool top_right)
{
    // The row above with the substitutions of the plain gather.
    const __m128i t0 = top ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p - s)) : _mm_set1_epi8(char(128));
    const __m128i t1 = top_right ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p - s + 8))
                                 : _mm_shuffle_epi8(t0, _mm_set1_epi8(7));
    const __m128i row = _mm_unpacklo_epi64(t0, t1);
    const uint64_t tl = top_left ? p[-s - 1] : 128;
    // Lanes 6-15 of lt: left 7, 7, 6, ..., 0 and the above-left sample.
    uint64_t up = 0x8080808080808080ull;
    if (left) {
        up = 0;
        for (int y = 0; y < 8; y++)
            up |= uint64_t(p[y * s - 1]) << (8 * (7 - y));
    }
    const uint64_t l7 = up & 0xff;
    const __m128i lt = _mm_set_epi64x(int64_t((up >> 8) | (tl << 56)), int64_t((l7 << 48) | (l7 << 56)));
    // The raw line r, its first sample repeating left 7 and its last the
    // row's sample 15, so the three-tap filter gives the end formulas.
    const __m128i r0 = _mm_alignr_epi8(row, lt, 6);
    const __m128i r1 = _mm_shuffle_epi8(row, _mm_setr_epi8(6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15, 15, 15, 15, 15));
    edge8x8 e;
    e.e0 = tap3(r0, _mm_alignr_epi8(r1, r0, 1), _mm_alignr_epi8(r1, r0, 2));
    const __m128i f1 = tap3(r1, _mm_srli_si128(r1, 1), _mm_srli_si128(r1, 2));
    e.e1 = _mm_shuffle_epi8(f1, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8));
    e.e2 = _mm_shuffle_epi8(f1, _mm_set1_epi8(8));
    if (!top_left) {
        // Next to a missing above-left sample the first left and first top
        // samples stand in for it.
        alignas(16) uint8_t v[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), r0);
        alignas(16) uint8_t f[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(f), e.e0);
        f[7] = uint8_t((v[7] + 3 * v[8] + 2) >> 2);
        f[9] = uint8_t((3 * v[10] + v[11] + 2) >> 2);
        e.e0 = _mm_load_si128(reinterpret_cast<const __m128i*>(f));
    }
    return e;
}

// Per-row masks of vertical-right (lanes x < y / 2 of row y take every
// other 3-tap average left of the window) and horizontal-down (lanes
// x >= 2y + 2 take the 3-tap averages along the row above): keep[y] keeps
// the window's lanes, from[y] shuffles the replacements out of F (F[j] in
// lane j - 1), -128 where the window stays.
struct alignas(16) row_mask
{
    int8_t b[16];
};

constexpr row_mask keep_mask(int mode, int y)
{
    row_mask m{};
    for (int x = 0; x < 16; x++) {
        const bool replaced = x < 8 && (mode == 5 ? x < (y >> 1) : x >= 2 * y + 2);
        m.b[x] = replaced ? 0 : -1;
    }
    return m;
}

constexpr row_mask from_mask(int mode, int y)
{
    row_mask m{};
    for (int x = 0; x < 16; x++) {
        const int k = y >> 1;
        const bool replaced = x < 8 && (mode == 5 ? x < k : x >= 2 * y + 2);
        // Plain formulas: F[(y odd ? 8 : 9) - 2k + 2x] and F[7 + x - 2y].
        const int j = mode == 5 ? ((y & 1) ? 8 : 9) - 2 * k + 2 * x : 7 + x - 2 * y;
        m.b[x] = replaced ? int8_t(j - 1) : int8_t(-128);
    }
    return m;
}

template <int Mode> struct row_masks
{
    row_mask keep[8], from[8];
    constexpr row_masks() : keep{}, from{}
    {
        for (int y = 0; y < 8; y++) {
            keep[y] = keep_mask(Mode, y);
            from[y] = from_mask(Mode, y);
        }
    }
};
inline constexpr row_masks<5> kVerticalRight{};
inline constexpr row_masks<6> kHorizontalDown{};

inline __m128i load_mask(const row_mask& m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m.b)); }

// Hands consume() the row generator of mode (0-8) over the filtered edge:
// row(std::integral_constant<int, y>) gives row y in its low 8 bytes, so
// each row's window offset is a constant; returns what consume returns.
// DC takes the availability of the left column and the row above.
template <typename Consume> inline auto with_mode_rows(const edge8x8& e, int mode, bool left, bool top, Consume consume)
{
    switch (mode) {
    case 0: {
        // The filtered row above (lanes 9-16 of the edge) in every row.
        const __m128i ftop = _mm_alignr_epi8(e.e1, e.e0, 9);
        return consume([=](auto) { return ftop; });
    }
    case 1:
        // Row y: left sample y (lane 7 - y) repeated.
        return consume([=](auto yc) {
            constexpr int y = decltype(yc)::value;
            return _mm_shuffle_epi8(e.e0, _mm_set1_epi8(char(7 - y)));
        });
    case 2: {
        // Sums of the eight filtered samples of each side.
        const __m128i zero = _mm_setzero_si128();
        const __m128i ftop = _mm_alignr_epi8(e.e1, e.e0, 9);
        const int sum_top = _mm_cvtsi128_si32(_mm_sad_epu8(_mm_unpacklo_epi64(ftop, zero), zero));
        const int sum_left = _mm_cvtsi128_si32(_mm_sad_epu8(_mm_unpacklo_epi64(e.e0, zero), zero));
        int v = 128;
        if (left && top)
            v = (sum_top + sum_left + 8) >> 4;
        else if (top)
            v = (sum_top + 4) >> 3;
        else if (left)
            v = (sum_left + 4) >> 3;
        const __m128i dc = _mm_set1_epi8(char(v));
        return consume([=](auto) { return dc; });
    }
    case 8: {
        // Horizontal-up over the left column top-down, its last sample repeated.
        const __m128i a = _mm_shuffle_epi8(e.e0, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
        const __m128i b = _mm_srli_si128(a, 1), c = _mm_srli_si128(a, 2);
        const __m128i last = _mm_shuffle_epi8(e.e0, _mm_setzero_si128());
        // Pairs of (2-tap, 3-tap) means of left samples 0 .. 6, then the last sample.
        const __m128i pairs = _mm_unpacklo_epi8(_mm_avg_epu8(a, b), tap3(a, b, c));
        const __m128i tail = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1);
        const __m128i h0 = _mm_or_si128(_mm_andnot_si128(tail, pairs), _mm_and_si128(tail, last));
        return consume([=](auto yc) {
            constexpr int y = decltype(yc)::value;
            return _mm_alignr_epi8(last, h0, 2 * y);
        });
    }
    default:
        break;
    }
    // F[i + 1] (lane i of f0, then f1) is centred on E[i + 1]; A[i] (lane i
    // of a0, then a1) is the mean of E[i] and E[i + 1].
    const __m128i e01 = _mm_alignr_epi8(e.e1, e.e0, 1), e02 = _mm_alignr_epi8(e.e1, e.e0, 2);
    const __m128i e11 = _mm_alignr_epi8(e.e2, e.e1, 1), e12 = _mm_alignr_epi8(e.e2, e.e1, 2);
    const __m128i f0 = tap3(e.e0, e01, e02), f1 = tap3(e.e1, e11, e12);
    const __m128i a0 = _mm_avg_epu8(e.e0, e01), a1 = _mm_avg_epu8(e.e1, e11);
    switch (mode) {
    case 3:
        // Diagonal down-left, row y: F[10 + y ..].
        return consume([=](auto yc) {
            constexpr int y = decltype(yc)::value;
            return _mm_alignr_epi8(f1, f0, 9 + y);
        });
    case 4:
        // Diagonal down-right, row y: F[8 - y ..].
        return consume([=](auto yc) {
            constexpr int y = decltype(yc)::value;
            return _mm_srli_si128(f0, 7 - y);
        });
    case 7:
        // Vertical-left, row y: A[9 + y / 2 ..] (even) or F[10 + y / 2 ..] (odd).
        return consume([=](auto yc) {
            constexpr int y = decltype(yc)::value;
            return (y & 1) ? _mm_alignr_epi8(f1, f0, 9 + (y >> 1)) : _mm_alignr_epi8(a1, a0, 9 + (y >> 1));
        });
    case 5:
        // Vertical-right: a window of A (even rows) or F (odd rows) from
        // column k = y / 2 on, every other F sample left of it.
        return consume([=](auto yc) {
            constexpr int y = decltype(yc)::value, k = y >> 1;
            const __m128i window = (y & 1) ? _mm_srli_si128(f0, 7 - k) : _mm_srli_si128(a0, 8 - k);
            return _mm_or_si128(_mm_and_si128(window, load_mask(kVerticalRight.keep[y])),
                                _mm_shuffle_epi8(f0, load_mask(kVerticalRight.from[y])));
        });
    default: {
        // 6, horizontal-down: A and F of the left column interleaved up to
        // column 2y + 1, then F along the row above.
        const __m128i g0 = _mm_unpacklo_epi8(a0, f0), g1 = _mm_unpackhi_epi8(a0, f0);
        return consume([=](auto yc) {
            constexpr int y = decltype(yc)::value;
            const __m128i window = _mm_alignr_epi8(g1, g0, 2 * (7 - y));
            return y > 2 ? window
                         : _mm_or_si128(_mm_and_si128(window, load_mask(kHorizontalDown.keep[y])),
                                        _mm_shuffle_epi8(f0, load_mask(kHorizontalDown.from[y])));
        });
    }
    }
}

} // namespace h264_ssse3
