/*
 * Quantises, scales back and lists the levels of Intra8x8 blocks. h264_encoder_i8_quantiser_set
 * must run first. It copies the multipliers for QP modulo 6, shifts each rounding offset left by
 * QP / 6 and records whether every offset keeps the residual kernel's 32-bit sums exact. That
 * record decides whether h264_encoder_i8_quantise uses the kernel or the
 * coefficient-by-coefficient path. Scaling uses the precomputed 16-times factors, and the level
 * words walk only the non-zero levels in zigzag order.
 */
#include "media/video/h264/h264_encoder_intra8x8_quant.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_quant8x8_tables.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_transform.h"

namespace {

using h264_quant8x8::class_of;
using h264_quant8x8::kDequant;
using h264_quant8x8::kQuantMul;

// The multipliers and scales of the 64 positions by QP modulo 6, laid out
// for the kernels.
struct position_tables
{
    // Built once at compile time into kPositions; scale already carries the factor 16, so the
    // dequant kernel only shifts.
    alignas(16) int16_t mul[6][64];
    alignas(16) int16_t scale[6][64];
};
constexpr position_tables make_position_tables()
{
    position_tables t{};
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < 64; i++) {
            t.mul[m][i] = int16_t(kQuantMul[m][class_of(i)]);
            t.scale[m][i] = int16_t(16 * kDequant[m][class_of(i)]);
        }
    return t;
}
constexpr position_tables kPositions = make_position_tables();

int32_t rounding_at(const int32_t* rounding, int i)
{
    return rounding != nullptr ? rounding[i] : h264_encoder_fixed_rounding(true);
}

} // namespace

// Keeps the rounding pointer, which the plain path reads on every call, so that array must stay
// valid while iq is used. Example: QP 28 gives qp_div6 4, qp_mod6 4, shift 20 and offsets r << 4.
void h264_encoder_i8_quantiser_set(h264_encoder_i8_quantiser* iq, int qp_div6, int qp_mod6, const int32_t* rounding)
{
    iq->rounding = rounding;
    iq->qp_div6 = qp_div6;
    iq->qp_mod6 = qp_mod6;
    memcpy(iq->q.mul, kPositions.mul[qp_mod6], sizeof(iq->q.mul));
    iq->q.shift = 16 + qp_div6;
    // The kernels add the offset to a product below 2^30 in 32 unsigned
    // bits: offsets in [0, 2^31) are exact, others take the plain code.
    const int64_t limit = int64_t(1) << (31 - qp_div6);
    bool fits = true;
    int i = 0;
#if defined(__SSE2__)
    // Four offsets per step, and i ends at 64, so the scalar loop is skipped. The signed compares
    // flag a negative offset or one above limit - 1, and the OR keeps any flag across all sixteen
    // steps. A null rounding leaves all 64 to the scalar loop, which fills in the fixed offset.
    if (rounding != nullptr) {
        const __m128i zero = _mm_setzero_si128(), largest = _mm_set1_epi32(int32_t(limit - 1));
        const __m128i count = _mm_cvtsi32_si128(qp_div6);
        __m128i outside = zero;
        for (; i < 64; i += 4) {
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rounding + i));
            outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmplt_epi32(r, zero), _mm_cmpgt_epi32(r, largest)));
            _mm_store_si128(reinterpret_cast<__m128i*>(iq->q.add + i), _mm_sll_epi32(r, count));
        }
        fits = _mm_movemask_epi8(outside) == 0;
    }
#endif
    for (; i < 64; i++) {
        const int32_t r = rounding_at(rounding, i);
        fits &= r >= 0 && r < limit;
        iq->q.add[i] = uint32_t(r) << qp_div6;
    }
    // False sends every quantise call to h264_encoder_i8_quantise_plain, which takes the unshifted
    // offsets.
    iq->vector = fits;
}

bool h264_encoder_i8_quantise(const h264_encoder_i8_quantiser* iq, const int16_t* c, int16_t* levels)
{
    if (iq->vector)
        return h264_encoder_residual.quantise_8x8(c, &iq->q, levels);
    return h264_encoder_i8_quantise_plain(iq->qp_div6, iq->qp_mod6, iq->rounding, c, levels);
}

bool h264_encoder_i8_quantise_plain(int qp_div6, int qp_mod6, const int32_t* rounding, const int16_t* c,
                                    int16_t* levels)
{
    bool any = false;
    for (int i = 0; i < 64; i++) {
        levels[i] = int16_t(
            h264_encoder_quantise_with(c[i], kQuantMul[qp_mod6][class_of(i)], 16 + qp_div6, rounding_at(rounding, i)));
        any |= levels[i] != 0;
    }
    return any;
}

void h264_encoder_i8_dequant(int qp_div6, int qp_mod6, const int16_t* levels, int16_t* out)
{
    h264_encoder_residual.dequant_8x8(levels, kPositions.scale[qp_mod6], qp_div6, out);
}

void h264_encoder_i8_dequant_plain(int qp_div6, int qp_mod6, const int16_t* levels, int16_t* out)
{
    for (int i = 0; i < 64; i++) {
        const int v = levels[i] * 16 * kDequant[qp_mod6][class_of(i)];
        // Multiplies for qp_div6 of 6 or more, else shifts right with rounding: qp_div6 4 gives (v
        // + 2) >> 2.
        out[i] = int16_t(qp_div6 >= 6 ? v * (1 << (qp_div6 - 6)) : (v + (1 << (5 - qp_div6))) >> (6 - qp_div6));
    }
}

int h264_encoder_i8_level_words(const int16_t* levels, uint16_t* words, int* count)
{
    int n = 0, nonzero = 0, previous = -1;
    // Only the non-zero levels; the gaps between them are the runs.
    for (uint64_t mask = h264_scan_mask_8x8(levels); mask != 0; mask &= mask - 1) {
        // Bit k of the mask is scan position k, as the zigzag lookup below reads it; mask &= mask
        // - 1 clears the lowest set bit each step.
        const int k = __builtin_ctzll(mask);
        const int v = levels[h264_zigzag_8x8[k]];
        // previous starts at -1, so a level at scan 0 has a run of 0. Example: levels at scan 3
        // and 20 give runs 3 and 16, the second written as h264_level(v, 15) followed by the word
        // 16.
        const int zeros = k - previous - 1;
        previous = k;
        if (zeros >= 15) {
            words[n++] = h264_level(v, 15);
            words[n++] = uint16_t(zeros);
        } else {
            words[n++] = h264_level(v, zeros);
        }
        nonzero++;
    }
    *count = nonzero;
    return n;
}

int h264_encoder_i8_level_words_plain(const int16_t* levels, uint16_t* words, int* count)
{
    int n = 0, nonzero = 0, zeros = 0;
    // Gives the same words as the mask version by visiting all 64 scan positions; zeros resets
    // after each level.
    for (int k = 0; k < 64; k++) {
        const int v = levels[h264_zigzag_8x8[k]];
        if (v == 0) {
            zeros++;
            continue;
        }
        if (zeros >= 15) {
            words[n++] = h264_level(v, 15);
            words[n++] = uint16_t(zeros);
        } else {
            words[n++] = h264_level(v, zeros);
        }
        nonzero++;
        zeros = 0;
    }
    *count = nonzero;
    return n;
}
