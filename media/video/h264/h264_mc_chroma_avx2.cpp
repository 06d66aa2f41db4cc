// Chroma motion compensation of 8-wide blocks with AVX2: a row of both
// planes per register, each output row two byte multiply-adds of the
// sample pairs of its two source rows with the four bilinear weights
// (no sum exceeds 64 * 255, so nothing saturates). Other widths go to the
// SSSE3 version; results equal h264_mc_chroma's.
#include <immintrin.h>

#include "media/video/h264/h264_dispatch_avx2.h"
#include "media/video/h264/h264_predict.h"

namespace {

// (a[c], a[c + 1]) byte pairs of 8 columns of row a in the low half, of row
// b in the high half.
inline __m256i pairs(const uint8_t* a, const uint8_t* b)
{
    const __m128i x = _mm_castpd_si128(_mm_loadh_pd(
        _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))), reinterpret_cast<const double*>(b)));
    const __m128i y = _mm_castpd_si128(_mm_loadh_pd(
        _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 1))),
        reinterpret_cast<const double*>(b + 1)));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(x, y)), _mm_unpackhi_epi8(x, y), 1);
}

} // namespace

void h264_mc_chroma_avx2(const uint8_t* u, const uint8_t* v, int s, uint8_t* cb, uint8_t* cr, int ds, int width,
                         int height, int dx, int dy)
{
    if (width != 8 || (dx | dy) == 0) {
        h264_mc_chroma_ssse3(u, v, s, cb, cr, ds, width, height, dx, dy);
        return;
    }
    const __m256i top = _mm256_set1_epi16(int16_t((dx * (8 - dy)) << 8 | (8 - dx) * (8 - dy)));
    const __m256i bottom = _mm256_set1_epi16(int16_t((dx * dy) << 8 | (8 - dx) * dy));
    const __m256i round = _mm256_set1_epi16(32);
    __m256i up = pairs(u, v);
    for (int r = 0; r < height; r++) {
        const __m256i down = pairs(u + (r + 1) * s, v + (r + 1) * s);
        const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(up, top), _mm256_maddubs_epi16(down, bottom));
        const __m256i out = _mm256_srli_epi16(_mm256_add_epi16(sum, round), 6);
        const __m128i both = _mm_packus_epi16(_mm256_castsi256_si128(out), _mm256_extracti128_si256(out, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + r * ds), both);
        _mm_storeh_pd(reinterpret_cast<double*>(cr + r * ds), _mm_castsi128_pd(both));
        up = down;
    }
}
