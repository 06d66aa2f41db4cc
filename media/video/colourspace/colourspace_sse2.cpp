// SSE2 kernel of the single-precision YUV to RGB32 conversion: the same
// operations in the same order as the per-pixel formula, four pixels at a
// time, so every pixel equals the plain result (truncation, then clamping).
#include <emmintrin.h>

#include "media/video/colourspace/colourspace_kernels.h"

namespace {

inline __m128i rgb4(__m128 y, __m128 u, __m128 v)
{
    const __m128 r = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(1.793f), v));
    const __m128 g = _mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(_mm_set1_ps(0.213f), u)), _mm_mul_ps(_mm_set1_ps(0.533f), v));
    const __m128 b = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(2.112f), u));
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi32(255);
    auto clamp = [&](__m128 f) {
        __m128i i = _mm_cvttps_epi32(f);
        i = _mm_and_si128(i, _mm_cmpgt_epi32(i, zero));  // below 0 gives 0
        const __m128i over = _mm_cmpgt_epi32(i, top);
        return _mm_or_si128(_mm_andnot_si128(over, i), _mm_and_si128(over, top));
    };
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(clamp(r), 16), _mm_slli_epi32(clamp(g), 8)), clamp(b));
}

} // namespace

void cs_yuv_row_to_rgb32_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t* out, int n)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i c16 = _mm_set1_epi16(16), c128 = _mm_set1_epi16(128);
    const __m128 k = _mm_set1_ps(1.164f);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i y16 = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)), zero), c16);
        uint32_t uw, vw;
        __builtin_memcpy(&uw, u + x / 2, 4);
        __builtin_memcpy(&vw, v + x / 2, 4);
        // Each chroma sample serves two pixels.
        __m128i u8 = _mm_cvtsi32_si128(int(uw)), v8 = _mm_cvtsi32_si128(int(vw));
        u8 = _mm_unpacklo_epi8(u8, u8);
        v8 = _mm_unpacklo_epi8(v8, v8);
        const __m128i u16 = _mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), c128);
        const __m128i v16 = _mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), c128);
        for (int half = 0; half < 2; half++) {
            const __m128i ys = half ? _mm_srai_epi32(_mm_unpackhi_epi16(y16, y16), 16) : _mm_srai_epi32(_mm_unpacklo_epi16(y16, y16), 16);
            const __m128i us = half ? _mm_srai_epi32(_mm_unpackhi_epi16(u16, u16), 16) : _mm_srai_epi32(_mm_unpacklo_epi16(u16, u16), 16);
            const __m128i vs = half ? _mm_srai_epi32(_mm_unpackhi_epi16(v16, v16), 16) : _mm_srai_epi32(_mm_unpacklo_epi16(v16, v16), 16);
            const __m128 yf = _mm_mul_ps(_mm_cvtepi32_ps(ys), k);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4 * half),
                             rgb4(yf, _mm_cvtepi32_ps(us), _mm_cvtepi32_ps(vs)));
        }
    }
    if (x < n)
        cs_yuv_row_to_rgb32_plain(y + x, u + x / 2, v + x / 2, out + x, n - x);
}
