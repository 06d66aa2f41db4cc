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
    // The product |x| * M needs 32 bits, so mullo gives its low halves and mulhi_epu16 its high
    // halves, and unpacking them side by side rebuilds each full product. The unsigned multiply
    // also reads an abs of -32768, which stays 0x8000, as 32768.
    const __m128i ax = _mm_abs_epi16(x);
    const __m128i mm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
    const __m128i lo = _mm_mullo_epi16(ax, mm);
    const __m128i hi = _mm_mulhi_epu16(ax, mm);
    // The first shift drops q - 16 bits before R is added. Example with q = 16, |x| = 100, M =
    // 13107 and R = 21845: 1310700 + 21845 = 1332545, and 1332545 >> 16 gives level 20.
    __m128i p0 = _mm_srl_epi32(_mm_unpacklo_epi16(lo, hi), shift);
    __m128i p1 = _mm_srl_epi32(_mm_unpackhi_epi16(lo, hi), shift);
    p0 = _mm_srli_epi32(_mm_add_epi32(p0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r))), 16);
    p1 = _mm_srli_epi32(_mm_add_epi32(p1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 4))), 16);
    const __m128i level = _mm_packus_epi32(p0, p1);
    // _mm_sign_epi16 zeroes lanes whose second operand is zero, so OR-ing 1 into x keeps a zero
    // coefficient's level as it is and still negates it for negative x.
    return _mm_sign_epi16(level, _mm_or_si128(x, _mm_set1_epi16(1)));
}

// Blocks are taken from mask bit width - 1 down to 0, and bits that are clear are skipped. The
// input is packed: only the blocks whose bits are set lie one after another from c. Each block is
// loaded and quantised whole before it is stored, so writing in place works while out lags in. Bit
// b of the result is set when that block has any nonzero level.
uint32_t quantize_blocks(int16_t* c, int width, const int16_t* m, int q, uint32_t mask, bool drop, const int32_t* r,
                         int size)
{
    // The shift count sits in a register because _mm_srl_epi32 takes it that way; q = 20 drops
    // four bits of each product.
    const __m128i shift = _mm_cvtsi32_si128(q - 16);
    uint32_t result = 0;
    int16_t* in = c;
    int16_t* out = c;
    for (int bit = width - 1; bit >= 0; bit--) {
        if (!(mask & (1u << bit)))
            continue;
        // Eight vectors hold the 64 levels of an 8x8 block; a 4x4 block uses two.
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
        // With drop set, an all-zero block's output is overwritten by the next block, so only the
        // nonzero blocks stay packed at the front; without drop, every block keeps its slot.
        if (nonzero || !drop)
            out += size;
    }
    return result;
}

// Byte shuffles that gather the 16 coefficients in zig-zag order: for each
// output half, one mask on the low eight and one on the high eight inputs.
constexpr uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// The alignment lets load_mask use an aligned load.
struct alignas(16) shuffle_mask
{
    int8_t b[16];
};

// For each output lane the mask picks the two bytes of the source coefficient when it lies in the
// chosen eight inputs. Otherwise it puts -128, whose high bit makes pshufb write zero, so OR-ing
// the low and high shuffles merges them. Example: half 0, lane 2 takes coefficient 4, which means
// bytes 8 and 9 of the low input, and -128 in the high mask.
constexpr shuffle_mask make_mask(int half, bool high)
{
    shuffle_mask m{};
    for (int lane = 0; lane < 8; lane++) {
        const int src = kZigzag[8 * half + lane];
        for (int byte = 0; byte < 2; byte++)
            m.b[2 * lane + byte] = (src >= 8) == high ? int8_t(2 * (src & 7) + byte) : int8_t(-128);
    }
    return m;
}

constexpr shuffle_mask kFromLow[2] = {make_mask(0, false), make_mask(1, false)};
constexpr shuffle_mask kFromHigh[2] = {make_mask(0, true), make_mask(1, true)};

inline __m128i load_mask(const shuffle_mask& m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m.b)); }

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
    // A start past the last scan position leaves nothing to code.
    if (start > 15) {
        *score = 0;
        return 0;
    }
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8));
    alignas(16) int16_t scanned[16];
    __m128i halves[2];
    for (int half = 0; half < 2; half++) {
        halves[half] = _mm_or_si128(_mm_shuffle_epi8(low, load_mask(kFromLow[half])),
                                    _mm_shuffle_epi8(high, load_mask(kFromHigh[half])));
        _mm_store_si128(reinterpret_cast<__m128i*>(scanned + 8 * half), halves[half]);
    }
    // Saturating packs keep every nonzero coefficient nonzero; one bit per scan position.
    const __m128i packed = _mm_packs_epi16(halves[0], halves[1]);
    // cmpeq sets 0xFF for each zero byte, and movemask gathers one bit per scan position;
    // inverting it marks the nonzero ones.
    uint32_t nonzero = ~uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()))) & 0xffffu;
    // This clears the positions before start; start = 1 clears bit 0.
    nonzero &= ~((1u << start) - 1u);
    // previous starts at start - 1 so the first run counts the zeros from start. With start 0 and
    // the first nonzero at position 3, the run is 3.
    int count = 0, total = 0, previous = start - 1;
    bool large = false;
    while (nonzero) {
        const int i = __builtin_ctz(nonzero);
        nonzero &= nonzero - 1;
        const int v = scanned[i];
        const int run = i - previous - 1;
        const int magnitude = v < 0 ? -v : v;
        large |= magnitude >= 2;
        // The word holds the sign in bit 15, the magnitude clamped to 2047 in bits 4 to 14, and
        // the run in bits 0 to 3 (a run is at most 15). A -3 after a run of 2 gives 0x8032.
        words[count++] = uint16_t((v < 0 ? 0x8000u : 0u) | (uint32_t(magnitude > 2047 ? 2047 : magnitude) << 4) |
                                  uint32_t(run));
        total += h264_run_cost_4x4[run];
        previous = i;
    }
    *score = total + (large ? 128 : 0);
    return count;
}
