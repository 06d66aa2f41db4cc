// SSE2 row kernels of the area reduction. Vertical: 32 samples per step,
// each source byte moved to the high byte of a word and multiplied by its
// row's weight keeping the high half (pmulhuw), summed in 16 bits.
// Horizontal: one pmaddwd per 8 taps of a destination sample, four samples'
// partial sums folded together by a transposition.
#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>

#include "media/video/scale/scale_reduce_rows.h"

namespace {

inline __m128i load(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline __m128i load8(const void* p)
{
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}

} // namespace

void scale_reduce_column_sse2(const uint8_t* s, ptrdiff_t ss, const uint16_t* w, int count, int width,
                              uint16_t* out)
{
    __m128i wk[kReduceMaxTaps];
    for (int k = 0; k < count; k++)
        wk[k] = _mm_set1_epi16(int16_t(w[k]));
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(int16_t(count / 2));
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m128i a0 = bias, a1 = bias, a2 = bias, a3 = bias;
        const uint8_t* p = s + x;
        for (int k = 0; k < count; k++, p += ss) {
            const __m128i v0 = load(p), v1 = load(p + 16);
            a0 = _mm_add_epi16(a0, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v0), wk[k]));
            a1 = _mm_add_epi16(a1, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v0), wk[k]));
            a2 = _mm_add_epi16(a2, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v1), wk[k]));
            a3 = _mm_add_epi16(a3, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v1), wk[k]));
        }
        __m128i* o = reinterpret_cast<__m128i*>(out + x);
        _mm_storeu_si128(o, a0);
        _mm_storeu_si128(o + 1, a1);
        _mm_storeu_si128(o + 2, a2);
        _mm_storeu_si128(o + 3, a3);
    }
    const auto eight = [&](int at) {
        __m128i a = bias;
        const uint8_t* p = s + at;
        for (int k = 0; k < count; k++, p += ss)
            a = _mm_add_epi16(a, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, load8(p)), wk[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), a);
    };
    for (; x + 8 <= width; x += 8)
        eight(x);
    // The last few samples by a step overlapping its predecessor (same values).
    if (x < width && width >= 8) {
        eight(width - 8);
        x = width;
    }
    if (x < width)
        scale_reduce_column_plain(s + x, ss, w, count, width - x, out + x);
}

namespace {

// The partial sums (four lanes) of one destination sample.
template <int Span>
inline __m128i taps(const uint16_t* in, const int16_t* w)
{
    __m128i acc = _mm_madd_epi16(load(in), load(w));
    for (int c = 8; c < Span; c += 8)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(load(in + c), load(w + c)));
    return acc;
}

template <int Span>
void row(const uint16_t* in, const int32_t* first, const int16_t* w, int dw, uint8_t* out)
{
    const __m128i round = _mm_set1_epi32(1 << 20);
    int j = 0;
    for (; j + 4 <= dw; j += 4, w += 4 * Span) {
        const __m128i a0 = taps<Span>(in + first[j], w);
        const __m128i a1 = taps<Span>(in + first[j + 1], w + Span);
        const __m128i a2 = taps<Span>(in + first[j + 2], w + 2 * Span);
        const __m128i a3 = taps<Span>(in + first[j + 3], w + 3 * Span);
        // Lane sums of a0..a3 into one vector of four samples.
        const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
        const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
        __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, round), 21);
        const __m128i words = _mm_packs_epi32(sum, sum);
        const __m128i bytes = _mm_packus_epi16(words, words);
        const int32_t four = _mm_cvtsi128_si32(bytes);
        memcpy(out + j, &four, 4);
    }
    scale_reduce_row_plain(in, first + j, w, Span, dw - j, out + j);
}

} // namespace

void scale_reduce_row_sse2(const uint16_t* in, const int32_t* first, const int16_t* w, int span, int dw,
                           uint8_t* out)
{
    if (span == 8)
        row<8>(in, first, w, dw, out);
    else
        row<16>(in, first, w, dw, out);
}

#endif
