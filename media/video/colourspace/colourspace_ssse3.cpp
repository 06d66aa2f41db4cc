// SSSE3 kernel of RGB32 to YUV: four pixels of two rows per step with 8-bit
// coefficients (pmaddubsw) and 16-bit sums; the chroma sums of two columns
// are widened to 32 bits because they exceed the signed 16-bit range.
#include <tmmintrin.h>

#include "media/video/colourspace/colourspace_kernels.h"

void cs_rgb32_rows_ssse3(const uint32_t* top, const uint32_t* bottom, int n, uint8_t* y_top, uint8_t* y_bottom,
                         uint8_t* u, uint8_t* v, int uv_step)
{
    // Bytes in memory are B, G, R, A.
    const __m128i cy = _mm_setr_epi8(8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0);
    const __m128i cu = _mm_setr_epi8(112, -87, -26, 0, 112, -87, -26, 0, 112, -87, -26, 0, 112, -87, -26, 0);
    const __m128i cv = _mm_setr_epi8(-10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0);
    const __m128i yoff = _mm_set1_epi16(2112);
    const __m128i coff = _mm_set1_epi32(65792);
    const __m128i ones = _mm_set1_epi16(1);
    for (int x = 0; x < n; x += 4) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x));
        __m128i ys = _mm_hadd_epi16(_mm_maddubs_epi16(t, cy), _mm_maddubs_epi16(b, cy));
        ys = _mm_srli_epi16(_mm_add_epi16(ys, yoff), 7);
        const __m128i yb = _mm_packus_epi16(ys, ys);
        const uint64_t yq = uint64_t(_mm_cvtsi128_si64(yb));
        const uint32_t yt = uint32_t(yq), ybot = uint32_t(yq >> 32);
        __builtin_memcpy(y_top + x, &yt, 4);
        __builtin_memcpy(y_bottom + x, &ybot, 4);

        const __m128i avg = _mm_avg_epu8(t, b);
        const __m128i h = _mm_hadd_epi16(_mm_maddubs_epi16(avg, cu), _mm_maddubs_epi16(avg, cv));
        __m128i c = _mm_madd_epi16(h, ones);  // u01, u23, v01, v23
        c = _mm_srai_epi32(_mm_add_epi32(c, coff), 9);
        c = _mm_packs_epi32(c, c);
        c = _mm_packus_epi16(c, c);
        const uint32_t cw = uint32_t(_mm_cvtsi128_si32(c));
        const int k = (x / 2) * uv_step;
        u[k] = uint8_t(cw);
        u[k + uv_step] = uint8_t(cw >> 8);
        v[k] = uint8_t(cw >> 16);
        v[k + uv_step] = uint8_t(cw >> 24);
    }
}
