// SSE2 kernel of the single-precision YUV to RGB32 conversion: the same
// operations in the same order as the per-pixel formula, so every pixel
// equals the plain result (truncation, then clamping by saturating packs).
// Two rows share their chroma products; eight pixels per row per step.
#include <emmintrin.h>

#include "media/video/colourspace/colourspace_kernels.h"

namespace {

// Four pixels from their luma (as floats) and their chroma terms.
inline __m128i pixels4(__m128 yf, __m128 cr, __m128 cg1, __m128 cg2, __m128 cb)
{
    const __m128 y = _mm_mul_ps(_mm_sub_ps(yf, _mm_set1_ps(16.0f)), _mm_set1_ps(1.164f));
    const __m128i r = _mm_cvttps_epi32(_mm_add_ps(y, cr));
    const __m128i g = _mm_cvttps_epi32(_mm_sub_ps(_mm_sub_ps(y, cg1), cg2));
    const __m128i b = _mm_cvttps_epi32(_mm_add_ps(y, cb));
    const __m128i zero = _mm_setzero_si128();
    // Bytes R0-3, G0-3, B0-3, 0: packs then packus clamp to 0..255.
    const __m128i x = _mm_packus_epi16(_mm_packs_epi32(r, g), _mm_packs_epi32(b, zero));
    const __m128i bg = _mm_unpacklo_epi8(_mm_srli_si128(x, 8), _mm_srli_si128(x, 4));
    const __m128i r0 = _mm_unpacklo_epi8(x, zero);
    return _mm_unpacklo_epi16(bg, r0);
}

} // namespace

void cs_yuv_rows_to_rgb32_sse2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                               uint32_t* out0, uint32_t* out1, int n)
{
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint32_t uw, vw;
        __builtin_memcpy(&uw, u + x / 2, 4);
        __builtin_memcpy(&vw, v + x / 2, 4);
        const __m128 uf = _mm_sub_ps(
            _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(uw)), zero), zero)),
            _mm_set1_ps(128.0f));
        const __m128 vf = _mm_sub_ps(
            _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(vw)), zero), zero)),
            _mm_set1_ps(128.0f));
        const __m128 cr = _mm_mul_ps(_mm_set1_ps(1.793f), vf);
        const __m128 cg1 = _mm_mul_ps(_mm_set1_ps(0.213f), uf);
        const __m128 cg2 = _mm_mul_ps(_mm_set1_ps(0.533f), vf);
        const __m128 cb = _mm_mul_ps(_mm_set1_ps(2.112f), uf);
        // Each chroma sample serves two neighbouring pixels.
        const __m128 crl = _mm_unpacklo_ps(cr, cr), crh = _mm_unpackhi_ps(cr, cr);
        const __m128 g1l = _mm_unpacklo_ps(cg1, cg1), g1h = _mm_unpackhi_ps(cg1, cg1);
        const __m128 g2l = _mm_unpacklo_ps(cg2, cg2), g2h = _mm_unpackhi_ps(cg2, cg2);
        const __m128 cbl = _mm_unpacklo_ps(cb, cb), cbh = _mm_unpackhi_ps(cb, cb);
        for (int row = 0; row < 2; row++) {
            const uint8_t* y = row ? y1 : y0;
            uint32_t* out = row ? out1 : out0;
            const __m128i y16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)), zero);
            const __m128 ylo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(y16, zero));
            const __m128 yhi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(y16, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), pixels4(ylo, crl, g1l, g2l, cbl));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4), pixels4(yhi, crh, g1h, g2h, cbh));
        }
    }
    if (x < n) {
        cs_yuv_row_to_rgb32_plain(y0 + x, u + x / 2, v + x / 2, out0 + x, n - x);
        cs_yuv_row_to_rgb32_plain(y1 + x, u + x / 2, v + x / 2, out1 + x, n - x);
    }
}

void cs_yuv_row_to_rgb32_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t* out, int n)
{
    cs_yuv_rows_to_rgb32_sse2(y, y, u, v, out, out, n);
}
