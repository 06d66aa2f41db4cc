// The loop filter of a decoded picture, row by row as the rows become final,
// macroblock by macroblock in raster order: vertical edges then horizontal
// edges, luma and chroma, with the boundary strengths of the frame-only subset.

#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "media/video/h264/h264_deblock.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/videosurface/videosurface.h"

namespace {

const uint8_t kAlpha[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   4,   4,
                            5,  6,  7,  8,  9,  10, 12, 13, 15, 17, 20, 22,  25,  28,  32,  36,  40,  45,
                            50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t kBeta[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
                           6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
const uint8_t kTc0[52][3] = {
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},   {0, 0, 1},   {0, 0, 1},   {0, 0, 1},   {0, 0, 1},   {0, 1, 1},    {0, 1, 1},    {1, 1, 1},
    {1, 1, 1},   {1, 1, 1},   {1, 1, 1},   {1, 1, 2},   {1, 1, 2},   {1, 1, 2},    {1, 1, 2},    {1, 2, 3},
    {1, 2, 3},   {2, 2, 3},   {2, 2, 4},   {2, 3, 4},   {2, 3, 4},   {3, 3, 5},    {3, 4, 6},    {3, 4, 6},
    {4, 5, 7},   {4, 5, 8},   {4, 6, 9},   {5, 7, 10},  {6, 8, 11},  {6, 8, 13},   {7, 10, 14},  {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
inline uint8_t clip1(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Filters 'count' sample lines across one edge; p[-k * step] are the p
// samples and p[k * step] the q samples, 'next' moves along the edge.
void filter_lines(uint8_t* p, int step, int next, int count, int bs, int alpha, int beta, int tc0, bool chroma)
{
    for (int i = 0; i < count; i++, p += next) {
        const int p0 = p[-step], p1 = p[-2 * step], q0 = p[0], q1 = p[step];
        if (!(abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta))
            continue;
        if (chroma) {
            if (bs < 4) {
                const int tc = tc0 + 1;
                const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
                p[-step] = clip1(p0 + delta);
                p[0] = clip1(q0 - delta);
            } else {
                p[-step] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
                p[0] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
            }
            continue;
        }
        const int p2 = p[-3 * step], q2 = p[2 * step];
        const int ap = abs(p2 - p0), aq = abs(q2 - q0);
        if (bs < 4) {
            const int tc = tc0 + (ap < beta) + (aq < beta);
            const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
            p[-step] = clip1(p0 + delta);
            p[0] = clip1(q0 - delta);
            if (ap < beta)
                p[-2 * step] = uint8_t(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
            if (aq < beta)
                p[step] = uint8_t(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
        } else {
            const int p3 = p[-4 * step], q3 = p[3 * step];
            const bool strong = abs(p0 - q0) < ((alpha >> 2) + 2);
            if (ap < beta && strong) {
                p[-step] = uint8_t((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
                p[-2 * step] = uint8_t((p2 + p1 + p0 + q0 + 2) >> 2);
                p[-3 * step] = uint8_t((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
            } else {
                p[-step] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
            }
            if (aq < beta && strong) {
                p[0] = uint8_t((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
                p[step] = uint8_t((p0 + q0 + q1 + q2 + 2) >> 2);
                p[2 * step] = uint8_t((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
            } else {
                p[0] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
            }
        }
    }
}

// The eight sample lines p3 .. q3 across a luma edge, 16 positions along
// it, one register each.
struct luma16
{
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

inline __m128i absdiff16(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); }
inline __m128i pick(__m128i m, __m128i yes, __m128i no) { return _mm_or_si128(_mm_and_si128(m, yes), _mm_andnot_si128(m, no)); }

// Byte lanes: whether |a - b| < limit (limit at least 1) in each.
inline __m128i below8(__m128i a, __m128i b, __m128i limit_minus_1)
{
    const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, limit_minus_1), _mm_setzero_si128());
}

// floor((a + b) / 2) of byte lanes (pavgb rounds up).
inline __m128i floor_avg8(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The p0 / q0 update of the normal filter in byte lanes: delta =
// clip3(-tc, tc, (4 (q0 - p0) + (p1 - q1) + 4) >> 3), which equals
// floor((q0 - p0 + floor((p1 - q1) / 4) + 1) / 2). Saturating q0 - p0 and
// the sum to 8 bits only moves deltas far beyond any tc (at most 27), and
// the clip keeps those at tc. Lanes with tc 0 keep their samples.
inline void update_p0_q0(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i tc)
{
    const __m128i sign = _mm_set1_epi8(char(0x80)), k64 = _mm_set1_epi8(64);
    const __m128i a = _mm_subs_epi8(_mm_xor_si128(q0, sign), _mm_xor_si128(p0, sign));
    // (p1 - q1 + 256) >> 1, then halved again: floor((p1 - q1) / 4) + 64.
    const __m128i u = _mm_avg_epu8(p1, _mm_xor_si128(q1, _mm_set1_epi8(char(0xff))));
    const __m128i c = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(u, 1), _mm_set1_epi8(0x7f)), k64);
    // delta + 64, from 0 to 128.
    const __m128i d = _mm_avg_epu8(_mm_xor_si128(_mm_adds_epi8(a, c), sign), _mm_setzero_si128());
    const __m128i up = _mm_min_epu8(_mm_subs_epu8(d, k64), tc), down = _mm_min_epu8(_mm_subs_epu8(k64, d), tc);
    p0 = _mm_subs_epu8(_mm_adds_epu8(p0, up), down);
    q0 = _mm_subs_epu8(_mm_adds_epu8(q0, down), up);
}

// The four strengths' values spread over their 4-lane segments.
inline __m128i segments8(uint32_t four)
{
    const __m128i b = _mm_cvtsi32_si128(int(four));
    const __m128i b2 = _mm_unpacklo_epi8(b, b);
    return _mm_unpacklo_epi16(b2, b2);
}

// The normal luma filter (bS 1 to 3) of 16 positions in byte lanes;
// segments (four positions each) of strength 0 or 4 are left to the caller.
// False when nothing is filtered; else p1 .. q1 of v are the new samples.
inline bool normal16(luma16& v, const uint8_t* bs, int alpha, int beta, const uint8_t* tc0_of)
{
    uint32_t four;
    memcpy(&four, bs, 4);
    const __m128i s = segments8(four);
    const __m128i zero = _mm_setzero_si128();
    const __m128i on = _mm_andnot_si128(_mm_cmpeq_epi8(s, zero), _mm_cmplt_epi8(s, _mm_set1_epi8(4)));
    // tc0 of each segment's strength, gathered as one word (SSE2 has no
    // byte shuffle); 0 for strengths 0 and 4, which are off.
    const uint8_t by_strength[5] = {0, tc0_of[0], tc0_of[1], tc0_of[2], 0};
    __m128i tc0 = segments8(uint32_t(by_strength[bs[0]]) | uint32_t(by_strength[bs[1]]) << 8 |
                            uint32_t(by_strength[bs[2]]) << 16 | uint32_t(by_strength[bs[3]]) << 24);
    const __m128i va = _mm_set1_epi8(char(alpha - 1)), vb = _mm_set1_epi8(char(beta - 1));
    __m128i mask = _mm_and_si128(on, below8(v.p0, v.q0, va));
    mask = _mm_and_si128(mask, below8(v.p1, v.p0, vb));
    mask = _mm_and_si128(mask, below8(v.q1, v.q0, vb));
    if (_mm_movemask_epi8(mask) == 0)
        return false;
    const __m128i ap = _mm_and_si128(mask, below8(v.p2, v.p0, vb)), aq = _mm_and_si128(mask, below8(v.q2, v.q0, vb));
    tc0 = _mm_and_si128(tc0, mask);
    // tc = tc0 + 1 per side whose outer samples are close (the masks are -1).
    const __m128i tc = _mm_sub_epi8(_mm_sub_epi8(tc0, ap), aq);
    // p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 p1) >> 1), as a
    // clip of floor((p2 + avg) / 2) to p1 -+ tc0.
    const __m128i avg = _mm_avg_epu8(v.p0, v.q0);
    const __m128i tp = _mm_and_si128(tc0, ap), tq = _mm_and_si128(tc0, aq);
    const __m128i np1 =
        _mm_min_epu8(_mm_max_epu8(floor_avg8(v.p2, avg), _mm_subs_epu8(v.p1, tp)), _mm_adds_epu8(v.p1, tp));
    const __m128i nq1 =
        _mm_min_epu8(_mm_max_epu8(floor_avg8(v.q2, avg), _mm_subs_epu8(v.q1, tq)), _mm_adds_epu8(v.q1, tq));
    update_p0_q0(v.p1, v.p0, v.q0, v.q1, tc);
    v.p1 = np1;
    v.q1 = nq1;
    return true;
}

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The normal luma filter across one horizontal edge of 16 columns.
void filter_horizontal_normal(uint8_t* q0row, int stride, const uint8_t* bs, int alpha, int beta, const uint8_t* tc0_of)
{
    luma16 v;
    v.p2 = load16(q0row - 3 * stride);
    v.p1 = load16(q0row - 2 * stride);
    v.p0 = load16(q0row - stride);
    v.q0 = load16(q0row);
    v.q1 = load16(q0row + stride);
    v.q2 = load16(q0row + 2 * stride);
    if (!normal16(v, bs, alpha, beta, tc0_of))
        return;
    store16(q0row - 2 * stride, v.p1);
    store16(q0row - stride, v.p0);
    store16(q0row, v.q0);
    store16(q0row + stride, v.q1);
}

// The thresholds and strengths of a chroma edge in both planes, byte lanes
// 0 .. 7 for U and 8 .. 15 for V, lane 2k and 2k + 1 of each plane under
// strength bs[k]: lanes to filter, lanes of strength 4, tc0 + 1 of the
// others (0 where not filtered), alpha - 1 and beta - 1.
struct chroma_lanes
{
    __m128i on, strong, tc, alpha, beta;
};

// The same byte in the low 8 lanes as a, in the high 8 as b.
inline __m128i halves8(int a, int b)
{
    const uint64_t ones = 0x0101010101010101ull;
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(uint8_t(a) * ones)), _mm_cvtsi64_si128(int64_t(uint8_t(b) * ones)));
}

// ia / ib of each plane; a plane whose alpha or beta is 0 is not filtered.
// The tc of the four segments are gathered as one word per plane (a vector
// gather by compares costs more than eight byte loads).
inline chroma_lanes chroma_lanes_of(const uint8_t* bs, const int* ia, const int* ib)
{
    uint32_t four;
    memcpy(&four, bs, 4);
    __m128i s = _mm_cvtsi32_si128(int(four));
    s = _mm_unpacklo_epi8(s, s);
    s = _mm_unpacklo_epi64(s, s);
    const bool off_u = kAlpha[ia[0]] == 0 || kBeta[ib[0]] == 0, off_v = kAlpha[ia[1]] == 0 || kBeta[ib[1]] == 0;
    uint32_t tc_words[2];
    for (int c = 0; c < 2; c++) {
        const uint8_t* t0 = kTc0[ia[c]];
        // tc0 + 1 by strength, 0 for strengths 0 and 4.
        const uint8_t by_strength[5] = {0, uint8_t(t0[0] + 1), uint8_t(t0[1] + 1), uint8_t(t0[2] + 1), 0};
        tc_words[c] = uint32_t(by_strength[bs[0]]) | uint32_t(by_strength[bs[1]]) << 8 |
                      uint32_t(by_strength[bs[2]]) << 16 | uint32_t(by_strength[bs[3]]) << 24;
    }
    const __m128i tu = _mm_cvtsi32_si128(int(tc_words[0])), tv = _mm_cvtsi32_si128(int(tc_words[1]));
    chroma_lanes l;
    l.on = _mm_andnot_si128(_mm_cmpeq_epi8(s, _mm_setzero_si128()), halves8(off_u ? 0 : -1, off_v ? 0 : -1));
    l.strong = _mm_and_si128(l.on, _mm_cmpeq_epi8(s, _mm_set1_epi8(4)));
    l.tc = _mm_unpacklo_epi64(_mm_unpacklo_epi8(tu, tu), _mm_unpacklo_epi8(tv, tv));
    l.alpha = halves8(kAlpha[ia[0]] - 1, kAlpha[ia[1]] - 1);
    l.beta = halves8(kBeta[ib[0]] - 1, kBeta[ib[1]] - 1);
    return l;
}

// The chroma filter of 16 sample lines in byte lanes: p1, p0, q0, q1 the
// samples across the edge. False when no line is filtered; else p0 and q0
// are the new samples (unfiltered lines keep theirs).
bool filter_chroma16(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, const chroma_lanes& l)
{
    __m128i mask = _mm_and_si128(l.on, below8(p0, q0, l.alpha));
    mask = _mm_and_si128(mask, below8(p1, p0, l.beta));
    mask = _mm_and_si128(mask, below8(q1, q0, l.beta));
    if (_mm_movemask_epi8(mask) == 0)
        return false;
    // Strength 4: (2 p1 + p0 + q1 + 2) >> 2 = avg(p1, floor((p0 + q1) / 2)),
    // rounding up, and mirrored.
    const __m128i strong = _mm_and_si128(mask, l.strong);
    const __m128i sp0 = _mm_avg_epu8(p1, floor_avg8(p0, q1)), sq0 = _mm_avg_epu8(q1, floor_avg8(q0, p1));
    __m128i np0 = p0, nq0 = q0;
    update_p0_q0(p1, np0, nq0, q1, _mm_and_si128(l.tc, mask));
    p0 = pick(strong, sp0, np0);
    q0 = pick(strong, sq0, nq0);
    return true;
}

// The chroma filter across one horizontal edge of 8 samples in both planes:
// rows p1 .. q1 at q0row - 2 * stride .. q0row + stride.
void filter_chroma_horizontal(uint8_t* u, uint8_t* v, int stride, const chroma_lanes& l)
{
    auto row = [&](int k) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + k * stride)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + k * stride)));
    };
    __m128i p0 = row(-1), q0 = row(0);
    if (!filter_chroma16(row(-2), p0, q0, row(1), l))
        return;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u - stride), p0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v - stride), _mm_unpackhi_epi64(p0, p0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), q0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi64(q0, q0));
}

// The chroma filter across one vertical edge of 8 rows in both planes: the
// four columns around it (-2 .. 1 of q0col) transposed into lanes, p0 and q0
// put back as one 16-bit pair per row.
void filter_chroma_vertical(uint8_t* u, uint8_t* v, int stride, const chroma_lanes& l)
{
    auto load4 = [&](const uint8_t* q0col, int r) {
        uint32_t w;
        memcpy(&w, q0col + r * stride - 2, 4);
        return _mm_cvtsi32_si128(int(w));
    };
    // Column c of rows 4h .. 4h + 3 in bytes 4c .. 4c + 3.
    auto quad = [&](const uint8_t* q0col, int h) {
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(load4(q0col, 4 * h), load4(q0col, 4 * h + 1)),
                                  _mm_unpacklo_epi8(load4(q0col, 4 * h + 2), load4(q0col, 4 * h + 3)));
    };
    const __m128i ua = quad(u, 0), ub = quad(u, 1), va = quad(v, 0), vb = quad(v, 1);
    // Columns 0, 1 and 2, 3 of the 8 rows of each plane.
    const __m128i u01 = _mm_unpacklo_epi32(ua, ub), u23 = _mm_unpackhi_epi32(ua, ub);
    const __m128i v01 = _mm_unpacklo_epi32(va, vb), v23 = _mm_unpackhi_epi32(va, vb);
    __m128i p0 = _mm_unpackhi_epi64(u01, v01), q0 = _mm_unpacklo_epi64(u23, v23);
    if (!filter_chroma16(_mm_unpacklo_epi64(u01, v01), p0, q0, _mm_unpackhi_epi64(u23, v23), l))
        return;
    const __m128i pu = _mm_unpacklo_epi8(p0, q0), pv = _mm_unpackhi_epi8(p0, q0);
    alignas(16) uint16_t words[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), pu);
    _mm_store_si128(reinterpret_cast<__m128i*>(words + 8), pv);
    for (int r = 0; r < 8; r++) {
        memcpy(u + r * stride - 1, &words[r], 2);
        memcpy(v + r * stride - 1, &words[8 + r], 2);
    }
}

// The strong luma filter (bS 4) of 16 positions in registers, eight at a
// time in 16-bit lanes. False when nothing is filtered; else p2 .. q2 of v
// are the new samples.
inline bool strong16(luma16& v, int alpha, int beta)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i va = _mm_set1_epi16(int16_t(alpha)), vb = _mm_set1_epi16(int16_t(beta));
    const __m128i near = _mm_set1_epi16(int16_t((alpha >> 2) + 2));
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    __m128i out[6][2];
    bool any = false;
    for (int half = 0; half < 2; half++) {
        auto lanes = [&](__m128i x) { return half == 0 ? _mm_unpacklo_epi8(x, zero) : _mm_unpackhi_epi8(x, zero); };
        const __m128i p3 = lanes(v.p3), p2 = lanes(v.p2), p1 = lanes(v.p1), p0 = lanes(v.p0);
        const __m128i q0 = lanes(v.q0), q1 = lanes(v.q1), q2 = lanes(v.q2), q3 = lanes(v.q3);
        const __m128i d = absdiff16(p0, q0);
        __m128i mask = _mm_cmplt_epi16(d, va);
        mask = _mm_and_si128(mask, _mm_cmplt_epi16(absdiff16(p1, p0), vb));
        mask = _mm_and_si128(mask, _mm_cmplt_epi16(absdiff16(q1, q0), vb));
        any = any || _mm_movemask_epi8(mask) != 0;
        const __m128i strong = _mm_and_si128(mask, _mm_cmplt_epi16(d, near));
        const __m128i sp = _mm_and_si128(strong, _mm_cmplt_epi16(absdiff16(p2, p0), vb));
        const __m128i sq = _mm_and_si128(strong, _mm_cmplt_epi16(absdiff16(q2, q0), vb));
        const __m128i pq0 = _mm_add_epi16(p0, q0);
        // p side: (p2 + 2p1 + 2p0 + 2q0 + q1 + 4) >> 3, (p2 + p1 + p0 + q0 + 2) >> 2,
        // (2p3 + 3p2 + p1 + p0 + q0 + 4) >> 3, else p0 = (2p1 + p0 + q1 + 2) >> 2.
        const __m128i p21 = _mm_add_epi16(p2, p1);
        const __m128i p0s = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(p21, _mm_add_epi16(p1, q1)), _mm_add_epi16(_mm_slli_epi16(pq0, 1), four)), 3);
        const __m128i p1s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p21, pq0), two), 2);
        const __m128i p2s = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(p3, p2), 1), _mm_add_epi16(p21, pq0)), four), 3);
        const __m128i p0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
        // q side, mirrored.
        const __m128i q21 = _mm_add_epi16(q2, q1);
        const __m128i q0s = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(q21, _mm_add_epi16(q1, p1)), _mm_add_epi16(_mm_slli_epi16(pq0, 1), four)), 3);
        const __m128i q1s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(q21, pq0), two), 2);
        const __m128i q2s = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(q3, q2), 1), _mm_add_epi16(q21, pq0)), four), 3);
        const __m128i q0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
        out[0][half] = pick(sp, p2s, p2);
        out[1][half] = pick(sp, p1s, p1);
        out[2][half] = pick(sp, p0s, pick(mask, p0w, p0));
        out[3][half] = pick(sq, q0s, pick(mask, q0w, q0));
        out[4][half] = pick(sq, q1s, q1);
        out[5][half] = pick(sq, q2s, q2);
    }
    if (!any)
        return false;
    v.p2 = _mm_packus_epi16(out[0][0], out[0][1]);
    v.p1 = _mm_packus_epi16(out[1][0], out[1][1]);
    v.p0 = _mm_packus_epi16(out[2][0], out[2][1]);
    v.q0 = _mm_packus_epi16(out[3][0], out[3][1]);
    v.q1 = _mm_packus_epi16(out[4][0], out[4][1]);
    v.q2 = _mm_packus_epi16(out[5][0], out[5][1]);
    return true;
}

// The strong luma filter across one horizontal edge of 16 columns: rows
// p3 .. q3 at q0row - 4 * stride .. q0row + 3 * stride, p2 .. q2 written.
void filter_horizontal_strong(uint8_t* q0row, int stride, int alpha, int beta)
{
    luma16 v;
    v.p3 = load16(q0row - 4 * stride);
    v.p2 = load16(q0row - 3 * stride);
    v.p1 = load16(q0row - 2 * stride);
    v.p0 = load16(q0row - stride);
    v.q0 = load16(q0row);
    v.q1 = load16(q0row + stride);
    v.q2 = load16(q0row + 2 * stride);
    v.q3 = load16(q0row + 3 * stride);
    if (!strong16(v, alpha, beta))
        return;
    store16(q0row - 3 * stride, v.p2);
    store16(q0row - 2 * stride, v.p1);
    store16(q0row - stride, v.p0);
    store16(q0row, v.q0);
    store16(q0row + stride, v.q1);
    store16(q0row + 2 * stride, v.q2);
}

// The 16 x 8 samples around a vertical luma edge (columns -4 .. 3 of 16
// rows, base at column 0) transposed into registers: column c in v's line c.
luma16 transpose_in(const uint8_t* base, int stride)
{
    __m128i a[8];
    for (int i = 0; i < 8; i++) {
        const __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + (2 * i) * stride - 4));
        const __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + (2 * i + 1) * stride - 4));
        a[i] = _mm_unpacklo_epi8(r0, r1);
    }
    __m128i b[8]; // b[2i]: columns 0-3 of rows 4i .. 4i + 3, b[2i + 1]: columns 4-7
    for (int i = 0; i < 4; i++) {
        b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    __m128i col[8];
    for (int half = 0; half < 2; half++) {
        // Columns 4 * half .. 4 * half + 3 of rows 0-7 (c) and 8-15 (d), two per register.
        const __m128i c01 = _mm_unpacklo_epi32(b[half], b[2 + half]), c23 = _mm_unpackhi_epi32(b[half], b[2 + half]);
        const __m128i d01 = _mm_unpacklo_epi32(b[4 + half], b[6 + half]), d23 = _mm_unpackhi_epi32(b[4 + half], b[6 + half]);
        col[4 * half] = _mm_unpacklo_epi64(c01, d01);
        col[4 * half + 1] = _mm_unpackhi_epi64(c01, d01);
        col[4 * half + 2] = _mm_unpacklo_epi64(c23, d23);
        col[4 * half + 3] = _mm_unpackhi_epi64(c23, d23);
    }
    return luma16{col[0], col[1], col[2], col[3], col[4], col[5], col[6], col[7]};
}

// Columns -2 .. 1 (p1 .. q1 of v) back into the 16 rows.
void transpose4_out(const luma16& v, uint8_t* base, int stride)
{
    const __m128i e0 = _mm_unpacklo_epi8(v.p1, v.p0), e1 = _mm_unpackhi_epi8(v.p1, v.p0);
    const __m128i f0 = _mm_unpacklo_epi8(v.q0, v.q1), f1 = _mm_unpackhi_epi8(v.q0, v.q1);
    const __m128i g[4] = {_mm_unpacklo_epi16(e0, f0), _mm_unpackhi_epi16(e0, f0), _mm_unpacklo_epi16(e1, f1),
                          _mm_unpackhi_epi16(e1, f1)};
    for (int i = 0; i < 4; i++) {
        alignas(16) uint32_t words[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(words), g[i]);
        for (int k = 0; k < 4; k++)
            memcpy(base + (4 * i + k) * stride - 2, &words[k], 4);
    }
}

// All eight columns (-4 .. 3) back into the 16 rows.
void transpose8_out(const luma16& v, uint8_t* base, int stride)
{
    const __m128i col[8] = {v.p3, v.p2, v.p1, v.p0, v.q0, v.q1, v.q2, v.q3};
    for (int half = 0; half < 2; half++) {
        // Rows 8 * half .. 8 * half + 7 of column pairs (0,1) .. (6,7).
        __m128i e[4];
        for (int i = 0; i < 4; i++)
            e[i] = half == 0 ? _mm_unpacklo_epi8(col[2 * i], col[2 * i + 1]) : _mm_unpackhi_epi8(col[2 * i], col[2 * i + 1]);
        const __m128i lo03 = _mm_unpacklo_epi16(e[0], e[1]), hi03 = _mm_unpackhi_epi16(e[0], e[1]); // columns 0-3
        const __m128i lo47 = _mm_unpacklo_epi16(e[2], e[3]), hi47 = _mm_unpackhi_epi16(e[2], e[3]); // columns 4-7
        const __m128i rows[4] = {_mm_unpacklo_epi32(lo03, lo47), _mm_unpackhi_epi32(lo03, lo47),
                                 _mm_unpacklo_epi32(hi03, hi47), _mm_unpackhi_epi32(hi03, hi47)};
        for (int i = 0; i < 4; i++) {
            uint8_t* r = base + (8 * half + 2 * i) * stride - 4;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(r), rows[i]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(r + stride), _mm_unpackhi_epi64(rows[i], rows[i]));
        }
    }
}

// Boundary strength between 4x4 block bp of macroblock mp and bq of mq.
int strength(const h264_mb_info* mp, int bp, const h264_mb_info* mq, int bq, bool mb_edge)
{
    if (h264_mb_is_intra(mp->kind) || h264_mb_is_intra(mq->kind))
        return mb_edge ? 4 : 3;
    if (((mp->nonzero >> bp) & 1) || ((mq->nonzero >> bq) & 1))
        return 2;
    const int rp = (bp >> 3) * 2 + ((bp & 3) >> 1), rq = (bq >> 3) * 2 + ((bq & 3) >> 1);
    if (mp->refpic[rp] != mq->refpic[rq])
        return 1;
    if (abs(mp->mv[bp][0] - mq->mv[bq][0]) >= 4 || abs(mp->mv[bp][1] - mq->mv[bq][1]) >= 4)
        return 1;
    return 0;
}

// The segments of edge e (direction dir) of macroblock q with residual on
// either side, bit k for segment k: the 4x4 blocks along the edge are bits
// e, e + 4, e + 8, e + 12 of a raster mask across vertical edges and bits
// 4e .. 4e + 3 across horizontal ones; p is the neighbour across edge 0.
unsigned coded_segments(unsigned p_nonzero, unsigned q_nonzero, int dir, int e)
{
    if (dir == 0) {
        const unsigned m = ((q_nonzero >> e) | (e == 0 ? p_nonzero >> 3 : q_nonzero >> (e - 1))) & 0x1111u;
        return (m | (m >> 3) | (m >> 6) | (m >> 9)) & 0xfu;
    }
    return ((q_nonzero >> (4 * e)) | (e == 0 ? p_nonzero >> 12 : q_nonzero >> (4 * e - 4))) & 0xfu;
}

// The motion vectors of row y (blocks 0 .. 3 along it) of a macroblock as
// four (x, y) pairs of 16-bit lanes, and of column x.
inline __m128i mv_row(const h264_mb_info* m, int y)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&m->mv[4 * y][0]));
}

inline __m128i mv_column(const h264_mb_info* m, int x)
{
    const __m128i r0 = mv_row(m, 0), r1 = mv_row(m, 1), r2 = mv_row(m, 2), r3 = mv_row(m, 3);
    const __m128i lo01 = _mm_unpacklo_epi32(r0, r1), lo23 = _mm_unpacklo_epi32(r2, r3);
    const __m128i hi01 = _mm_unpackhi_epi32(r0, r1), hi23 = _mm_unpackhi_epi32(r2, r3);
    switch (x) {
    case 0: return _mm_unpacklo_epi64(lo01, lo23);
    case 1: return _mm_unpackhi_epi64(lo01, lo23);
    case 2: return _mm_unpacklo_epi64(hi01, hi23);
    default: return _mm_unpackhi_epi64(hi01, hi23);
    }
}

// Bit k set where pair k of a and b differs by 4 or more in either
// component (saturating, so no difference of two extreme vectors wraps).
inline unsigned far_apart(__m128i a, __m128i b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_subs_epi16(a, b);
    const __m128i ad = _mm_max_epi16(d, _mm_subs_epi16(zero, d));
    const unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpgt_epi16(ad, _mm_set1_epi16(3))));
    const unsigned t = (m | (m >> 1) | (m >> 2) | (m >> 3)) & 0x1111u;
    return (t | (t >> 3) | (t >> 6) | (t >> 9)) & 0xfu;
}

// Four segment bits as the bytes of a word (bit k to byte k).
inline uint32_t spread4(unsigned bits) { return (bits * 0x00204081u) & 0x01010101u; }

// Boundary strengths of one macroblock: [direction][edge][segment], 0 for an
// edge that is not filtered. Intra macroblocks need no block comparisons.
// Returns the edges with any non-zero strength, bit 4 * dir + e (the
// strengths go out as words, which a wide load could not take from the
// store buffer).
unsigned strengths(h264_decoder_t* d, const h264_mb_info* q, int mbx, int mby, uint8_t* out)
{
    const int w = d->width_in_mbs;
    const h264_slice_params& sp = d->slice_params[q->slice];
    memset(out, 0, 32);
    const bool q_intra = h264_mb_is_intra(q->kind);
    const bool plain_inside = (q->kind == H264_MB_PSKIP || q->kind == H264_MB_P16x16) && q->nonzero == 0;
    unsigned edges = 0;
    for (int dir = 0; dir < 2; dir++) {
        const h264_mb_info* pn = dir == 0 ? (mbx > 0 ? q - 1 : nullptr) : (mby > 0 ? q - w : nullptr);
        if (pn && (pn->slice < 0 || (sp.disable_deblocking_filter_idc == 2 && pn->slice != q->slice)))
            pn = nullptr;
        uint8_t* o = out + dir * 16;
        for (int e = 0; e < 4; e++) {
            if (e == 0 && !pn)
                continue;
            if (e > 0 && (plain_inside || (q->transform8x8 && (e & 1))))
                continue;
            const h264_mb_info* p = e == 0 ? pn : q;
            if (q_intra || h264_mb_is_intra(p->kind)) {
                memset(o + 4 * e, e == 0 ? 4 : 3, 4);
                edges |= 1u << (4 * dir + e);
                continue;
            }
            // One motion on both sides (whole-macroblock motion): a single
            // comparison serves the four segments, the residual decides the rest.
            const bool p_single = p->kind == H264_MB_PSKIP || p->kind == H264_MB_P16x16;
            const bool q_single = q->kind == H264_MB_PSKIP || q->kind == H264_MB_P16x16;
            if (p_single && q_single) {
                const int motion = (p == q || (p->refpic[0] == q->refpic[0] && abs(p->mv[0][0] - q->mv[0][0]) < 4 &&
                                               abs(p->mv[0][1] - q->mv[0][1]) < 4))
                                       ? 0
                                       : 1;
                const unsigned coded = coded_segments(p->nonzero, q->nonzero, dir, e);
                const uint32_t word = spread4(coded) * 2 + spread4(~coded & (motion ? 0xfu : 0u));
                memcpy(o + 4 * e, &word, 4);
                edges |= (word != 0 ? 1u : 0u) << (4 * dir + e);
                continue;
            }
            // The four segments at once: the motion vectors of the blocks on
            // either side in lanes, their references by 8x8 halves of the edge.
            const int pe = e == 0 ? 3 : e - 1; // p's row or column along the edge
            __m128i qmv, pmv;
            unsigned refdiff;
            if (dir == 1) {
                qmv = mv_row(q, e);
                pmv = mv_row(p, pe);
                refdiff = (q->refpic[(e >> 1) * 2] != p->refpic[(pe >> 1) * 2] ? 0x3u : 0u) |
                          (q->refpic[(e >> 1) * 2 + 1] != p->refpic[(pe >> 1) * 2 + 1] ? 0xcu : 0u);
            } else {
                qmv = mv_column(q, e);
                pmv = mv_column(p, pe);
                refdiff = (q->refpic[e >> 1] != p->refpic[pe >> 1] ? 0x3u : 0u) |
                          (q->refpic[2 + (e >> 1)] != p->refpic[2 + (pe >> 1)] ? 0xcu : 0u);
            }
            const unsigned moved = refdiff | far_apart(qmv, pmv);
            const unsigned coded = coded_segments(p->nonzero, q->nonzero, dir, e);
            const uint32_t word = spread4(coded) * 2 + spread4(~coded & moved);
            memcpy(o + 4 * e, &word, 4);
            edges |= (word != 0 ? 1u : 0u) << (4 * dir + e);
        }
    }
    return edges;
}

// One luma edge of a macroblock: strengths bs of its four segments, p the
// macroblock across it, base the q0 sample of its first line.
inline void filter_luma_edge(uint8_t* base, int sy, int dir, const uint8_t* bs, const h264_mb_info* p,
                             const h264_mb_info* q, const h264_slice_params& sp)
{
    const int step = dir == 0 ? 1 : sy, next = dir == 0 ? sy : 1;
    const int qpav = (p->qp + q->qp + 1) >> 1;
    const int ia = clip3(0, 51, qpav + sp.alpha_offset), ib = clip3(0, 51, qpav + sp.beta_offset);
    if (kAlpha[ia] == 0 || kBeta[ib] == 0)
        return;
    // A whole edge of strength 4 (a macroblock edge by an intra
    // macroblock) takes the vector strong filter.
    const bool all_strong = (bs[0] & bs[1] & bs[2] & bs[3]) == 4;
    if (dir == 1) {
        if (all_strong) {
            filter_horizontal_strong(base, sy, kAlpha[ia], kBeta[ib]);
            return;
        }
        filter_horizontal_normal(base, sy, bs, kAlpha[ia], kBeta[ib], kTc0[ia]);
        for (int k = 0; k < 4; k++)
            if (bs[k] == 4)
                filter_lines(base + 4 * k, step, next, 4, 4, kAlpha[ia], kBeta[ib], 0, false);
        return;
    }
    // Vertical edge: the columns around it transposed into
    // registers, filtered like a horizontal edge and put back.
    if (all_strong) {
        luma16 v = transpose_in(base, sy);
        if (strong16(v, kAlpha[ia], kBeta[ib]))
            transpose8_out(v, base, sy);
        return;
    }
    if (bs[0] != 4 || bs[1] != 4 || bs[2] != 4 || bs[3] != 4) {
        luma16 v = transpose_in(base, sy);
        if (normal16(v, bs, kAlpha[ia], kBeta[ib], kTc0[ia]))
            transpose4_out(v, base, sy);
    }
    for (int k = 0; k < 4; k++)
        if (bs[k] == 4)
            filter_lines(base + 4 * k * next, step, next, 4, 4, kAlpha[ia], kBeta[ib], 0, false);
}

// One chroma edge of a macroblock in both planes, U and V at the edge's
// q0 samples; edges 0 and 2 of the luma numbering.
inline void filter_chroma_edge(uint8_t* U, uint8_t* V, int suv, int dir, const uint8_t* bs, const h264_mb_info* p,
                               const h264_mb_info* q, const h264_slice_params& sp)
{
    int ia[2], ib[2];
    for (int c = 0; c < 2; c++) {
        const int qpav = (p->qpc[c] + q->qpc[c] + 1) >> 1;
        ia[c] = clip3(0, 51, qpav + sp.alpha_offset);
        ib[c] = clip3(0, 51, qpav + sp.beta_offset);
    }
    if ((kAlpha[ia[0]] == 0 || kBeta[ib[0]] == 0) && (kAlpha[ia[1]] == 0 || kBeta[ib[1]] == 0))
        return;
    const chroma_lanes lanes = chroma_lanes_of(bs, ia, ib);
    if (dir == 1)
        filter_chroma_horizontal(U, V, suv, lanes);
    else
        filter_chroma_vertical(U, V, suv, lanes);
}

// Filters the edges of one macroblock in the luma plane, storing its
// strengths, and/or in both chroma planes (with the strengths stored by the
// luma pass when that is not in the same call).
void filter_mb(h264_decoder_t* d, int mbx, int mby, bool luma, bool chroma)
{
    videosurface* pic = d->picture;
    const int w = d->width_in_mbs;
    const int sy = pic->stride_y, suv = pic->stride_uv;
    const h264_mb_info* q = &d->mbs[mby * w + mbx];
    if (q->slice < 0 || q->slice >= H264_MAX_SLICES)
        return;
    const h264_slice_params& sp = d->slice_params[q->slice];
    if (sp.disable_deblocking_filter_idc == 1)
        return;
    uint8_t* bs_all = d->strengths + size_t(mby * w + mbx) * 32;
    const unsigned found = luma ? strengths(d, q, mbx, mby, bs_all) : 0;
    uint8_t* Y = pic->y + mby * 16 * sy + mbx * 16;
    uint8_t* U = pic->u + mby * 8 * suv + mbx * 8;
    uint8_t* V = pic->v + mby * 8 * suv + mbx * 8;
    // The edges with any non-zero strength, bit 4 * dir + e, in filtering
    // order (most edges of skipped and plain macroblocks have none).
    const __m128i zero = _mm_setzero_si128();
    auto zero_edges = [&](int at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bs_all + at));
        return unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero))));
    };
    unsigned edges = luma ? found : ~(zero_edges(0) | (zero_edges(16) << 4)) & 0x55u;
    while (edges != 0) {
        const int dir = __builtin_ctz(edges) >> 2, e = __builtin_ctz(edges) & 3;
        edges &= edges - 1;
        const uint8_t* bs = bs_all + dir * 16 + e * 4;
        const h264_mb_info* p = e == 0 ? (dir == 0 ? q - 1 : q - w) : q;
        if (luma)
            filter_luma_edge(dir == 0 ? Y + 4 * e : Y + 4 * e * sy, sy, dir, bs, p, q, sp);
        if (chroma && (e & 1) == 0) {
            const int at = dir == 0 ? 2 * e : 2 * e * suv;
            filter_chroma_edge(U + at, V + at, suv, dir, bs, p, q, sp);
        }
    }
}

} // namespace

// Row filters of the dispatch table: every macroblock of one row, in order,
// in the luma plane or in both chroma planes.
void h264_deblock_luma_row(void* job)
{
    auto* j = static_cast<h264_deblock_row_job*>(job);
    for (int mbx = 0; mbx < j->decoder->width_in_mbs; mbx++)
        filter_mb(j->decoder, mbx, j->row, true, false);
}

void h264_deblock_chroma_row(void* job)
{
    auto* j = static_cast<h264_deblock_row_job*>(job);
    for (int mbx = 0; mbx < j->decoder->width_in_mbs; mbx++)
        filter_mb(j->decoder, mbx, j->row, false, true);
}

// Both at once, macroblock by macroblock: one look-up of each macroblock's
// record and strengths serves all three planes.
void h264_deblock_row(void* job)
{
    auto* j = static_cast<h264_deblock_row_job*>(job);
    for (int mbx = 0; mbx < j->decoder->width_in_mbs; mbx++)
        filter_mb(j->decoder, mbx, j->row, true, true);
}

void h264_setup_deblocking_dispatch()
{
    h264_dispatch_table.deblock_luma_row = h264_deblock_luma_row;
    h264_dispatch_table.deblock_chroma_row = h264_deblock_chroma_row;
}

void h264_deblock_mb_plain(h264_decoder_t* d, int mbx, int mby, bool chroma)
{
    videosurface* pic = d->picture;
    const int w = d->width_in_mbs;
    const int sy = pic->stride_y, suv = pic->stride_uv;
    const h264_mb_info* q = &d->mbs[mby * w + mbx];
    if (q->slice < 0 || q->slice >= H264_MAX_SLICES)
        return;
    const h264_slice_params& sp = d->slice_params[q->slice];
    if (sp.disable_deblocking_filter_idc == 1)
        return;
    uint8_t* bs_all = d->strengths + size_t(mby * w + mbx) * 32;
    if (!chroma) {
        // Every segment's strength from its two blocks, no shortcuts.
        for (int dir = 0; dir < 2; dir++) {
            const h264_mb_info* pn = dir == 0 ? (mbx > 0 ? q - 1 : nullptr) : (mby > 0 ? q - w : nullptr);
            if (pn && (pn->slice < 0 || (sp.disable_deblocking_filter_idc == 2 && pn->slice != q->slice)))
                pn = nullptr;
            for (int e = 0; e < 4; e++)
                for (int k = 0; k < 4; k++) {
                    const int bq = dir == 0 ? k * 4 + e : e * 4 + k;
                    const int bp = dir == 0 ? (e == 0 ? k * 4 + 3 : bq - 1) : (e == 0 ? 12 + k : bq - 4);
                    const bool filtered = e == 0 ? pn != nullptr : !(q->transform8x8 && (e & 1));
                    bs_all[dir * 16 + e * 4 + k] =
                        uint8_t(filtered ? strength(e == 0 ? pn : q, bp, q, bq, e == 0) : 0);
                }
        }
    }
    for (int dir = 0; dir < 2; dir++)
        for (int e = 0; e < 4; e++) {
            const uint8_t* bs = bs_all + dir * 16 + e * 4;
            if ((chroma && (e & 1)) || (bs[0] | bs[1] | bs[2] | bs[3]) == 0)
                continue; // also every edge without a neighbour to filter against
            const h264_mb_info* p = e == 0 ? (dir == 0 ? q - 1 : q - w) : q;
            for (int plane = chroma ? 1 : 0; plane < (chroma ? 3 : 1); plane++) {
                const int qpav = plane == 0 ? (p->qp + q->qp + 1) >> 1 : (p->qpc[plane - 1] + q->qpc[plane - 1] + 1) >> 1;
                const int ia = clip3(0, 51, qpav + sp.alpha_offset), ib = clip3(0, 51, qpav + sp.beta_offset);
                const int s = plane == 0 ? sy : suv, size = plane == 0 ? 16 : 8;
                uint8_t* origin = plane == 0 ? pic->y : (plane == 1 ? pic->u : pic->v);
                uint8_t* mb = origin + mby * size * s + mbx * size;
                const int step = dir == 0 ? 1 : s, next = dir == 0 ? s : 1;
                // Luma edges lie 4 samples apart, chroma edges 0 and 2 at 4;
                // a segment covers 4 luma or 2 chroma lines.
                const int offset = plane == 0 ? 4 * e : 2 * e, lines = plane == 0 ? 4 : 2;
                uint8_t* base = dir == 0 ? mb + offset : mb + offset * s;
                for (int k = 0; k < 4; k++)
                    if (bs[k] != 0)
                        filter_lines(base + k * lines * next, step, next, lines, bs[k], kAlpha[ia], kBeta[ib],
                                     bs[k] < 4 ? kTc0[ia][bs[k] - 1] : 0, plane != 0);
            }
        }
}

void h264_deblock_rows(h264_decoder_t* d, int from, int to)
{
    const h264_deblock_row_fn luma = h264_dispatch_table.deblock_luma_row ? h264_dispatch_table.deblock_luma_row
                                                                           : h264_deblock_luma_row;
    const h264_deblock_row_fn chroma = h264_dispatch_table.deblock_chroma_row ? h264_dispatch_table.deblock_chroma_row
                                                                               : h264_deblock_chroma_row;
    const bool together = luma == h264_deblock_luma_row && chroma == h264_deblock_chroma_row;
    for (int row = from; row < to; row++) {
        h264_deblock_row_job job{d, row};
        if (together) {
            h264_deblock_row(&job);
            continue;
        }
        luma(&job);
        chroma(&job);
    }
}

void h264_deblock_picture(h264_decoder_t* d) { h264_deblock_rows(d, 0, d->height_in_mbs); }

void h264_deblock_ready_rows(h264_decoder_t* d)
{
    const int w = d->width_in_mbs, total = w * d->height_in_mbs;
    // Macroblocks are decoded in increasing order and never again, so a
    // decoded one below the first gap is final.
    while (d->complete_mbs < total && d->mbs[d->complete_mbs].slice >= 0)
        d->complete_mbs++;
    const int ready = d->complete_mbs / w - 1;
    if (ready > d->deblocked_rows) {
        h264_deblock_rows(d, d->deblocked_rows, ready);
        d->deblocked_rows = ready;
    }
}
