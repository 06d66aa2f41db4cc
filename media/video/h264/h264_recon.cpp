// Reconstruction of one macroblock into the picture being decoded:
// prediction (intra or motion compensated, with explicit weights), scaling,
// inverse transforms and the addition of the residual. A macroblock row is
// deblocked only once the row below it is decoded, so intra prediction reads
// unfiltered neighbours straight from the picture.

#include <cstring>

#include <emmintrin.h>

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_idct_sse2.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using h264_sse2::idct4x4_add;
using h264_sse2::idct8x4_add;

inline int16_t sat16(int v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

inline int16_t dq4(int c, int ls, int qp)
{
    if (qp >= 24)
        return sat16((c * ls) << (qp / 6 - 4));
    return sat16((c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6));
}

// Whether any of n levels (16 or 64) is non-zero: eight at a time, without
// a branch per level.
bool any(const int16_t* c, int n)
{
    __m128i v = _mm_setzero_si128();
    for (int i = 0; i < n; i += 8)
        v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0xffff;
}

// Adds a constant to a 4x4 block, clipped.
void add_dc4x4(uint8_t* p, int stride, int value)
{
    const __m128i v = _mm_set1_epi16(int16_t(value));
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 4; y++) {
        uint32_t row;
        memcpy(&row, p + y * stride, 4);
        const __m128i r = _mm_add_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(row)), zero), v);
        row = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(r, zero)));
        memcpy(p + y * stride, &row, 4);
    }
}

// Dequantisation of eight levels in 32-bit lanes, dq4 with base 4 and the
// 8x8 one (threshold qp 36, shift 6 - qp / 6) with base 6: the scales
// (weight times normAdjust, at most 255 * 58) fit 15 bits, so each scale
// and the rounding term make one 16-bit pair for a multiply-add with
// (level, 1); the pack saturates like sat16.
inline __m128i dequantise8(__m128i levels, const int32_t* scale, int qp, int base)
{
    const int q = qp / 6;
    const __m128i left = _mm_cvtsi32_si128(q >= base ? q - base : 0);
    const __m128i right = _mm_cvtsi32_si128(q >= base ? 0 : base - q);
    const __m128i round = _mm_set1_epi32(q >= base ? 0 : 1 << (base - 1 + 16 - q));
    const __m128i one = _mm_set1_epi16(1);
    auto scaled = [&](__m128i pairs, const int32_t* s) {
        const __m128i prod = _mm_madd_epi16(
            pairs, _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), round));
        return _mm_sra_epi32(_mm_sll_epi32(prod, left), right);
    };
    return _mm_packs_epi32(scaled(_mm_unpacklo_epi16(levels, one), scale),
                           scaled(_mm_unpackhi_epi16(levels, one), scale + 4));
}

// A block of levels with no AC level: the inverse transform spreads the DC
// value evenly.
inline void add_dc_only(uint8_t* p, int stride, const int16_t* levels, const int32_t* ls, int qp, bool has_dc, int dc)
{
    const int d = has_dc ? dc : (levels[0] ? dq4(levels[0], ls[0], qp) : 0);
    if (d)
        add_dc4x4(p, stride, (int16_t(d) + 32) >> 6);
}

inline bool no_ac(__m128i lo, __m128i hi)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(_mm_srli_si128(lo, 2), hi), _mm_setzero_si128())) == 0xffff;
}

void add4x4(uint8_t* p, int stride, const int16_t* levels, const int32_t* ls, int qp, bool has_dc, int dc)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + 8));
    if (no_ac(lo, hi)) {
        add_dc_only(p, stride, levels, ls, qp, has_dc, dc);
        return;
    }
    __m128i c0 = dequantise8(lo, ls, qp, 4), c1 = dequantise8(hi, ls + 8, qp, 4);
    if (has_dc)
        c0 = _mm_insert_epi16(c0, int16_t(dc), 0);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(c0, c1), _mm_setzero_si128())) == 0xffff)
        return;
    idct4x4_add(p, stride, c0, c1);
}

// add4x4 of the blocks at p (levels a, dc da) and p + 4 (levels b, dc db).
void add4x4_pair(uint8_t* p, int stride, const int16_t* a, const int16_t* b, const int32_t* ls, int qp, bool has_dc,
                 int da, int db)
{
    const __m128i alo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i ahi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8));
    const __m128i blo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i bhi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8));
    const bool a_flat = no_ac(alo, ahi), b_flat = no_ac(blo, bhi);
    if (a_flat && b_flat) {
        // Both DC values in one pass over the 8 x 4 samples.
        const int dca = has_dc ? da : (a[0] ? dq4(a[0], ls[0], qp) : 0);
        const int dcb = has_dc ? db : (b[0] ? dq4(b[0], ls[0], qp) : 0);
        if ((dca | dcb) == 0)
            return;
        const __m128i v = _mm_unpacklo_epi64(_mm_set1_epi16(int16_t((int16_t(dca) + 32) >> 6)),
                                             _mm_set1_epi16(int16_t((int16_t(dcb) + 32) >> 6)));
        const __m128i zero = _mm_setzero_si128();
        for (int y = 0; y < 4; y++) {
            __m128i* row = reinterpret_cast<__m128i*>(p + y * stride);
            const __m128i r = _mm_add_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(row), zero), v);
            _mm_storel_epi64(row, _mm_packus_epi16(r, zero));
        }
        return;
    }
    __m128i a0 = dequantise8(alo, ls, qp, 4), b0 = dequantise8(blo, ls, qp, 4);
    if (has_dc) {
        a0 = _mm_insert_epi16(a0, int16_t(da), 0);
        b0 = _mm_insert_epi16(b0, int16_t(db), 0);
    }
    idct8x4_add(p, stride, a0, dequantise8(ahi, ls + 8, qp, 4), b0, dequantise8(bhi, ls + 8, qp, 4));
}

void add8x8(uint8_t* p, int stride, const int16_t* levels, const int32_t* ls, int qp)
{
    alignas(16) int16_t c[64];
    __m128i nonzero = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 8) {
        const __m128i v =
            dequantise8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + k)), ls + k, qp, 6);
        _mm_store_si128(reinterpret_cast<__m128i*>(c + k), v);
        nonzero = _mm_or_si128(nonzero, v);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(nonzero, _mm_setzero_si128())) == 0xffff)
        return;
    h264_dispatch_table.inverse_transform_8x8(c, 1);
    h264_reconstruct_8x8_tr8x8(p, stride, c);
}


// Rows of 16, 8 or 4 samples copied without a library call.
inline void copy_rows(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h)
{
    for (int y = 0; y < h; y++, src += ss, dst += ds) {
        if (w == 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        else if (w == 8)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)));
        else
            memcpy(dst, src, size_t(w));
    }
}

// Six-tap sums of 8 positions from 16-bit lanes a0..a5 (the taps in order).
inline __m128i tap8(__m128i a0, __m128i a1, __m128i a2, __m128i a3, __m128i a4, __m128i a5)
{
    const __m128i outer = _mm_add_epi16(a0, a5);
    const __m128i mid = _mm_add_epi16(a1, a4);
    const __m128i inner = _mm_add_epi16(a2, a3);
    return _mm_add_epi16(_mm_sub_epi16(outer, _mm_add_epi16(_mm_slli_epi16(mid, 2), mid)),
                         _mm_add_epi16(_mm_slli_epi16(inner, 4), _mm_slli_epi16(inner, 2)));
}

inline __m128i load8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Stores n (4, 8 or more) samples of v16, averaged first with the n samples
// at avg when that is given (the quarter positions).
inline void store_n(uint8_t* out, __m128i v16, int n, const uint8_t* avg)
{
    __m128i packed = _mm_packus_epi16(v16, v16);
    if (n >= 8) {
        if (avg)
            packed = _mm_avg_epu8(packed, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(avg)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        return;
    }
    uint32_t word = uint32_t(_mm_cvtsi128_si32(packed));
    if (avg) {
        uint32_t other;
        memcpy(&other, avg, 4);
        word = uint32_t(_mm_cvtsi128_si32(_mm_avg_epu8(_mm_cvtsi32_si128(int(word)), _mm_cvtsi32_si128(int(other)))));
    }
    memcpy(out, &word, 4);
}

// Horizontal half samples (b) of 'rows' rows, 'cols' (4, 8 or 16) columns,
// into out (stride os), each averaged with the sample of avg (stride as) at
// the same place when avg is given.
void half_h(const uint8_t* src, int ss, uint8_t* out, int os, int rows, int cols, const uint8_t* avg = nullptr,
            int as = 0)
{
    const __m128i round = _mm_set1_epi16(16);
    if (cols == 16) {
        // Sixteen at a time: each of the six shifted loads serves both halves.
        const __m128i zero = _mm_setzero_si128();
        for (int y = 0; y < rows; y++) {
            const uint8_t* q = src + y * ss;
            __m128i v[6];
            for (int k = 0; k < 6; k++)
                v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k - 2));
            auto lo = [&](int k) { return _mm_unpacklo_epi8(v[k], zero); };
            auto hi = [&](int k) { return _mm_unpackhi_epi8(v[k], zero); };
            const __m128i a = _mm_srai_epi16(_mm_add_epi16(tap8(lo(0), lo(1), lo(2), lo(3), lo(4), lo(5)), round), 5);
            const __m128i b = _mm_srai_epi16(_mm_add_epi16(tap8(hi(0), hi(1), hi(2), hi(3), hi(4), hi(5)), round), 5);
            __m128i r = _mm_packus_epi16(a, b);
            if (avg)
                r = _mm_avg_epu8(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(avg + y * as)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * os), r);
        }
        return;
    }
    for (int y = 0; y < rows; y++) {
        const uint8_t* q = src + y * ss;
        for (int x = 0; x < cols; x += 8) {
            const __m128i t = tap8(load8(q + x - 2), load8(q + x - 1), load8(q + x), load8(q + x + 1), load8(q + x + 2),
                                   load8(q + x + 3));
            store_n(out + y * os + x, _mm_srai_epi16(_mm_add_epi16(t, round), 5), cols - x, avg ? avg + y * as + x : nullptr);
        }
    }
}

// Vertical half samples (h), in strips of 8 columns down which the six rows
// of taps slide: one new row loaded per output row. avg as in half_h.
void half_v(const uint8_t* src, int ss, uint8_t* out, int os, int rows, int cols, const uint8_t* avg = nullptr,
            int as = 0)
{
    const __m128i round = _mm_set1_epi16(16);
    for (int x = 0; x < cols; x += 8) {
        const uint8_t* q = src + x;
        __m128i a0 = load8(q - 2 * ss), a1 = load8(q - ss), a2 = load8(q), a3 = load8(q + ss), a4 = load8(q + 2 * ss);
        for (int y = 0; y < rows; y++) {
            const __m128i a5 = load8(q + (y + 3) * ss);
            store_n(out + y * os + x, _mm_srai_epi16(_mm_add_epi16(tap8(a0, a1, a2, a3, a4, a5), round), 5), cols - x,
                    avg ? avg + y * as + x : nullptr);
            a0 = a1;
            a1 = a2;
            a2 = a3;
            a3 = a4;
            a4 = a5;
        }
    }
}

// Centre half samples (j): unrounded horizontal sums, then the vertical taps
// in 32 bits, each pair of taps one multiply-add of interleaved rows.
void half_j(const uint8_t* src, int ss, uint8_t* out, int os, int rows, int cols, const uint8_t* avg = nullptr,
            int as = 0)
{
    alignas(16) int16_t T[21][16];
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < rows + 5; y++) {
        const uint8_t* q = src + (y - 2) * ss;
        if (cols == 16) {
            __m128i v[6];
            for (int k = 0; k < 6; k++)
                v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k - 2));
            auto lo = [&](int k) { return _mm_unpacklo_epi8(v[k], zero); };
            auto hi = [&](int k) { return _mm_unpackhi_epi8(v[k], zero); };
            _mm_store_si128(reinterpret_cast<__m128i*>(&T[y][0]), tap8(lo(0), lo(1), lo(2), lo(3), lo(4), lo(5)));
            _mm_store_si128(reinterpret_cast<__m128i*>(&T[y][8]), tap8(hi(0), hi(1), hi(2), hi(3), hi(4), hi(5)));
            continue;
        }
        for (int x = 0; x < cols; x += 8)
            _mm_store_si128(reinterpret_cast<__m128i*>(&T[y][x]),
                            tap8(load8(q + x - 2), load8(q + x - 1), load8(q + x), load8(q + x + 1), load8(q + x + 2),
                                 load8(q + x + 3)));
    }
    // (A - 5B + 20C + 512) >> 10 of the pair sums A = t0 + t5, B = t1 + t4,
    // C = t2 + t3 in 16 bits, as ((((A - B) >> 2) - B + C) >> 2) + C, which
    // is floor((A - 5B + 20C) / 16), then (+ 32) >> 6. The one step that can
    // leave 16 bits saturates; it does so only where the true result is far
    // below 0 or above 255, and the rest keeps it on that side.
    const __m128i round = _mm_set1_epi16(32);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x += 8) {
            auto t = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(&T[y + k][x])); };
            const __m128i A = _mm_add_epi16(t(0), t(5)), B = _mm_add_epi16(t(1), t(4)), C = _mm_add_epi16(t(2), t(3));
            __m128i v = _mm_srai_epi16(_mm_sub_epi16(A, B), 2);
            v = _mm_srai_epi16(_mm_adds_epi16(_mm_subs_epi16(v, B), C), 2);
            v = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(v, C), round), 6);
            store_n(out + y * os + x, v, cols - x, avg ? avg + y * as + x : nullptr);
        }
}

// Luma motion compensation of a w x h block (w, h at most 16) from src, the
// integer sample position, with quarter-sample fraction (fx, fy). Half
// positions are filtered straight into dst; quarter positions filter one of
// their two planes (b, h or j) into a block and average the other with it
// as it is filtered into dst.
void mc_luma(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, int fx, int fy)
{
    alignas(16) uint8_t T[16][16];
    uint8_t* const t = &T[0][0];
    switch (4 * fy + fx) {
    case 0: copy_rows(src, ss, dst, ds, w, h); break;
    case 1: half_h(src, ss, dst, ds, h, w, src, ss); break;
    case 2: half_h(src, ss, dst, ds, h, w); break;
    case 3: half_h(src, ss, dst, ds, h, w, src + 1, ss); break;
    case 4: half_v(src, ss, dst, ds, h, w, src, ss); break;
    case 5:
        half_h(src, ss, t, 16, h, w);
        half_v(src, ss, dst, ds, h, w, t, 16);
        break;
    case 6:
        half_h(src, ss, t, 16, h, w);
        half_j(src, ss, dst, ds, h, w, t, 16);
        break;
    case 7:
        half_h(src, ss, t, 16, h, w);
        half_v(src + 1, ss, dst, ds, h, w, t, 16);
        break;
    case 8: half_v(src, ss, dst, ds, h, w); break;
    case 9:
        half_v(src, ss, t, 16, h, w);
        half_j(src, ss, dst, ds, h, w, t, 16);
        break;
    case 10: half_j(src, ss, dst, ds, h, w); break;
    case 11:
        half_v(src + 1, ss, t, 16, h, w);
        half_j(src, ss, dst, ds, h, w, t, 16);
        break;
    case 12: half_v(src, ss, dst, ds, h, w, src + ss, ss); break;
    case 13:
        half_h(src + ss, ss, t, 16, h, w);
        half_v(src, ss, dst, ds, h, w, t, 16);
        break;
    case 14:
        half_h(src + ss, ss, t, 16, h, w);
        half_j(src, ss, dst, ds, h, w, t, 16);
        break;
    default:
        half_h(src + ss, ss, t, 16, h, w);
        half_v(src + 1, ss, dst, ds, h, w, t, 16);
        break;
    }
}

struct fake_reference
{
    alignas(16) uint8_t luma[32 * 32];
    alignas(16) uint8_t cb[32 * 24];
    alignas(16) uint8_t cr[32 * 24];
};

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Explicit weighted prediction in place: ((p * w + 2^(d-1)) >> d) + o, clipped.
__attribute__((noinline)) void weigh_samples(uint8_t* p, int stride, int w, int h, int log_wd, int weight, int offset)
{
    if (w < 4 || (w == 4 && (h & 1))) {
        h264_dispatch_table.weighted_prediction(p, stride, w, h, log_wd, weight, offset);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i vw = _mm_set1_epi16(int16_t(weight));
    const __m128i vo = _mm_set1_epi16(int16_t(offset));
    const __m128i round = _mm_set1_epi16(int16_t(log_wd >= 1 ? 1 << (log_wd - 1) : 0));
    const __m128i shift = _mm_cvtsi32_si128(log_wd);
    // 16-bit products fit: weights lie in -128..127 and samples in 0..255.
    auto weigh = [&](__m128i bytes) {
        __m128i r = _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), vw);
        r = _mm_sra_epi16(_mm_add_epi16(r, round), shift);
        return _mm_packus_epi16(_mm_add_epi16(r, vo), zero);
    };
    if (w == 4) {
        // Two rows of four per vector.
        for (int y = 0; y < h; y += 2) {
            uint8_t* q = p + y * stride;
            uint32_t a, b;
            memcpy(&a, q, 4);
            memcpy(&b, q + stride, 4);
            const __m128i r = weigh(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(a)), _mm_cvtsi32_si128(int(b))));
            a = uint32_t(_mm_cvtsi128_si32(r));
            b = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(r, 4)));
            memcpy(q, &a, 4);
            memcpy(q + stride, &b, 4);
        }
        return;
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += 8) {
            uint8_t* q = p + y * stride + x;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q), weigh(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
        }
}


// weigh_samples but for the default weight and offset (no weight coded for
// the reference), which give every sample back unchanged: checked here, as
// most blocks of a weighted picture have them.
inline void weight_block(uint8_t* p, int stride, int w, int h, int log_wd, int weight, int offset)
{
    if (offset == 0 && log_wd >= 0 && log_wd < 8 && weight == 1 << log_wd)
        return;
    weigh_samples(p, stride, w, h, log_wd, weight, offset);
}

// Motion compensation of one block (luma position x, y; size w x h) with
// the sample repetition beyond the padded edges that far vectors need.
bool predict_block(h264_slice* s, int x, int y, int w, int h, int ref, const int16_t* mv)
{
    h264_decoder_t* d = s->decoder;
    videosurface* pic = d->picture;
    videosurface* rp = ref >= 0 && ref < 32 ? s->refs[ref] : nullptr;
    uint8_t* dy = pic->y + y * pic->stride_y + x;
    uint8_t* du = pic->u + (y / 2) * pic->stride_uv + x / 2;
    uint8_t* dv = pic->v + (y / 2) * pic->stride_uv + x / 2;
    // A reference of another size (a new sequence without an IDR picture)
    // cannot be predicted from.
    if (rp && (rp->width != pic->width || rp->height != pic->height))
        rp = nullptr;
    if (!rp) {
        h264_set_block_2d(dy, pic->stride_y, w, h, 128);
        h264_set_block_2d(du, pic->stride_uv, w / 2, h / 2, 128);
        h264_set_block_2d(dv, pic->stride_uv, w / 2, h / 2, 128);
        return false;
    }
    const int W = d->width_in_mbs * 16, H = d->height_in_mbs * 16;
    // The packed motion word holds 12 bits of vertical motion; larger values
    // only come from damaged streams.
    const int mvx = mv[0], mvy = clampi(mv[1], -2048, 2047);
    const int ix = x + (mvx >> 2), iy = y + (mvy >> 2);
    // Vector kernels may read up to 8 samples beyond the block's reach; the
    // reference's padding (pad luma, pad / 2 chroma samples on each side)
    // repeats its edges as the clamped copy below does.
    const int P = rp->pad, n = P / 2;
    if (ix - 2 >= -P && ix + w + 11 <= W + P && iy - 2 >= -P && iy + h + 3 <= H + P) {
        h264_dispatch_table.mc_luma(rp->y + iy * rp->stride_y + ix, rp->stride_y, dy, pic->stride_y, w, h, mvx & 3,
                                    mvy & 3);
    } else {
        static thread_local fake_reference fake;
        for (int r = 0; r < h + 6; r++)
            for (int c = 0; c < 32; c++)
                fake.luma[r * 32 + c] =
                    rp->y[clampi(iy - 2 + r, 0, H - 1) * rp->stride_y + clampi(ix - 2 + c, 0, W - 1)];
        h264_dispatch_table.mc_luma(fake.luma + 2 * 32 + 2, 32, dy, pic->stride_y, w, h, mvx & 3, mvy & 3);
    }
    const int cx = x / 2 + (mvx >> 3), cy = y / 2 + (mvy >> 3);
    const int cw = w / 2, ch = h / 2;
    if (cx >= -n && cx + cw + 9 <= W / 2 + n && cy >= -n && cy + ch + 1 <= H / 2 + n) {
        const int at = cy * rp->stride_uv + cx;
        h264_dispatch_table.mc_chroma(rp->u + at, rp->v + at, rp->stride_uv, du, dv, pic->stride_uv, cw, ch, mvx & 7,
                                      mvy & 7);
    } else {
        static thread_local fake_reference fake;
        for (int r = 0; r < ch + 2; r++)
            for (int c = 0; c < 32; c++) {
                const int sy = clampi(cy + r, 0, H / 2 - 1), sx = clampi(cx + c, 0, W / 2 - 1);
                fake.cb[r * 32 + c] = rp->u[sy * rp->stride_uv + sx];
                fake.cr[r * 32 + c] = rp->v[sy * rp->stride_uv + sx];
            }
        h264_dispatch_table.mc_chroma(fake.cb, fake.cr, 32, du, dv, pic->stride_uv, cw, ch, mvx & 7, mvy & 7);
    }
    const h264_pred_weight& wt = s->weights;
    if (wt.enabled) {
        weight_block(dy, pic->stride_y, w, h, wt.luma_log2_denom, wt.luma_weight[ref], wt.luma_offset[ref]);
        weight_block(du, pic->stride_uv, w / 2, h / 2, wt.chroma_log2_denom, wt.chroma_weight[ref][0],
                     wt.chroma_offset[ref][0]);
        weight_block(dv, pic->stride_uv, w / 2, h / 2, wt.chroma_log2_denom, wt.chroma_weight[ref][1],
                     wt.chroma_offset[ref][1]);
    }
    return true;
}

// Starts loading the reference area that the macroblock four to the right
// will likely read (this one's first vector), a quarter of its rows per
// macroblock, so that its samples are cached by the time it is predicted.
void prefetch_reference(h264_slice* s, const h264_neighbours& n)
{
    const h264_mb_info* m = n.cur;
    const int ref = m->ref[0];
    videosurface* rp = ref >= 0 && ref < 32 ? s->refs[ref] : nullptr;
    if (!rp)
        return;
    const int W = s->decoder->width_in_mbs * 16, H = s->decoder->height_in_mbs * 16;
    const int x = clampi(n.mbx * 16 + 64 + (m->mv[0][0] >> 2), 0, W - 1);
    const int y = clampi(n.mby * 16 + (m->mv[0][1] >> 2) + (n.mbx & 3) * 4, 0, H - 4);
    const uint8_t* p = rp->y + y * rp->stride_y + x;
    for (int r = 0; r < 4; r++)
        __builtin_prefetch(p + r * rp->stride_y);
    const int cy = clampi(y / 2 + (n.mbx & 7) - (n.mbx & 3) * 2, 0, H / 2 - 1);
    __builtin_prefetch(rp->u + cy * rp->stride_uv + x / 2);
    __builtin_prefetch(rp->v + cy * rp->stride_uv + x / 2);
}

void inter_prediction(h264_slice* s, const h264_neighbours& n)
{
    const h264_mb_info* m = n.cur;
    const int x0 = n.mbx * 16, y0 = n.mby * 16;
    bool ok = true;
    prefetch_reference(s, n);
    // Blocks of equal motion are predicted together: whole macroblock, halves,
    // quarters, then single 4x4 blocks.
    auto same = [&](int bx, int by, int bw, int bh) {
        const int r = m->ref[(by >> 1) * 2 + (bx >> 1)];
        for (int y = by; y < by + bh; y++)
            for (int x = bx; x < bx + bw; x++)
                if (m->mv[y * 4 + x][0] != m->mv[by * 4 + bx][0] || m->mv[y * 4 + x][1] != m->mv[by * 4 + bx][1] ||
                    m->ref[(y >> 1) * 2 + (x >> 1)] != r)
                    return false;
        return true;
    };
    auto block = [&](int bx, int by, int bw, int bh) {
        ok &= predict_block(s, x0 + bx * 4, y0 + by * 4, bw * 4, bh * 4, m->ref[(by >> 1) * 2 + (bx >> 1)],
                            m->mv[by * 4 + bx]);
    };
    if (m->kind != H264_MB_P8x8) {
        // Skipped and 16x16 macroblocks have one motion by construction.
        if (m->kind == H264_MB_PSKIP || m->kind == H264_MB_P16x16 || same(0, 0, 4, 4)) {
            block(0, 0, 4, 4);
        } else if (m->kind == H264_MB_P16x8) {
            block(0, 0, 4, 2);
            block(0, 2, 4, 2);
        } else {
            block(0, 0, 2, 4);
            block(2, 0, 2, 4);
        }
    } else {
        for (int i = 0; i < 4; i++) {
            const int bx = (i & 1) * 2, by = (i >> 1) * 2;
            if (same(bx, by, 2, 2)) {
                block(bx, by, 2, 2);
            } else if (same(bx, by, 2, 1) && same(bx, by + 1, 2, 1)) {
                block(bx, by, 2, 1);
                block(bx, by + 1, 2, 1);
            } else if (same(bx, by, 1, 2) && same(bx + 1, by, 1, 2)) {
                block(bx, by, 1, 2);
                block(bx + 1, by, 1, 2);
            } else {
                for (int k = 0; k < 4; k++)
                    block(bx + (k & 1), by + (k >> 1), 1, 1);
            }
        }
    }
    if (!ok)
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_REFERENCE_FRAME);
}

// The coding-order index of the 4x4 block in column bx, row by.
inline int blk_at(int bx, int by) { return (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1); }

struct intra_avail
{
    const h264_neighbours* n;
    bool constrained;
    bool ok(const h264_mb_info* m) const { return m && (!constrained || h264_mb_is_intra(m->kind)); }
    // Block (x, y) relative to the macroblock, for prediction of the block at (cx, cy).
    bool at(int x, int y, int cx, int cy) const
    {
        int bx, by;
        if (x >= 0 && y >= 0 && x < 4)
            return h264_zorder(x, y) < h264_zorder(cx, cy);
        return ok(h264_block_at(*n, x, y, cx, cy, &bx, &by));
    }
};

} // namespace

void h264_mc_luma(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, int fx, int fy)
{
    mc_luma(src, ss, dst, ds, w, h, fx, fy);
}

void h264_weight_block(uint8_t* p, int stride, int w, int h, int log_wd, int weight, int offset)
{
    weight_block(p, stride, w, h, log_wd, weight, offset);
}

void h264_reconstruct_mb(h264_slice* s, const h264_neighbours& n, const h264_mb_residual& r, int i16_mode)
{
    h264_decoder_t* d = s->decoder;
    h264_decoder_set_macroblock_info(d, s, n.mbx, n.mby, n.cur, i16_mode);
    videosurface* pic = d->picture;
    h264_mb_info* m = n.cur;
    const int sy = pic->stride_y, suv = pic->stride_uv;
    uint8_t* Y = pic->y + n.mby * 16 * sy + n.mbx * 16;
    uint8_t* C[2] = {pic->u + n.mby * 8 * suv + n.mbx * 8, pic->v + n.mby * 8 * suv + n.mbx * 8};
    for (int c = 0; c < 2; c++)
        m->qpc[c] = int8_t(h264_chroma_qp(m->qp, int8_t(s->params.chroma_qp_offset[c])));
    if (m->kind == H264_MB_IPCM) {
        for (int y = 0; y < 16; y++)
            memcpy(Y + y * sy, r.pcm + 16 * y, 16);
        for (int c = 0; c < 2; c++)
            for (int y = 0; y < 8; y++)
                memcpy(C[c] + y * suv, r.pcm + 256 + 64 * c + 8 * y, 8);
        m->nonzero = 0xffff;
        return;
    }
    const bool intra = h264_mb_is_intra(m->kind);
    const int qp = m->qp;
    const int32_t(*ls4)[16] = s->level_scale4[intra ? 0 : 3];
    intra_avail av{&n, s->pps->constrained_intra_pred_flag != 0};
    uint16_t nonzero = 0;
    if (m->kind == H264_MB_I4x4) {
        for (int blk = 0; blk < 16; blk++) {
            const int bx = h264_blk4x4_x(blk) >> 2, by = h264_blk4x4_y(blk) >> 2;
            uint8_t* p = Y + by * 4 * sy + bx * 4;
            h264_dispatch_table.predict_intra_4x4(p, sy, m->ipred[by * 4 + bx], av.at(bx - 1, by, bx, by),
                                                  av.at(bx, by - 1, bx, by), av.at(bx - 1, by - 1, bx, by),
                                                  av.at(bx + 1, by - 1, bx, by));
            if ((r.luma_coded >> blk) & 1 && any(r.luma[blk], 16)) {
                add4x4(p, sy, r.luma[blk], ls4[qp % 6], qp, false, 0);
                nonzero |= uint16_t(1u << (by * 4 + bx));
            }
        }
    } else if (m->kind == H264_MB_I8x8) {
        for (int b8 = 0; b8 < 4; b8++) {
            const int bx = (b8 & 1) * 2, by = (b8 >> 1) * 2;
            uint8_t* p = Y + by * 4 * sy + bx * 4;
            const int bad = h264_dispatch_table.predict_intra_8x8(
                p, sy, m->ipred[by * 4 + bx], av.at(bx - 1, by, bx, by), av.at(bx, by - 1, bx, by),
                av.at(bx - 1, by - 1, bx, by), av.at(bx + 2, by - 1, bx, by));
            if (bad)
                video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_I8_MODE);
            if ((r.luma_coded >> b8) & 1 && any(r.luma8[b8], 64)) {
                add8x8(p, sy, r.luma8[b8], s->level_scale8[0][qp % 6], qp);
                nonzero |= uint16_t(0x33u << (by * 4 + bx));
            }
        }
    } else if (m->kind == H264_MB_I16x16) {
        h264_dispatch_table.predict_intra_16x16(Y, sy, i16_mode, av.ok(n.a), av.ok(n.b), av.ok(n.d));
        int16_t dc[16];
        memcpy(dc, r.luma_dc, sizeof dc);
        const bool has_dc = any(dc, 16);
        if (has_dc) {
            h264_ihadamard4x4(dc);
            const int ls = ls4[qp % 6][0];
            for (int k = 0; k < 16; k++)
                dc[k] = qp >= 36 ? sat16((dc[k] * ls) << (qp / 6 - 6))
                                 : sat16((dc[k] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6));
        }
        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 4; bx += 2) {
                const int ba = blk_at(bx, by), bb = ba + 1;
                add4x4_pair(Y + by * 4 * sy + bx * 4, sy, r.luma[ba], r.luma[bb], ls4[qp % 6], qp, true,
                            dc[by * 4 + bx], dc[by * 4 + bx + 1]);
                nonzero |= uint16_t((any(r.luma[ba], 16) ? 1u : 0u) << (by * 4 + bx));
                nonzero |= uint16_t((any(r.luma[bb], 16) ? 2u : 0u) << (by * 4 + bx));
            }
    } else {
        for (int i = 0; i < 4; i++)
            m->refpic[i] = m->ref[i] >= 0 && m->ref[i] < 32 ? s->refs[m->ref[i]] : nullptr;
        inter_prediction(s, n);
        if (m->transform8x8) {
            for (int b8 = 0; b8 < 4; b8++) {
                const int bx = (b8 & 1) * 2, by = (b8 >> 1) * 2;
                if ((r.luma_coded >> b8) & 1 && any(r.luma8[b8], 64)) {
                    add8x8(Y + by * 4 * sy + bx * 4, sy, r.luma8[b8], s->level_scale8[1][qp % 6], qp);
                    nonzero |= uint16_t(0x33u << (by * 4 + bx));
                }
            }
        } else if (r.luma_coded) {
            // Side by side blocks that both have residual go through the
            // transform together.
            for (int by = 0; by < 4; by++)
                for (int bx = 0; bx < 4; bx += 2) {
                    const int ba = blk_at(bx, by), bb = ba + 1;
                    const bool ca = (r.luma_coded >> ba) & 1 && any(r.luma[ba], 16);
                    const bool cb = (r.luma_coded >> bb) & 1 && any(r.luma[bb], 16);
                    uint8_t* p = Y + by * 4 * sy + bx * 4;
                    if (ca && cb)
                        add4x4_pair(p, sy, r.luma[ba], r.luma[bb], ls4[qp % 6], qp, false, 0, 0);
                    else if (ca)
                        add4x4(p, sy, r.luma[ba], ls4[qp % 6], qp, false, 0);
                    else if (cb)
                        add4x4(p + 4, sy, r.luma[bb], ls4[qp % 6], qp, false, 0);
                    nonzero |= uint16_t(((ca ? 1u : 0u) | (cb ? 2u : 0u)) << (by * 4 + bx));
                }
        }
    }
    m->nonzero = nonzero;
    if (intra) {
        for (int c = 0; c < 2; c++)
            h264_predict_intra_chroma(C[c], suv, C[c] - suv, m->chroma_pred_mode, av.ok(n.a), av.ok(n.b));
    }
    if (!(m->cbp & 0x30))
        return;
    for (int c = 0; c < 2; c++) {
        const int q = m->qpc[c];
        const int32_t* ls = s->level_scale4[(intra ? 1 : 4) + c][q % 6];
        const int16_t* cd = r.chroma_dc[c];
        const int f[4] = {cd[0] + cd[1] + cd[2] + cd[3], cd[0] - cd[1] + cd[2] - cd[3], cd[0] + cd[1] - cd[2] - cd[3],
                          cd[0] - cd[1] - cd[2] + cd[3]};
        for (int b = 0; b < 4; b += 2)
            add4x4_pair(C[c] + (b >> 1) * 4 * suv, suv, r.chroma_ac[c][b], r.chroma_ac[c][b + 1], ls, q, true,
                        ((f[b] * ls[0]) << (q / 6)) >> 5, ((f[b + 1] * ls[0]) << (q / 6)) >> 5);
    }
}

void h264_conceal_mb(h264_decoder_t* d, int addr)
{
    videosurface* pic = d->picture;
    const int mbx = addr % d->width_in_mbs, mby = addr / d->width_in_mbs;
    videosurface* src = d->last_shown;
    if (src && (src->width != pic->width || src->height != pic->height))
        src = nullptr;
    for (int y = 0; y < 16; y++) {
        uint8_t* p = pic->y + (mby * 16 + y) * pic->stride_y + mbx * 16;
        if (src)
            memcpy(p, src->y + (mby * 16 + y) * src->stride_y + mbx * 16, 16);
        else
            memset(p, 128, 16);
    }
    for (int y = 0; y < 8; y++) {
        const int row = mby * 8 + y;
        uint8_t* u = pic->u + row * pic->stride_uv + mbx * 8;
        uint8_t* v = pic->v + row * pic->stride_uv + mbx * 8;
        if (src) {
            memcpy(u, src->u + row * src->stride_uv + mbx * 8, 8);
            memcpy(v, src->v + row * src->stride_uv + mbx * 8, 8);
        } else {
            memset(u, 128, 8);
            memset(v, 128, 8);
        }
    }
    h264_mb_info* m = &d->mbs[addr];
    memset(m, 0, sizeof *m);
    m->slice = -2;  // concealed: no neighbour for prediction, not filtered
    m->kind = H264_MB_PSKIP;
    for (int i = 0; i < 4; i++)
        m->ref[i] = -1;
}
