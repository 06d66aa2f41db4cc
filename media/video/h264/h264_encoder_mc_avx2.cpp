// AVX2 version of the motion search's half-sample planes: the SSSE3
// kernel's arithmetic on sixteen 16-bit lanes, the low 128-bit half holding
// one group of eight columns and the high half the next, so two groups of
// sixteen columns cover the eighteen the SSSE3 kernel covers in three of
// eight.
#include <immintrin.h>

#include "media/video/h264/h264_dispatch_avx2.h"
#include "media/video/h264/h264_encoder_mc.h"

namespace {

inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Byte pairs of the six-tap filter (1, -5), (20, 20) and (-5, 1) for
// pmaddubsw; no pair sum of samples saturates.
inline __m256i taps_ab() { return _mm256_set1_epi16(int16_t(0xfb01)); }
inline __m256i taps_cd() { return _mm256_set1_epi16(int16_t(0x1414)); }
inline __m256i taps_ef() { return _mm256_set1_epi16(int16_t(0x01fb)); }

// Unrounded horizontal six-tap sums of 16 columns from the samples starting
// two columns before them.
inline __m256i hsum16(const uint8_t* p)
{
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(p)), loadu(p + 8), 1);
    const __m256i ab = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8));
    const __m256i cd = _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 2, 3, 3,
                                                               4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10));
    const __m256i ef = _mm256_shuffle_epi8(v, _mm256_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 4, 5,
                                                               5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12));
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(ab, taps_ab()), _mm256_maddubs_epi16(cd, taps_cd())),
                            _mm256_maddubs_epi16(ef, taps_ef()));
}

// 16 whole samples, columns 0-7 in the low eight bytes of the low half and
// 8-15 in those of the high half.
inline __m256i samples16(const uint8_t* p)
{
    return _mm256_permute4x64_epi64(_mm256_castsi128_si256(loadu(p)), _MM_SHUFFLE(1, 1, 0, 0));
}

// Unrounded vertical six-tap sums of 16 columns from six rows of samples16.
inline __m256i vsum16(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f)
{
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), taps_ab()),
                                             _mm256_maddubs_epi16(_mm256_unpacklo_epi8(c, d), taps_cd())),
                            _mm256_maddubs_epi16(_mm256_unpacklo_epi8(e, f), taps_ef()));
}

inline __m256i round5(__m256i v) { return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(16)), 5); }

// (V + 512) >> 10 from six rows of horizontal sums within 16 bits, as the
// SSSE3 kernel forms it.
inline __m256i centre16(__m256i s0, __m256i s1, __m256i s2, __m256i s3, __m256i s4, __m256i s5)
{
    const __m256i a = _mm256_add_epi16(s0, s5), b = _mm256_add_epi16(s1, s4), c = _mm256_add_epi16(s2, s3);
    const __m256i x = _mm256_sub_epi16(_mm256_srai_epi16(_mm256_sub_epi16(a, b), 2), b);
    const __m256i half = _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(x, 1), _mm256_srai_epi16(c, 1)),
                                          _mm256_and_si256(_mm256_and_si256(x, c), _mm256_set1_epi16(1)));
    const __m256i v4 = _mm256_add_epi16(_mm256_srai_epi16(half, 1), c);
    return _mm256_srai_epi16(_mm256_add_epi16(v4, _mm256_set1_epi16(32)), 6);
}

// Two rows of 16 values (16-bit lanes, columns 0-7 low half, 8-15 high)
// clipped to bytes and stored at p and p + 32.
inline void store_two(uint8_t* p, __m256i first, __m256i second)
{
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm256_extracti128_si256(packed, 1));
}

} // namespace

void h264_encoder_half_planes_avx2(const uint8_t* src, int s, int which, h264_encoder_half_planes* out)
{
    const bool b = which & H264_ENCODER_PLANE_B, h = which & H264_ENCODER_PLANE_H, j = which & H264_ENCODER_PLANE_J;
    // Sixteen columns at a time: -1 .. 14 and 1 .. 16 (overlapping); the
    // horizontal sums read columns -3 .. 22 as the SSSE3 kernel does.
    static const int kColumns[2] = {-1, 1};
    for (const int x0 : kColumns) {
        __m256i g[23], sums[23]; // whole samples and unrounded horizontal sums of rows -3 .. 19
        for (int r = 0; r < 23; r++) {
            const uint8_t* p = src + (r - 3) * s + x0;
            if (h)
                g[r] = samples16(p);
            if (b || j)
                sums[r] = hsum16(p - 2);
        }
        for (int y = -1; y <= 16; y += 2) {
            const int r = y + 3;
            const int at = (y + 1) * 32 + x0 + 1;
            if (b)
                store_two(out->b + at, round5(sums[r]), round5(sums[r + 1]));
            if (h)
                store_two(out->h + at, round5(vsum16(g[r - 2], g[r - 1], g[r], g[r + 1], g[r + 2], g[r + 3])),
                          round5(vsum16(g[r - 1], g[r], g[r + 1], g[r + 2], g[r + 3], g[r + 4])));
            if (j)
                store_two(out->j + at, centre16(sums[r - 2], sums[r - 1], sums[r], sums[r + 1], sums[r + 2], sums[r + 3]),
                          centre16(sums[r - 1], sums[r], sums[r + 1], sums[r + 2], sums[r + 3], sums[r + 4]));
        }
    }
    out->g = src;
    out->gs = s;
}
