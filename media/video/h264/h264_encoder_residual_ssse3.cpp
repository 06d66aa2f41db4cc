// Vector versions of the encoder's 4x4 residual kernels. Built with SSSE3
// and chosen only when the processor reports it; results equal the plain
// versions for every input (the transforms are exact in 16-bit lanes, as
// the plain ones store 16-bit values between passes).
#include <immintrin.h>

#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_predict.h"

namespace {

// Reads exactly eight bytes into the low half and zeroes the high half, so a row of an 8-wide area
// is read without touching any byte past its eighth column.
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Forward 4-point transform across four vectors, lane by lane.
inline void forward4(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3)
{
    // The rows of the matrix are (1 1 1 1), (2 1 -1 -2), (1 -1 -1 1) and (1 -2 2 -1). With
    // residuals in -255..255, one pass gives at most 6 * 255 = 1530 and two give at most 36 * 255
    // = 9180, so 16-bit lanes never wrap.
    const __m128i s03 = _mm_add_epi16(x0, x3), d03 = _mm_sub_epi16(x0, x3);
    const __m128i s12 = _mm_add_epi16(x1, x2), d12 = _mm_sub_epi16(x1, x2);
    x0 = _mm_add_epi16(s03, s12);
    x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    x2 = _mm_sub_epi16(s03, s12);
    x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Inverse 4-point transform lane by lane: e and f are the even half, g and h the odd half, with
// the halving done by arithmetic shifts that round down, so negative odd inputs lose their low bit
// toward minus infinity.
inline void inverse4(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3)
{
    const __m128i e = _mm_add_epi16(d0, d2), f = _mm_sub_epi16(d0, d2);
    const __m128i g = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3), h = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
    d0 = _mm_add_epi16(e, h);
    d1 = _mm_add_epi16(f, g);
    d2 = _mm_sub_epi16(f, g);
    d3 = _mm_sub_epi16(e, h);
}

// Four vectors, each row y of two blocks A (lanes 0-3) and B (lanes 4-7),
// become column x of both blocks: lanes 0-3 column x of A, 4-7 of B.
inline void transpose_pairs(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3)
{
    // Three rounds of unpacks: 16-bit unpacks pair rows 0/1 and 2/3, 32-bit unpacks gather two
    // whole columns of each block, and 64-bit unpacks split A from B. Lanes of A and B never mix,
    // so junk in one block's lanes cannot reach the other's.
    const __m128i a01 = _mm_unpacklo_epi16(r0, r1), a23 = _mm_unpacklo_epi16(r2, r3);
    const __m128i b01 = _mm_unpackhi_epi16(r0, r1), b23 = _mm_unpackhi_epi16(r2, r3);
    const __m128i a_lo = _mm_unpacklo_epi32(a01, a23), a_hi = _mm_unpackhi_epi32(a01, a23);
    const __m128i b_lo = _mm_unpacklo_epi32(b01, b23), b_hi = _mm_unpackhi_epi32(b01, b23);
    r0 = _mm_unpacklo_epi64(a_lo, b_lo);
    r1 = _mm_unpackhi_epi64(a_lo, b_lo);
    r2 = _mm_unpacklo_epi64(a_hi, b_hi);
    r3 = _mm_unpackhi_epi64(a_hi, b_hi);
}

// Copies exactly four bytes into lane 0 and zeroes the rest, so a 4-wide row is read without
// touching the next block's samples.
inline __m128i load4(const uint8_t* p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(int(v));
}

// Two horizontally adjacent 4x4 blocks from 8 columns of 4 rows; with b
// null, one block from 4 columns.
inline void transform_pair(const uint8_t* src, int ss, const uint8_t* pred, int ps, int16_t* a, int16_t* b)
{
    // src - pred from (src, pred) byte pairs weighted (1, -1).
    const __m128i minus = _mm_set1_epi16(int16_t(0xff01));
    __m128i r[4];
    for (int y = 0; y < 4; y++) {
        const __m128i sv = b != nullptr ? load8(src + y * ss) : load4(src + y * ss);
        const __m128i pv = b != nullptr ? load8(pred + y * ps) : load4(pred + y * ps);
        // The unpack interleaves each sample with its prediction. The multiply-add then forms s *
        // 1 + p * (-1), at most 255 in magnitude, so it never saturates. With load4, lanes 4-7
        // hold 0 - 0 = 0 and their results are never stored.
        r[y] = _mm_maddubs_epi16(_mm_unpacklo_epi8(sv, pv), minus);
    }
    // Columns first, then rows: the transform is linear and exact, so the
    // order does not change the result.
    forward4(r[0], r[1], r[2], r[3]);
    // After the first pass r[y] holds row y of the column-transformed blocks. The transpose makes
    // r[x] hold column x, so the second forward4 transforms each row.
    transpose_pairs(r[0], r[1], r[2], r[3]);
    forward4(r[0], r[1], r[2], r[3]);
    // r[u] holds column u of the coefficients; back to rows.
    const __m128i a01 = _mm_unpacklo_epi16(r[0], r[1]), a23 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i b01 = _mm_unpackhi_epi16(r[0], r[1]), b23 = _mm_unpackhi_epi16(r[2], r[3]);
    // Interleaving the four column vectors puts coefficient rows 0 and 1 of block A in raster
    // order in the low unpack and rows 2 and 3 in the high one; the unpackhi pair does the same
    // for block B.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_unpacklo_epi32(a01, a23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 8), _mm_unpackhi_epi32(a01, a23));
    // For a single block, lanes 4-7 hold only the transform of zeros, so nothing is written for
    // them.
    if (b == nullptr)
        return;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm_unpacklo_epi32(b01, b23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8), _mm_unpackhi_epi32(b01, b23));
}

// Levels of 8 coefficients with their multipliers and 32-bit offsets.
inline __m128i quantise8(__m128i c, __m128i mul, __m128i add_lo, __m128i add_hi, __m128i shift)
{
    // Coefficients stay within 9180 in magnitude, so the absolute value never meets -32768, and
    // |c| * mul (mul at most 32767) stays below 2^30.
    const __m128i a = _mm_abs_epi16(c);
    // Both operands are non-negative, so the unsigned high half together with the low half forms
    // the exact 32-bit product; the unpacks below rebuild it, coefficients 0-3 in p0 and 4-7 in
    // p1.
    const __m128i lo = _mm_mullo_epi16(a, mul), hi = _mm_mulhi_epu16(a, mul);
    // The shift is logical, which is exact because the product plus offset is non-negative and
    // below 2^31.
    const __m128i p0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), add_lo), shift);
    const __m128i p1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), add_hi), shift);
    // Both below 2^31: the signed saturation keeps every value above the cap.
    const __m128i l = _mm_min_epi16(_mm_packs_epi32(p0, p1), _mm_set1_epi16(H264_ENCODER_MAX_LEVEL));
    // The sign mask is all ones for negative c, and (l ^ -1) - (-1) = -l, so each level takes its
    // coefficient's sign. A zero level stays zero whatever the sign.
    const __m128i sign = _mm_srai_epi16(c, 15);
    return _mm_sub_epi16(_mm_xor_si128(l, sign), sign);
}

} // namespace

// Walks the area in raster order of blocks, two horizontally adjacent blocks per call. For size 4
// only one 4-wide block is read.
void h264_encoder_transform_blocks_ssse3(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                         int16_t (*blocks)[16])
{
    if (size == 4) {
        transform_pair(src, ss, pred, ps, blocks[0], nullptr);
        return;
    }
    // per_row is 2 for size 8 and 4 for size 16. Block (by, bx) lands at index by * per_row + bx,
    // so each pair fills two consecutive entries.
    const int per_row = size / 4;
    for (int by = 0; by < per_row; by++)
        for (int bx = 0; bx < per_row; bx += 2)
            transform_pair(src + 4 * by * ss + 4 * bx, ss, pred + 4 * by * ps + 4 * bx, ps,
                           blocks[by * per_row + bx], blocks[by * per_row + bx + 1]);
}

uint32_t h264_encoder_transform_quantise_16x16_ssse3(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                                     const h264_encoder_quantiser* q, int16_t (*levels)[16])
{
    // All blocks transformed first, then quantised with the quantiser held
    // in registers: measured faster than quantising each pair of blocks
    // straight from the transform's registers.
    alignas(16) int16_t c[16][16];
    for (int by = 0; by < 4; by++)
        for (int bx = 0; bx < 4; bx += 2)
            transform_pair(src + 4 * by * ss + 4 * bx, ss, pred + 4 * by * ps + 4 * bx, ps, c[4 * by + bx],
                           c[4 * by + bx + 1]);
    // q's arrays are 16-byte aligned, so they are read as vectors directly: mul[0] covers
    // positions 0-7 and mul[1] 8-15, while the sixteen 32-bit offsets form add[0..3], four
    // positions each.
    const __m128i shift = _mm_cvtsi32_si128(q->shift);
    const __m128i* mul = reinterpret_cast<const __m128i*>(q->mul);
    const __m128i* add = reinterpret_cast<const __m128i*>(q->add);
    const __m128i zero = _mm_setzero_si128();
    uint32_t mask = 0;
    // c is aligned and local, so aligned loads are valid there; levels belongs to the caller and
    // is written with unaligned stores.
    for (int b = 0; b < 16; b++) {
        const __m128i l0 =
            quantise8(_mm_load_si128(reinterpret_cast<const __m128i*>(c[b])), mul[0], add[0], add[1], shift);
        const __m128i l1 =
            quantise8(_mm_load_si128(reinterpret_cast<const __m128i*>(c[b] + 8)), mul[1], add[2], add[3], shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels[b]), l0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels[b] + 8), l1);
        // The compare sets a lane's bits only where l0 | l1 is zero, so a full 0xffff mask means
        // all sixteen levels are zero and the block's bit stays clear.
        const int zero_lanes = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(l0, l1), zero));
        mask |= uint32_t(zero_lanes != 0xffff) << b;
    }
    return mask;
}

// The same two-phase order as the 16x16 kernel, for 4 blocks (size 8) or 16 blocks (size 16).
uint32_t h264_encoder_transform_quantise_ac_ssse3(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                                  const h264_encoder_quantiser* q, int16_t* dc, int16_t (*levels)[16])
{
    alignas(16) int16_t c[16][16];
    // Both sizes index blocks as per_row * by + bx, so the order of dc and levels is raster order
    // of blocks either way.
    const int per_row = size / 4, blocks = per_row * per_row;
    for (int by = 0; by < per_row; by++)
        for (int bx = 0; bx < per_row; bx += 2)
            transform_pair(src + 4 * by * ss + 4 * bx, ss, pred + 4 * by * ps + 4 * bx, ps, c[per_row * by + bx],
                           c[per_row * by + bx + 1]);
    const __m128i shift = _mm_cvtsi32_si128(q->shift);
    const __m128i* mul = reinterpret_cast<const __m128i*>(q->mul);
    const __m128i* add = reinterpret_cast<const __m128i*>(q->add);
    const __m128i zero = _mm_setzero_si128();
    // Clears lane 0, the DC position.
    const __m128i ac_lanes = _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1);
    uint32_t mask = 0;
    for (int b = 0; b < blocks; b++) {
        // The DC coefficient is taken straight from the transform, unquantised, for a separate DC
        // path.
        dc[b] = c[b][0];
        // The DC lane is quantised along with the others and then cleared, so the mask and levels
        // reflect only the fifteen AC positions.
        const __m128i l0 = _mm_and_si128(
            quantise8(_mm_load_si128(reinterpret_cast<const __m128i*>(c[b])), mul[0], add[0], add[1], shift), ac_lanes);
        const __m128i l1 =
            quantise8(_mm_load_si128(reinterpret_cast<const __m128i*>(c[b] + 8)), mul[1], add[2], add[3], shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels[b]), l0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels[b] + 8), l1);
        const int zero_lanes = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(l0, l1), zero));
        mask |= uint32_t(zero_lanes != 0xffff) << b;
    }
    return mask;
}

// Every sample of block b gets the same value, derived from dc[b]. Example: dc 100 gives ((50 +
// 16) >> 5) = 2, the same as (100 + 32) >> 6; dc -33 gives (-17 + 16) >> 5 = -1, the same as -1 >>
// 6. Added values stay within -512..512, so a sample plus its value fits in 16 bits.
void h264_encoder_add_dc_ssse3(uint8_t* p, int s, int size, const int16_t* dc)
{
    // (v + 32) >> 6 without leaving 16 bits: ((v >> 1) + 16) >> 5, equal for
    // every 16-bit v. The sum with a sample lies within 16 bits, and the
    // unsigned saturation of the pack is the clip.
    const __m128i sixteen = _mm_set1_epi16(16);
    const __m128i zero = _mm_setzero_si128();
    // Reads exactly four int16 values from d, so callers with fewer DC values must pad them.
    auto adds = [&](const int16_t* d) { // four DC values, each to four lanes
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
        const __m128i a = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(v, 1), sixteen), 5);
        return _mm_unpacklo_epi16(a, a); // a0 a0 a1 a1 a2 a2 a3 a3
    };
    if (size == 16) {
        for (int by = 0; by < 4; by++) {
            const __m128i a = adds(dc + 4 * by);
            // lo holds a0 four times then a1 four times, and hi holds a2 and a3, matching the
            // zero-extended low and high eight samples of a 16-wide row (blocks 0-1 and 2-3).
            const __m128i lo = _mm_unpacklo_epi32(a, a), hi = _mm_unpackhi_epi32(a, a);
            for (int y = 4 * by; y < 4 * by + 4; y++) {
                __m128i* row = reinterpret_cast<__m128i*>(p + y * s);
                const __m128i v = _mm_loadu_si128(row);
                // Writes back all sixteen samples of the row in one store; the pack clips each sum
                // to 0..255.
                _mm_storeu_si128(row, _mm_packus_epi16(_mm_add_epi16(_mm_unpacklo_epi8(v, zero), lo),
                                                       _mm_add_epi16(_mm_unpackhi_epi8(v, zero), hi)));
            }
        }
        return;
    }
    // Sizes 4 and 8: one or two blocks per row of blocks.
    const int per_row = size / 4;
    for (int by = 0; by < per_row; by++) {
        // Padding to four values keeps adds from reading past dc when a row has only one or two DC
        // values. The zero entries feed lanes that are never stored.
        int16_t d[4] = {dc[per_row * by], per_row > 1 ? dc[per_row * by + 1] : int16_t(0), 0, 0};
        const __m128i a = adds(d);
        // a0 fills lanes 0-3 and a1 lanes 4-7, the left and right 4x4 blocks of an 8-wide row. For
        // size 4 only lanes 0-3 reach memory.
        const __m128i lanes = _mm_unpacklo_epi32(a, a); // a0 x4, a1 x4
        for (int y = 4 * by; y < 4 * by + 4; y++) {
            // Only 8 or 4 bytes are read and written per row, so samples right of the area are
            // untouched.
            const __m128i row = size == 8 ? load8(p + y * s) : load4(p + y * s);
            const __m128i v = _mm_add_epi16(_mm_unpacklo_epi8(row, zero), lanes);
            const __m128i packed = _mm_packus_epi16(v, v);
            if (size == 8) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p + y * s), packed);
            } else {
                const uint32_t out = uint32_t(_mm_cvtsi128_si32(packed));
                __builtin_memcpy(p + y * s, &out, 4);
            }
        }
    }
}

// Positions 0-7 use mul[0] with add[0] and add[1], and 8-15 use mul[1] with add[2] and add[3]. c
// may be unaligned; q's arrays are aligned.
bool h264_encoder_quantise_4x4_ssse3(const int16_t* c, const h264_encoder_quantiser* q, int16_t* levels)
{
    const __m128i shift = _mm_cvtsi32_si128(q->shift);
    const __m128i* mul = reinterpret_cast<const __m128i*>(q->mul);
    const __m128i* add = reinterpret_cast<const __m128i*>(q->add);
    const __m128i l0 = quantise8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)), mul[0], add[0], add[1], shift);
    const __m128i l1 =
        quantise8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8)), mul[1], add[2], add[3], shift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels), l0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + 8), l1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i nz = _mm_or_si128(l0, l1);
    return _mm_movemask_epi8(_mm_cmpeq_epi16(nz, zero)) != 0xffff;
}

// Each of the eight rows of eight uses mul[i] and two offset vectors add[2i] and add[2i+1]; the
// levels of all rows are ORed to report whether any is non-zero.
bool h264_encoder_quantise_8x8_ssse3(const int16_t* c, const h264_encoder_quantiser_8x8* q, int16_t* levels)
{
    const __m128i shift = _mm_cvtsi32_si128(q->shift);
    const __m128i* mul = reinterpret_cast<const __m128i*>(q->mul);
    const __m128i* add = reinterpret_cast<const __m128i*>(q->add);
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 8; i++) {
        const __m128i l = quantise8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * i)), mul[i],
                                    add[2 * i], add[2 * i + 1], shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + 8 * i), l);
        any = _mm_or_si128(any, l);
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xffff;
}

void h264_encoder_dequant_8x8_ssse3(const int16_t* levels, const int16_t* scale, int qp_div6, int16_t* out)
{
    // The 32-bit products from their low and high halves; the shift (left,
    // or right after the rounding) and the wrap to 16 bits as the plain one.
    const bool left = qp_div6 >= 6;
    // Left shift by qp_div6 - 6 from 6 on, else a right shift by 6 - qp_div6 with the rounding
    // below. At qp_div6 = 6 both count and rounding are zero.
    const __m128i count = _mm_cvtsi32_si128(left ? qp_div6 - 6 : 6 - qp_div6);
    // Half of the right-shift divisor. Example: qp_div6 4 gives rounding 2 and shift 2, so v = 37
    // becomes (37 + 2) >> 2 = 9.
    const __m128i round = _mm_set1_epi32(left ? 0 : 1 << (5 - qp_div6));
    for (int i = 0; i < 8; i++) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + 8 * i));
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + 8 * i));
        // The signed low and high halves interleaved give the exact 32-bit product of two int16
        // values, which cannot exceed 2^30 in magnitude.
        const __m128i lo = _mm_mullo_epi16(l, m), hi = _mm_mulhi_epi16(l, m);
        __m128i v0 = _mm_unpacklo_epi16(lo, hi), v1 = _mm_unpackhi_epi16(lo, hi);
        if (left) {
            v0 = _mm_sll_epi32(v0, count);
            v1 = _mm_sll_epi32(v1, count);
        } else {
            v0 = _mm_sra_epi32(_mm_add_epi32(v0, round), count);
            v1 = _mm_sra_epi32(_mm_add_epi32(v1, round), count);
        }
        // The low 16 bits of each lane, sign-extended, packed without saturating.
        v0 = _mm_srai_epi32(_mm_slli_epi32(v0, 16), 16);
        // Shifting left then arithmetically right by 16 sign-extends the low 16 bits, so the
        // saturating pack that follows keeps them unchanged and each value wraps to int16.
        v1 = _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_packs_epi32(v0, v1));
    }
}

// The low-half multiply keeps int16(levels[i] * scale[i]). Each row is then inverse-transformed,
// each column after it, and each result is rounded, added and clipped.
void h264_encoder_dequant_add_4x4_ssse3(uint8_t* p, int s, const int16_t* levels, const int16_t* scale)
{
    const __m128i d01 = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale)));
    const __m128i d23 = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + 8)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + 8)));
    // Rows first: transposed into columns (lanes 0-3 of each vector; the
    // upper lanes are ignored), inverse across them, then back.
    __m128i r0 = d01, r1 = _mm_unpackhi_epi64(d01, d01), r2 = d23, r3 = _mm_unpackhi_epi64(d23, d23);
    // With row y in lanes 0-3 of r[y], the transpose makes lanes 0-3 of r[x] column x. The upper
    // lanes hold leftover row data that stays in lanes 4-7 and is never stored.
    transpose_pairs(r0, r1, r2, r3);
    // Applied lane by lane across the columns, this transforms each row horizontally.
    inverse4(r0, r1, r2, r3);
    // Back to rows, so the next pass transforms vertically and r[y] ends up holding output row y.
    transpose_pairs(r0, r1, r2, r3);
    inverse4(r0, r1, r2, r3);
    // (v + 32) >> 6 without leaving 16 bits: ((v >> 1) + 16) >> 5.
    const __m128i zero = _mm_setzero_si128();
    const __m128i sixteen = _mm_set1_epi16(16);
    __m128i r[4] = {r0, r1, r2, r3};
    for (int y = 0; y < 4; y++) {
        // Example: a transformed value of 100 adds (50 + 16) >> 5 = 2.
        const __m128i add = _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(r[y], 1), sixteen), 5);
        uint32_t row;
        // Only the block's four samples of each row are read and written; the pack clips to
        // 0..255.
        __builtin_memcpy(&row, p + y * s, 4);
        const __m128i v = _mm_add_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(row)), zero), add);
        row = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
        __builtin_memcpy(p + y * s, &row, 4);
    }
}

// Each row's two 8-byte halves add at most 8 * 255 = 2040 to their own 64-bit sum, so over 16 rows
// each half stays within 32640. Adding the low 16 bits of the high half is therefore exact.
uint32_t h264_encoder_sad_16x16_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb)
{
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 16; y++)
        sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * sa)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * sb))));
    return uint32_t(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4));
}

// Rows 0 and 1 fill the low 64 bits and rows 2 and 3 the high ones, so one sum of absolute
// differences covers the block.
uint32_t h264_encoder_sad_4x4_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb)
{
    auto rows = [](const uint8_t* p, int s) {
        uint32_t r[4];
        for (int y = 0; y < 4; y++)
            __builtin_memcpy(&r[y], p + y * s, 4);
        return _mm_setr_epi32(int(r[0]), int(r[1]), int(r[2]), int(r[3]));
    };
    const __m128i sum = _mm_sad_epu8(rows(a, sa), rows(b, sb));
    return uint32_t(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4));
}

// Two 8-byte rows per vector; each half sums at most 4 * 2040 = 8160, within the 16 bits
// extracted.
uint32_t h264_encoder_sad_8x8_ssse3(const uint8_t* a, int sa, const uint8_t* b, int sb)
{
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2) {
        const __m128i va = _mm_unpacklo_epi64(load8(a + y * sa), load8(a + (y + 1) * sa));
        const __m128i vb = _mm_unpacklo_epi64(load8(b + y * sb), load8(b + (y + 1) * sb));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(va, vb));
    }
    return uint32_t(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4));
}

// The block is 8x8. The left column is read at p[y * s - 1], and top_row holds the eight samples
// above; in plane mode it also holds the above-left one at index -1.
void h264_encoder_predict_chroma_ssse3(uint8_t* p, int s, const uint8_t* top_row, int mode, bool left, bool top)
{
    if (mode == 1) {
        // Horizontal (the caller offers it only with the left column).
        for (int y = 0; y < 8; y++)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + y * s), _mm_set1_epi8(char(p[y * s - 1])));
        return;
    }
    // Vertical: each row copies the eight samples above, or 128 when there are none.
    if (mode == 2) {
        const __m128i row = top ? load8(top_row) : _mm_set1_epi8(char(128));
        for (int y = 0; y < 8; y++)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + y * s), row);
        return;
    }
    if (mode != 3) {
        // DC per 4x4 quadrant: the sums of its top and left four samples,
        // each quadrant choosing as the plain version does.
        int st[2] = {0, 0}, sl[2] = {0, 0};
        // st and sl are the sums of the left and right four top samples and of the upper and lower
        // four left samples.
        for (int i = 0; i < 4; i++) {
            if (top) {
                st[0] += top_row[i];
                st[1] += top_row[4 + i];
            }
            if (left) {
                sl[0] += p[i * s - 1];
                sl[1] += p[(4 + i) * s - 1];
            }
        }
        uint8_t v[2][2];
        for (int qy = 0; qy < 2; qy++)
            for (int qx = 0; qx < 2; qx++) {
                int value = 128;
                const bool diagonal = qx == qy;
                // Diagonal quadrants average both sums when both exist, else top, else left. The
                // top-right quadrant prefers top, then left. The bottom-left quadrant prefers
                // left, then top. With no neighbours a quadrant is 128. Example: four top samples
                // of 100 give (400 + 2) >> 2 = 100.
                if (diagonal && top && left)
                    value = (st[qx] + sl[qy] + 4) >> 3;
                else if (diagonal ? top : (qx == 1 ? top : !left && top))
                    value = (st[qx] + 2) >> 2;
                else if (left)
                    value = (sl[qy] + 2) >> 2;
                else if (top)
                    value = (st[qx] + 2) >> 2;
                v[qy][qx] = uint8_t(value);
            }
        for (int qy = 0; qy < 2; qy++) {
            // The low eight bytes hold four copies of the left quadrant's value followed by four
            // of the right one's.
            const __m128i row = _mm_unpacklo_epi32(_mm_set1_epi8(char(v[qy][0])), _mm_set1_epi8(char(v[qy][1])));
            for (int y = 0; y < 4; y++)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p + (4 * qy + y) * s), row);
        }
        return;
    }
    // Plane, as for 16x16: every sum stays within 16 bits.
    auto T = [&](int x) { return int(top_row[x]); }; // top_row[-1] is the above-left sample
    auto L = [&](int y) { return y < 0 ? int(top_row[-1]) : int(p[y * s - 1]); };
    int h = 0, v = 0;
    // h and v weight differences of samples mirrored about the middle of the edges; at i = 3 the
    // mirrored sample is the above-left one, top_row[-1].
    for (int i = 0; i < 4; i++) {
        h += (i + 1) * (T(4 + i) - T(2 - i));
        v += (i + 1) * (L(4 + i) - L(2 - i));
    }
    // Sample (x, y) is (a + b * (x - 3) + c * (y - 3) + 16) >> 5, clipped. Example: all neighbours
    // 100 give h = v = 0, a = 3200, and (3200 + 16) >> 5 = 100 everywhere.
    const int a = 16 * (L(7) + T(7));
    const int b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
    // Lane x starts at a - 3c + 16 + b * (x - 3), so adding c once per row walks y.
    __m128i row = _mm_add_epi16(_mm_set1_epi16(int16_t(a - 3 * c + 16)),
                                _mm_mullo_epi16(_mm_set1_epi16(int16_t(b)), _mm_setr_epi16(-3, -2, -1, 0, 1, 2, 3, 4)));
    const __m128i cv = _mm_set1_epi16(int16_t(c));
    for (int y = 0; y < 8; y++) {
        const __m128i px = _mm_srai_epi16(row, 5);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + y * s), _mm_packus_epi16(px, px));
        row = _mm_add_epi16(row, cv);
    }
}

void h264_encoder_predict_16x16_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left)
{
    auto store = [&](int y, __m128i row) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p + y * s), row); };
    // Vertical, from the row above p, or 128 when there is none.
    if (mode == 0) {
        const __m128i row = top ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - s)) : _mm_set1_epi8(char(128));
        for (int y = 0; y < 16; y++)
            store(y, row);
        return;
    }
    // Horizontal, from each row's left sample, or 128 without a left column.
    if (mode == 1) {
        for (int y = 0; y < 16; y++)
            store(y, _mm_set1_epi8(char(left ? p[y * s - 1] : 128)));
        return;
    }
    if (mode != 3) {
        // DC, also for modes the caller cannot use.
        int sum = 0, value = 128;
        if (top) {
            // A sum of absolute differences against zero is the plain sum of each 8-byte half of
            // the top row.
            const __m128i sad = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - s)), _mm_setzero_si128());
            sum += _mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4);
        }
        if (left)
            for (int i = 0; i < 16; i++)
                sum += p[i * s - 1];
        // Example: a top row of 100s and a left column of 50s give sum 2400 and value (2400 + 16)
        // >> 5 = 75; top alone gives (1600 + 8) >> 4 = 100.
        if (top && left)
            value = (sum + 16) >> 5;
        else if (top || left)
            value = (sum + 8) >> 4;
        const __m128i row = _mm_set1_epi8(char(value));
        for (int y = 0; y < 16; y++)
            store(y, row);
        return;
    }
    // Plane: the gradients as the plain version forms them; every sum
    // a + b * (x - 7) + c * (y - 7) + 16 of 8-bit neighbours lies within
    // 16 bits, and the signed shift with unsigned saturation is the clip.
    const uint8_t* t = p - s;
    // Without the above-left sample, 128 takes its place in the gradients at i = 7.
    const int tl = top_left ? p[-s - 1] : 128;
    auto T = [&](int x) { return x < 0 ? tl : int(t[x]); };
    auto L = [&](int y) { return y < 0 ? tl : int(p[y * s - 1]); };
    int h = 0, v = 0;
    for (int i = 0; i < 8; i++) {
        h += (i + 1) * (T(8 + i) - T(6 - i));
        v += (i + 1) * (L(8 + i) - L(6 - i));
    }
    // a comes from the bottom-left and top-right neighbours. Example: all 100 gives a = 3200, b =
    // c = 0, and every sample (3200 + 16) >> 5 = 100.
    const int a = 16 * (L(15) + t[15]);
    const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
    const __m128i bv = _mm_set1_epi16(int16_t(b));
    // Lanes of lo are columns 0-7 with b * (x - 7); hi adds 8 * b for columns 8-15.
    __m128i lo = _mm_add_epi16(_mm_set1_epi16(int16_t(a - 7 * c + 16)),
                               _mm_mullo_epi16(bv, _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0)));
    __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(bv, 3));
    const __m128i cv = _mm_set1_epi16(int16_t(c));
    // Each row adds c to both halves; the shift by 5 and the unsigned pack give the clipped
    // samples.
    for (int y = 0; y < 16; y++) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + y * s),
                         _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5)));
        lo = _mm_add_epi16(lo, cv);
        hi = _mm_add_epi16(hi, cv);
    }
}
