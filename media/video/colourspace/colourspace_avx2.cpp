// AVX2 kernel of the single-precision YUV to RGB32 conversion: eight pixels
// per step with the per-pixel formula's operations in the same order (no
// fused multiply-add), so every pixel equals the plain result.
#include <immintrin.h>

#include "media/video/colourspace/colourspace_kernels.h"

void cs_yuv_rows_to_rgb32_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                               uint32_t* out0, uint32_t* out1, int n)
{
    const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    // Per 128-bit lane the packed bytes are R0-3, G0-3, B0-3, 0: reorder to B, G, R, 0 per pixel.
    const __m256i order = _mm256_setr_epi8(8, 4, 0, 12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15, 8, 4, 0, 12, 9, 5, 1,
                                           13, 10, 6, 2, 14, 11, 7, 3, 15);
    const __m256 c16 = _mm256_set1_ps(16.0f), c128 = _mm256_set1_ps(128.0f), k = _mm256_set1_ps(1.164f);
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint32_t uw, vw;
        __builtin_memcpy(&uw, u + x / 2, 4);
        __builtin_memcpy(&vw, v + x / 2, 4);
        const __m256 uf = _mm256_sub_ps(
            _mm256_permutevar8x32_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(int(uw)))), dup), c128);
        const __m256 vf = _mm256_sub_ps(
            _mm256_permutevar8x32_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(int(vw)))), dup), c128);
        const __m256 cr = _mm256_mul_ps(_mm256_set1_ps(1.793f), vf);
        const __m256 cg1 = _mm256_mul_ps(_mm256_set1_ps(0.213f), uf);
        const __m256 cg2 = _mm256_mul_ps(_mm256_set1_ps(0.533f), vf);
        const __m256 cb = _mm256_mul_ps(_mm256_set1_ps(2.112f), uf);
        for (int row = 0; row < 2; row++) {
            const uint8_t* yr = row ? y1 : y0;
            uint32_t* out = row ? out1 : out0;
            const __m256 yf = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yr + x))));
            const __m256 y = _mm256_mul_ps(_mm256_sub_ps(yf, c16), k);
            const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(y, cr));
            const __m256i g = _mm256_cvttps_epi32(_mm256_sub_ps(_mm256_sub_ps(y, cg1), cg2));
            const __m256i b = _mm256_cvttps_epi32(_mm256_add_ps(y, cb));
            const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, zero));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_shuffle_epi8(bytes, order));
        }
    }
    if (x < n) {
        cs_yuv_row_to_rgb32_plain(y0 + x, u + x / 2, v + x / 2, out0 + x, n - x);
        cs_yuv_row_to_rgb32_plain(y1 + x, u + x / 2, v + x / 2, out1 + x, n - x);
    }
}
