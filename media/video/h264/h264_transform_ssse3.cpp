// Vector versions of the quantisers (entries 27 and 37) and the 4x4 scan
// (entry 30); built with SSSE3/SSE4.1 and chosen only when the processor
// reports SSSE3. Results equal the plain versions.
#include <immintrin.h>

#include <cstring>

#include "media/video/h264/h264_transform.h"

namespace {

// Eight levels: ((|x| * M >> (q - 16)) + R) >> 16, saturated to 16 bits
// unsigned, then given the sign of x (zero counts as positive).
inline __m128i quantize8(__m128i x, const int16_t* m, const int32_t* r, __m128i shift)
{
    const __m128i ax = _mm_abs_epi16(x);
    const __m128i mm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
    const __m128i lo = _mm_mullo_epi16(ax, mm);
    const __m128i hi = _mm_mulhi_epu16(ax, mm);
    __m128i p0 = _mm_srl_epi32(_mm_unpacklo_epi16(lo, hi), shift);
    __m128i p1 = _mm_srl_epi32(_mm_unpackhi_epi16(lo, hi), shift);
    p0 = _mm_srli_epi32(_mm_add_epi32(p0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r))), 16);
    p1 = _mm_srli_epi32(_mm_add_epi32(p1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 4))), 16);
    const __m128i level = _mm_packus_epi32(p0, p1);
    return _mm_sign_epi16(level, _mm_or_si128(x, _mm_set1_epi16(1)));
}

uint32_t quantize_blocks(int16_t* c, int width, const int16_t* m, int q, uint32_t mask, bool drop, const int32_t* r,
                         int size)
{
    const __m128i shift = _mm_cvtsi32_si128(q - 16);
    uint32_t result = 0;
    int16_t* in = c;
    int16_t* out = c;
    for (int bit = width - 1; bit >= 0; bit--) {
        if (!(mask & (1u << bit)))
            continue;
        __m128i levels[8];
        __m128i any = _mm_setzero_si128();
        for (int i = 0; i < size / 8; i++) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
            levels[i] = quantize8(x, m + 8 * i, r + 8 * i, shift);
            any = _mm_or_si128(any, levels[i]);
        }
        in += size;
        for (int i = 0; i < size / 8; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), levels[i]);
        const bool nonzero = !_mm_testz_si128(any, any);
        if (nonzero)
            result |= 1u << bit;
        if (nonzero || !drop)
            out += size;
    }
    return result;
}

// Byte shuffles that gather the 16 coefficients in zig-zag order: for each
// output half, one mask on the low eight and one on the high eight inputs.
struct zigzag_masks
{
    __m128i from_low[2];
    __m128i from_high[2];
};

zigzag_masks make_masks()
{
    alignas(16) int8_t b[4][16];
    for (int half = 0; half < 2; half++)
        for (int lane = 0; lane < 8; lane++) {
            const int src = h264_zigzag_4x4[8 * half + lane];
            for (int byte = 0; byte < 2; byte++) {
                const int8_t index = int8_t(2 * (src & 7) + byte);
                b[half][2 * lane + byte] = src < 8 ? index : int8_t(-128);
                b[2 + half][2 * lane + byte] = src >= 8 ? index : int8_t(-128);
            }
        }
    zigzag_masks z;
    for (int half = 0; half < 2; half++) {
        z.from_low[half] = _mm_load_si128(reinterpret_cast<const __m128i*>(b[half]));
        z.from_high[half] = _mm_load_si128(reinterpret_cast<const __m128i*>(b[2 + half]));
    }
    return z;
}

} // namespace

uint32_t h264_quantize_4x4_ssse3(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                 const int32_t* rounding)
{
    return quantize_blocks(c, width, multiplier, shift, mask, drop, rounding, 16);
}

uint32_t h264_quantize_8x8_ssse3(int16_t* c, int width, const int16_t* multiplier, int shift, uint32_t mask, bool drop,
                                 const int32_t* rounding)
{
    return quantize_blocks(c, width, multiplier, shift, mask, drop, rounding, 64);
}

int h264_block_scan_4x4_ssse3(const int16_t* c, int start, uint16_t* words, int* score)
{
    if (start > 15) {
        *score = 0;
        return 0;
    }
    static const zigzag_masks z = make_masks();
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8));
    alignas(16) int16_t scanned[16];
    for (int half = 0; half < 2; half++) {
        const __m128i v = _mm_or_si128(_mm_shuffle_epi8(low, z.from_low[half]), _mm_shuffle_epi8(high, z.from_high[half]));
        _mm_store_si128(reinterpret_cast<__m128i*>(scanned + 8 * half), v);
    }
    // An all-zero block needs no walk.
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(scanned));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(scanned + 8));
    const __m128i any = _mm_or_si128(a, b);
    if (_mm_testz_si128(any, any)) {
        *score = 0;
        return 0;
    }
    return h264_block_scan_words(scanned, start, 16, words, score);
}
