// SSSE3 row of the fast scaler: per group of four destination samples one
// 16-byte load of each source row, one shuffle and one multiply-add per row.
// Pair sums are widened to 32 bits before adding, exactly as the plain row
// does; groups that touch the row's ends use the plain row's edge clamping.
#include <tmmintrin.h>

#include "media/video/scale/scale_fast.h"

void scale_fast_row_ssse3(const scale_set_t* set, const uint8_t* top, const uint8_t* bottom, int sw, int level,
                          int32_t x0, int32_t xs, uint8_t* out, int dw)
{
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i round = _mm_set1_epi32(32);
    const int groups = (dw + 3) / 4;
    for (int g = 0; g < groups; g++) {
        const int32_t X = x0 + 4 * g * xs;
        const int base = (X >> 16) - 1;
        if (base < 0 || base + 15 > sw - 1 || 4 * g + 4 > dw) {
            // Edge group: the plain routine for these four samples.
            uint8_t tmp[4];
            const int n = dw - 4 * g < 4 ? dw - 4 * g : 4;
            scale_fast_row_plain(set, top, bottom, sw, level, X, xs, tmp, n);
            for (int k = 0; k < n; k++)
                out[4 * g + k] = tmp[k];
            continue;
        }
        const int p = (X >> 11) & 31;
        const __m128i shuf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set->shuffle[p]));
        const __m128i wt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set->weights[31 - level][p]));
        const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set->weights[level][p]));
        const __m128i t = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + base)), shuf);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + base)), shuf);
        __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_maddubs_epi16(t, wt), ones),
                                    _mm_madd_epi16(_mm_maddubs_epi16(b, wb), ones));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, round), 6);
        sum = _mm_packs_epi32(sum, sum);
        sum = _mm_packus_epi16(sum, sum);
        const uint32_t v = uint32_t(_mm_cvtsi128_si32(sum));
        __builtin_memcpy(out + 4 * g, &v, 4);
    }
}
